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

class ApplicationContextTest : public ::testing::Test {
  protected:
    void SetUp() override { test::WriteLauncherConfig(home_, config_); }

    fs::path LauncherFolder() const { return home_.DataHome() / "Orvel" / "DuskmereServerLauncher"; }
    fs::path ServerLog() const { return config_.log_file_path; }
    void WaitForServerReady() {
        ASSERT_TRUE(WaitUntil([&] { return FileContains(ServerLog(), "Server started."); }));
    }

    test::TempHome home_;
    core::AppConfig config_ = test::StandInConfig(home_.path() / "game");
};

TEST_F(ApplicationContextTest, StartsAndStopsTheConfiguredServer) {
    auto context = std::make_shared<ApplicationContext>();
    EXPECT_EQ(context->logger->LogFilePath(), LauncherFolder() / "logs" / "launcher.log");
    EXPECT_EQ(context->GetConfig().save_name, config_.save_name);

    OperationResult started = context->StartServer();
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(started.message, "");
    const core::ServerRuntimeState state = context->process_service->GetState();
    ASSERT_TRUE(state.running);
    const pid_t pid = static_cast<pid_t>(state.pid);
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "App", "StartServer basladi."));
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "Config", "Config kaydedildi."));
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kInfo, "App", "StartServer tamamlandi."));
    WaitForServerReady();

    OperationResult stopped = context->StopServer();
    EXPECT_TRUE(stopped.success);
    EXPECT_EQ(stopped.message, "");
    EXPECT_FALSE(context->process_service->GetState().running);
    EXPECT_TRUE(test::ProcessGroupGone(pid));
    EXPECT_TRUE(FileContains(ServerLog(), "Server stopped."));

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

TEST_P(ApplicationContextExitTest, UnexpectedExitIsLoggedAndACleanOneIsNot) {
    ScopedEnv after("DUSKMERE_STANDIN_EXIT_AFTER_MS", "50");
    ScopedEnv code("DUSKMERE_STANDIN_EXIT_CODE", GetParam().exit_code);
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    ASSERT_TRUE(WaitUntil([&] { return !context->process_service->GetState().running; }));

    auto logger = context->logger;
    context.reset();
    EXPECT_EQ(HasEntry(*logger, core::log_level::kError, "Process", "Server beklenmedik sekilde kapandi."),
              GetParam().logged);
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
    EXPECT_TRUE(test::ChildrenOfThisProcess().empty());

    // Let the first start go on: a reader releases the blocked open, and later lines go to a plain file.
    int reader = open(log_file.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::remove(log_file);
    first_start.join();
    close(reader);
    EXPECT_TRUE(first.success) << first.message;
    EXPECT_EQ(test::ChildrenOfThisProcess().size(), 1u);
    WaitForServerReady();
    EXPECT_TRUE(context->StopServer().success);
}

TEST_F(ApplicationContextTest, ConfigurationThatCannotBeSavedStartsNothing) {
    auto context = std::make_shared<ApplicationContext>();
    // A folder where config.json should be makes the atomic replacement fail.
    const fs::path config_file = LauncherFolder() / "config.json";
    fs::remove(config_file);
    fs::create_directories(config_file / "blocker");

    core::AppConfig changed = context->GetConfig();
    changed.save_name = "changed world";
    OperationResult saved = context->SaveConfig(changed);
    EXPECT_FALSE(saved.success);
    EXPECT_NE(saved.message, "");
    EXPECT_EQ(context->GetConfig().save_name, "changed world")
        << "a failed save still changes what is in force";

    OperationResult started = context->StartServer();
    EXPECT_FALSE(started.success);
    EXPECT_EQ(started.message, saved.message);
    EXPECT_TRUE(HasEntry(*context->logger, core::log_level::kError, "App",
                         "StartServer config kaydi basarisiz: " + saved.message));
    EXPECT_FALSE(context->process_service->GetState().running);
    EXPECT_TRUE(test::ChildrenOfThisProcess().empty());

    // The start flag was cleared on the way out.
    fs::remove_all(config_file);
    OperationResult retried = context->StartServer();
    ASSERT_TRUE(retried.success) << retried.message;
    WaitForServerReady();
    EXPECT_TRUE(FileContains(ServerLog(), "Save: changed world |"));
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

TEST_P(ApplicationContextStartFailureTest, FailureIsReturnedLoggedAndDoesNotBlockTheNextStart) {
    auto context = std::make_shared<ApplicationContext>();
    core::AppConfig config = context->GetConfig();
    config.server_exe_path = GetParam().server_exe_path;
    ASSERT_TRUE(context->SaveConfig(config).success);

    for (int attempt = 0; attempt < 2; ++attempt) {
        OperationResult result = context->StartServer();
        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.starts_with(GetParam().message_prefix)) << result.message;
        EXPECT_NE(result.message, "Server baslatma islemi zaten devam ediyor.");
    }
    EXPECT_TRUE(HasEntryStartingWith(*context->logger, "App", GetParam().log_prefix));
    EXPECT_TRUE(test::ChildrenOfThisProcess().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationContextStartFailureTest,
    ::testing::Values(StartFailureCase{"Refused", "", "Server executable yolu bos.",
                                       "StartServer process baslatma basarisiz: Server executable yolu bos."},
                      // A name longer than the system allows makes the existence test throw.
                      StartFailureCase{"Exception", "/tmp/" + std::string(300, 'x') + "/DuskmereServer.exe",
                                       "Server baslatilirken exception olustu: ", "StartServer exception: "}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_TRUE(context->StopServer().success);
}

TEST_F(ApplicationContextTest, ShutdownKeepsTheServerRunningWhenConfiguredTo) {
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

    context.reset();  // the destructor shuts down again
    EXPECT_TRUE(test::IsLiveProcess(pid));
    EXPECT_FALSE(FileContains(ServerLog(), "Shutdown requested"));
    test::KillAndReap(pid);
}

TEST_F(ApplicationContextTest, DestroyingTheContextStopsTheServerOtherwise) {
    auto context = std::make_shared<ApplicationContext>();
    ASSERT_TRUE(context->StartServer().success);
    const pid_t pid = static_cast<pid_t>(context->process_service->GetState().pid);
    WaitForServerReady();

    context.reset();
    EXPECT_TRUE(test::ProcessGroupGone(pid));
    EXPECT_TRUE(test::ChildrenOfThisProcess().empty());
    EXPECT_TRUE(FileContains(ServerLog(), "Server stopped."));
}

}  // namespace
}  // namespace duskmere::app
