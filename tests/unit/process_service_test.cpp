#include "core/process_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server_command_line.h"
#include "core/time_utils.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using test::ChildrenOfThisProcess;
using test::FileContains;
using test::ScopedEnv;
using test::WaitUntil;

// Collects the exit callback's calls, which arrive on the watcher thread.
class ExitRecorder {
  public:
    // Stores each state under the mutex because the watcher thread calls this while the test
    // thread may be reading.
    ProcessService::ExitCallback Callback() {
        return [this](const ServerRuntimeState& state) {
            std::lock_guard lock(mutex_);
            calls_.push_back(state);
        };
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<ServerRuntimeState> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<ServerRuntimeState> calls_;
};

class ProcessServiceTest : public ::testing::Test {
  protected:
    fs::path ServerLog() const { return config_.log_file_path; }

    // The start line is written after the stand-in's signal handling is in place.
    void WaitForServerReady() {
        // Stopping before this line appears could reach the server before it can handle SIGINT.
        ASSERT_TRUE(WaitUntil([&] { return FileContains(ServerLog(), "Server started."); }));
    }

    // Matches whole messages exactly, not substrings.
    bool Logged(std::string_view text) const {
        auto entries = logger_->Entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const LogEntry& e) { return e.message == text; });
    }

    // Used after the server has ended: a pid still among this process's children was never reaped.
    static bool IsChild(pid_t pid) {
        auto children = ChildrenOfThisProcess();
        return std::find(children.begin(), children.end(), pid) != children.end();
    }

    test::TempFolder folder_;
    std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(folder_ / "logs");
    AppConfig config_ = test::StandInConfig(folder_.path());
    ExitRecorder recorder_;
};

TEST_F(ProcessServiceTest, StartsTheServerAsSpecifiedAndStopsItCleanly) {
    // A descriptor the launcher holds without close-on-exec must not reach the server.
    const fs::path probe = folder_ / "inheritance-probe";
    test::WriteFile(probe, "x");
    // Opened without O_CLOEXEC, so a spawn that closed nothing would hand this descriptor to the
    // server.
    int probe_fd = open(probe.c_str(), O_RDONLY);
    ASSERT_GE(probe_fd, 0);

    ProcessService service(logger_);
    service.SetExitCallback(recorder_.Callback());
    OperationResult started = service.Start(config_);
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(started.message, "");

    ServerRuntimeState state = service.GetState();
    const pid_t pid = static_cast<pid_t>(state.pid);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(state.running);
    EXPECT_FALSE(state.stop_requested);
    EXPECT_FALSE(state.unexpected_exit);
    // While the server runs, exit_code holds the kStillActive marker rather than a real code.
    EXPECT_EQ(state.exit_code, ServerRuntimeState::kStillActive);
    EXPECT_EQ(state.command_line, BuildServerCommandLine(config_));
    EXPECT_EQ(state.started_at_utc, FormatUtcTime(service.StartTime()));
    EXPECT_TRUE(Logged("Server process baslatildi. PID=" + std::to_string(pid)));
    WaitForServerReady();

    // argv[0] is the file name; every argument is its own entry, so the save name and the data path with
    // blanks arrive whole.
    std::vector<std::string> expected_argv = {"DuskmereServer.exe"};
    for (const std::string& argument : BuildServerProcessArguments(config_))
        expected_argv.push_back(argument);
    // Comparing argv entry by entry shows that no shell joined or split the arguments.
    EXPECT_EQ(test::ProcessArguments(pid), expected_argv);
    EXPECT_TRUE(FileContains(ServerLog(), "Save: world one |"));

    const fs::path proc = "/proc/" + std::to_string(pid);
    // The working directory is the server executable's folder, compared after resolving symlinks.
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::canonical(test::StandInServerPath().parent_path()));
    for (const char* stream : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(proc / "fd" / stream), "/dev/null");
    // No descriptor of the server may point at the probe. The error_code overload keeps
    // descriptors that vanish mid-listing from throwing.
    for (const auto& fd : fs::directory_iterator(proc / "fd")) {
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(fd.path(), ec), fs::canonical(probe)) << fd.path();
    }
    close(probe_fd);
    // The server leads its own process group, whose id equals its pid, so a forced stop can target
    // the whole group.
    EXPECT_EQ(getpgid(pid), pid);

    OperationResult stopped = service.Stop(10);
    EXPECT_TRUE(stopped.success);
    EXPECT_EQ(stopped.message, "");
    state = service.GetState();
    EXPECT_FALSE(state.running);
    EXPECT_TRUE(state.stop_requested);
    EXPECT_FALSE(state.unexpected_exit);
    // After a requested stop, the pid resets to 0 and the exit code is the server's own 0.
    EXPECT_EQ(state.pid, 0u);
    EXPECT_EQ(state.exit_code, 0u);
    EXPECT_TRUE(Logged("Server process durduruldu."));

    // The interrupt reached the server: it saved and logged its shutdown.
    EXPECT_TRUE(FileContains(ServerLog(), "Shutdown requested (SIGINT)"));
    EXPECT_TRUE(FileContains(ServerLog(), "Save #2 written (shutdown"));
    const fs::path save = test::StandInSaveFolder(config_);
    for (const char* file : {"world.sav", "players.json", "regions/region_0_0.dat"})
        EXPECT_TRUE(fs::is_regular_file(save / file)) << file;

    // The group check also covers any processes the server started, not just the server.
    EXPECT_TRUE(test::ProcessGroupGone(pid));
    EXPECT_FALSE(IsChild(pid)) << "left a zombie";
    // A stop may still produce one call, never an unexpected one.
    auto calls = recorder_.Calls();
    ASSERT_LE(calls.size(), 1u);
    for (const auto& call : calls) {
        EXPECT_FALSE(call.unexpected_exit);
        EXPECT_EQ(call.exit_code, 0u);
    }
}

TEST_F(ProcessServiceTest, ServerIgnoringTheInterruptIsKilledWithItsGroupAfterTheTimeout) {
    ScopedEnv ignore("DUSKMERE_STANDIN_IGNORE_SIGINT", "1");
    ProcessService service(logger_);
    service.SetExitCallback(recorder_.Callback());
    ASSERT_TRUE(service.Start(config_).success);
    const pid_t pid = static_cast<pid_t>(service.GetState().pid);
    WaitForServerReady();
    ASSERT_TRUE(FileContains(ServerLog(), "SIGINT ignored"));

    const auto begin = std::chrono::steady_clock::now();
    // A one second grace period; the elapsed check shows the service waited it out before killing.
    OperationResult stopped = service.Stop(1);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(stopped.success);
    EXPECT_GE(elapsed, std::chrono::seconds(1)) << "the graceful wait was skipped";

    EXPECT_TRUE(test::ProcessGroupGone(pid));
    EXPECT_FALSE(IsChild(pid)) << "left a zombie";
    EXPECT_FALSE(FileContains(ServerLog(), "Shutdown requested"));
    ServerRuntimeState state = service.GetState();
    EXPECT_FALSE(state.running);
    EXPECT_FALSE(state.unexpected_exit);
    EXPECT_EQ(state.pid, 0u);
    // A forced stop reports kForcedStopExitCode, not 128 plus the signal, and still counts as
    // expected.
    EXPECT_EQ(state.exit_code, ProcessService::kForcedStopExitCode);
    for (const auto& call : recorder_.Calls()) {
        EXPECT_FALSE(call.unexpected_exit);
        EXPECT_EQ(call.exit_code, ProcessService::kForcedStopExitCode);
    }
}

struct ExitCase {
    const char* exit_code;
    std::uint32_t expected_code;
    bool unexpected;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << "exit code " << c.exit_code; }

class ProcessServiceExitTest : public ProcessServiceTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProcessServiceExitTest, ServerEndingByItselfIsRecordedReapedAndReported) {
    ProcessService service(logger_);
    service.SetExitCallback(recorder_.Callback());
    pid_t pid = 0;
    {
        ScopedEnv after("DUSKMERE_STANDIN_EXIT_AFTER_MS", "50");
        ScopedEnv code("DUSKMERE_STANDIN_EXIT_CODE", GetParam().exit_code);
        ASSERT_TRUE(service.Start(config_).success);
        pid = static_cast<pid_t>(service.GetState().pid);
    }
    ASSERT_TRUE(WaitUntil([&] { return !recorder_.Calls().empty(); }));
    auto calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    for (const ServerRuntimeState& state : {calls[0], service.GetState()}) {
        EXPECT_FALSE(state.running);
        EXPECT_FALSE(state.stop_requested);
        EXPECT_EQ(state.exit_code, GetParam().expected_code);
        EXPECT_EQ(state.unexpected_exit, GetParam().unexpected);
        // Unlike a requested stop, an exit on its own keeps the last pid in the state.
        EXPECT_EQ(state.pid, static_cast<std::uint32_t>(pid)) << "the last pid is kept";
    }
    EXPECT_FALSE(IsChild(pid)) << "left a zombie";

    // Nothing runs: Stop succeeds at once and logs nothing.
    const auto entries_before = logger_->Entries().size();
    OperationResult stopped = service.Stop(1);
    EXPECT_TRUE(stopped.success);
    EXPECT_EQ(stopped.message, "");
    EXPECT_EQ(logger_->Entries().size(), entries_before);

    // A new start replaces the finished watcher and runs normally.
    ASSERT_TRUE(service.Start(config_).success);
    ServerRuntimeState restarted = service.GetState();
    EXPECT_TRUE(restarted.running);
    EXPECT_FALSE(restarted.unexpected_exit);
    // A different pid shows a fresh process, not the ended one.
    EXPECT_NE(restarted.pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(service.Stop(5).success);
    // Stopping the restarted server may add at most one more callback call.
    EXPECT_LE(recorder_.Calls().size(), calls.size() + 1);
}

// Exit code 0 counts as expected and 3 as unexpected; the name generator gives "ExitCode0" and
// "ExitCode3".
INSTANTIATE_TEST_SUITE_P(Codes, ProcessServiceExitTest,
                         ::testing::Values(ExitCase{"0", 0, false}, ExitCase{"3", 3, true}),
                         [](const auto& info) { return std::string("ExitCode") + info.param.exit_code; });

TEST_F(ProcessServiceTest, ServerKilledFromOutsideRecords128PlusTheSignal) {
    ProcessService service(logger_);
    service.SetExitCallback(recorder_.Callback());
    ASSERT_TRUE(service.Start(config_).success);
    const pid_t pid = static_cast<pid_t>(service.GetState().pid);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !recorder_.Calls().empty(); }));
    ServerRuntimeState state = service.GetState();
    // A death by signal is recorded as 128 plus the signal number, so SIGKILL (9) gives 137, and
    // it counts as unexpected.
    EXPECT_EQ(state.exit_code, 128u + SIGKILL);
    EXPECT_TRUE(state.unexpected_exit);
    EXPECT_FALSE(IsChild(pid));
}

TEST_F(ProcessServiceTest, SecondStartWhileRunningIsRefusedWithoutASecondProcess) {
    ProcessService service(logger_);
    ASSERT_TRUE(service.Start(config_).success);
    const pid_t pid = static_cast<pid_t>(service.GetState().pid);

    OperationResult second = service.Start(config_);
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.message, "Server zaten calisiyor.");
    // Only the first server is a child, so the refused start spawned nothing.
    EXPECT_EQ(ChildrenOfThisProcess(), std::vector<pid_t>{pid});
    EXPECT_EQ(service.GetState().pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(service.GetState().running);

    WaitForServerReady();
    EXPECT_TRUE(service.Stop(5).success);
    EXPECT_TRUE(ChildrenOfThisProcess().empty());
}

TEST_F(ProcessServiceTest, ExecutableWithoutFolderIsRefusedBeforeAnyProcess) {
    // A bare file name passes validation (the file exists in the current folder) but has no folder to run in.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(folder_.path());
    test::WriteFile(folder_ / "DuskmereServer.exe", "not a program");
    config_.server_exe_path = "DuskmereServer.exe";
    ProcessService service(logger_);
    OperationResult result = service.Start(config_);
    fs::current_path(old_cwd);

    EXPECT_FALSE(result.success);
    // A bare file name has an empty parent path, so the message ends with an empty folder.
    EXPECT_EQ(result.message, "Server calisma klasoru bulunamadi: ");
    EXPECT_TRUE(ChildrenOfThisProcess().empty());
    EXPECT_FALSE(service.GetState().running);
}

TEST_F(ProcessServiceTest, FailedSpawnReportsTheErrorNumberAndLeavesTheStateAlone) {
    const fs::path executable = folder_ / "server bin" / "DuskmereServer.exe";
    test::WriteFile(executable, "#!/bin/sh\n");
    // Without execute permission, posix_spawn fails with EACCES.
    fs::permissions(executable, fs::perms::owner_read | fs::perms::owner_write);  // not executable
    config_.server_exe_path = executable.string();

    ProcessService service(logger_);
    OperationResult result = service.Start(config_);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Server process baslatilamadi. Errno=" + std::to_string(EACCES));
    EXPECT_TRUE(Logged("posix_spawn basarisiz. Errno=" + std::to_string(EACCES) +
                       " | Command=" + BuildServerCommandLine(config_)));
    ServerRuntimeState state = service.GetState();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.pid, 0u);
    // The state is untouched: no pid, the still-active marker, and no command line recorded.
    EXPECT_EQ(state.exit_code, ServerRuntimeState::kStillActive);
    EXPECT_EQ(state.command_line, "");
    EXPECT_TRUE(ChildrenOfThisProcess().empty());
}

TEST_F(ProcessServiceTest, RelativeExecutablePathIsResolvedFromTheLauncherFolder) {
    // The server runs in its own folder; a relative path must still name the same file, not one below it.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(test::StandInServerPath().parent_path().parent_path());
    config_.server_exe_path = "stand-in-server/DuskmereServer.exe";
    ProcessService service(logger_);
    OperationResult result = service.Start(config_);
    fs::current_path(old_cwd);
    ASSERT_TRUE(result.success) << result.message;
    WaitForServerReady();
    EXPECT_TRUE(service.Stop(5).success);
}

TEST_F(ProcessServiceTest, DestroyingTheServiceLeavesARunningServerRunning) {
    // A 20 ms save interval makes the fifth save come quickly, proving the server kept working
    // after the service was gone.
    ScopedEnv interval("DUSKMERE_STANDIN_SAVE_INTERVAL_MS", "20");
    auto service = std::make_unique<ProcessService>(logger_);
    service->SetExitCallback(recorder_.Callback());
    ASSERT_TRUE(service->Start(config_).success);
    const pid_t pid = static_cast<pid_t>(service->GetState().pid);
    WaitForServerReady();

    // Destroying the service neither stops nor signals the server, and its exit callback is not
    // called afterwards.
    service.reset();
    EXPECT_TRUE(test::IsLiveProcess(pid));
    // Still working, not merely not yet gone.
    EXPECT_TRUE(WaitUntil([&] { return FileContains(ServerLog(), "Save #5 written"); }));
    EXPECT_TRUE(test::IsLiveProcess(pid));
    EXPECT_FALSE(FileContains(ServerLog(), "Shutdown requested"));
    EXPECT_TRUE(recorder_.Calls().empty());
    // The test ends and reaps the orphaned server itself, so no process outlives the test.
    test::KillAndReap(pid);
}

}  // namespace
}  // namespace duskmere::core
