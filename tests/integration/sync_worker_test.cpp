// The sync service around the server's life, against the reference service: the decisions before a start,
// the lock taken and kept alive, the watcher and the worker uploading while the server runs, and the final
// sync with the lock release when it stops or crashes. Two "machines" share one save as two hosts would.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/api_client.h"
#include "core/backup_service.h"
#include "core/http_client.h"
#include "core/lock_service.h"
#include "core/logger.h"
#include "core/save_manifest.h"
#include "core/sync_service.h"
#include "core/text_utils.h"
#include "core/time_utils.h"
#include "core/zip_service.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_proxy.h"
#include "tests/support/reference_service.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::ReadFile;
using test::WriteFile;

constexpr const char* kSaveName = "world1";
constexpr const char* kOwner = "76561190000000001";
// Far beyond what a passing run needs, so slow sanitizer runs still pass; a passing run never waits it.
constexpr auto kDeadline = 20s;

using test::Tree;
using test::ReadFileTree;

// Writes the files and dates them `age` into the past, so the decision rules see which side is newer.
void WriteTree(const fs::path& folder, const Tree& tree, std::chrono::seconds age = 0s) {
    // Each key is a path relative to folder. The date is set after the write because the write
    // itself would stamp the file with the current time. With age 120s, every file looks two
    // minutes old, so a save another machine writes with age 0s counts as newer.
    for (const auto& [path, content] : tree) {
        WriteFile(folder / path, content);
        fs::last_write_time(folder / path, fs::file_time_type::clock::now() - age);
    }
}

// Polls done every 20 ms and returns true as soon as it holds, or false once within has passed.
// The check runs before the deadline test, so a condition that is already true returns at once.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = kDeadline) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Both saves have the same paths but different contents. Their package hashes therefore differ,
// and ReadFileTree tells which one a folder holds.
const Tree kSaveA = {{"world.dat", std::string(2000, 'a')}, {"players/p1.json", R"({"hp":10})"}};
const Tree kSaveB = {{"world.dat", std::string(2000, 'b')}, {"players/p1.json", R"({"hp":4})"}};

// One launcher on its own machine. All machines of a test share the test's home (the user folders are
// process-wide environment variables, read by the worker threads too); their saves live apart.
class Machine {
  public:
    // Builds the config first, then the services in the order they depend on each other: logger,
    // HTTP client, API client, lock service, then the sync service over backup, manifest and zip
    // services. The API client and the sync service both get this machine's session token.
    Machine(const std::string& machine_id, const std::string& api_url, const std::string& api_key,
            bool auto_sync = true, std::int32_t quiet_seconds = 1) {
        config_.api_key = api_key;
        config_.machine_id = machine_id;
        config_.machine_name_override = "Makine " + machine_id;
        // Each machine's persistent data sits under its own temporary root. Machines share the
        // test's home but never a save folder.
        config_.persistent_data_path = PathToUtf8(root_.path() / "persistent");
        config_.owner_steamid = kOwner;
        config_.save_name = kSaveName;
        config_.lock_ttl_seconds = 15;  // the service's shortest: a heartbeat every 5 seconds
        config_.sync_quiet_period_seconds = quiet_seconds;
        config_.auto_sync_enabled = auto_sync;
        config_.http_timeout_seconds = 20;

        // A fresh token for each Machine. LocalHash builds its manifests with the same token the
        // sync service was given.
        session_token_ = NewGuidText();
        logger_ = std::make_shared<Logger>(root_.path() / "logs");
        api_ = std::make_shared<ApiClient>(std::make_shared<HttpClient>(logger_), logger_);
        // hmac_secret is passed as AppConfig leaves it by default; the constructor never sets it.
        api_->Configure({api_url, config_.api_key, config_.machine_id, config_.machine_name_override,
                         session_token_, config_.hmac_secret,
                         static_cast<std::uint32_t>(config_.http_timeout_seconds)});
        lock_ = std::make_shared<LockService>(api_, logger_);
        auto zip = std::make_shared<ZipService>();
        sync_ = std::make_unique<SyncService>(api_, lock_, std::make_shared<BackupService>(api_, zip),
                                              std::make_shared<ManifestService>(), zip, logger_);
        sync_->SetSessionToken(session_token_);
        sync_->UpdateConfig(config_);
        // The saver may be called from the sync service's own threads, so it writes under mutex_.
        // Config reads under the same mutex.
        sync_->SetConfigSaver([this](const AppConfig& saved) {
            std::lock_guard guard(mutex_);
            config_ = saved;
        });
    }

    // What the application context does around a server start: prepare, and once the process runs, tell
    // the sync service.
    ServiceResult<SyncDecision> StartServer() {
        // OnServerStarted follows only a successful prepare. On a refusal nothing is started, and
        // the caller still gets the prepare result with its message and code.
        auto prepared = sync_->PrepareForServerStart();
        if (prepared.success) sync_->OnServerStarted();
        return prepared;
    }

    // Resolved from the current config each time, so a config stored through the saver takes
    // effect here.
    fs::path SaveFolder() const { return BackupService::ResolveSaveFolder(Config()); }
    AppConfig Config() const {
        std::lock_guard guard(mutex_);
        return config_;
    }
    std::string LocalHash() const {
        // Builds a new manifest of the folder as it is now. When this equals RemoteHash, the
        // service holds exactly this folder's content.
        return ManifestService().BuildManifest(SaveFolder(), Config(), session_token_).overall_package_hash;
    }
    std::string RemoteHash() const {
        const auto latest = api_->GetLatestManifest(kSaveName, "");
        // On failure the text carries the service's message, so a failed comparison in a test
        // shows why.
        return latest.success ? latest.value.overall_package_hash : "none: " + latest.message;
    }
    // The lock as the service holds it now.
    LockInfo RemoteLock() const {
        const auto status = api_->GetStatus(kSaveName);
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void. A failed status still returns whatever lock the result holds.
        EXPECT_TRUE(status.success) << status.message;
        return status.value.lock;
    }
    bool Logged(const std::string& message) const {
        // Matches the whole message exactly, not a substring, over every entry the logger has
        // kept.
        for (const LogEntry& entry : logger_->Entries()) {
            if (entry.message == message) return true;
        }
        return false;
    }
    bool LoggedAt(std::uint32_t level, const std::string& message) const {
        // Like Logged, but the entry's level must match too.
        for (const LogEntry& entry : logger_->Entries()) {
            if (entry.level == level && entry.message == message) return true;
        }
        return false;
    }

    std::string SessionToken() const { return session_token_; }
    SyncService& Sync() { return *sync_; }
    LockService& Lock() { return *lock_; }
    ApiClient& Api() { return *api_; }
    // Resets only the sync service. The lock service and API client stay alive, so the test can
    // still query the service after the destruction.
    void DestroySyncService() { sync_.reset(); }

  private:
    // Declared first, so it is destroyed last: the sync service and its threads go before the
    // temporary folder is removed.
    test::TempFolder root_;
    std::string session_token_;
    // Mutable so that the const Config() can lock it.
    mutable std::mutex mutex_;
    AppConfig config_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ApiClient> api_;
    std::shared_ptr<LockService> lock_;
    std::unique_ptr<SyncService> sync_;
};

class SyncWorkerTest : public testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp ends the test before its body runs, so no test runs without the
        // reference service.
        ASSERT_TRUE(test::ReferenceService::PhpAvailable()) << "php-cli is needed for the reference service";
        std::string error;
        ASSERT_TRUE(service_.Start(&error)) << error;
    }

    // Points the machine at the fixture's reference service with that service's API key.
    std::unique_ptr<Machine> NewMachine(const std::string& machine_id, bool auto_sync = true,
                                        std::int32_t quiet_seconds = 1) {
        return std::make_unique<Machine>(machine_id, service_.ApiUrl(), service_.options().api_key, auto_sync,
                                         quiet_seconds);
    }

    // Another machine publishes a save and lets go of the lock, as after a finished session of its own.
    void PublishFrom(Machine& machine, const Tree& save, std::chrono::seconds age) {
        // Write, upload, then release through OnServerStopped. The save is published and the lock
        // is free when this returns.
        WriteTree(machine.SaveFolder(), save, age);
        const auto synced = machine.Sync().SyncNow("Manual sync");
        ASSERT_TRUE(synced.success) << synced.message;
        ASSERT_TRUE(machine.Sync().OnServerStopped().success);
    }

    // Ends the lock's life at once, as its TTL would after a host vanished without releasing it.
    void ExpireLock() {
        // Edits the reference service's SQLite database directly. It sets the save's lock to
        // expire one second ago. PHP exits 1 unless exactly one row changed, so a missing lock
        // fails the assertion below. The busy timeout waits up to 10000 ms if the service holds
        // the database.
        const std::string script =
            "$db = new PDO(\"sqlite:\" . $argv[1]); $db->exec(\"PRAGMA busy_timeout = 10000\");"
            " $s = $db->prepare(\"UPDATE locks SET expires_at = ? WHERE save_name = ?\");"
            " $s->execute([time() - 1, $argv[2]]); exit($s->rowCount() === 1 ? 0 : 1);";
        // The script uses only double quotes inside, so wrapping it in single quotes keeps it one
        // shell argument; the database path is quoted the same way.
        const std::string command = "php -r '" + script + "' '" +
                                    (service_.DataDir() / "savegame.sqlite").string() + "' " + kSaveName;
        ASSERT_EQ(std::system(command.c_str()), 0) << "no lock to expire";
    }

    // home_ is declared before service_, so it is set up before the service starts and torn down
    // after the service stops.
    test::TempHome home_;
    test::ReferenceService service_;
};

TEST(SyncWorkerInterval, ShorterThanTenSecondsActsAsTen) {
    // Each pair is a configured value and the interval expected in seconds. Every value below 10,
    // including negatives and zero, gives 10.
    const std::pair<std::int32_t, std::int64_t> intervals[] = {
        {-5, 10}, {0, 10}, {5, 10}, {10, 10}, {60, 60}};
    for (const auto& [configured, seconds] : intervals) {
        EXPECT_EQ(SyncService::AutomaticSyncInterval(configured).count(), seconds) << configured;
    }

    const auto now = Clock::now();
    struct Case {
        Clock::time_point last;
        std::int32_t configured;
        bool due;
    };
    // A default time_point means nothing was uploaded yet. The boundary is inclusive: 9.9 s after
    // an upload with 0 configured (interval 10) is not due, while exactly 10 s is. 9 s with 5
    // configured is still not due, because 5 acts as 10.
    const Case cases[] = {
        {Clock::time_point{}, 60, true},  // never uploaded: at once
        {now - 9900ms, 0, false},        {now - 10s, 0, true},  {now - 9s, 5, false},
        {now - 59s, 60, false},          {now - 60s, 60, true}, {now, 60, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SyncService::AutomaticSyncDue(c.last, now, c.configured), c.due)
            << "configured " << c.configured << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(now - c.last).count() << " ms ago";
    }
}

TEST_F(SyncWorkerTest, ANewerRemoteSaveIsDownloadedAndTheLockTakenAndKeptAlive) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    // A's save is written now and published, then A releases the lock.
    PublishFrom(*a, kSaveA, 0s);
    WriteTree(b->SaveFolder(), kSaveB, 120s);  // B's own save, two minutes older

    const auto prepared = b->StartServer();
    ASSERT_TRUE(prepared.success) << prepared.message;
    // B's own save is older than the published one, so the decision is to download.
    EXPECT_EQ(prepared.value.action, SyncAction::Download);
    EXPECT_EQ(prepared.value.message, "Remote save daha yeni gorunuyor.");
    // The download replaced B's folder with A's tree; ReadFileTree compares every path and
    // content.
    EXPECT_EQ(ReadFileTree(b->SaveFolder()), kSaveA);

    SyncStatusSnapshot status = b->Sync().GetStatus();
    EXPECT_EQ(status.status, SyncStatus::InSync);
    EXPECT_EQ(status.message, "");
    EXPECT_TRUE(status.lock_is_mine);
    EXPECT_TRUE(b->Lock().GetCurrentLock().is_mine);
    // Asked through A's client, so this is the lock as the service holds it, not B's local record.
    const LockInfo held = a->RemoteLock();
    EXPECT_TRUE(held.exists);
    EXPECT_EQ(held.owner_machine_id, "machine-b");
    EXPECT_TRUE(b->Logged("Save watcher baslatildi: " + PathToUtf8(b->SaveFolder())));

    // The heartbeat renews the lock and the service's published lock follows it.
    const std::string first_beat = status.lock.last_heartbeat_utc;
    ASSERT_FALSE(first_beat.empty());
    EXPECT_TRUE(WaitUntil([&] { return b->Sync().GetStatus().lock.last_heartbeat_utc != first_beat; }))
        << "no heartbeat reached the published lock";
    EXPECT_TRUE(b->Sync().GetStatus().lock_is_mine);

    // Stopping with nothing pending uploads nothing and frees the save for the next host.
    b->Sync().SetServerRunning(false);
    // The stop comes with no change pending, so the final step only releases the lock.
    const OperationResult stopped = b->Sync().OnServerStopped();
    EXPECT_TRUE(stopped.success) << stopped.message;
    EXPECT_FALSE(b->Sync().GetStatus().lock.exists);
    EXPECT_FALSE(b->Sync().GetStatus().lock_is_mine);
    EXPECT_FALSE(a->RemoteLock().exists);
    // A new acquire by another machine succeeding proves the release reached the service.
    EXPECT_TRUE(a->Lock().Acquire(kSaveName, 15).success) << "the lock was not released";
}

TEST_F(SyncWorkerTest, ANewerLocalSaveWaitsAsPendingAndTheWorkerUploadsItOnceTheServerRuns) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    // A's save is dated two minutes back, so B's save, written now, counts as newer.
    PublishFrom(*a, kSaveA, 120s);
    WriteTree(b->SaveFolder(), kSaveB);  // written now: newer than A's by two minutes
    // The hash as published before B prepares; it must stay unchanged until the server runs.
    const std::string remote_before = b->RemoteHash();

    const auto prepared = b->Sync().PrepareForServerStart();
    ASSERT_TRUE(prepared.success) << prepared.message;
    EXPECT_EQ(prepared.value.action, SyncAction::Upload);
    EXPECT_EQ(prepared.value.message, "Local save daha yeni gorunuyor.");
    SyncStatusSnapshot status = b->Sync().GetStatus();
    EXPECT_EQ(status.status, SyncStatus::Pending);
    // The newer local save is held as a pending change, and the lock was still taken at prepare.
    EXPECT_TRUE(status.pending_change);
    EXPECT_TRUE(status.lock_is_mine);

    // Not before the server runs: the worker wakes about once a second.
    std::this_thread::sleep_for(1300ms);
    // 1300 ms covers at least one worker wake, so an early upload would show here.
    EXPECT_EQ(b->RemoteHash(), remote_before) << "uploaded before the server was running";

    const auto started = Clock::now();
    b->Sync().OnServerStarted();
    // The timer starts at OnServerStarted, so the printed figure is the delay from the start to
    // the worker's upload.
    ASSERT_TRUE(WaitUntil([&] { return b->RemoteHash() == b->LocalHash(); })) << "the worker did not upload";
    const auto took = Clock::now() - started;
    EXPECT_TRUE(WaitUntil([&] { return b->Sync().GetStatus().status == SyncStatus::InSync; }));
    EXPECT_FALSE(b->Sync().GetStatus().pending_change);
    EXPECT_TRUE(b->Logged("Upload tamamlandi: Startup local newer"));
    std::cout << "[ figure ] upload after the server started: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    b->Sync().SetServerRunning(false);
    EXPECT_TRUE(b->Sync().OnServerStopped().success);
    // The worker already sent the change, so the final sync found nothing to upload and logged no
    // final upload.
    EXPECT_FALSE(b->Logged("Upload tamamlandi: Final sync")) << "nothing was pending at the stop";
    EXPECT_FALSE(a->RemoteLock().exists);
}

TEST_F(SyncWorkerTest, AnotherMachinesLockRefusesTheStartWithoutADownloadOrALockRequest) {
    auto a = NewMachine("machine-a");
    PublishFrom(*a, kSaveA, 0s);
    // A keeps the lock and its heartbeat for the rest of the test.
    ASSERT_TRUE(a->StartServer().success);

    // B talks to the service through a relay that records every request.
    test::RecordingProxy proxy(service_.Port());
    // B sends every request through the proxy to the service's port, so the proxy sees exactly
    // what B asked for.
    Machine b("machine-b", proxy.BaseUrl() + "/savegame.php", service_.options().api_key);
    WriteTree(b.SaveFolder(), kSaveB, 120s);  // older: without the lock B would download

    const auto prepared = b.StartServer();
    // A refusal with code 0 and the message shown, not an HTTP failure.
    EXPECT_FALSE(prepared.success);
    EXPECT_EQ(prepared.message, "Remote lock aktif.");
    EXPECT_EQ(prepared.code, 0u);
    const SyncStatusSnapshot status = b.Sync().GetStatus();
    EXPECT_EQ(status.status, SyncStatus::RemoteLocked);
    EXPECT_EQ(status.message, "Remote lock aktif. Baska bir makine save'i kullaniyor.");
    EXPECT_FALSE(status.lock_is_mine);
    // B's older save stays untouched: the refusal comes before any download.
    EXPECT_EQ(ReadFileTree(b.SaveFolder()), kSaveB);

    // Waits up to 5 s for at least one recorded exchange before reading them.
    ASSERT_TRUE(proxy.WaitUntil([](const auto& exchanges) { return !exchanges.empty(); }, 5000ms));
    std::vector<std::string> actions;
    for (const auto& exchange : proxy.Exchanges()) {
        // Takes the value after action= (7 characters) up to the next space or ampersand. A sent
        // text containing ?action=status&x=1 gives status. An exchange without action= counts as
        // "?".
        const auto at = exchange.sent.find("action=");
        const auto end = exchange.sent.find_first_of(" &", at);
        actions.push_back(at == std::string::npos ? "?" : exchange.sent.substr(at + 7, end - at - 7));
    }
    // Exactly one request, the status query: no lock_acquire and no manifest download followed the
    // refusal.
    EXPECT_EQ(actions, std::vector<std::string>{"status"});
    EXPECT_FALSE(b.Lock().GetCurrentLock().exists);
    EXPECT_EQ(a->RemoteLock().owner_machine_id, "machine-a");
}

TEST_F(SyncWorkerTest, AnExpiredLockOfAVanishedHostIsTakenOverAndItsLateFinalSyncIsRefused) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    // B's save is published two minutes old. A's save, written now, is newer and goes up once A's
    // server runs.
    PublishFrom(*b, kSaveB, 120s);
    WriteTree(a->SaveFolder(), kSaveA);
    ASSERT_TRUE(a->StartServer().success);
    // Waits for A's worker to upload its newer save, so the service holds A's content before the
    // takeover.
    ASSERT_TRUE(WaitUntil([&] { return a->RemoteHash() == a->LocalHash(); }));
    const std::string published = a->RemoteHash();

    // A's launcher loses touch: no more heartbeats, and the lock runs out.
    a->Lock().StopHeartbeat(false);
    // The lock row now looks lapsed to the service while A's local record still names it as A's.
    ExpireLock();

    const auto prepared = b->StartServer();
    ASSERT_TRUE(prepared.success) << prepared.message;
    // B downloads A's upload, since it is the newest published save, and takes the now-expired
    // lock.
    EXPECT_EQ(prepared.value.action, SyncAction::Download);
    EXPECT_EQ(ReadFileTree(b->SaveFolder()), kSaveA);
    EXPECT_EQ(b->RemoteLock().owner_machine_id, "machine-b");

    // A's server then crashes with a change B never saw; its final sync must not overwrite B's session.
    WriteFile(a->SaveFolder() / "world.dat", "written after the takeover");
    // The true argument is used here for the crash. A's final sync runs against a lock B now owns.
    a->Sync().OnServerExited(true);
    // The service still holds A's earlier upload, not the write made after the takeover.
    EXPECT_EQ(b->RemoteHash(), published);
    EXPECT_TRUE(a->Lock().GetCurrentLock().exists) << "a failed final sync keeps the lock record";
    // The refused upload leaves A's change pending, and A still keeps its lock record.
    EXPECT_TRUE(a->Sync().GetStatus().pending_change);
    EXPECT_EQ(b->RemoteLock().owner_machine_id, "machine-b");
}

TEST_F(SyncWorkerTest, ALockThatLapsedSinceThisRunTookItIsTakenAgainBeforeTheNextStart) {
    auto a = NewMachine("machine-a");
    WriteTree(a->SaveFolder(), kSaveA);
    // Publishes first, so the start finds equal saves and only the lock matters.
    ASSERT_TRUE(a->Sync().SyncNow("Manual sync").success);
    ASSERT_TRUE(a->StartServer().success);
    // The heartbeat ends (say its thread died on a bad reply) and the lock runs out, while this run still
    // remembers it as its own.
    a->Lock().StopHeartbeat(false);
    ExpireLock();
    // Ends the watcher and clears the running flag, as at the end of a server run, without
    // releasing the lock.
    a->Sync().StopSaveWatcher();
    a->Sync().SetServerRunning(false);
    // The local record says mine while the service says expired: the case the next start must
    // handle.
    ASSERT_TRUE(a->Lock().GetCurrentLock().is_mine);
    ASSERT_TRUE(a->RemoteLock().expired);

    const auto prepared = a->StartServer();
    ASSERT_TRUE(prepared.success) << prepared.message;
    const LockInfo lock = a->RemoteLock();
    // The second start renewed the lock at the service instead of trusting the remembered one.
    EXPECT_TRUE(lock.is_mine);
    EXPECT_FALSE(lock.expired) << "the server was started on a lapsed lock";
}

TEST_F(SyncWorkerTest, ADetectedChangeIsUploadedAQuietPeriodAfterTheLastWrite) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    // B's save is published now, so A has no save of its own and downloads B's.
    PublishFrom(*b, kSaveB, 0s);
    ASSERT_TRUE(a->StartServer().success);  // downloads B's save; no upload yet, so none in the last interval

    // Four writes 100 ms apart, about 300 ms in all, each within the 1 s quiet period of the one
    // before. One upload is expected about 1 s after the last write.
    for (int i = 0; i < 4; ++i) {  // the server saves in a short burst
        WriteFile(a->SaveFolder() / "world.dat", "day " + std::to_string(i));
        std::this_thread::sleep_for(100ms);
    }
    const auto last_write = Clock::now();
    // The hash after the burst's last write: the upload must carry this final state, not an
    // earlier one.
    const std::string local = a->LocalHash();
    ASSERT_TRUE(WaitUntil([&] { return a->RemoteHash() == local; })) << "the change was not uploaded";
    // Measured from the last write, so the printed figure shows the quiet period plus the worker's
    // wake and upload time.
    const auto delay = Clock::now() - last_write;
    EXPECT_TRUE(WaitUntil([&] { return a->Sync().GetStatus().status == SyncStatus::InSync; }));
    EXPECT_TRUE(a->Logged("Upload tamamlandi: Save klasorunde degisiklik algilandi"));
    std::cout << "[ figure ] last write to uploaded, quiet period 1 s: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms\n";

    a->Sync().SetServerRunning(false);
    EXPECT_TRUE(a->Sync().OnServerStopped().success);
    EXPECT_FALSE(b->RemoteLock().exists);
}

TEST_F(SyncWorkerTest, WithAutomaticSyncOffAChangeWaitsAsPendingUntilTheFinalSync) {
    // With automatic sync off, the watcher still marks changes, but the worker must not send them.
    auto a = NewMachine("machine-a", /*auto_sync=*/false);
    WriteTree(a->SaveFolder(), kSaveA);
    ASSERT_TRUE(a->Sync().SyncNow("Manual sync").success);
    ASSERT_TRUE(a->StartServer().success);
    const std::string uploaded = a->RemoteHash();

    WriteFile(a->SaveFolder() / "world.dat", "changed while running");
    // The watcher's report turns the status to Pending without any upload.
    ASSERT_TRUE(WaitUntil([&] { return a->Sync().GetStatus().status == SyncStatus::Pending; }));
    EXPECT_TRUE(a->Sync().GetStatus().pending_change);
    std::this_thread::sleep_for(1300ms);  // a worker round or more
    EXPECT_EQ(a->RemoteHash(), uploaded) << "uploaded although automatic sync is off";

    // The watcher is stopped and the running flag cleared before the stop, so the final sync is
    // the only upload path left.
    a->Sync().StopSaveWatcher();
    a->Sync().SetServerRunning(false);
    const OperationResult stopped = a->Sync().OnServerStopped();
    EXPECT_TRUE(stopped.success) << stopped.message;
    // The final sync sent the pending change, then released the lock.
    EXPECT_EQ(a->RemoteHash(), a->LocalHash());
    EXPECT_TRUE(a->Logged("Upload tamamlandi: Final sync"));
    EXPECT_EQ(a->Sync().GetStatus().status, SyncStatus::InSync);
    EXPECT_FALSE(a->RemoteLock().exists);
}

TEST_F(SyncWorkerTest, TheLastSaveWrittenWhileTheServerStopsIsUploadedByTheFinalSync) {
    // A long quiet period: only the final sync can send this save.
    auto a = NewMachine("machine-a", true, /*quiet_seconds=*/25);
    WriteTree(a->SaveFolder(), kSaveA);
    ASSERT_TRUE(a->Sync().SyncNow("Manual sync").success);
    ASSERT_TRUE(a->StartServer().success);

    WriteFile(a->SaveFolder() / "world.dat", "saved on shutdown");  // the server's save on its way out
    // False marks a clean exit here. The assertions right after it show the final sync and the
    // release finished before OnServerExited returned.
    a->Sync().OnServerExited(false);
    EXPECT_EQ(a->RemoteHash(), a->LocalHash()) << "the last save stayed on this machine";
    EXPECT_TRUE(a->Logged("Upload tamamlandi: Final sync"));
    EXPECT_FALSE(a->RemoteLock().exists);
}

TEST_F(SyncWorkerTest, AMissingSaveFolderIsCreatedAtStartSoTheFirstSaveIsWatchedAndUploaded) {
    // The test starts and stops its own ReferenceService next to the fixture's, and points its
    // machine at it.
    test::ReferenceService service;
    std::string error;
    ASSERT_TRUE(service.Start(&error)) << error;
    Machine a("machine-a", service.ApiUrl(), service.options().api_key);
    // No save folder exists before the start.
    ASSERT_FALSE(fs::exists(a.SaveFolder()));

    const auto prepared = a.StartServer();
    ASSERT_TRUE(prepared.success) << prepared.message;
    // Neither side has a save, so the decision takes the no-save branch. The start still succeeds
    // and creates the folder for the watcher.
    EXPECT_EQ(prepared.value.message, "Local veya remote save bulunmuyor.");
    // The watcher must have started at info level on the folder created at start.
    EXPECT_TRUE(a.LoggedAt(log_level::kInfo, "Save watcher baslatildi: " + PathToUtf8(a.SaveFolder())));

    WriteTree(a.SaveFolder(), kSaveA);  // the server's first save on this machine
    a.Sync().OnServerExited(false);     // a clean exit: only the watcher knows about the save
    // The final sync sent the first save, which only the watcher had seen.
    EXPECT_EQ(a.RemoteHash(), a.LocalHash()) << "the session's save never reached the service";
    EXPECT_FALSE(a.RemoteLock().exists) << "the lock was not released";
}

// Holds the sync service's thread where it publishes a status, until released.
class PublishGate {
  public:
    // Holds the first publish that matches.
    void Arm(std::function<bool(const SyncStatusSnapshot&)> match) {
        // Replaces any earlier matcher. held_ and released_ are never reset, so once released the
        // gate holds nothing more.
        std::lock_guard guard(mutex_);
        match_ = std::move(match);
    }
    SyncService::StatusChangedHook Hook() {
        // Runs on the thread that publishes the status. The first matching snapshot clears match_,
        // so later publishes pass straight through. It signals held_, then waits up to kDeadline
        // for Release. wait_for drops the mutex while waiting, so WaitHeld and Release can take
        // it.
        return [this](const SyncStatusSnapshot& snapshot) {
            std::unique_lock lock(mutex_);
            if (!match_ || !match_(snapshot)) return;
            match_ = nullptr;
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, kDeadline, [&] { return released_; });
        };
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex_);
        // Returns false if no matching publish came within kDeadline.
        return changed_.wait_for(lock, kDeadline, [&] { return held_; });
    }
    void Release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool(const SyncStatusSnapshot&)> match_;
    bool held_ = false;
    bool released_ = false;
};

TEST_F(SyncWorkerTest, TheFinalSyncWaitsForAnAutomaticUploadInFlightAndTheLockStaysReleased) {
    auto a = NewMachine("machine-a");
    auto b = NewMachine("machine-b");
    PublishFrom(*b, kSaveB, 0s);
    ASSERT_TRUE(a->StartServer().success);

    PublishGate gate;
    // The hook is installed before arming, so the next Uploading publish is the one held.
    a->Sync().SetStatusChangedHook(gate.Hook());
    gate.Arm([](const SyncStatusSnapshot& snapshot) { return snapshot.status == SyncStatus::Uploading; });
    WriteFile(a->SaveFolder() / "world.dat", "day 2");
    // The worker is now held inside its upload's Uploading publish, with the upload under way.
    ASSERT_TRUE(gate.WaitHeld()) << "the worker did not start its upload";

    // The server exits while the worker's upload is under way.
    auto exited = std::async(std::launch::async, [&] { a->Sync().OnServerExited(false); });
    // Still running after 1 s means the final sync waited for the held upload.
    EXPECT_EQ(exited.wait_for(1s), std::future_status::timeout)
        << "the final sync ran (and released the lock) under an upload in flight";
    gate.Release();
    // Once released, the upload and then the final sync must finish within kDeadline.
    ASSERT_EQ(exited.wait_for(kDeadline), std::future_status::ready);

    EXPECT_EQ(a->RemoteHash(), a->LocalHash());
    // The worker's upload ended before the final sync, so it could not take the lock again after
    // the release.
    EXPECT_FALSE(a->RemoteLock().exists) << "the lock was taken again after the final sync released it";
    EXPECT_FALSE(a->Lock().GetCurrentLock().exists);
    EXPECT_EQ(a->Sync().GetStatus().status, SyncStatus::InSync);
}

// A stub of the hosted service whose answer to an upload can be held back, so that the save can change while
// an upload is under way. Locks are granted to whoever asks.
class GatedStubService {
  public:
    GatedStubService() {
        // Every request to the loopback server goes through Handle.
        server_.SetHandler([this](const test::LoopbackRequest& request) { return Handle(request); });
    }
    std::string ApiUrl() const { return server_.Url("/savegame.php"); }

    void SetLatest(const std::string& manifest_json) {
        std::lock_guard guard(mutex_);
        // Stores the parsed manifest as the service's latest save; status and get_latest_manifest
        // report it.
        latest_ = nlohmann::json::parse(manifest_json);
    }
    std::string LatestHash() const {
        std::lock_guard guard(mutex_);
        // An empty string when nothing was set or uploaded yet.
        return latest_.is_null() ? "" : latest_.value("overall_package_hash", "");
    }
    void HoldNextUpload() {
        std::lock_guard guard(mutex_);
        // Only the next upload is held; Handle clears the flag when it holds one.
        hold_next_upload_ = true;
    }
    bool WaitUploadHeld() {
        std::unique_lock lock(mutex_);
        // Returns false if no upload arrived within kDeadline.
        return changed_.wait_for(lock, kDeadline, [&] { return upload_held_; });
    }
    void ReleaseUpload() {
        std::lock_guard guard(mutex_);
        upload_released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> Actions() const {
        std::lock_guard guard(mutex_);
        return actions_;
    }

  private:
    static test::LoopbackResponse Json(const nlohmann::json& value) {
        test::LoopbackResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = value.dump();
        return response;
    }

    // The manifest part of a multipart upload.
    static nlohmann::json ManifestPart(const std::string& body) {
        // Finds the part whose header names "manifest". The JSON starts after the blank line
        // ending that part's headers and ends before the next boundary line, which begins with
        // CRLF and "--".
        const auto named = body.find("name=\"manifest\"");
        const auto start = body.find("\r\n\r\n", named) + 4;
        const auto end = body.find("\r\n--", start);
        return nlohmann::json::parse(body.substr(start, end - start));
    }

    // The action is everything after action= in the target, so a target ending ?action=upload
    // gives upload. The mutex is held for the whole request, so every request is handled one at a
    // time.
    test::LoopbackResponse Handle(const test::LoopbackRequest& request) {
        const auto at = request.target.find("action=");
        const std::string action = at == std::string::npos ? "" : request.target.substr(at + 7);
        std::unique_lock lock(mutex_);
        actions_.push_back(action);
        if (action == "status") {
            // No lock is ever reported here, so a start is never refused for another machine's
            // lock.
            return Json({{"server_time_utc", FormatUtcTime(Now())},
                         {"has_remote_save", !latest_.is_null()},
                         {"lock", nullptr},
                         {"latest_manifest", latest_},
                         {"backups", nlohmann::json::array()}});
        }
        // Grants every acquire and heartbeat, echoing the caller's machine id, name and session
        // token from its headers. Expiry is stamped equal to now.
        if (action == "lock_acquire" || action == "lock_heartbeat") {
            const std::string now = FormatUtcTime(Now());
            return Json({{"lock",
                          {{"exists", true},
                           {"owner_machine_id", request.Header("X-Machine-Id")},
                           {"owner_machine_name", request.Header("X-Machine-Name")},
                           {"session_token", request.Header("X-Session-Token")},
                           {"last_heartbeat_utc", now},
                           {"expires_at_utc", now},
                           {"ttl_seconds", 15},
                           {"expired", false}}}});
        }
        if (action == "lock_release") return Json(nlohmann::json::object());
        if (action == "get_latest_manifest") {
            // Without a latest save, get_latest_manifest answers 404 with a plain-text body.
            if (latest_.is_null()) {
                test::LoopbackResponse missing;
                missing.status = 404;
                missing.body = "no save";
                return missing;
            }
            return Json({{"manifest", latest_}});
        }
        if (action == "upload") {
            // A held upload signals upload_held_, then waits up to kDeadline. wait_for releases
            // the mutex meanwhile, so ReleaseUpload can take it. The manifest is read only after
            // the release.
            if (hold_next_upload_) {
                hold_next_upload_ = false;
                upload_held_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, kDeadline, [&] { return upload_released_; });
            }
            // The uploaded manifest becomes the latest save, so LatestHash reports what the upload
            // carried.
            latest_ = ManifestPart(request.body);
            return Json({{"backup",
                          {{"version_id", "v" + std::to_string(actions_.size())},
                           {"created_at", FormatUtcTime(Now())},
                           {"package_size", request.body.size()},
                           {"package_hash", latest_.value("overall_package_hash", "")},
                           {"is_current", true}}}});
        }
        test::LoopbackResponse unknown;
        // Any other action gets a 400 with an empty body.
        unknown.status = 400;
        return unknown;
    }

    test::LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Null until SetLatest or an upload; status reports has_remote_save from this.
    nlohmann::json latest_;
    bool hold_next_upload_ = false;
    bool upload_held_ = false;
    bool upload_released_ = false;
    std::vector<std::string> actions_;
};

TEST(SyncWorkerStubTest, AChangeSeenWhileAnUploadIsUnderWayStaysPendingAndTheFinalSyncSendsIt) {
    // Its own TempHome, since this test has no fixture.
    test::TempHome home;
    GatedStubService stub;
    Machine a("machine-a", stub.ApiUrl(), "stub-key");
    WriteTree(a.SaveFolder(), kSaveA);
    // The stub's latest is the manifest of A's own folder, so both sides are equal and the start
    // chooses no action.
    stub.SetLatest(ManifestService().ToJson(
        ManifestService().BuildManifest(a.SaveFolder(), a.Config(), a.SessionToken())));
    const auto prepared = a.StartServer();
    ASSERT_TRUE(prepared.success) << prepared.message;
    ASSERT_EQ(prepared.value.action, SyncAction::None);

    // The worker sends the first change; its upload is held after the snapshot was taken.
    stub.HoldNextUpload();
    WriteFile(a.SaveFolder() / "world.dat", "day 2");
    ASSERT_TRUE(stub.WaitUploadHeld()) << "the worker did not upload";

    // Meanwhile the server saves again and the watcher reports it.
    std::mutex mutex;
    std::condition_variable seen;
    int changes_during_upload = 0;
    // Counts only publishes that report a change seen while the upload is still Uploading.
    a.Sync().SetStatusChangedHook([&](const SyncStatusSnapshot& snapshot) {
        std::lock_guard guard(mutex);
        if (snapshot.status == SyncStatus::Uploading && snapshot.pending_change) ++changes_during_upload;
        seen.notify_all();
    });
    WriteFile(a.SaveFolder() / "world.dat", "day 3");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(seen.wait_for(lock, kDeadline, [&] { return changes_during_upload > 0; }));
    }
    // Released only after the day 3 change was reported, so the held upload still carries day 2.
    stub.ReleaseUpload();

    // The upload finished, but it did not carry the later save: the change is still pending.
    ASSERT_TRUE(WaitUntil([&] { return a.Sync().GetStatus().status != SyncStatus::Uploading; }));
    const SyncStatusSnapshot after = a.Sync().GetStatus();
    EXPECT_EQ(after.status, SyncStatus::Pending);
    EXPECT_TRUE(after.pending_change);
    // The stub holds day 2 while the folder holds day 3.
    EXPECT_NE(stub.LatestHash(), a.LocalHash());

    a.Sync().OnServerExited(false);
    // The final sync sent day 3 before returning.
    EXPECT_EQ(stub.LatestHash(), a.LocalHash()) << "the last save stayed on this machine";
    EXPECT_EQ(a.Sync().GetStatus().status, SyncStatus::InSync);
    // The release is the last request, after the final upload.
    EXPECT_EQ(stub.Actions().back(), "lock_release");
}

TEST_F(SyncWorkerTest, DestroyingTheServiceStopsItsThreadsAndLeavesTheLockToLapse) {
    auto a = NewMachine("machine-a");
    WriteTree(a->SaveFolder(), kSaveA);
    ASSERT_TRUE(a->StartServer().success);
    ASSERT_TRUE(WaitUntil([&] { return a->RemoteHash() == a->LocalHash(); }));

    const auto before = Clock::now();
    // Destroying the service must join its worker and watcher threads, so it finishes well under 3
    // s.
    a->DestroySyncService();
    EXPECT_LT(Clock::now() - before, 3s) << "the worker or the watcher did not stop promptly";
    const LockInfo lock = a->RemoteLock();
    EXPECT_TRUE(lock.exists);
    EXPECT_TRUE(lock.is_mine);
    // The lock is still recorded as this machine's and not yet expired: destruction left it to run
    // out on its TTL rather than releasing it.
    EXPECT_FALSE(lock.expired);
}

}  // namespace
}  // namespace duskmere::core
