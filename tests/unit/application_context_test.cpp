#include "app/context/application_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http_server.h"
#include "tests/support/recording_proxy.h"
#include "tests/support/reference_service.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::app {
namespace {

namespace fs = std::filesystem;
using core::OperationResult;
using test::FileContains;
using test::ScopedEnv;
using test::WaitUntil;

bool HasEntry(const core::Logger& logger, std::uint32_t level, std::string_view category,
              std::string_view text) {
    auto entries = logger.Entries();
    return std::any_of(entries.begin(), entries.end(), [&](const core::LogEntry& e) {
        return e.level == level && e.category == category && e.message == text;
    });
}

bool HasEntryStartingWith(const core::Logger& logger, std::string_view category, std::string_view prefix) {
    auto entries = logger.Entries();
    return std::any_of(entries.begin(), entries.end(), [&](const core::LogEntry& e) {
        return e.category == category && e.message.starts_with(prefix);
    });
}

// Position of the first entry with this message, or -1.
long EntryIndex(const core::Logger& logger, std::string_view text) {
    auto entries = logger.Entries();
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const core::LogEntry& e) { return e.message == text; });
    return found == entries.end() ? -1 : static_cast<long>(found - entries.begin());
}

// True while the thread sleeps inside openat(2), as a writer opening a FIFO without a reader does.
bool ThreadBlockedInOpen(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream syscall_file(task + "/syscall");
    std::string number;
    syscall_file >> number;
    std::ifstream stat_file(task + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    auto close = stat.rfind(')');
    return number == std::to_string(SYS_openat) && close != std::string::npos &&
           stat.compare(close, 4, ") S ") == 0;
}

// Children of this test that are servers (the reference service runs as a child too).
std::vector<pid_t> ServerChildren() {
    std::vector<pid_t> servers;
    for (pid_t child : test::ChildrenOfThisProcess()) {
        // The command name survives as long as the process, zombie included (cut to 15 characters).
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("DuskmereServer")) servers.push_back(child);
    }
    return servers;
}

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::size_t CountCharacters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuation(c); }));
}

// The last `characters` characters of the text.
std::string LastCharacters(const std::string& text, std::size_t characters) {
    std::size_t offset = text.size();
    while (characters > 0 && offset > 0) {
        --offset;
        if (!IsContinuation(text[offset])) --characters;
    }
    return text.substr(offset);
}

// Characters of one, two, three and four bytes in turn.
std::string MixedText(std::size_t characters) {
    static const char* const kCycle[] = {"a", "\xC4\x9F", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"};
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) text += kCycle[i % 4];
    return text;
}

void AppendToFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// Every test gets a reference service of its own behind a recording relay (so a test can tell what reached
// it) and a temporary home whose launcher configuration runs the stand-in server.
class ApplicationContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::ReferenceService::PhpAvailable()) << "php-cli is needed for the reference service";
        std::string error;
        ASSERT_TRUE(service_.Start(&error)) << error;
        proxy_ = std::make_unique<test::RecordingProxy>(service_.Port());
        base_url_ = std::make_unique<ScopedEnv>("DUSKMERE_HOSTED_BASE_URL", proxy_->BaseUrl().c_str());
        config_.api_key = test::ReferenceService::kDefaultApiKey;
        config_.lock_ttl_seconds = 15;
        config_.sync_quiet_period_seconds = 1;
        config_.http_timeout_seconds = 20;
        test::WriteLauncherConfig(home_, config_);
    }

    fs::path LauncherFolder() const { return home_.DataHome() / "Orvel" / "DuskmereServerLauncher"; }
    fs::path ServerLog() const { return config_.log_file_path; }
    void WaitForServerReady() {
        ASSERT_TRUE(WaitUntil([&] { return FileContains(ServerLog(), "Server started."); }));
    }
    // Whether the hosted service holds an unexpired lock on the save, as the context itself asks it.
    static bool RemoteLockHeld(ApplicationContext& context) {
        auto status = context.RefreshRemoteStatus();
        EXPECT_TRUE(status.success) << status.message;
        return status.value.lock.exists && !status.value.lock.expired;
    }
    // Every byte sent to the service so far, all connections together.
    std::string SentText() const {
        std::string sent;
        for (const auto& exchange : proxy_->Exchanges()) sent += exchange.sent;
        return sent;
    }
    // The relay records a connection once it closed, a moment after the call that made it returned.
    bool SentEventually(std::string_view text) const {
        return proxy_->WaitUntil(
            [&](const std::vector<test::RecordingProxy::Exchange>& exchanges) {
                return std::any_of(exchanges.begin(), exchanges.end(),
                                   [&](const auto& e) { return e.sent.find(text) != std::string::npos; });
            },
            std::chrono::seconds(10));
    }
    // What was sent before a status request made now; the request marks the end of what went before.
    std::string SentBeforeMark(ApplicationContext& context) {
        EXPECT_TRUE(context.RefreshRemoteStatus().success);
        EXPECT_TRUE(SentEventually("action=status"));
        return SentText();
    }

    test::TempHome home_;
    core::AppConfig config_ = test::StandInConfig(home_.path() / "game");
    test::ReferenceService service_;
    std::unique_ptr<test::RecordingProxy> proxy_;
    std::unique_ptr<ScopedEnv> base_url_;
};

TEST_F(ApplicationContextTest, StartsAndStopsTheConfiguredServerHoldingTheLockMeanwhile) {
    auto context = std::make_shared<ApplicationContext>();
    EXPECT_EQ(context->logger->LogFilePath(), LauncherFolder() / "logs" / "launcher.log");
    EXPECT_EQ(context->GetConfig().save_name, config_.save_name);
    EXPECT_EQ(context->SessionToken().size(), 36u);
    const core::ApiSettings settings = context->api_client->GetSettings();
    EXPECT_EQ(settings.base_url, proxy_->BaseUrl() + "/savegame.php");
    EXPECT_EQ(settings.session_token, context->SessionToken());
    EXPECT_EQ(settings.api_key, config_.api_key);

    OperationResult started = context->StartServer();
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(started.message, "");
    const core::ServerRuntimeState state = context->process_service->GetState();
    ASSERT_TRUE(state.running);
    const pid_t pid = static_cast<pid_t>(state.pid);
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "App", "StartServer basladi."));
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "Config", "Config kaydedildi."));
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "App", "StartServer tamamlandi."));
    EXPECT_TRUE(context->sync_service->GetStatus().lock_is_mine);
    EXPECT_TRUE(RemoteLockHeld(*context));
    WaitForServerReady();
    // The log tail hands the server's own log to the buffer.
    EXPECT_TRUE(
        WaitUntil([&] { return context->GetServerLogText().find("Server started.") != std::string::npos; }));

    OperationResult stopped = context->StopServer();
    EXPECT_TRUE(stopped.success);
    EXPECT_EQ(stopped.message, "");
    EXPECT_FALSE(context->process_service->GetState().running);
    EXPECT_TRUE(test::ProcessGroupGone(pid));
    EXPECT_TRUE(FileContains(ServerLog(), "Server stopped."));
    // The final sync sent the server's last save and gave the lock back.
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "Sync", "Upload tamamlandi: Final sync"));
    EXPECT_FALSE(context->sync_service->GetStatus().lock.exists);
    EXPECT_FALSE(RemoteLockHeld(*context));

    auto logger = context->logger;
    context.reset();  // joins the watcher, so any exit hook call has finished
    EXPECT_FALSE(
        HasEntry(*logger, core::log_level::kError, "Process", "Server beklenmedik sekilde kapandi."));
    EXPECT_TRUE(FileContains(logger->LogFilePath(), "[INFO] [App] StartServer tamamlandi."));
}

struct ExitHookCase {
    const char* exit_code;
    bool logged;
};

void PrintTo(const ExitHookCase& c, std::ostream* os) { *os << "exit code " << c.exit_code; }

class ApplicationContextExitTest : public ApplicationContextTest,
                                   public ::testing::WithParamInterface<ExitHookCase> {};

TEST_P(ApplicationContextExitTest, ServerEndingOnItsOwnGetsTheFinalSyncAndOnlyACrashIsLogged) {
    ScopedEnv after("DUSKMERE_STANDIN_EXIT_AFTER_MS", "300");
    ScopedEnv code("DUSKMERE_STANDIN_EXIT_CODE", GetParam().exit_code);
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    ASSERT_TRUE(WaitUntil([&] { return !context->process_service->GetState().running; }));
    // The exit hook ends with the final sync handing the lock back.
    ASSERT_TRUE(WaitUntil([&] { return !context->sync_service->GetStatus().lock.exists; }));
    EXPECT_FALSE(RemoteLockHeld(*context));

    auto logger = context->logger;
    context.reset();
    EXPECT_EQ(HasEntry(*logger, core::log_level::kError, "Process", "Server beklenmedik sekilde kapandi."),
              GetParam().logged);
    if (GetParam().logged) {
        // A crash always uploads, and the crash is logged after that final sync.
        const long uploaded = EntryIndex(*logger, "Upload tamamlandi: Final sync");
        ASSERT_GE(uploaded, 0);
        EXPECT_LT(uploaded, EntryIndex(*logger, "Server beklenmedik sekilde kapandi."));
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, ApplicationContextExitTest,
                         ::testing::Values(ExitHookCase{"3", true}, ExitHookCase{"0", false}),
                         [](const auto& info) { return std::string("ExitCode") + info.param.exit_code; });

TEST_F(ApplicationContextTest, SecondStartWhileTheFirstIsUnderWayIsRefused) {
    auto context = std::make_shared<ApplicationContext>();
    // Hold the first start at its first log line: with a FIFO in place of the log file the logger's open
    // blocks until a reader appears.
    const fs::path log_file = context->logger->LogFilePath();
    fs::remove(log_file);
    ASSERT_EQ(mkfifo(log_file.c_str(), 0600), 0);

    std::atomic<pid_t> first_tid{0};
    OperationResult first;
    std::thread first_start([&] {
        first_tid = static_cast<pid_t>(syscall(SYS_gettid));
        first = context->StartServer();
    });
    ASSERT_TRUE(WaitUntil([&] { return first_tid != 0 && ThreadBlockedInOpen(first_tid); }));

    OperationResult second = context->StartServer();
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.message, "Server baslatma islemi zaten devam ediyor.");
    EXPECT_TRUE(ServerChildren().empty());

    // Let the first start go on: a reader releases the blocked open, and later lines go to a plain file.
    int reader = open(log_file.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::remove(log_file);
    first_start.join();
    close(reader);
    EXPECT_TRUE(first.success) << first.message;
    WaitForServerReady();
    EXPECT_TRUE(context->StopServer().success);
}

TEST_F(ApplicationContextTest, FailedConfigurationSaveReachesTheApiClientButNotTheSyncService) {
    auto context = std::make_shared<ApplicationContext>();
    // A folder where config.json should be makes the atomic replacement fail.
    const fs::path config_file = LauncherFolder() / "config.json";
    fs::remove(config_file);
    fs::create_directories(config_file / "blocker");

    core::AppConfig changed = context->GetConfig();
    changed.save_name = "changed world";
    changed.machine_name_override = "Yeni Makine";
    OperationResult saved = context->SaveConfig(changed);
    EXPECT_FALSE(saved.success);
    EXPECT_NE(saved.message, "");
    EXPECT_EQ(context->GetConfig().save_name, "changed world")
        << "a failed save still changes what is in force";
    EXPECT_EQ(context->api_client->GetSettings().machine_name, "Yeni Makine");

    // The sync service and the backup listing still work on the save they were last given, while the API
    // client already presents the new machine name.
    proxy_->Clear();
    EXPECT_TRUE(context->RefreshRemoteStatus().success);
    EXPECT_TRUE(context->ListBackups().success);
    ASSERT_TRUE(SentEventually("action=list_backups"));
    ASSERT_TRUE(SentEventually("action=status"));
    const std::string sent = SentText();
    EXPECT_NE(sent.find("\"save_name\":\"world one\""), std::string::npos) << sent;
    EXPECT_EQ(sent.find("changed world"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Yeni Makine"), std::string::npos) << sent;

    // A start saves first and, failing that, contacts nothing and starts nothing.
    proxy_->Clear();
    OperationResult started = context->StartServer();
    const std::string sent_by_start = SentBeforeMark(*context);
    EXPECT_FALSE(started.success);
    EXPECT_EQ(started.message, saved.message);
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kError, "App",
                         "StartServer config kaydi basarisiz: " + saved.message));
    EXPECT_FALSE(context->process_service->GetState().running);
    EXPECT_TRUE(ServerChildren().empty());
    EXPECT_EQ(proxy_->Exchanges().size(), 1u) << sent_by_start;

    // Once the file can be written, the start clears the way (the flag was cleared) and the sync service
    // gets the new save name.
    fs::remove_all(config_file);
    OperationResult retried = context->StartServer();
    ASSERT_TRUE(retried.success) << retried.message;
    WaitForServerReady();
    EXPECT_TRUE(FileContains(ServerLog(), "Save: changed world |"));
    EXPECT_TRUE(SentEventually("\"save_name\":\"changed world\""));
    EXPECT_TRUE(context->StopServer().success);
}

struct StartFailureCase {
    const char* name;
    std::string server_exe_path;
    std::string message_prefix;  // the user text starts with it
    std::string log_prefix;      // an "App" entry starts with it
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class ApplicationContextStartFailureTest : public ApplicationContextTest,
                                           public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(ApplicationContextStartFailureTest, FailureAfterThePreparationHandsTheLockBack) {
    auto context = std::make_shared<ApplicationContext>();
    core::AppConfig config = context->GetConfig();
    config.server_exe_path = GetParam().server_exe_path;
    ASSERT_TRUE(context->SaveConfig(config).success);

    for (int attempt = 0; attempt < 2; ++attempt) {
        proxy_->Clear();
        OperationResult result = context->StartServer();
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.starts_with(GetParam().message_prefix)) << result.message;
        EXPECT_NE(result.message, "Server baslatma islemi zaten devam ediyor.");
        // The preparation took the lock; the final sync gave it back before the failure was returned.
        EXPECT_TRUE(SentEventually("action=lock_acquire"));
        EXPECT_TRUE(SentEventually("action=lock_release"));
        EXPECT_FALSE(context->sync_service->GetStatus().lock.exists);
        EXPECT_FALSE(RemoteLockHeld(*context));
    }
    EXPECT_TRUE(HasEntryStartingWith(*context->logger, "App", GetParam().log_prefix));
    EXPECT_TRUE(ServerChildren().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationContextStartFailureTest,
    ::testing::Values(StartFailureCase{"Refused", "", "Server executable yolu bos.",
                                       "StartServer process baslatma basarisiz: Server executable yolu bos."},
                      // A name longer than the system allows makes the existence test throw.
                      StartFailureCase{"Exception", "/tmp/" + std::string(300, 'x') + "/DuskmereServer.exe",
                                       "Server baslatilirken exception olustu: ", "StartServer exception: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationContextTest, StartIsRefusedWhileAnotherLauncherHoldsTheLock) {
    auto holder = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(holder->StartServer().success);
    WaitForServerReady();

    auto other = std::make_shared<ApplicationContext>();  // same machine, another launcher run
    OperationResult refused = other->StartServer();
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "Remote lock aktif.");
    EXPECT_TRUE(HasEntry(*other->logger, core::log_level::kError, "App",
                         "StartServer sync hazirligi basarisiz: Remote lock aktif."));
    EXPECT_FALSE(other->process_service->GetState().running);
    EXPECT_EQ(other->sync_service->GetStatus().status, core::SyncStatus::RemoteLocked);
    EXPECT_EQ(ServerChildren().size(), 1u);

    other.reset();
    EXPECT_TRUE(RemoteLockHeld(*holder)) << "the refused launcher must not release another's lock";
    EXPECT_TRUE(holder->StopServer().success);
}

TEST_F(ApplicationContextTest, ServerLogBufferKeepsTheNewest60000CharactersWhole) {
    ScopedEnv quiet_server("DUSKMERE_STANDIN_SAVE_INTERVAL_MS", "0");  // only the start save's lines
    // The file starts with a three-byte character, the first to go once the buffer overflows.
    test::WriteFile(ServerLog(), "\xE2\x82\xAC earlier run\n");
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    ASSERT_TRUE(
        WaitUntil([&] { return context->GetServerLogText().find("Save #1 written") != std::string::npos; }));
    const std::string before = test::ReadFile(ServerLog());
    EXPECT_EQ(context->GetServerLogText(), before);
    const std::size_t characters = CountCharacters(before);
    ASSERT_LT(characters, ApplicationContext::kServerLogMaxCharacters);

    auto wait_for_file = [&] {
        const std::string file = test::ReadFile(ServerLog());
        return WaitUntil([&] {
            const std::string text = context->GetServerLogText();
            return text.size() >= 4 && file.ends_with(text.substr(text.size() - 4));
        });
    };

    // Exactly full: nothing is dropped.
    AppendToFile(ServerLog(), MixedText(ApplicationContext::kServerLogMaxCharacters - characters));
    ASSERT_TRUE(wait_for_file());
    std::string file = test::ReadFile(ServerLog());
    EXPECT_EQ(CountCharacters(file), ApplicationContext::kServerLogMaxCharacters);
    EXPECT_EQ(context->GetServerLogText(), file);

    // One character more (a four-byte one): the first character, all three of its bytes, is gone.
    AppendToFile(ServerLog(), "\xF0\x9D\x84\x9E");
    ASSERT_TRUE(wait_for_file());
    file = test::ReadFile(ServerLog());
    EXPECT_EQ(context->GetServerLogText(), file.substr(3));

    // A large piece of mixed widths: exactly the newest 60,000 characters remain, starting on a character.
    AppendToFile(ServerLog(), MixedText(10'001));
    ASSERT_TRUE(wait_for_file());
    file = test::ReadFile(ServerLog());
    const std::string text = context->GetServerLogText();
    EXPECT_EQ(CountCharacters(text), ApplicationContext::kServerLogMaxCharacters);
    EXPECT_EQ(text, LastCharacters(file, ApplicationContext::kServerLogMaxCharacters));
    EXPECT_FALSE(IsContinuation(text.front()));
    EXPECT_TRUE(context->StopServer().success);
}

TEST_F(ApplicationContextTest, RestartReplacesTheServerProcess) {
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    const pid_t first = static_cast<pid_t>(context->process_service->GetState().pid);
    WaitForServerReady();

    OperationResult restarted = context->RestartServer();
    ASSERT_TRUE(restarted.success) << restarted.message;
    const core::ServerRuntimeState state = context->process_service->GetState();
    EXPECT_TRUE(state.running);
    EXPECT_NE(static_cast<pid_t>(state.pid), first);
    EXPECT_TRUE(test::ProcessGroupGone(first));
    EXPECT_TRUE(FileContains(ServerLog(), "Shutdown requested (SIGINT)"));
    ASSERT_TRUE(WaitUntil([&] { return FileContains(ServerLog(), "PID: " + std::to_string(state.pid)); }));
    EXPECT_TRUE(context->sync_service->GetStatus().lock_is_mine);
    EXPECT_TRUE(context->StopServer().success);
}

TEST_F(ApplicationContextTest, ShutdownKeepsTheServerRunningWhenConfiguredToAndTheLockLapses) {
    config_.keep_server_running_on_exit = true;
    test::WriteLauncherConfig(home_, config_);
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    const pid_t pid = static_cast<pid_t>(context->process_service->GetState().pid);
    WaitForServerReady();

    OperationResult result = context->Shutdown();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kWarning, "App",
                         "Launcher kapaniyor ancak server calismaya devam edecek. Heartbeat duracak."));
    EXPECT_TRUE(context->process_service->GetState().running);

    proxy_->Clear();
    context.reset();  // the destructor shuts down again
    EXPECT_TRUE(test::IsLiveProcess(pid));
    EXPECT_FALSE(FileContains(ServerLog(), "Shutdown requested"));

    // Another launcher run sees the lock still held, not by itself: it was left to lapse.
    auto next = std::make_shared<ApplicationContext>();
    EXPECT_EQ(SentBeforeMark(*next).find("action=lock_release"), std::string::npos);
    auto status = next->RefreshRemoteStatus();
    ASSERT_TRUE(status.success) << status.message;
    EXPECT_TRUE(status.value.lock.exists);
    EXPECT_FALSE(status.value.lock.is_mine);
    test::KillAndReap(pid);
}

TEST_F(ApplicationContextTest, HooksDoNotReachAContextThatIsGone) {
    // The server outlives the context on purpose and crashes later, while a page still holds the process
    // service and the log tail; neither may call into the released context (the sanitizer builds would
    // catch it), and the crash is no longer the context's to log.
    config_.keep_server_running_on_exit = true;
    test::WriteLauncherConfig(home_, config_);
    ScopedEnv after("DUSKMERE_STANDIN_EXIT_AFTER_MS", "1500");
    ScopedEnv code("DUSKMERE_STANDIN_EXIT_CODE", "3");
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    auto process = context->process_service;
    auto tail = context->log_tail_service;
    auto logger = context->logger;
    context.reset();
    ASSERT_TRUE(process->GetState().running) << "the server ended before the context was gone";

    ASSERT_TRUE(WaitUntil([&] { return !process->GetState().running; }));
    EXPECT_EQ(process->GetState().exit_code, 3u);
    EXPECT_FALSE(
        HasEntry(*logger, core::log_level::kError, "Process", "Server beklenmedik sekilde kapandi."));
    process.reset();  // joins the watcher that saw the crash
    EXPECT_TRUE(ServerChildren().empty()) << "the watcher reaped the server";
}

TEST_F(ApplicationContextTest, DestroyingTheContextStopsTheServerOtherwise) {
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    const pid_t pid = static_cast<pid_t>(context->process_service->GetState().pid);
    WaitForServerReady();

    proxy_->Clear();
    context.reset();
    EXPECT_TRUE(test::ProcessGroupGone(pid));
    EXPECT_TRUE(ServerChildren().empty());
    EXPECT_TRUE(FileContains(ServerLog(), "Server stopped."));
    EXPECT_TRUE(SentEventually("action=lock_release"));
}

struct UpdateCase {
    const char* name;
    std::string manifest;
    bool success;
    bool update_available;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ApplicationContextUpdateTest : public ApplicationContextTest,
                                     public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(ApplicationContextUpdateTest, ChecksTheConfiguredManifestAgainstVersionOneZeroZero) {
    test::LoopbackHttpServer manifest_server;
    manifest_server.SetHandler([&](const test::LoopbackRequest&) {
        test::LoopbackResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = GetParam().manifest;
        return response;
    });
    auto context = std::make_shared<ApplicationContext>();
    core::AppConfig config = context->GetConfig();
    config.update_manifest_url = manifest_server.Url("/update.json");
    ASSERT_TRUE(context->SaveConfig(config).success);

    auto result = context->CheckForUpdates();
    EXPECT_EQ(result.success, GetParam().success) << result.message;
    EXPECT_EQ(result.value.update_available, GetParam().update_available);
    EXPECT_EQ(manifest_server.RequestCount(), 1u);
    if (GetParam().success) {
        EXPECT_EQ(result.message, "");
        return;
    }
    // The service's exception stops at the context's catch clause, its text in both the result and the log.
    const std::string prefix = "Guncelleme kontrolunde exception olustu: ";
    ASSERT_TRUE(result.message.starts_with(prefix)) << result.message;
    const std::string what = result.message.substr(prefix.size());
    EXPECT_NE(what, "");
    EXPECT_TRUE(
        HasEntry(*context->logger, core::log_level::kError, "App", "CheckForUpdates exception: " + what));
    EXPECT_EQ(result.value.latest_version, "") << "a failed result carries default values";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationContextUpdateTest,
    ::testing::Values(UpdateCase{"Newer", R"({"latest_version":"1.0.1","download_url":"u","notes":"n"})",
                                 true, true},
                      UpdateCase{"Same", R"({"latest_version":"1.0"})", true, false},
                      UpdateCase{"VersionTooLarge", R"({"latest_version":"1.99999999999"})", false, false},
                      UpdateCase{"WrongType", R"({"latest_version":5})", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace duskmere::app
