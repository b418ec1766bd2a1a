#include "core/process_service.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/platform/child_process.h"
#include "core/server_command_line.h"
#include "core/text_utils.h"

namespace duskmere::core {

namespace {

constexpr const char* kCategory = "Process";

std::uint32_t ExitCodeOf(const std::optional<platform::ProcessExit>& exit, bool forced_stop) {
    if (!exit || !exit->status_known) return ServerRuntimeState::kStillActive;
    if (forced_stop && exit->killed) return ProcessService::kForcedStopExitCode;
    return exit->exit_code;
}

}  // namespace

ProcessService::ProcessService(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

ProcessService::~ProcessService() {
    Watcher watcher;
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
        process = process_;
    }
    Finish(std::move(watcher));
    // A server that ended while its watcher was being stopped would otherwise stay a zombie; a running one
    // is left alone.
    if (process && process->PeekExit()) process->Reap(false);
}

OperationResult ProcessService::Start(const AppConfig& config) {
    OperationResult valid = ValidateServerConfig(config);
    if (!valid.success) return valid;

    const std::filesystem::path executable = PathFromUtf8(config.server_exe_path);
    const std::filesystem::path working_folder = executable.parent_path();
    if (working_folder.empty() || !std::filesystem::exists(working_folder))
        return OperationResult::Fail("Server calisma klasoru bulunamadi: " + PathToUtf8(working_folder));

    const std::string command_line = BuildServerCommandLine(config);
    const std::vector<std::string> arguments = BuildServerProcessArguments(config);
    auto stop_event = std::make_shared<platform::WakeEvent>();

    Watcher previous;
    std::uint32_t pid = 0;
    {
        // Held from the running check until the new state is recorded, so two starts cannot both create a
        // process.
        std::unique_lock lock(mutex_);
        if (state_.running) return OperationResult::Fail("Server zaten calisiyor.");

        // Absolute, since the child changes into the working folder before it runs the executable.
        int error = 0;
        std::shared_ptr<platform::ChildProcess> process =
            platform::ChildProcess::Start(std::filesystem::absolute(executable), arguments,
                                          std::filesystem::absolute(working_folder), error);
        if (!process) {
            lock.unlock();
            if (logger_)
                logger_->Error(kCategory, "posix_spawn basarisiz. Errno=" + std::to_string(error) +
                                              " | Command=" + command_line);
            return OperationResult::Fail("Server process baslatilamadi. Errno=" + std::to_string(error));
        }

        // The previous watcher must not touch the new state: it checks its stop event under this lock. It is
        // joined after the lock is released, since it may still be running the exit callback.
        previous = std::move(watcher_);
        if (previous.stop) previous.stop->Set();

        process_ = process;
        start_time_ = Now();
        forced_stop_ = false;
        pid = process->Pid();
        state_ = ServerRuntimeState{};
        state_.running = true;
        state_.pid = pid;
        state_.command_line = command_line;
        state_.started_at_utc = FormatUtcTime(start_time_);

        watcher_.stop = stop_event;
        watcher_.thread = std::thread([this, process, stop_event] { Watch(process, stop_event); });
    }
    Finish(std::move(previous));

    if (logger_) logger_->Info(kCategory, "Server process baslatildi. PID=" + std::to_string(pid));
    return OperationResult::Ok();
}

void ProcessService::Watch(const std::shared_ptr<platform::ChildProcess>& process,
                           const std::shared_ptr<platform::WakeEvent>& stop) {
    if (process->WaitForExitOrWake(*stop) != platform::ChildProcess::WaitResult::kExited) return;
    if (stop->IsSet()) return;

    ServerRuntimeState copy;
    ExitCallback callback;
    {
        std::lock_guard lock(mutex_);
        // The stop request may have come while this thread waited for the lock.
        if (stop->IsSet()) return;
        // During a Stop the process is collected by Stop itself, after its last signal to the group;
        // otherwise nobody else will, so collect it here.
        std::optional<platform::ProcessExit> exit =
            state_.stop_requested ? process->PeekExit() : process->Reap(false);
        state_.running = false;
        state_.exit_code = ExitCodeOf(exit, forced_stop_);
        state_.unexpected_exit = !state_.stop_requested && state_.exit_code != 0;
        copy = state_;
        callback = exit_callback_;
    }
    if (callback) callback(copy);
}

OperationResult ProcessService::Stop(std::uint32_t graceful_timeout_seconds) {
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(mutex_);
        if (!state_.running) return OperationResult::Ok();
        state_.stop_requested = true;
        process = process_;
    }

    bool ended = false;
    if (process->InterruptGroup())
        ended = process->WaitForExit(std::chrono::seconds(graceful_timeout_seconds));
    if (!ended) {
        {
            std::lock_guard lock(mutex_);
            if (process_ == process) forced_stop_ = true;
        }
        process->KillGroup();
        // Whether this wait succeeds does not change what follows.
        process->WaitForExit(std::chrono::seconds(kForcedWaitSeconds));
    }

    Watcher watcher;
    {
        std::lock_guard lock(mutex_);
        if (process_ == process) {
            state_.running = false;
            watcher = std::move(watcher_);
        }
    }
    Finish(std::move(watcher));

    // Whatever the server started and left behind in its group goes too; the unreaped leader still reserves
    // the group id, so this cannot reach anyone else.
    process->KillGroup();
    std::optional<platform::ProcessExit> exit = process->Reap(false);
    if (!exit) {
        // Still not gone 5 s after SIGKILL (stuck in the kernel): collect it whenever it ends.
        std::thread([process] { process->Reap(true); }).detach();
    }
    {
        std::lock_guard lock(mutex_);
        if (process_ == process) {
            if (exit) state_.exit_code = ExitCodeOf(exit, forced_stop_);
            state_.pid = 0;
            process_.reset();
        }
    }

    if (logger_) logger_->Info(kCategory, "Server process durduruldu.");
    return OperationResult::Ok();
}

ServerRuntimeState ProcessService::GetState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ProcessService::SetExitCallback(ExitCallback callback) {
    std::lock_guard lock(mutex_);
    exit_callback_ = std::move(callback);
}

TimePoint ProcessService::StartTime() const {
    std::lock_guard lock(mutex_);
    return start_time_;
}

void ProcessService::Finish(Watcher watcher) {
    if (watcher.stop) watcher.stop->Set();
    if (!watcher.thread.joinable()) return;
    // The exit callback may itself start, stop or drop the service; a thread cannot join itself.
    if (watcher.thread.get_id() == std::this_thread::get_id())
        watcher.thread.detach();
    else
        watcher.thread.join();
}

}  // namespace duskmere::core
