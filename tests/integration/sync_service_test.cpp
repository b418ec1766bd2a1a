// The sync service end to end: two "machines" sharing one save through the reference service, and a stub
// service that answers with whatever a fault needs (unsafe paths, wrong bytes, a folder vanishing
// mid-upload).

#include "core/sync_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api_client.h"
#include "core/backup_service.h"
#include "core/hashing.h"
#include "core/http_client.h"
#include "core/lock_service.h"
#include "core/logger.h"
#include "core/save_manifest.h"
#include "core/text_utils.h"
#include "core/time_utils.h"
#include "core/zip_service.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/reference_service.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ReadFile;
using test::WriteFile;

constexpr const char* kSaveName = "world1";
constexpr const char* kOwner = "76561190000000001";
constexpr const char* kLockBlocked = "Remote lock aktif. Local save daha yeni ancak upload bloke.";
constexpr const char* kLockBlockedStatus =
    "Remote lock aktif. Local save daha yeni ama sync upload yapamiyor.";

using test::Tree;
using test::ReadFileTree;

// Writes each entry of the tree under the folder, with paths relative to it. Files not named in
// the tree are left in place, so writing second_save over kFirstSave changes only players/p1.json.
void WriteTree(const fs::path& folder, const Tree& tree) {
    for (const auto& [path, content] : tree) WriteFile(folder / path, content);
}

// Returns the names of the folder's direct entries, or an empty list when the folder does not
// exist, so callers treat an absent folder like an empty one. directory_iterator gives no fixed
// order, so callers only compare sizes, single entries or the empty list.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// One launcher on its own machine: its own home and save folder, machine id and session token. The user
// folders are process-wide environment variables, so each call into the service points them at this machine's
// home.
class Machine {
  public:
    // Sets the fields Launch and the service read, with machine_id reused inside the display name
    // ("Makine machine-a"). Launch runs last because it reads config_ through Config(). The
    // persistent data path lies under this machine's own temporary root.
    Machine(std::string machine_id, std::string api_url, std::string api_key) : api_url_(std::move(api_url)) {
        config_.api_key = std::move(api_key);
        config_.machine_id = machine_id;
        config_.machine_name_override = "Makine " + machine_id;
        config_.persistent_data_path = PathToUtf8(root_ / "persistent");
        config_.owner_steamid = kOwner;
        config_.save_name = kSaveName;
        config_.lock_ttl_seconds = 60;
        config_.http_timeout_seconds = 20;
        Launch();
    }

    // A new launcher run: a fresh stack with the configuration this machine saved last and a new session
    // token.
    void Launch() {
        // The old stack is dropped before the new one is built, sync_ first because it was built
        // holding lock_.
        sync_.reset();
        lock_.reset();
        // Each launch gets a new token, which is handed to both ApiClient and SyncService, so
        // every run of the same machine presents itself as a separate session.
        session_token_ = NewGuidText();
        logger_ = std::make_shared<Logger>(root_ / "logs");
        auto http = std::make_shared<HttpClient>(logger_);
        api_ = std::make_shared<ApiClient>(http, logger_);
        // Config() returns whatever the saver stored last, so a relaunch keeps the service's saved
        // state. In step 3 of the two-machine test, A still knows h1 after Launch.
        const AppConfig config = Config();
        api_->Configure({api_url_, config.api_key, config.machine_id, config.machine_name_override,
                         session_token_, config.hmac_secret,
                         static_cast<std::uint32_t>(config.http_timeout_seconds)});
        lock_ = std::make_shared<LockService>(api_, logger_);
        zip_ = std::make_shared<ZipService>();
        auto backup = std::make_shared<BackupService>(api_, zip_);
        sync_ = std::make_shared<SyncService>(api_, lock_, backup, std::make_shared<ManifestService>(), zip_,
                                              logger_);
        sync_->SetSessionToken(session_token_);
        sync_->UpdateConfig(config);
        // The service persists its configuration through this callback, which may run on another
        // thread, hence the mutex. saves_ counts the calls so a test can check how many saves one
        // operation made: one for an in-sync check, none for a conflict or a failed upload.
        sync_->SetConfigSaver([this](const AppConfig& saved) {
            std::lock_guard guard(mutex_);
            config_ = saved;
            ++saves_;
        });
    }

    // Points HOME and XDG_DATA_HOME at this machine's home, with XDG_DATA_HOME at
    // home/.local/share, which is the base AppFolder() assumes.
    struct Home {
        explicit Home(const fs::path& home)
            : home_env("HOME", home.c_str()),
              data_env("XDG_DATA_HOME", (home / ".local" / "share").c_str()) {}
        test::ScopedEnv home_env;
        test::ScopedEnv data_env;
    };
    // Each wrapper below holds the returned Home for the length of one service call. These
    // variables are shared by the whole process, so only one machine can be entered at a time;
    // concurrent tests call Sync() directly under one shared home instead.
    std::unique_ptr<Home> Enter() const { return std::make_unique<Home>(HomeFolder()); }

    ServiceResult<SyncDecision> SyncNow() {
        auto home = Enter();
        return sync_->SyncNow("Manual sync");
    }
    ServiceResult<BackupInfo> UploadNow() {
        auto home = Enter();
        return sync_->UploadNow("Manual sync");
    }
    ServiceResult<SaveManifest> DownloadNow(const std::string& version_id) {
        auto home = Enter();
        return sync_->DownloadNow(version_id);
    }

    fs::path HomeFolder() const { return root_ / "home"; }
    fs::path AppFolder() const {
        // Mirrors the data-home layout the service uses for its temp and local-backups folders, so
        // the test can inspect them.
        return HomeFolder() / ".local" / "share" / "Orvel" / "DuskmereServerLauncher";
    }
    // Resolved from the current configuration through the same rule BackupService uses, so the
    // test writes exactly where the service reads.
    fs::path SaveFolder() const { return BackupService::ResolveSaveFolder(Config()); }
    fs::path BackupsFolder() const { return AppFolder() / "local-backups" / kSaveName; }

    // Returns a copy under the lock because the config saver may replace config_ at any time.
    AppConfig Config() const {
        std::lock_guard guard(mutex_);
        return config_;
    }
    int Saves() const {
        std::lock_guard guard(mutex_);
        return saves_;
    }
    SyncService& Sync() { return *sync_; }
    LockService& Lock() { return *lock_; }
    ApiClient& Api() { return *api_; }
    ZipService& Zip() { return *zip_; }

    // Logged needs an exact match. LoggedStartingWith uses rfind(prefix, 0) == 0 as a prefix test
    // and keeps the log's order, so .back() is the newest match.
    bool Logged(const std::string& message) const {
        for (const LogEntry& entry : logger_->Entries()) {
            if (entry.message == message) return true;
        }
        return false;
    }
    std::vector<std::string> LoggedStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const LogEntry& entry : logger_->Entries()) {
            if (entry.message.rfind(prefix, 0) == 0) found.push_back(entry.message);
        }
        return found;
    }

    // No upload snapshot and no download or swap folder may outlive an operation.
    void ExpectNoWorkingFolders() const {
        // An absent temp folder also passes, because Names returns an empty list for it. The
        // parent of the save folder may hold only the save folder itself; download and swap
        // folders are made beside it, as the ".download." folder in the exception test shows.
        EXPECT_EQ(Names(AppFolder() / "temp"), std::vector<std::string>{}) << "upload working folder left";
        for (const std::string& name : Names(SaveFolder().parent_path())) {
            EXPECT_EQ(name, kSaveName) << "left beside the save folder";
        }
    }

  private:
    // Declared first, so it is destroyed last: the service stack, which logs and writes inside it,
    // is gone before the temporary root is removed.
    test::TempFolder root_;
    std::string api_url_;
    std::string session_token_;
    // mutable so the const getters Config() and Saves() can lock it.
    mutable std::mutex mutex_;
    AppConfig config_;
    int saves_ = 0;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ApiClient> api_;
    std::shared_ptr<LockService> lock_;
    std::shared_ptr<ZipService> zip_;
    std::shared_ptr<SyncService> sync_;
};

// ---------------------------------------------------------------------------------------------------------------
// Against the reference service.

class SyncServiceReferenceTest : public testing::Test {
  protected:
    void SetUp() override {
        // ASSERT fails the test instead of skipping it when PHP is absent, so a missing
        // interpreter is never mistaken for a pass.
        ASSERT_TRUE(test::ReferenceService::PhpAvailable()) << "php-cli is needed for the reference service";
        std::string error;
        ASSERT_TRUE(service_.Start(&error)) << error;
    }

    std::unique_ptr<Machine> NewMachine(const std::string& machine_id) {
        // Every machine talks to the same running service with the same API key; only the machine
        // id, home and session differ.
        return std::make_unique<Machine>(machine_id, service_.ApiUrl(), service_.options().api_key);
    }

    std::string RemoteHash(Machine& machine) {
        // On failure it returns "none: " plus the message, which can never equal a 64-character
        // hash and shows up in the assertion output.
        const auto latest = machine.Api().GetLatestManifest(kSaveName, "");
        return latest.success ? latest.value.overall_package_hash : "none: " + latest.message;
    }

    test::ReferenceService service_;
};

// Four files, one of them in a subfolder, with a 3000-byte world file so at least one file is not
// tiny.
const Tree kFirstSave = {
    {"world.dat", std::string(3000, 'w')},
    {"players/p1.json", R"({"hp":10})"},
    {"players/p2.json", R"({"hp":7})"},
    {"meta.txt", "day 1"},
};

TEST_F(SyncServiceReferenceTest, TwoMachinesShareOneSaveWithoutLosingAnything) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");

    // 1. A has a save; B's save folder exists but holds no files, which counts as no save.
    WriteTree(a->SaveFolder(), kFirstSave);
    // An existing but empty folder counts as no save, so B downloads instead of uploading and has
    // nothing to archive.
    fs::create_directories(b->SaveFolder());
    {
        SCOPED_TRACE("step 1");
        auto result = a->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Upload);
        EXPECT_EQ(result.value.message, "Local save mevcut, remote save yok.");
        EXPECT_EQ(a->Sync().GetStatus().status, SyncStatus::InSync);
        EXPECT_TRUE(a->Lock().GetCurrentLock().is_mine);

        result = b->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Download);
        EXPECT_EQ(result.value.message, "Remote save mevcut, local save yok.");
        EXPECT_EQ(ReadFileTree(b->SaveFolder()), kFirstSave);
        EXPECT_FALSE(fs::exists(b->BackupsFolder())) << "nothing to archive on B";
        EXPECT_FALSE(b->Sync().GetStatus().lock_is_mine) << "a download takes no lock";
        a->ExpectNoWorkingFolders();
        b->ExpectNoWorkingFolders();
    }
    const std::string h1 = a->Config().last_known_local_version;
    // 64 is the length of a SHA-256 hex digest. After step 1 both machines record h1 as their
    // local and their remote version.
    ASSERT_EQ(h1.size(), 64u);
    EXPECT_EQ(a->Config().last_known_remote_version, h1);
    EXPECT_EQ(b->Config().last_known_local_version, h1);
    EXPECT_EQ(b->Config().last_known_remote_version, h1);
    {
        SCOPED_TRACE("rule 4 saves the configuration once");
        const int saves = a->Saves();
        const auto result = a->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::None);
        EXPECT_EQ(result.value.message, "Local ve remote save senkron.");
        // Even with nothing to transfer, confirming the in-sync state saves the configuration
        // exactly once.
        EXPECT_EQ(a->Saves(), saves + 1);
        EXPECT_EQ(a->Config().last_known_local_version, h1);
    }

    // 2. A holds the lock; B changes a file and may not upload.
    Tree second_save = kFirstSave;
    // The new content is 8 bytes ({"hp":3}), which the upload log line in step 3 expects.
    second_save["players/p1.json"] = R"({"hp":3})";
    WriteTree(b->SaveFolder(), second_save);
    {
        SCOPED_TRACE("step 2");
        // A has held the lock since its upload in step 1. B's refusal must leave its changed
        // files, the remote h1 and its own known version untouched.
        const auto result = b->SyncNow();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, kLockBlocked);
        EXPECT_EQ(b->Sync().GetStatus().status, SyncStatus::RemoteLocked);
        EXPECT_EQ(b->Sync().GetStatus().message, kLockBlockedStatus);
        EXPECT_EQ(ReadFileTree(b->SaveFolder()), second_save);
        EXPECT_EQ(RemoteHash(*b), h1);
        EXPECT_EQ(b->Config().last_known_local_version, h1);
        b->ExpectNoWorkingFolders();
    }

    // 3. A releases the lock as its final sync would; B sends only the changed file; A, started again, gets
    // it.
    a->Lock().StopHeartbeat(true);
    {
        SCOPED_TRACE("step 3, B uploads");
        const auto result = b->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Upload);
        EXPECT_EQ(result.value.message, "Son senkronizasyondan beri local save degismis.");
        // Only players/p1.json differs from h1, so the upload sends one file and logs one "Upload
        // edildi" line with its 8 bytes.
        EXPECT_TRUE(b->Logged("Upload basliyor. Degisen dosya sayisi=1"));
        EXPECT_EQ(b->LoggedStartingWith("Upload edildi: "),
                  std::vector<std::string>{"Upload edildi: players/p1.json | 8 bytes"});
        b->ExpectNoWorkingFolders();
    }
    const std::string h2 = b->Config().last_known_local_version;
    EXPECT_NE(h2, h1);
    EXPECT_EQ(RemoteHash(*b), h2);
    {
        SCOPED_TRACE("step 3, A started again");
        // After the relaunch A's local files and known version are still h1 while the remote is
        // h2: the remote alone changed, so A downloads.
        a->Launch();
        EXPECT_EQ(a->Config().last_known_local_version, h1);
        const auto result = a->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Download);
        EXPECT_EQ(result.value.message, "Son senkronizasyondan beri remote save degismis.");
        EXPECT_EQ(ReadFileTree(a->SaveFolder()), second_save);
        EXPECT_EQ(a->Config().last_known_local_version, h2);
        a->ExpectNoWorkingFolders();

        // A's previous save is archived and comes back whole, with its manifest.
        const std::vector<std::string> archives = Names(a->BackupsFolder());
        ASSERT_EQ(archives.size(), 1u);
        EXPECT_TRUE(archives[0].ends_with("-world1-before-remote-replace.zip")) << archives[0];
        test::TempFolder unpacked;
        // The archive also holds _manifest.json describing the archived state. Its hash must be
        // h1, and the rest must be exactly kFirstSave.
        const auto extracted = a->Zip().ExtractPackage(a->BackupsFolder() / archives[0], unpacked.path(), {});
        ASSERT_TRUE(extracted.success) << extracted.message;
        Tree restored = ReadFileTree(unpacked.path());
        ASSERT_EQ(restored.count("_manifest.json"), 1u);
        EXPECT_EQ(ManifestService().FromJson(restored["_manifest.json"]).overall_package_hash, h1);
        restored.erase("_manifest.json");
        EXPECT_EQ(restored, kFirstSave);
    }

    // 4. Both change the save. B (holding the lock since its upload) syncs first; A's change is 3 seconds
    // later by the clock: a conflict. 10 seconds later it is newer, but B's lock blocks the upload until B
    // lets go. One base time for both sides, so the gaps between them are exact whatever the test's own pace.
    const auto base = fs::file_time_type::clock::now() + std::chrono::seconds(100);
    Tree third_save = second_save;
    third_save["world.dat"] = std::string(3000, 'b');
    WriteTree(b->SaveFolder(), third_save);
    // Pins B's only change at base, the reference point for A's timestamps below.
    fs::last_write_time(b->SaveFolder() / "world.dat", base);
    {
        SCOPED_TRACE("step 4, B uploads its change");
        const auto result = b->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Upload);
    }
    const std::string h3 = b->Config().last_known_local_version;
    // Built from second_save, not third_save: A changes meta.txt on what it last had, so both
    // sides have moved away from h2 in different files.
    Tree fourth_save = second_save;
    fourth_save["meta.txt"] = "day 2 on A";
    WriteTree(a->SaveFolder(), fourth_save);
    // 3 seconds after B's change is close enough that the service calls it a conflict; at 10
    // seconds further down A counts as newer.
    fs::last_write_time(a->SaveFolder() / "meta.txt", base + std::chrono::seconds(3));
    {
        SCOPED_TRACE("step 4, conflict");
        const int saves = a->Saves();
        const auto result = a->SyncNow();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "Local ve remote save uyusmuyor. Manuel karar gerekiyor.");
        EXPECT_EQ(a->Sync().GetStatus().status, SyncStatus::Error);
        EXPECT_EQ(a->Sync().GetStatus().message, result.message);
        EXPECT_EQ(ReadFileTree(a->SaveFolder()), fourth_save);
        // A conflict makes no configuration save, keeps h2 as A's known version, leaves the remote
        // at h3 and A's files untouched.
        EXPECT_EQ(a->Saves(), saves);
        EXPECT_EQ(a->Config().last_known_local_version, h2);
        EXPECT_EQ(RemoteHash(*a), h3);
        EXPECT_EQ(Names(a->BackupsFolder()).size(), 1u) << "a conflict archives nothing";
    }
    // Now A is clearly newer, but B still holds the lock it took when uploading h3, so the upload
    // is refused with the lock message.
    fs::last_write_time(a->SaveFolder() / "meta.txt", base + std::chrono::seconds(10));
    {
        SCOPED_TRACE("step 4, newer but locked");
        const auto result = a->SyncNow();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, kLockBlocked);
        EXPECT_EQ(RemoteHash(*a), h3);
    }
    // Releasing B's lock is the only change before A's next attempt, so A's success shows the lock
    // alone blocked it.
    b->Lock().StopHeartbeat(true);
    {
        SCOPED_TRACE("step 4, A uploads after B let go");
        const auto result = a->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Upload);
        EXPECT_EQ(result.value.message, "Local save daha yeni gorunuyor.");
        a->ExpectNoWorkingFolders();
    }
    const std::string h4 = a->Config().last_known_local_version;
    EXPECT_EQ(RemoteHash(*a), h4);
    {
        SCOPED_TRACE("step 4, B's superseded state stays reachable");
        // Each uploaded state, including h3 that A's upload superseded, stays listed as a hosted
        // backup.
        const auto backups = a->Api().ListBackups(kSaveName);
        ASSERT_TRUE(backups.success) << backups.message;
        std::set<std::string> hashes;
        for (const BackupInfo& backup : backups.value) hashes.insert(backup.package_hash);
        EXPECT_TRUE(hashes.count(h1) && hashes.count(h2) && hashes.count(h3) && hashes.count(h4));

        const auto result = b->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Download);
        EXPECT_EQ(ReadFileTree(b->SaveFolder()), fourth_save);
        // B had never archived before, so its single archive is the h3 state it held before taking
        // A's h4.
        EXPECT_EQ(Names(b->BackupsFolder()).size(), 1u) << "B's own state is archived before the download";
        b->ExpectNoWorkingFolders();
    }

    // 5. A restores the version B uploaded in step 3.
    {
        SCOPED_TRACE("step 5");
        // The version id for h2 comes from the listing. An empty id would mean h2 was never
        // listed, so the test stops there.
        const auto backups = a->Api().ListBackups(kSaveName);
        ASSERT_TRUE(backups.success) << backups.message;
        std::string version_h2;
        for (const BackupInfo& backup : backups.value) {
            if (backup.package_hash == h2) version_h2 = backup.version_id;
        }
        ASSERT_FALSE(version_h2.empty());

        // Restoring an older version sets both known versions to it, archives the state it
        // replaces (a second archive on A) and logs the restore as the reason.
        const auto restored = a->DownloadNow(version_h2);
        ASSERT_TRUE(restored.success) << restored.message;
        EXPECT_EQ(restored.value.overall_package_hash, h2);
        EXPECT_EQ(ReadFileTree(a->SaveFolder()), second_save);
        EXPECT_EQ(a->Config().last_known_local_version, h2);
        EXPECT_EQ(a->Config().last_known_remote_version, h2);
        EXPECT_EQ(Names(a->BackupsFolder()).size(), 2u);
        EXPECT_EQ(a->LoggedStartingWith("Local backup arsivi olusturuldu: ")
                      .back()
                      .ends_with(" | Neden: backup restore"),
                  true);
        a->ExpectNoWorkingFolders();

        // The hosted latest differs from the restored version: the next sync takes the latest again.
        const auto result = a->SyncNow();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.value.action, SyncAction::Download);
        EXPECT_EQ(result.value.message, "Son senkronizasyondan beri remote save degismis.");
        EXPECT_EQ(ReadFileTree(a->SaveFolder()), fourth_save);
        a->ExpectNoWorkingFolders();
    }
}

TEST_F(SyncServiceReferenceTest, NoSaveAnywhereIsInSyncAndKeepsTheVersions) {
    auto a = NewMachine("machine-a");
    const auto result = a->SyncNow();
    ASSERT_TRUE(result.success) << result.message;
    // With neither a local nor a remote save the sync does nothing, yet reports InSync, records a
    // sync time and leaves both known versions empty.
    EXPECT_EQ(result.value.action, SyncAction::None);
    EXPECT_EQ(result.value.message, "Local veya remote save bulunmuyor.");
    const SyncStatusSnapshot status = a->Sync().GetStatus();
    EXPECT_EQ(status.status, SyncStatus::InSync);
    EXPECT_FALSE(status.last_sync_utc.empty());
    EXPECT_TRUE(status.remote_status_known);
    EXPECT_EQ(a->Config().last_known_local_version, "");
    EXPECT_EQ(a->Config().last_known_remote_version, "");
}

TEST_F(SyncServiceReferenceTest, UploadWhileAnotherMachineHoldsTheLockChangesNothing) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    WriteTree(a->SaveFolder(), kFirstSave);
    ASSERT_TRUE(a->UploadNow().success);
    const std::string remote_before = RemoteHash(*a);

    Tree other = kFirstSave;
    other["meta.txt"] = "B's own";
    WriteTree(b->SaveFolder(), other);
    // UploadNow does not check the lock first: the service refuses the lock and its message
    // carries the HTTP status 409. The result is Error, not RemoteLocked, and nothing local or
    // remote changes.
    const auto result = b->UploadNow();
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("409"), std::string::npos) << result.message;
    EXPECT_EQ(b->Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(b->Sync().GetStatus().message, result.message);
    EXPECT_EQ(ReadFileTree(b->SaveFolder()), other);
    EXPECT_EQ(RemoteHash(*a), remote_before);
    EXPECT_EQ(b->Config().last_known_local_version, "");
    b->ExpectNoWorkingFolders();
}

TEST_F(SyncServiceReferenceTest, TwoUploadsAtOnceFromOneMachineBothEndInSync) {
    auto a = NewMachine("machine-a");
    WriteTree(a->SaveFolder(), kFirstSave);
    // Entered once on the test thread and held while both threads run, since the wrappers would
    // each enter the same variables separately.
    auto home = a->Enter();
    ServiceResult<BackupInfo> first, second;
    // Two uploads of the same files from one machine and session: both must report success and end
    // with the remote equal to the local version.
    std::thread one([&] { first = a->Sync().UploadNow("Manual sync"); });
    std::thread two([&] { second = a->Sync().UploadNow("Automatic sync"); });
    one.join();
    two.join();
    EXPECT_TRUE(first.success) << first.message;
    EXPECT_TRUE(second.success) << second.message;
    EXPECT_EQ(ReadFileTree(a->SaveFolder()), kFirstSave);
    EXPECT_EQ(RemoteHash(*a), a->Config().last_known_local_version);
    EXPECT_EQ(a->Sync().GetStatus().status, SyncStatus::InSync);
    a->ExpectNoWorkingFolders();
}

TEST_F(SyncServiceReferenceTest, TwoMachinesUploadingAtOnceNeverBothWin) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    Tree other = kFirstSave;
    other["meta.txt"] = "B's own";
    WriteTree(a->SaveFolder(), kFirstSave);
    WriteTree(b->SaveFolder(), other);

    ServiceResult<BackupInfo> from_a, from_b;
    {
        // Both homes cannot be active at once; the working folders land in a shared temporary home.
        test::TempHome shared_home;
        std::thread one([&] { from_a = a->Sync().UploadNow("Manual sync"); });
        std::thread two([&] { from_b = b->Sync().UploadNow("Manual sync"); });
        one.join();
        two.join();
        // Both working folders went to the shared home, and neither upload may leave one behind.
        EXPECT_EQ(Names(shared_home.DataHome() / "Orvel" / "DuskmereServerLauncher" / "temp"),
                  std::vector<std::string>{});
    }
    // Exactly one upload wins the lock. The loser ends in Error, and neither machine's files are
    // touched.
    ASSERT_NE(from_a.success, from_b.success) << from_a.message << " / " << from_b.message;
    Machine& winner = from_a.success ? *a : *b;
    Machine& loser = from_a.success ? *b : *a;
    EXPECT_EQ(RemoteHash(winner), winner.Config().last_known_local_version);
    EXPECT_EQ(loser.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(ReadFileTree(a->SaveFolder()), kFirstSave);
    EXPECT_EQ(ReadFileTree(b->SaveFolder()), other);
}

TEST_F(SyncServiceReferenceTest, FirstStatusWithAForeignLockIsRemoteLockedAndStaysSo) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    ASSERT_TRUE(a->Lock().Acquire(kSaveName, 60).success);

    // The first status seen while another machine holds an unexpired lock sets RemoteLocked.
    auto status = b->Sync().RefreshRemoteStatus();
    ASSERT_TRUE(status.success) << status.message;
    SyncStatusSnapshot snapshot = b->Sync().GetStatus();
    EXPECT_EQ(snapshot.status, SyncStatus::RemoteLocked);
    EXPECT_TRUE(snapshot.remote_status_known);
    EXPECT_TRUE(snapshot.lock.exists);
    EXPECT_FALSE(snapshot.lock_is_mine);

    ASSERT_TRUE(a->Lock().Release().success);
    // After A releases, B's refreshed status shows no lock but keeps RemoteLocked, since only the
    // first status decides it.
    status = b->Sync().RefreshRemoteStatus();
    ASSERT_TRUE(status.success) << status.message;
    snapshot = b->Sync().GetStatus();
    EXPECT_EQ(snapshot.status, SyncStatus::RemoteLocked) << "only the first status sets it";
    EXPECT_FALSE(snapshot.lock.exists);

    // Without a foreign lock the first status is Pending.
    auto c = NewMachine("machine-c");
    ASSERT_TRUE(c->Sync().RefreshRemoteStatus().success);
    // A fresh machine with no lock around starts as Pending.
    EXPECT_EQ(c->Sync().GetStatus().status, SyncStatus::Pending);
}

// ---------------------------------------------------------------------------------------------------------------
// Against a stub service that answers as a test needs.

struct UploadPart {
    std::string name;
    std::string file_name;
    std::string content;
};

// Splits a multipart/form-data body into its parts.
std::vector<UploadPart> ParseMultipart(const std::string& content_type, const std::string& body) {
    std::vector<UploadPart> parts;
    const auto at = content_type.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "--" + content_type.substr(at + 9);
    std::size_t position = body.find(delimiter);
    while (position != std::string::npos) {
        const std::size_t start = position + delimiter.size();
        // A delimiter directly followed by "--" is the closing one, so no more parts follow.
        if (body.compare(start, 2, "--") == 0) break;
        const std::size_t headers_end = body.find("\r\n\r\n", start);
        // A part's content runs from the blank line after its headers to the CRLF before the next
        // delimiter; that CRLF belongs to the delimiter, not to the content.
        const std::size_t next = body.find("\r\n" + delimiter, headers_end);
        if (headers_end == std::string::npos || next == std::string::npos) break;
        const std::string headers = body.substr(start, headers_end - start);
        // Reads key="value" from the part headers and returns an empty string when the key is
        // absent.
        auto quoted = [&](const std::string& key) {
            const auto from = headers.find(key + "=\"");
            if (from == std::string::npos) return std::string();
            const auto begin = from + key.size() + 2;
            return headers.substr(begin, headers.find('"', begin) - begin);
        };
        parts.push_back(
            {quoted("name"), quoted("filename"), body.substr(headers_end + 4, next - headers_end - 4)});
        // Skipping the CRLF leaves position on the next delimiter, where the next pass begins.
        position = next + 2;
    }
    return parts;
}

// Builds the manifest a remote would report for a tree: each file gets its size, the given write
// time, the SHA-256 of its bytes and no upload field. The overall hash comes from ManifestService,
// and the version id is a fixed prefix plus the hash's first 8 characters.
SaveManifest ManifestOf(const Tree& tree, const std::string& latest_write) {
    SaveManifest manifest;
    manifest.save_name = kSaveName;
    for (const auto& [path, content] : tree) {
        manifest.files.push_back({path, content.size(), latest_write, Sha256Hex(content), ""});
    }
    manifest.overall_package_hash = ManifestService().ComputeOverallHash(manifest.files);
    manifest.latest_write_time_utc = latest_write;
    manifest.created_at = latest_write;
    manifest.machine_id = "stub-machine";
    manifest.app_version = "1.0.0";
    manifest.version_id = "20261205120000-" + manifest.overall_package_hash.substr(0, 8);
    return manifest;
}

class StubService {
  public:
    // Every request goes through Handle, on the server's thread.
    StubService() {
        server_.SetHandler([this](const test::LoopbackRequest& request) { return Handle(request); });
    }

    std::string ApiUrl() const { return server_.Url("/savegame.php"); }

    // nullopt means the service has no save; status then reports none and get_latest_manifest
    // answers 404.
    void SetLatest(std::optional<SaveManifest> manifest) {
        std::lock_guard guard(mutex_);
        latest_ = std::move(manifest);
    }
    // Bytes served for a path, whatever the manifest says about them.
    void Serve(const std::string& relative_path, std::string bytes) {
        std::lock_guard guard(mutex_);
        files_[relative_path] = std::move(bytes);
    }
    // Runs on the server thread when the action arrives, before the answer.
    void OnAction(const std::string& action, std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        hooks_[action] = std::move(hook);
    }
    // The status reports another machine's lock, expired or not.
    void SetForeignLock(std::optional<bool> expired) {
        std::lock_guard guard(mutex_);
        foreign_lock_expired_ = expired;
    }
    // An upload is answered as stored, but the latest version stays what it was.
    void KeepLatestAfterUpload() {
        std::lock_guard guard(mutex_);
        keep_latest_ = true;
    }

    // Counts every request by its action, including unknown actions and requests that end in 404.
    int Count(const std::string& action) const {
        std::lock_guard guard(mutex_);
        const auto found = counts_.find(action);
        return found == counts_.end() ? 0 : found->second;
    }
    std::vector<UploadPart> LastUploadParts() const {
        std::lock_guard guard(mutex_);
        return upload_parts_;
    }
    json LastUploadManifest() const {
        std::lock_guard guard(mutex_);
        return upload_manifest_;
    }

  private:
    static test::LoopbackResponse Reply(int status, const std::string& content_type, std::string body) {
        test::LoopbackResponse response;
        response.status = status;
        response.headers = {{"Content-Type", content_type}};
        response.body = std::move(body);
        return response;
    }
    static test::LoopbackResponse Json(const json& value) {
        return Reply(200, "application/json", value.dump());
    }

    // Always names machine-b with its own session, so the client never sees this lock as its own.
    static json ForeignLock(bool expired) {
        return {{"exists", true},
                {"owner_machine_id", "machine-b"},
                {"owner_machine_name", "Makine B"},
                {"session_token", "other"},
                {"ttl_seconds", 60},
                {"expired", expired}};
    }

    // Echoes the caller's machine id, name and session token from the request headers, so the
    // client sees the lock as its own. Heartbeat and expiry are both stamped with the current
    // time.
    static json LockFor(const test::LoopbackRequest& request) {
        const std::string now = FormatUtcTime(Now());
        return {{"exists", true},
                {"owner_machine_id", request.Header("X-Machine-Id")},
                {"owner_machine_name", request.Header("X-Machine-Name")},
                {"session_token", request.Header("X-Session-Token")},
                {"last_heartbeat_utc", now},
                {"expires_at_utc", now},
                {"ttl_seconds", 60},
                {"expired", false}};
    }

    // The action is everything after "action=" in the target, so it must be the last query
    // parameter. Count and hook are read under the lock, the hook runs outside it, and the answer
    // is built under the lock again.
    test::LoopbackResponse Handle(const test::LoopbackRequest& request) {
        const auto at = request.target.find("action=");
        const std::string action = at == std::string::npos ? "" : request.target.substr(at + 7);
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex_);
            ++counts_[action];
            if (hooks_.count(action)) hook = hooks_[action];
        }
        if (hook) hook();

        std::lock_guard guard(mutex_);
        // The latest manifest goes through ManifestService's own JSON form, so status and
        // get_latest_manifest carry what the client's parser expects.
        const json latest = latest_ ? json::parse(ManifestService().ToJson(*latest_)) : json(nullptr);
        if (action == "status") {
            return Json(
                {{"server_time_utc", FormatUtcTime(Now())},
                 {"has_remote_save", latest_.has_value()},
                 {"lock", foreign_lock_expired_ ? ForeignLock(*foreign_lock_expired_) : json(nullptr)},
                 {"latest_manifest", latest},
                 {"backups", json::array()}});
        }
        if (action == "lock_acquire" || action == "lock_heartbeat") return Json({{"lock", LockFor(request)}});
        if (action == "lock_release") return Json(json::object());
        if (action == "get_latest_manifest") {
            if (!latest_) return Reply(404, "text/plain", "no save");
            return Json({{"manifest", latest}});
        }
        if (action == "download") {
            // The file is looked up by the relative_path in the JSON body; any path never passed
            // to Serve gets 404.
            const std::string path = json::parse(request.body).value("relative_path", "");
            const auto found = files_.find(path);
            if (found == files_.end()) return Reply(404, "text/plain", "no such file");
            return Reply(200, "application/octet-stream", found->second);
        }
        // The manifest part is kept as JSON and every other part as a file. upload_field is
        // cleared before storing, so the next latest manifest names no form fields. With
        // keep_latest_ set the answer still reports success but latest_ stays put. package_size is
        // the size of the whole request body.
        if (action == "upload") {
            upload_parts_.clear();
            for (UploadPart& part : ParseMultipart(request.Header("Content-Type"), request.body)) {
                if (part.name == "manifest") {
                    upload_manifest_ = json::parse(part.content);
                } else {
                    upload_parts_.push_back(std::move(part));
                }
            }
            SaveManifest uploaded = ManifestService().FromJson(upload_manifest_.dump());
            for (ManifestFileEntry& entry : uploaded.files) entry.upload_field.clear();
            if (!keep_latest_) latest_ = uploaded;
            return Json({{"backup",
                          {{"version_id", uploaded.version_id},
                           {"created_at", uploaded.created_at},
                           {"package_size", request.body.size()},
                           {"package_hash", uploaded.overall_package_hash},
                           {"is_current", true}}}});
        }
        // Any other action gets 400.
        return Reply(400, "text/plain", "unknown action");
    }

    test::LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    std::optional<SaveManifest> latest_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::function<void()>> hooks_;
    std::map<std::string, int> counts_;
    bool keep_latest_ = false;
    std::optional<bool> foreign_lock_expired_;
    std::vector<UploadPart> upload_parts_;
    json upload_manifest_;
};

class SyncServiceStubTest : public testing::Test {
  protected:
    StubService stub_;
    // Members initialize in declaration order, so stub_ and its URL exist before machine_ is
    // constructed with them.
    Machine machine_{"machine-a", stub_.ApiUrl(), "stub-key"};
};

const Tree kLocalSave = {{"world.dat", "local world"}, {"players/p1.json", R"({"hp":1})"}};

// A hosted service must never make the launcher write outside the save folder.
TEST_F(SyncServiceStubTest, UnsafeRemotePathsStopTheDownloadBeforeAnythingIsWritten) {
    test::TempFolder outside;
    const std::string absolute_outside = PathToUtf8(outside / "x");
    const std::vector<std::string> unsafe = {"../x", "/etc/x", "a/../../x", absolute_outside,
                                             "./x",  "a//x",   "a\\..\\x",  ""};
    WriteTree(machine_.SaveFolder(), kLocalSave);
    for (const std::string& path : unsafe) {
        SCOPED_TRACE(path);
        Tree remote_tree = {{"world.dat", "remote world"}, {path, "escaped"}};
        stub_.SetLatest(ManifestOf(remote_tree, "2030-01-01T00:00:00Z"));
        stub_.Serve("world.dat", "remote world");
        // "/etc/x" is only ever named in the manifest; nothing is served under it.
        if (path != "/etc/x") stub_.Serve(path, "escaped");

        for (const bool through_sync : {false, true}) {
            const int downloads = stub_.Count("download");
            const std::string expected = "Remote manifest gecersiz dosya yolu iceriyor: " + path;
            if (through_sync) {
                const auto result = machine_.SyncNow();
                EXPECT_FALSE(result.success);
                EXPECT_EQ(result.message, expected);
            } else {
                const auto result = machine_.DownloadNow("");
                EXPECT_FALSE(result.success);
                EXPECT_EQ(result.message, expected);
                // A refusal decided locally before any transfer carries code 0.
                EXPECT_EQ(result.code, 0u);
            }
            EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::Error);
            EXPECT_EQ(machine_.Sync().GetStatus().message, expected);
            EXPECT_EQ(stub_.Count("download"), downloads);
            EXPECT_EQ(ReadFileTree(machine_.SaveFolder()), kLocalSave);
            EXPECT_FALSE(fs::exists(machine_.BackupsFolder())) << "nothing archived either";
            EXPECT_FALSE(fs::exists(outside / "x"));
            machine_.ExpectNoWorkingFolders();
        }
    }
    EXPECT_EQ(machine_.Config().last_known_local_version, "");
}

// A link in the save folder (copied as a link into the working copy) must not carry a download out of it.
TEST_F(SyncServiceStubTest, ADownloadNeverWritesThroughALinkInTheSaveFolder) {
    test::TempFolder outside;
    WriteTree(machine_.SaveFolder(), kLocalSave);
    // The link points outside the save folder, so the manifest path linked/x would land in the
    // outside folder if followed.
    fs::create_directory_symlink(outside.path(), machine_.SaveFolder() / "linked");
    stub_.SetLatest(ManifestOf({{"linked/x", "escaped"}}, "2030-01-01T00:00:00Z"));
    stub_.Serve("linked/x", "escaped");

    const auto result = machine_.DownloadNow("");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Remote manifest gecersiz dosya yolu iceriyor: linked/x");
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_EQ(ReadFileTree(machine_.SaveFolder()), kLocalSave);
    machine_.ExpectNoWorkingFolders();
}

TEST_F(SyncServiceStubTest, AFileFailingVerificationLeavesTheSaveFolderAsItWas) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    stub_.SetLatest(
        ManifestOf({{"world.dat", "good"}, {"players/p1.json", R"({"hp":1})"}}, "2030-01-01T00:00:00Z"));
    // Same size as the manifest's "good" but other bytes: only the hash check catches it.
    // players/p1.json matches the local copy, so world.dat is the only file fetched.
    stub_.Serve("world.dat", "evil");  // same size, other bytes

    const auto result = machine_.DownloadNow("");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.starts_with("Manifest dogrulamasi basarisiz: ")) << result.message;
    EXPECT_TRUE(result.message.ends_with("world.dat")) << result.message;
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(stub_.Count("download"), 1) << "only the changed file is fetched";
    EXPECT_EQ(ReadFileTree(machine_.SaveFolder()), kLocalSave);
    // The local save differs from the remote, so it is archived before the transfer; the failure
    // that follows still restores nothing and saves no version.
    EXPECT_EQ(Names(machine_.BackupsFolder()).size(), 1u) << "the differing local save was archived first";
    EXPECT_EQ(machine_.Config().last_known_local_version, "");
    machine_.ExpectNoWorkingFolders();
}

// An exception inside the download (here: hashing a path that became a folder) still removes the working
// folder.
TEST_F(SyncServiceStubTest, AnExceptionDuringTheDownloadLeavesNoWorkingFolder) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    const Tree remote = {{"a.dat", "first"}, {"b.dat", "second"}};
    stub_.SetLatest(ManifestOf(remote, "2030-01-01T00:00:00Z"));
    for (const auto& [path, content] : remote) stub_.Serve(path, content);
    const fs::path parent = machine_.SaveFolder().parent_path();
    // On the second download request, any a.dat already in the extract folder of a ".download."
    // working folder is replaced by a directory, so hashing that path then throws.
    stub_.OnAction("download", [parent, calls = std::make_shared<int>(0)] {
        if (++*calls != 2) return;
        for (const auto& entry : fs::directory_iterator(parent)) {
            if (entry.path().filename().string().find(".download.") == std::string::npos) continue;
            fs::remove(entry.path() / "extract" / "a.dat");
            fs::create_directory(entry.path() / "extract" / "a.dat");
        }
    });

    const auto result = machine_.DownloadNow("");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.starts_with("Download exception ile sonlandi: ")) << result.message;
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(machine_.Sync().GetStatus().message, result.message);
    EXPECT_EQ(stub_.Count("download"), 2);
    EXPECT_EQ(ReadFileTree(machine_.SaveFolder()), kLocalSave);
    machine_.ExpectNoWorkingFolders();
}

TEST_F(SyncServiceStubTest, ADownloadIsRefusedWhileTheServerRuns) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    stub_.SetLatest(ManifestOf({{"world.dat", "remote"}}, "2030-01-01T00:00:00Z"));
    // With the server marked running, the download is refused before any request, so neither the
    // manifest nor a file is fetched.
    machine_.Sync().SetServerRunning(true);
    const auto result = machine_.DownloadNow("");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Server calisirken remote save indirilemez.");
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(stub_.Count("get_latest_manifest") + stub_.Count("download"), 0);
    EXPECT_EQ(ReadFileTree(machine_.SaveFolder()), kLocalSave);
}

TEST_F(SyncServiceStubTest, ADownloadRemovesFilesTheRemoteNoLongerHas) {
    // Covers each case: world.dat changes, gone.dat disappears, same.dat is identical, and
    // sub/added.dat is new in a folder that did not exist.
    WriteTree(machine_.SaveFolder(), {{"world.dat", "old"}, {"gone.dat", "bye"}, {"same.dat", "same"}});
    const Tree remote = {{"world.dat", "new world"}, {"same.dat", "same"}, {"sub/added.dat", "added"}};
    stub_.SetLatest(ManifestOf(remote, "2030-01-01T00:00:00Z"));
    for (const auto& [path, content] : remote) stub_.Serve(path, content);

    const auto result = machine_.DownloadNow("");
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(ReadFileTree(machine_.SaveFolder()), remote);
    // Only world.dat and sub/added.dat are requested; the unchanged file comes from the local
    // copy, and the missing one is removed.
    EXPECT_EQ(stub_.Count("download"), 2) << "same.dat comes from the local copy";
    EXPECT_EQ(machine_.Config().last_known_local_version, result.value.overall_package_hash);
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::InSync);
    machine_.ExpectNoWorkingFolders();
}

TEST_F(SyncServiceStubTest, AnUploadSendsOnlyChangedFilesAndNamesTheirParts) {
    Tree remote;
    // Ten remote files, of which only a/b.dat will differ locally.
    for (int i = 0; i < 9; ++i) remote["file" + std::to_string(i) + ".dat"] = "content " + std::to_string(i);
    remote["a/b.dat"] = "old bytes";
    stub_.SetLatest(ManifestOf(remote, "2020-01-01T00:00:00Z"));
    Tree local = remote;
    local["a/b.dat"] = "new bytes!";
    WriteTree(machine_.SaveFolder(), local);

    const auto result = machine_.UploadNow();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.value.is_current);
    const std::vector<UploadPart> parts = stub_.LastUploadParts();
    ASSERT_EQ(parts.size(), 1u);
    // Changed files are numbered as form fields from file_0, and each part's filename is only the
    // last path component, b.dat, not a/b.dat.
    EXPECT_EQ(parts[0].name, "file_0");
    EXPECT_EQ(parts[0].file_name, "b.dat");
    EXPECT_EQ(parts[0].content, "new bytes!");
    const json manifest = stub_.LastUploadManifest();
    ASSERT_EQ(manifest["files"].size(), 10u);
    // The manifest still lists all 10 files, and only the sent one names its form field.
    for (const json& entry : manifest["files"]) {
        if (entry["relative_path"] == "a/b.dat") {
            EXPECT_EQ(entry.value("upload_field", ""), "file_0");
        } else {
            EXPECT_FALSE(entry.contains("upload_field")) << entry.dump();
        }
    }
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::InSync);
    machine_.ExpectNoWorkingFolders();

    // Right after, both sides are equal: nothing is sent.
    const auto again = machine_.UploadNow();
    ASSERT_TRUE(again.success) << again.message;
    EXPECT_EQ(again.value.package_size, 0u);
    EXPECT_TRUE(again.value.is_current);
    EXPECT_EQ(stub_.Count("upload"), 1);
}

TEST_F(SyncServiceStubTest, OnlyAnUnexpiredForeignLockBlocksTheUploadOfSyncNow) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    // An unexpired foreign lock blocks SyncNow before it even tries to take the lock, so neither
    // lock_acquire nor upload is requested.
    stub_.SetForeignLock(false);
    auto result = machine_.SyncNow();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, kLockBlocked);
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::RemoteLocked);
    EXPECT_EQ(machine_.Sync().GetStatus().message, kLockBlockedStatus);
    EXPECT_EQ(stub_.Count("lock_acquire") + stub_.Count("upload"), 0);

    // An expired foreign lock is ignored: the upload goes ahead and the lock becomes this
    // machine's.
    stub_.SetForeignLock(true);
    result = machine_.SyncNow();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.value.action, SyncAction::Upload);
    EXPECT_EQ(stub_.Count("upload"), 1);
    EXPECT_TRUE(machine_.Sync().GetStatus().lock_is_mine);
}

TEST_F(SyncServiceStubTest, AnUploadTheServiceDoesNotConfirmKeepsTheVersions) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    // The stub answers the upload as stored but keeps the latest unchanged, so the check after the
    // upload fails, no configuration is saved and the local version stays empty.
    stub_.KeepLatestAfterUpload();
    const auto result = machine_.UploadNow();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Upload sonrasi remote dogrulama basarisiz.");
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(machine_.Saves(), 0);
    EXPECT_EQ(machine_.Config().last_known_local_version, "");
    EXPECT_EQ(stub_.LastUploadParts().size(), kLocalSave.size()) << "no remote save: every file is sent";
    machine_.ExpectNoWorkingFolders();
}

TEST_F(SyncServiceStubTest, ASaveFolderVanishingBeforeTheSnapshotSendsNothing) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    const fs::path folder = machine_.SaveFolder();
    // The folder is removed after the lock is taken but before the snapshot is made, so there is
    // nothing to upload and no upload request is sent.
    stub_.OnAction("lock_acquire", [folder] { fs::remove_all(folder); });
    const auto result = machine_.UploadNow();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Upload edilecek save dosyasi bulunamadi.");
    EXPECT_EQ(machine_.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(stub_.Count("upload"), 0);
    EXPECT_FALSE(fs::exists(folder)) << "an upload never writes the save folder";
    machine_.ExpectNoWorkingFolders();
}

TEST_F(SyncServiceStubTest, ASaveFolderVanishingDuringTheTransferStillUploadsTheWholeSnapshot) {
    WriteTree(machine_.SaveFolder(), kLocalSave);
    const fs::path folder = machine_.SaveFolder();
    // The folder is removed only once the upload request reaches the stub, after the snapshot was
    // taken, so both files still arrive intact.
    stub_.OnAction("upload", [folder] { fs::remove_all(folder); });
    const auto result = machine_.UploadNow();
    ASSERT_TRUE(result.success) << result.message;
    Tree sent;
    for (const UploadPart& part : stub_.LastUploadParts()) sent[part.file_name] = part.content;
    // Keyed by each part's filename, so players/p1.json appears as p1.json.
    EXPECT_EQ(sent, (Tree{{"world.dat", "local world"}, {"p1.json", R"({"hp":1})"}}));
    machine_.ExpectNoWorkingFolders();
}

TEST(SyncServiceOfflineTest, AServiceThatIsDownGivesOfflineWithItsMessage) {
    // A free loopback port with nothing listening, so every request fails to connect.
    const std::string url =
        "http://127.0.0.1:" + std::to_string(test::FindFreeLoopbackPort()) + "/savegame.php";
    Machine machine("machine-a", url, "key");
    WriteTree(machine.SaveFolder(), kLocalSave);

    // Sync and download fail on the connection and report Offline with the same message the result
    // carries.
    const auto synced = machine.SyncNow();
    EXPECT_FALSE(synced.success);
    EXPECT_FALSE(synced.message.empty());
    EXPECT_EQ(machine.Sync().GetStatus().status, SyncStatus::Offline);
    EXPECT_EQ(machine.Sync().GetStatus().message, synced.message);

    const auto downloaded = machine.DownloadNow("");
    EXPECT_FALSE(downloaded.success);
    EXPECT_EQ(machine.Sync().GetStatus().status, SyncStatus::Offline);
    EXPECT_EQ(machine.Sync().GetStatus().message, downloaded.message);

    // The upload cannot even take the lock: that is reported as an error with the lock's message.
    const auto uploaded = machine.UploadNow();
    EXPECT_FALSE(uploaded.success);
    EXPECT_EQ(machine.Sync().GetStatus().status, SyncStatus::Error);
    EXPECT_EQ(machine.Sync().GetStatus().message, uploaded.message);

    // None of the three failures touches the save folder, saves the configuration or leaves a
    // working folder.
    EXPECT_EQ(ReadFileTree(machine.SaveFolder()), kLocalSave);
    EXPECT_EQ(machine.Saves(), 0);
    machine.ExpectNoWorkingFolders();
}

}  // namespace
}  // namespace duskmere::core
