// The save API client and the lock service against the reference service, through a relay that records every
// byte the client sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api_client.h"
#include "core/hashing.h"
#include "core/http_client.h"
#include "core/lock_service.h"
#include "core/logger.h"
#include "core/save_manifest.h"
#include "core/time_utils.h"
#include "tests/support/recording_proxy.h"
#include "tests/support/reference_service.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

using test::RecordingProxy;
using test::ReferenceService;
using test::TempFolder;

// Upper bound on each SentFor wait; a request that never shows up within it fails the test instead
// of hanging it.
constexpr auto kRecordWait = std::chrono::seconds(10);
// The blank in the name appears as is in the JSON bodies that the tests compare byte for byte.
const std::string kSave = "dunya 1";

// One multipart form part as ParseUpload extracts it; file_name stays empty when the part head has
// no filename attribute, because Between then finds nothing.
struct FormPart {
    std::string name;
    std::string file_name;
    std::string content;
};

// content_length holds the declared Content-Length, so the tests can check it against the number
// of body bytes actually recorded.
struct RecordedUpload {
    std::string head;  // request line and headers
    std::size_t content_length = 0;
    std::string body;
    std::vector<FormPart> parts;
};

// Gives the text between the first occurrence of before and the next occurrence of after; with
// before "Content-Length: " and after CRLF, the header line Content-Length: 42 gives 42. If either
// marker is missing the result is empty.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
    const auto start = text.find(before);
    if (start == std::string::npos) return {};
    const auto from = start + before.size();
    const auto end = text.find(after, from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// Splits a recorded multipart request into its form parts, as a server would.
RecordedUpload ParseUpload(const std::string& raw) {
    RecordedUpload upload;
    const auto head_end = raw.find("\r\n\r\n");
    // A request without the blank line that ends its head gives an empty upload, which the tests'
    // part-count assertions then reject.
    if (head_end == std::string::npos) return upload;
    // The head keeps the CRLF of its last header line, so Between can also find the end of the
    // last header.
    upload.head = raw.substr(0, head_end + 2);
    upload.body = raw.substr(head_end + 4);
    // A missing header leaves Between empty, and std::stoull then throws std::invalid_argument,
    // which fails the test.
    upload.content_length = std::stoull(Between(upload.head, "Content-Length: ", "\r\n"));
    // Takes everything after boundary= up to the end of the line, so this works only when the
    // boundary is the last, unquoted parameter of its header; in the body the delimiter is that
    // value after two dashes.
    const std::string boundary = "--" + Between(upload.head, "boundary=", "\r\n");
    std::size_t at = upload.body.find(boundary);
    while (at != std::string::npos) {
        const auto part_start = at + boundary.size();
        // Two dashes right after a delimiter mark the closing delimiter, and no part follows it.
        if (upload.body.compare(part_start, 2, "--") == 0) break;  // closing delimiter
        // The CRLF before the next delimiter belongs to the delimiter, not to the part, so
        // searching with it keeps binary content exact down to its last byte.
        const auto next = upload.body.find("\r\n" + boundary, part_start);
        if (next == std::string::npos) break;
        // part_start + 2 skips the CRLF that ends the delimiter line, and the length subtracts the
        // same two bytes.
        const std::string part = upload.body.substr(part_start + 2, next - part_start - 2);
        const auto part_head_end = part.find("\r\n\r\n");
        const std::string part_head = part.substr(0, part_head_end + 2);
        upload.parts.push_back({Between(part_head, "name=\"", "\""), Between(part_head, "filename=\"", "\""),
                                part.substr(part_head_end + 4)});
        // Points at the next delimiter itself, just past its leading CRLF, so the loop handles
        // every part the same way.
        at = next + 2;
    }
    return upload;
}

// Gives fixed bytes that depend on the seed and are not text, so the multipart framing and the
// server must treat the content as binary. With seed 1, byte 0 is 7 and byte 1 is 138. The i / 251
// term shifts the pattern so that it does not repeat every 256 bytes.
std::string BinaryContent(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

// gtest builds a new fixture for each test, so each test gets its own reference service, recording
// relay and temporary folder.
class ApiIntegration : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without php the reference service cannot run, so every fixture test is skipped rather
        // than failed.
        if (!ReferenceService::PhpAvailable())
            GTEST_SKIP() << "php is not installed; the reference service cannot run";
        std::string error;
        ASSERT_TRUE(service_.Start(&error)) << error;
        // Clients get the relay's address, never the service's, so every request passes through
        // the recording.
        proxy_ = std::make_unique<RecordingProxy>(service_.Port());
        logger_ = std::make_shared<Logger>(temp_ / "logs");
        http_ = std::make_shared<HttpClient>(logger_);
    }

    // All clients share the fixture's HTTP client and logger. The machine name is always "Makine "
    // plus the id, and the lock test expects that name back as the owner's name.
    std::shared_ptr<ApiClient> Client(const std::string& machine_id, const std::string& session_token,
                                      const std::string& api_key = ReferenceService::kDefaultApiKey,
                                      const std::string& hmac_secret = "") {
        auto client = std::make_shared<ApiClient>(http_, logger_);
        ApiSettings settings;
        settings.base_url = proxy_->BaseUrl() + "/savegame.php";
        settings.api_key = api_key;
        settings.machine_id = machine_id;
        settings.machine_name = "Makine " + machine_id;
        settings.session_token = session_token;
        settings.hmac_secret = hmac_secret;
        settings.timeout_seconds = 30;
        client->Configure(settings);
        return client;
    }

    // Uses the client's own machine id, machine name and session token, so the manifest matches
    // the client that sends it.
    SaveManifest Build(const std::filesystem::path& folder, const ApiClient& client) const {
        AppConfig config;
        config.save_name = kSave;
        config.machine_id = client.GetSettings().machine_id;
        config.machine_name_override = client.GetSettings().machine_name;
        return ManifestService().BuildManifest(folder, config, client.GetSettings().session_token);
    }

    // Marks the entries to send with "file_<n>" and lists their parts, in manifest order.
    static std::vector<MultipartFile> MarkForUpload(SaveManifest& manifest,
                                                    const std::filesystem::path& folder,
                                                    const std::vector<std::string>& paths) {
        // Only entries named in paths get a field, and the numbering follows the order of
        // manifest.files, not of paths; the second upload marks just the changed file, which
        // becomes file_0.
        std::vector<MultipartFile> files;
        for (ManifestFileEntry& entry : manifest.files) {
            if (std::find(paths.begin(), paths.end(), entry.relative_path) == paths.end()) continue;
            entry.upload_field = "file_" + std::to_string(files.size());
            files.push_back(
                {entry.upload_field, folder / entry.relative_path, "", "application/octet-stream"});
        }
        return files;
    }

    // The requests recorded for an action, once there are at least count of them (they are recorded when
    // their connection closes, which may be a moment after the call returned).
    std::vector<std::string> SentFor(const std::string& action, std::size_t count) {
        // Requests are matched by the start of their recorded bytes; the action travels in the
        // query string.
        const std::string request_line = "POST /savegame.php?action=" + action + " HTTP/1.1\r\n";
        std::vector<std::string> found;
        // found is rebuilt on each call because WaitUntil may call this again and again as
        // exchanges pile up; it reports success once count requests match.
        const auto collect = [&](const std::vector<RecordingProxy::Exchange>& exchanges) {
            found.clear();
            for (const auto& exchange : exchanges) {
                if (exchange.sent.rfind(request_line, 0) == 0) found.push_back(exchange.sent);
            }
            return found.size() >= count;
        };
        // On timeout only a nonfatal failure is recorded and the partial list is returned, so
        // callers go on to ASSERT_EQ on its size or to .at(0), which throws on an empty list.
        EXPECT_TRUE(proxy_->WaitUntil(collect, kRecordWait)) << "fewer than " << count << " " << action;
        return found;
    }

    // Meant for plain JSON requests; multipart upload bodies go through ParseUpload instead.
    static std::string BodyOf(const std::string& request) {
        const auto head_end = request.find("\r\n\r\n");
        return head_end == std::string::npos ? std::string() : request.substr(head_end + 4);
    }

    // Members are destroyed in reverse order: http_ and logger_ go before temp_, whose logs folder
    // the logger writes into, and proxy_ goes before the service it relays to.
    ReferenceService service_;
    std::unique_ptr<RecordingProxy> proxy_;
    TempFolder temp_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<HttpClient> http_;
};

TEST_F(ApiIntegration, StatusOfASaveNobodyUploaded) {
    const auto client = Client("machine-a", "session-a");
    const auto status = client->GetStatus(kSave);
    ASSERT_TRUE(status.success) << status.message;
    EXPECT_EQ(status.code, 200u);
    EXPECT_TRUE(status.value.reachable);
    EXPECT_FALSE(status.value.has_remote_save);
    EXPECT_FALSE(status.value.lock.exists);
    EXPECT_FALSE(status.value.latest_manifest.has_value());
    EXPECT_TRUE(status.value.backups.empty());
    // A whole-second text in exactly the shared pattern survives parsing and formatting unchanged;
    // any other text parses to the epoch and would not match.
    const auto server_time = ParseUtcTime(status.value.server_time_utc);
    EXPECT_EQ(FormatUtcTime(server_time), status.value.server_time_utc);
    // The service's clock must be within five minutes of this machine's clock.
    EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::seconds>(Now() - server_time)).count(),
              300);

    // The body on the wire is compact with its members in byte order.
    const auto sent = SentFor("status", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(BodyOf(sent[0]), R"({"save_name":"dunya 1"})");
}

TEST_F(ApiIntegration, LockIsHeldRefreshedAndReleased) {
    const auto client_a = Client("machine-a", "session-a");
    const auto client_b = Client("machine-b", "session-b");
    // LockService wraps client_a and keeps the lock from each successful answer, which the
    // GetCurrentLock checks below compare with.
    LockService lock_a(client_a, logger_);

    const auto acquired = lock_a.Acquire(kSave, 60);
    ASSERT_TRUE(acquired.success) << acquired.message;
    EXPECT_EQ(acquired.code, 200u);
    EXPECT_TRUE(acquired.value.exists);
    EXPECT_TRUE(acquired.value.is_mine);
    EXPECT_EQ(acquired.value.owner_machine_id, "machine-a");
    EXPECT_EQ(acquired.value.owner_machine_name, "Makine machine-a");
    EXPECT_EQ(acquired.value.session_token, "session-a");
    EXPECT_EQ(acquired.value.ttl_seconds, 60);
    EXPECT_FALSE(acquired.value.expired);
    EXPECT_EQ(lock_a.GetCurrentLock(), acquired.value);
    EXPECT_EQ(BodyOf(SentFor("lock_acquire", 1).at(0)),
              R"({"force_takeover_expired":false,"save_name":"dunya 1","ttl_seconds":60})");

    // Another machine, and another run of the same machine, are refused while the lock lives.
    for (const auto& other : {client_b, Client("machine-a", "session-a2")}) {
        // Refusals come back as failures carrying 409 both in the code and at the start of the
        // message, with a default lock value.
        const auto refused = other->AcquireLock(kSave, 60);
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.code, 409u);
        EXPECT_EQ(refused.message.rfind("HTTP POST hatasi: 409 ", 0), 0u) << refused.message;
        EXPECT_FALSE(refused.value.exists);
        const auto beat = other->HeartbeatLock(kSave, 60);
        EXPECT_FALSE(beat.success);
        EXPECT_EQ(beat.code, 409u);
    }
    const auto seen_by_b = client_b->GetStatus(kSave);
    ASSERT_TRUE(seen_by_b.success) << seen_by_b.message;
    EXPECT_TRUE(seen_by_b.value.lock.exists);
    EXPECT_FALSE(seen_by_b.value.lock.is_mine);
    EXPECT_EQ(seen_by_b.value.lock.owner_machine_id, "machine-a");

    const auto beat = lock_a.Heartbeat(kSave, 90);
    ASSERT_TRUE(beat.success) << beat.message;
    EXPECT_TRUE(beat.value.is_mine);
    EXPECT_EQ(beat.value.ttl_seconds, 90);
    // The expiry texts are compared as parsed time points; the heartbeat raised the TTL from 60 to
    // 90 seconds.
    EXPECT_GE(ParseUtcTime(beat.value.expires_at_utc), ParseUtcTime(acquired.value.expires_at_utc));
    EXPECT_EQ(lock_a.GetCurrentLock(), beat.value);

    // Releasing a lock one does not hold changes nothing.
    EXPECT_TRUE(client_b->ReleaseLock(kSave).success);
    EXPECT_TRUE(client_b->GetStatus(kSave).value.lock.exists);

    const auto released = lock_a.Release();
    ASSERT_TRUE(released.success) << released.message;
    // A successful release carries no message, and afterwards the other machine can take the lock
    // at once.
    EXPECT_TRUE(released.message.empty());
    EXPECT_FALSE(lock_a.GetCurrentLock().exists);
    EXPECT_FALSE(client_b->GetStatus(kSave).value.lock.exists);
    const auto taken = client_b->AcquireLock(kSave, 60);
    ASSERT_TRUE(taken.success) << taken.message;
    EXPECT_TRUE(taken.value.is_mine);
}

TEST_F(ApiIntegration, UploadListDownloadAndUploadOnlyTheChange) {
    const auto client = Client("machine-a", "session-a");
    // The service refuses uploads without the lock, as the missing-things test shows.
    ASSERT_TRUE(client->AcquireLock(kSave, 60).success);
    TempFolder save;
    const std::string world = BinaryContent(70'000, 1);  // more than one upload read
    const std::string player = BinaryContent(513, 2);
    test::WriteFile(save / "world.sav", world);
    test::WriteFile(save / "players/p1.sav", player);

    SaveManifest first = Build(save.path(), *client);
    ASSERT_EQ(first.files.size(), 2u);
    const auto first_files = MarkForUpload(first, save.path(), {"players/p1.sav", "world.sav"});
    const auto uploaded = client->UploadSave(kSave, first, first_files, {});
    ASSERT_TRUE(uploaded.success) << uploaded.message << "\n" << service_.OutputText();
    EXPECT_EQ(uploaded.code, 200u);
    EXPECT_EQ(uploaded.value.version_id, first.version_id);
    EXPECT_EQ(uploaded.value.package_hash, first.overall_package_hash);
    // The package size counts the bytes of the files sent: 70000 + 513 = 70513.
    EXPECT_EQ(uploaded.value.package_size, world.size() + player.size());
    EXPECT_TRUE(uploaded.value.is_current);

    // Kept so that the second upload can be picked out of the two recordings later without relying
    // on their order.
    const std::string first_raw = SentFor("upload", 1).at(0);
    const RecordedUpload first_wire = ParseUpload(first_raw);
    // The declared Content-Length must equal the number of bytes that actually went out.
    EXPECT_EQ(first_wire.body.size(), first_wire.content_length);
    // The manifest part comes first, then one part for each marked file.
    ASSERT_EQ(first_wire.parts.size(), 3u);
    EXPECT_EQ(first_wire.parts[0].name, "manifest");
    EXPECT_EQ(first_wire.parts[0].content, ManifestService().ToJson(first));
    // The payload hash header covers only the manifest part's bytes, not the whole body.
    EXPECT_NE(first_wire.head.find("X-Payload-SHA256: " + Sha256Hex(first_wire.parts[0].content) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(first_wire.parts[1].name, "file_0");
    // The part's file name is only the last path component, without the players folder.
    EXPECT_EQ(first_wire.parts[1].file_name, "p1.sav");
    EXPECT_EQ(first_wire.parts[1].content, player);
    EXPECT_EQ(first_wire.parts[2].name, "file_1");
    EXPECT_EQ(first_wire.parts[2].content, world);

    // The stored manifest is the uploaded one without the upload fields.
    SaveManifest expected_remote = first;
    for (auto& entry : expected_remote.files) entry.upload_field.clear();
    const auto latest = client->GetLatestManifest(kSave, "");
    ASSERT_TRUE(latest.success) << latest.message;
    EXPECT_EQ(latest.code, 200u);
    EXPECT_EQ(latest.value.files, expected_remote.files);
    EXPECT_EQ(latest.value.overall_package_hash, first.overall_package_hash);
    EXPECT_EQ(latest.value.version_id, first.version_id);
    EXPECT_EQ(latest.value.save_name, kSave);
    // The stored file list alone gives back the uploaded overall hash, so the entries' order and
    // content came through storage unchanged.
    EXPECT_EQ(ManifestService().ComputeOverallHash(latest.value.files), first.overall_package_hash);

    const auto status = client->GetStatus(kSave);
    ASSERT_TRUE(status.success) << status.message;
    EXPECT_TRUE(status.value.has_remote_save);
    ASSERT_TRUE(status.value.latest_manifest.has_value());
    EXPECT_EQ(status.value.latest_manifest->files, expected_remote.files);

    for (const auto& entry : first.files) {
        const auto target = temp_ / ("download/" + entry.relative_path);
        const auto downloaded = client->DownloadSaveFile(kSave, "", entry.relative_path, target, {});
        ASSERT_TRUE(downloaded.success) << downloaded.message;
        EXPECT_EQ(test::ReadFile(target), test::ReadFile(save / entry.relative_path)) << entry.relative_path;
    }

    // One file changes: only that file travels, the manifest still lists both.
    std::string changed_player = player;
    // XOR with a nonzero value always changes the byte, so the content of p1.sav changes while its
    // size stays 513.
    changed_player[100] ^= 0x5a;
    test::WriteFile(save / "players/p1.sav", changed_player);
    SaveManifest second = Build(save.path(), *client);
    // The new build is compared with the manifest read back from the service, not with first.
    const auto changed = ManifestService().ChangedFiles(latest.value, second);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].relative_path, "players/p1.sav");
    const auto second_files = MarkForUpload(second, save.path(), {changed[0].relative_path});
    const auto reuploaded = client->UploadSave(kSave, second, second_files, {});
    ASSERT_TRUE(reuploaded.success) << reuploaded.message << "\n" << service_.OutputText();
    EXPECT_EQ(reuploaded.value.version_id, second.version_id);
    // Only the file sent again counts now, 513 bytes, although the manifest still lists both
    // files.
    EXPECT_EQ(reuploaded.value.package_size, changed_player.size());

    const auto uploads = SentFor("upload", 2);
    ASSERT_EQ(uploads.size(), 2u);
    // Whichever recording is not the first upload is the second one.
    const RecordedUpload second_wire = ParseUpload(uploads[0] == first_raw ? uploads[1] : uploads[0]);
    ASSERT_EQ(second_wire.parts.size(), 2u);
    EXPECT_EQ(second_wire.parts[0].name, "manifest");
    EXPECT_EQ(second_wire.parts[0].content, ManifestService().ToJson(second));
    EXPECT_EQ(second_wire.parts[1].name, "file_0");
    EXPECT_EQ(second_wire.parts[1].content, changed_player);
    EXPECT_EQ(second_wire.body.size(), second_wire.content_length);

    const auto backups = client->ListBackups(kSave);
    ASSERT_TRUE(backups.success) << backups.message;
    // Newest version first, and only that one is current.
    ASSERT_EQ(backups.value.size(), 2u);
    EXPECT_EQ(backups.value[0].version_id, second.version_id);
    EXPECT_TRUE(backups.value[0].is_current);
    EXPECT_EQ(backups.value[1].version_id, first.version_id);
    EXPECT_FALSE(backups.value[1].is_current);
    // The client sends a limit of 10 although the call gives none.
    EXPECT_EQ(BodyOf(SentFor("list_backups", 1).at(0)), R"({"limit":10,"save_name":"dunya 1"})");

    // The unchanged file is part of the new version; the old version still has the old bytes.
    struct Download {
        std::string version_id;
        std::string relative_path;
        std::string expected;
    };
    // An empty version id asks for the current version.
    const Download downloads[] = {
        {"", "world.sav", world},
        {"", "players/p1.sav", changed_player},
        {first.version_id, "players/p1.sav", player},
    };
    for (const Download& d : downloads) {
        SCOPED_TRACE(d.version_id + " " + d.relative_path);
        // The same target is overwritten in each round, so each check sees only that round's
        // download.
        const auto target = temp_ / "again.bin";
        const auto downloaded = client->DownloadSaveFile(kSave, d.version_id, d.relative_path, target, {});
        ASSERT_TRUE(downloaded.success) << downloaded.message;
        EXPECT_EQ(test::ReadFile(target), d.expected);
    }
    const auto old_manifest = client->GetLatestManifest(kSave, first.version_id);
    ASSERT_TRUE(old_manifest.success) << old_manifest.message;
    // The old version's manifest still lists the first build's files.
    EXPECT_EQ(old_manifest.value.files, expected_remote.files);
}

TEST_F(ApiIntegration, MissingThingsAreReportedWithTheirStatus) {
    const auto client = Client("machine-a", "session-a");
    // Nothing has been uploaded to this test's own service, so there is no manifest yet.
    const auto manifest = client->GetLatestManifest(kSave, "");
    EXPECT_FALSE(manifest.success);
    EXPECT_EQ(manifest.code, 404u);
    EXPECT_EQ(manifest.message.rfind("HTTP POST hatasi: 404 ", 0), 0u) << manifest.message;

    const auto target = temp_ / "absent.bin";
    const auto downloaded = client->DownloadSaveFile(kSave, "", "nothing.sav", target, {});
    EXPECT_FALSE(downloaded.success);
    // A failed download leaves no file at the target.
    EXPECT_EQ(downloaded.message, "HTTP indirme kodu basarisiz: 404");
    EXPECT_FALSE(std::filesystem::exists(target));

    // Without the lock an upload is refused and nothing is stored.
    TempFolder save;
    test::WriteFile(save / "world.sav", "abc");
    SaveManifest unlocked = Build(save.path(), *client);
    const auto files = MarkForUpload(unlocked, save.path(), {"world.sav"});
    // This client never acquired the lock, so the service answers 409.
    const auto refused = client->UploadSave(kSave, unlocked, files, {});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.code, 409u);
    EXPECT_EQ(refused.message.rfind("Upload HTTP hatasi: 409 ", 0), 0u) << refused.message;
    EXPECT_FALSE(client->GetStatus(kSave).value.has_remote_save);
}

TEST_F(ApiIntegration, WrongKeyIsRefused) {
    // The third argument replaces the default API key.
    const auto client = Client("machine-a", "session-a", "not-the-key");
    const auto status = client->GetStatus(kSave);
    EXPECT_FALSE(status.success);
    EXPECT_EQ(status.code, 401u);
    EXPECT_EQ(status.message.rfind("HTTP POST hatasi: 401 ", 0), 0u) << status.message;
}

// A service with its own signing secret accepts only signatures keyed with it.
TEST(ApiIntegrationSecret, SignatureKeyedWithTheSecret) {
    // Outside the fixture, this test starts its own service with a signing secret and talks to it
    // directly, without the relay; like the fixture, it is skipped when php is missing.
    if (!ReferenceService::PhpAvailable())
        GTEST_SKIP() << "php is not installed; the reference service cannot run";
    ReferenceService::Options options;
    options.hmac_secret = "gizli-anahtar";
    ReferenceService service(options);
    std::string error;
    ASSERT_TRUE(service.Start(&error)) << error;
    TempFolder temp;
    const auto logger = std::make_shared<Logger>(temp / "logs");
    const auto http = std::make_shared<HttpClient>(logger);

    struct Case {
        const char* hmac_secret;
        bool accepted;
    };
    // Only the service's own secret is accepted; an empty secret and a different one both get 401.
    const Case cases[] = {{"gizli-anahtar", true}, {"", false}, {"baska", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hmac_secret);
        // A new client for each case, so the settings of one case cannot carry into the next.
        ApiClient client(http, logger);
        ApiSettings settings;
        settings.base_url = service.ApiUrl();
        settings.api_key = ReferenceService::kDefaultApiKey;
        settings.machine_id = "machine-a";
        settings.session_token = "session-a";
        settings.hmac_secret = c.hmac_secret;
        client.Configure(settings);
        const auto status = client.GetStatus(kSave);
        EXPECT_EQ(status.success, c.accepted) << status.message;
        EXPECT_EQ(status.code, c.accepted ? 200u : 401u);
    }
}

}  // namespace
}  // namespace duskmere::core
