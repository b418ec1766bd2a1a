/*
 * Tests ApiClient: request signatures checked against an independent OpenSSL HMAC, action URLs,
 * default settings, parsing of status and backup replies, and the exact bytes each action puts on
 * the wire. The signature tests call BuildSignedHeadersAt with fixed time points, so their
 * expected values can be built by hand. The parsing tests give JSON straight to the static readers
 * ReadStatus and ReadBackupInfo. The ApiClientWire fixture points a configured client at a
 * LoopbackHttpServer whose handler answers according to the action query parameter, then compares
 * every recorded request with its expected body, headers and signature.
 */
#include "core/api_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/hashing.h"
#include "core/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

using nlohmann::json;

// HMAC-SHA-256 straight from OpenSSL, so the client's signature is checked against a path it does not share.
std::string OpensslHmacHex(const std::string& key, const std::string& message) {
    // EVP_MAX_MD_SIZE fits any digest; length receives the real size, 32 bytes for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string hex;
    // Two hex digits plus the terminating NUL; each byte becomes two characters, so 32 bytes give
    // 64.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

TEST(ApiClientSignature, IndependentHmacMatchesRfc4231Vector) {
    // RFC 4231, test case 2: guards the reference computation itself.
    EXPECT_EQ(OpensslHmacHex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TimePoint At(std::int64_t seconds, std::int64_t extra_ticks = 0) {
    return TimePoint(Ticks(seconds * 10'000'000 + extra_ticks));
}

std::unique_ptr<ApiClient> ClientWith(const std::string& api_key, const std::string& hmac_secret) {
    // Both constructor arguments are null; the tests that use this helper only build headers and
    // never send a request.
    auto client = std::make_unique<ApiClient>(nullptr, nullptr);
    ApiSettings settings;
    settings.base_url = "http://127.0.0.1:1/savegame.php";
    settings.api_key = api_key;
    settings.machine_id = "M";
    settings.machine_name = "Makine Bir";
    settings.session_token = "T";
    settings.hmac_secret = hmac_secret;
    client->Configure(settings);
    return client;
}

// The status body {"save_name":"w"} at 1700000000 with machine M and token T, signed with each possible key.
TEST(ApiClientSignature, StatusExampleSignedWithTheRightKey) {
    // nlohmann::json sorts object keys and dumps without spaces; the assertion pins the exact
    // bytes that are hashed below.
    const std::string body = json{{"save_name", "w"}}.dump();
    ASSERT_EQ(body, R"({"save_name":"w"})");
    const std::string body_hash = "7dde4211444d2f89c8c38d193f70ecf00c6d9bc3c0503e26ab5cdf7c5f277d96";
    // The pinned hash is checked against Sha256Hex first, so a change in hashing shows up here and
    // not as a signature mismatch.
    ASSERT_EQ(Sha256Hex(body), body_hash);
    // The signed text is method, action, timestamp, machine id, session token, body hash and save
    // name, joined by newlines with none at the end.
    const std::string canonical =
        "POST\nstatus\n1700000000\nM\nT\n7dde4211444d2f89c8c38d193f70ecf00c6d9bc3c0503e26ab5cdf7c5f277d96\nw";

    struct Case {
        const char* api_key;
        const char* hmac_secret;
        const char* expected_key;
    };
    const Case cases[] = {
        {"k3y", "s3cret", "s3cret"},  // the secret wins when set
        {"k3y", "", "k3y"},           // else the API key signs
        {"", "", ""},                 // both empty: still an HMAC, under the empty key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("api_key=") + c.api_key + " hmac_secret=" + c.hmac_secret);
        const auto client = ClientWith(c.api_key, c.hmac_secret);
        // 0.9 s past the second: the timestamp is truncated, not rounded.
        const HttpHeaders headers =
            client->BuildSignedHeadersAt("status", body_hash, "w", At(1700000000, 9'000'000));
        // Each case checks which key signs; expected_key is the one given to the OpenSSL HMAC.
        EXPECT_EQ(headers.at("X-Signature"), OpensslHmacHex(c.expected_key, canonical));
        // Even under the empty key the signature is a keyed HMAC and differs from a plain SHA-256
        // of the same text.
        EXPECT_NE(headers.at("X-Signature"), Sha256Hex(canonical));
    }
}

TEST(ApiClientSignature, EightHeadersWithTheirValues) {
    const auto client = ClientWith("k3y", "s3cret");
    const HttpHeaders headers =
        client->BuildSignedHeadersAt("lock_acquire", std::string(64, 'a'), "dunya 1", At(1700000123));
    const HttpHeaders expected_without_signature{
        {"X-API-Key", "k3y"},       {"X-Machine-Id", "M"},         {"X-Machine-Name", "Makine Bir"},
        {"X-Session-Token", "T"},   {"X-Timestamp", "1700000123"}, {"X-Payload-SHA256", std::string(64, 'a')},
        {"X-Save-Name", "dunya 1"},
    };
    // Once the signature is removed, seven headers remain, so equality here proves that exactly
    // eight were sent.
    HttpHeaders without_signature = headers;
    without_signature.erase("X-Signature");
    EXPECT_EQ(without_signature, expected_without_signature);
    // machine name and API key are sent but not signed.
    EXPECT_EQ(headers.at("X-Signature"), OpensslHmacHex("s3cret", "POST\nlock_acquire\n1700000123\nM\nT\n" +
                                                                      std::string(64, 'a') + "\ndunya 1"));
}

TEST(ApiClientSignature, ClockReadingIsSecondsSinceEpoch) {
    const auto client = ClientWith("k", "");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // BuildSignedHeaders reads the system clock itself, so the test only brackets the stamp
    // between two readings taken around the call.
    const HttpHeaders headers = client->BuildSignedHeaders("status", "", "w");
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // stoll throws on text that is not a number, which fails the test.
    const long long stamp = std::stoll(headers.at("X-Timestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(ApiClientUrl, ActionJoinsTheQuery) {
    struct Case {
        const char* base_url;
        const char* expected;
    };
    // Without a query the action joins with '?', after an existing query with '&', and an empty
    // base gives only the query.
    const Case cases[] = {
        {"http://h:8787/savegame.php", "http://h:8787/savegame.php?action=status"},
        {"http://h/savegame.php?tenant=a", "http://h/savegame.php?tenant=a&action=status"},
        {"", "?action=status"},
    };
    for (const Case& c : cases) {
        ApiClient client(nullptr, nullptr);
        ApiSettings settings;
        settings.base_url = c.base_url;
        client.Configure(settings);
        EXPECT_EQ(client.BuildActionUrl("status"), c.expected);
    }
}

TEST(ApiClientSettings, DefaultsUntilConfigured) {
    const ApiClient client(nullptr, nullptr);
    const ApiSettings settings = client.GetSettings();
    // Only the timeout has a non-empty default; the URL and key stay empty until Configure is
    // called.
    EXPECT_EQ(settings.timeout_seconds, 60u);
    EXPECT_TRUE(settings.base_url.empty());
    EXPECT_TRUE(settings.api_key.empty());
}

// ReadStatus compares the lock's owner with these values; FullReply expects is_mine when the lock
// names machine M and token T.
ApiSettings Me() {
    ApiSettings settings;
    settings.machine_id = "M";
    settings.session_token = "T";
    return settings;
}

TEST(ApiClientReadStatus, EmptyReplyGivesDefaults) {
    // Even an empty object counts as a reachable server; every other field keeps its default.
    const RemoteStatus status = ApiClient::ReadStatus(json::object(), Me());
    EXPECT_TRUE(status.reachable);
    EXPECT_FALSE(status.has_remote_save);
    EXPECT_TRUE(status.server_time_utc.empty());
    EXPECT_FALSE(status.lock.exists);
    EXPECT_FALSE(status.lock.is_mine);
    EXPECT_FALSE(status.latest_manifest.has_value());
    EXPECT_TRUE(status.backups.empty());
}

TEST(ApiClientReadStatus, NullMembersMeanNone) {
    // null means absent for these three members, while a null server_time_utc throws (see
    // WrongTypesRaiseTypeErrors).
    const json reply = json::parse(R"({"lock":null,"latest_manifest":null,"backups":null})");
    const RemoteStatus status = ApiClient::ReadStatus(reply, Me());
    EXPECT_FALSE(status.lock.exists);
    EXPECT_FALSE(status.latest_manifest.has_value());
    EXPECT_TRUE(status.backups.empty());
}

TEST(ApiClientReadStatus, FullReply) {
    const json reply = json::parse(R"({
        "server_time_utc": "2026-01-02T03:04:05Z",
        "has_remote_save": true,
        "lock": {"exists": true, "owner_machine_id": "M", "owner_machine_name": "Bir", "session_token": "T",
                 "last_heartbeat_utc": "2026-01-02T03:04:00Z", "expires_at_utc": "2026-01-02T03:05:00Z",
                 "ttl_seconds": 60, "expired": false},
        "latest_manifest": {"files": [{"relative_path": "a/b.bin", "size": 3, "sha256": "abc",
                                       "last_write_time_utc": "2026-01-01T00:00:00Z"}],
                            "save_name": "w", "version_id": "20260102030405-abcdef01",
                            "overall_package_hash": "ff"},
        "backups": [{"version_id": "v2", "created_at": "c2", "package_size": 12.9, "package_hash": "h2",
                     "is_current": true},
                    {"version_id": "v1"}]
    })");
    const RemoteStatus status = ApiClient::ReadStatus(reply, Me());
    EXPECT_EQ(status.server_time_utc, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(status.has_remote_save);
    EXPECT_TRUE(status.lock.exists);
    EXPECT_TRUE(status.lock.is_mine);
    EXPECT_EQ(status.lock.owner_machine_name, "Bir");
    EXPECT_EQ(status.lock.expires_at_utc, "2026-01-02T03:05:00Z");
    EXPECT_EQ(status.lock.ttl_seconds, 60);
    ASSERT_TRUE(status.latest_manifest.has_value());
    EXPECT_EQ(status.latest_manifest->version_id, "20260102030405-abcdef01");
    ASSERT_EQ(status.latest_manifest->files.size(), 1u);
    EXPECT_EQ(status.latest_manifest->files[0].relative_path, "a/b.bin");
    EXPECT_EQ(status.latest_manifest->files[0].size, 3u);
    // A package_size of 12.9 is read as 12; the second backup has only version_id, so its other
    // fields keep their defaults.
    const std::vector<BackupInfo> expected_backups{{"v2", "c2", 12, "h2", true}, {"v1", "", 0, "", false}};
    EXPECT_EQ(status.backups, expected_backups);
}

TEST(ApiClientReadStatus, WrongTypesRaiseTypeErrors) {
    // Each reply has a member of the wrong JSON type, or is not an object at all; none may be
    // coerced silently.
    const char* const replies[] = {
        R"({"has_remote_save":"true"})",
        R"({"server_time_utc":null})",
        R"({"server_time_utc":12})",
        R"({"lock":[]})",
        R"({"lock":{"ttl_seconds":"60"}})",
        R"({"lock":{"ttl_seconds":true}})",
        R"({"lock":{"exists":1}})",
        R"({"backups":{}})",
        R"({"backups":[1]})",
        R"({"backups":[{"package_size":"5"}]})",
        R"({"backups":[{"is_current":null}]})",
        R"({"latest_manifest":[]})",
        R"([])",
        R"("status")",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        EXPECT_THROW(ApiClient::ReadStatus(json::parse(reply), Me()), json::type_error);
    }
}

TEST(ApiClientReadStatus, NonObjectSaysCannotUseValue) {
    try {
        ApiClient::ReadStatus(json::array(), Me());
        FAIL() << "no type error";
    } catch (const json::type_error& error) {
        // The text comes from nlohmann::json's value() on an array, which shows that ReadStatus
        // reads members with value().
        EXPECT_NE(std::string(error.what()).find("cannot use value() with array"), std::string::npos)
            << error.what();
    }
}

TEST(ApiClientReadBackup, NumbersOutOfRangeAreRejectedNotWrapped) {
    // Negative numbers and numbers beyond the uint64 range throw rather than wrapping around; the
    // largest uint64 value itself is accepted.
    for (const char* value :
         {R"({"package_size":-1})", R"({"package_size":-0.5e30})", R"({"package_size":1e30})"}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(ApiClient::ReadBackupInfo(json::parse(value)), json::exception);
    }
    EXPECT_EQ(ApiClient::ReadBackupInfo(json::parse(R"({"package_size":18446744073709551615})")).package_size,
              18446744073709551615ull);
}

// Everything the client puts on the wire, action by action, against a scripted server.
class ApiClientWire : public ::testing::Test {
  protected:
    void SetUp() override {
        // The HttpClient is shared, so the fixture keeps its own reference next to the ApiClient.
        http_ = std::make_shared<HttpClient>(nullptr);
        client_ = std::make_unique<ApiClient>(http_, nullptr);
        ApiSettings settings;
        settings.base_url = server_.Url("/savegame.php");
        settings.api_key = "k3y";
        settings.machine_id = "M";
        settings.machine_name = "Makine";
        settings.session_token = "T";
        settings.hmac_secret = "s3cret";
        settings.timeout_seconds = 10;
        client_->Configure(settings);
        server_.SetHandler([](const test::LoopbackRequest& request) {
            test::LoopbackResponse response;
            // Takes everything after "action=", which is 7 characters long:
            // "/savegame.php?action=status" gives "status".
            const std::string action = request.target.substr(request.target.find("action=") + 7);
            if (action == "download") {
                response.body = "dosya";
            } else if (action == "get_latest_manifest") {
                response.body = R"({"manifest":{"files":[],"version_id":"v7"}})";
            } else if (action == "list_backups") {
                response.body = R"({"backups":[{"version_id":"v7","is_current":true}]})";
            } else if (action == "upload") {
                response.body = R"({"backup":{"version_id":"v8","package_size":3}})";
            } else if (action == "lock_release") {
                // An array is valid JSON, so the reply parses, and ReleaseLock still succeeds.
                response.body = "[]";  // parsed, then ignored
            } else {
                // Status and the lock actions get a null lock, which means no lock.
                response.body = R"({"lock":null})";
            }
            return response;
        });
    }

    // Members are destroyed in reverse order, so the server outlives the client that talks to it.
    test::LoopbackHttpServer server_;
    test::TempFolder temp_;
    std::shared_ptr<HttpClient> http_;
    std::unique_ptr<ApiClient> client_;
};

TEST_F(ApiClientWire, EveryActionIsASignedPostWithItsBody) {
    const std::string save = "d\xc3\xbcnya";  // non-ASCII travels as raw UTF-8, in the body and the signature
    ASSERT_TRUE(client_->GetStatus(save).success);
    ASSERT_TRUE(client_->AcquireLock(save, 120).success);
    ASSERT_TRUE(client_->HeartbeatLock(save, 120).success);
    ASSERT_TRUE(client_->ReleaseLock(save).success);
    const auto latest = client_->GetLatestManifest(save, "");
    ASSERT_TRUE(latest.success) << latest.message;
    EXPECT_EQ(latest.value.version_id, "v7");
    ASSERT_TRUE(client_->GetLatestManifest(save, "v7").success);
    const auto backups = client_->ListBackups(save);
    ASSERT_TRUE(backups.success);
    ASSERT_EQ(backups.value.size(), 1u);
    EXPECT_TRUE(backups.value[0].is_current);
    const auto target = temp_ / "out/file.bin";
    // The folder out/ does not exist yet in the fresh temporary folder, so the download has to
    // create it.
    ASSERT_TRUE(client_->DownloadSaveFile(save, "", "dir/file.bin", target, {}).success);
    EXPECT_EQ(test::ReadFile(target), "dosya");
    ASSERT_TRUE(client_->DownloadSaveFile(save, "v7", "dir/file.bin", target, {}).success);

    // The save_name member appears in every expected body.
    const std::string s = "\"save_name\":\"" + save + "\"";
    struct Expected {
        const char* action;
        std::string body;
        const char* content_type;
        const char* accept;
    };
    // Keys appear in sorted order, version_id is sent only when it is not empty, list_backups adds
    // limit 10, and downloads accept octet-stream.
    const Expected expected[] = {
        {"status", "{" + s + "}", "application/json", "application/json"},
        {"lock_acquire", "{\"force_takeover_expired\":false," + s + ",\"ttl_seconds\":120}",
         "application/json", "application/json"},
        {"lock_heartbeat", "{" + s + ",\"ttl_seconds\":120}", "application/json", "application/json"},
        {"lock_release", "{" + s + "}", "application/json", "application/json"},
        {"get_latest_manifest", "{" + s + "}", "application/json", "application/json"},
        {"get_latest_manifest", "{" + s + ",\"version_id\":\"v7\"}", "application/json", "application/json"},
        {"list_backups", "{\"limit\":10," + s + "}", "application/json", "application/json"},
        {"download", "{\"relative_path\":\"dir/file.bin\"," + s + "}", "application/json",
         "application/octet-stream"},
        {"download", "{\"relative_path\":\"dir/file.bin\"," + s + ",\"version_id\":\"v7\"}",
         "application/json", "application/octet-stream"},
    };
    const auto requests = server_.Requests();
    // Each call finishes before the next one starts, so the requests are recorded in call order.
    ASSERT_EQ(requests.size(), std::size(expected));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        SCOPED_TRACE(expected[i].action);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, std::string("/savegame.php?action=") + expected[i].action);
        EXPECT_EQ(request.body, expected[i].body);
        EXPECT_EQ(request.Header("Content-Type"), expected[i].content_type);
        EXPECT_EQ(request.Header("Accept"), expected[i].accept);
        EXPECT_EQ(request.Header("X-API-Key"), "k3y");
        EXPECT_EQ(request.Header("X-Machine-Name"), "Makine");
        EXPECT_EQ(request.Header("X-Save-Name"), save);
        // The payload hash covers the exact body bytes that were received.
        EXPECT_EQ(request.Header("X-Payload-SHA256"), Sha256Hex(expected[i].body));
        // The timestamp comes from the clock, so it is taken from the request itself.
        const std::string canonical = std::string("POST\n") + expected[i].action + "\n" +
                                      request.Header("X-Timestamp") + "\nM\nT\n" +
                                      Sha256Hex(expected[i].body) + "\n" + save;
        EXPECT_EQ(request.Header("X-Signature"), OpensslHmacHex("s3cret", canonical));
    }
}

TEST_F(ApiClientWire, UploadSignsTheManifestTextOnly) {
    test::WriteFile(temp_ / "a.bin", "abc");
    SaveManifest manifest;
    manifest.save_name = "w";
    manifest.files.push_back({"a.bin", 3, "2026-01-01T00:00:00Z", Sha256Hex("abc"), "file_0"});
    manifest.files.push_back({"b.bin", 1, "2026-01-01T00:00:00Z", Sha256Hex("x"), ""});  // not carried
    // Only the part named file_0 is given, which carries a.bin.
    const auto uploaded =
        client_->UploadSave("w", manifest, {{"file_0", temp_ / "a.bin", "", "application/octet-stream"}}, {});
    ASSERT_TRUE(uploaded.success) << uploaded.message;
    EXPECT_EQ(uploaded.code, 200u);
    // The reply names only version_id and package_size, so the other fields keep their defaults.
    EXPECT_EQ(uploaded.value, (BackupInfo{"v8", "", 3, "", false}));

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.target, "/savegame.php?action=upload");
    // rfind at position 0 is a prefix test; the rest of the boundary is not fixed.
    EXPECT_EQ(request.Header("Content-Type").rfind("multipart/form-data; boundary=----DuskmereBoundary", 0),
              0u);
    EXPECT_EQ(request.Header("Accept"), "application/json");
    // The signature and X-Payload-SHA256 cover the manifest JSON alone, not the whole multipart
    // body with its file bytes.
    const std::string manifest_text = ManifestService().ToJson(manifest);
    EXPECT_NE(request.body.find(manifest_text), std::string::npos);
    EXPECT_EQ(request.Header("X-Payload-SHA256"), Sha256Hex(manifest_text));
    EXPECT_EQ(request.Header("X-Save-Name"), "w");
    EXPECT_EQ(request.Header("X-Signature"),
              OpensslHmacHex("s3cret", "POST\nupload\n" + request.Header("X-Timestamp") + "\nM\nT\n" +
                                           Sha256Hex(manifest_text) + "\nw"));
}

TEST_F(ApiClientWire, RepliesWithoutTheirMemberRaise) {
    server_.SetHandler([](const test::LoopbackRequest&) {
        test::LoopbackResponse response;
        response.body = "{}";
        return response;
    });
    test::WriteFile(temp_ / "a.bin", "abc");
    // A required member that is missing makes json's at() throw out_of_range, and the exception is
    // not caught.
    EXPECT_THROW(client_->GetLatestManifest("w", ""), json::out_of_range);
    EXPECT_THROW(client_->ListBackups("w"), json::out_of_range);
    // An upload with an empty manifest is still sent, and the reply then lacks the backup member.
    EXPECT_THROW(client_->UploadSave("w", SaveManifest{}, {}, {}), json::out_of_range);
    // A lock member is optional: its absence means no lock.
    const auto acquired = client_->AcquireLock("w", 60);
    ASSERT_TRUE(acquired.success);
    EXPECT_FALSE(acquired.value.exists);
}

TEST_F(ApiClientWire, FailuresKeepTheHttpMessageAndCode) {
    server_.SetHandler([](const test::LoopbackRequest&) {
        test::LoopbackResponse response;
        response.status = 409;
        response.body = "locked";
        return response;
    });
    const auto acquired = client_->AcquireLock("w", 60);
    EXPECT_FALSE(acquired.success);
    EXPECT_EQ(acquired.code, 409u);
    EXPECT_EQ(acquired.message, "HTTP POST hatasi: 409 locked");
    // On failure the value stays default-constructed.
    EXPECT_EQ(acquired.value, LockInfo{});
    const auto status = client_->GetStatus("w");
    EXPECT_FALSE(status.success);
    EXPECT_EQ(status.code, 409u);
    const auto released = client_->ReleaseLock("w");
    EXPECT_FALSE(released.success);
    EXPECT_EQ(released.message, "HTTP POST hatasi: 409 locked");
    // A failed upload uses its own message prefix, but it keeps the same status code and body
    // text.
    const auto uploaded = client_->UploadSave("w", SaveManifest{}, {}, {});
    EXPECT_FALSE(uploaded.success);
    EXPECT_EQ(uploaded.code, 409u);
    EXPECT_EQ(uploaded.message, "Upload HTTP hatasi: 409 locked");
}

TEST_F(ApiClientWire, ExceptionWhileBuildingTheRequestBecomesAResult) {
    // A save_name given as a number makes building the request throw; the client turns this into a
    // failed result with code 0.
    const auto reply = client_->PostAction("status", json{{"save_name", 5}});
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.code, 0u);
    EXPECT_EQ(reply.message.rfind("API request exception: ", 0), 0u) << reply.message;
    // A count of 0 shows that nothing reached the wire.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace duskmere::core
