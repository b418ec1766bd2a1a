#pragma once
// Starts the dedicated server executable with its configured arguments, keeps its runtime state, watches it
// on a thread of its own until it exits, and stops it: an interrupt to its process group first, then by
// force. It owns at most one server process at a time; the pages read its state, the context starts and
// stops it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/app_config.h"
#include "core/logger.h"
#include "core/operation_result.h"
#include "core/time_utils.h"

namespace duskmere::core {

namespace platform {
class ChildProcess;
class WakeEvent;
}  // namespace platform

struct ServerRuntimeState {
    // The exit code while the process runs (the value the launcher has always shown for a live server).
    static constexpr std::uint32_t kStillActive = 259;

    bool running = false;          // a process started here has not yet been seen to end
    bool unexpected_exit = false;  // the last process ended without a stop request and with a non-zero code
    bool stop_requested = false;   // Stop has been called for the current process
    std::uint32_t pid = 0;         // current or last process; 0 before the first start and after a stop
    std::uint32_t exit_code = kStillActive;  // the exit code once ended; 128 + signal for a signalled process
    std::string command_line;                // display form, as the settings page previews it
    std::string started_at_utc;
};

class ProcessService {
  public:
    // What the state records for a server that had to be killed after ignoring the interrupt.
    static constexpr std::uint32_t kForcedStopExitCode = 1;
    static constexpr std::uint32_t kForcedWaitSeconds = 5;

    using ExitCallback = std::function<void(const ServerRuntimeState&)>;

    explicit ProcessService(std::shared_ptr<Logger> logger);
    // Stops watching without touching the server: one left running on purpose keeps running.
    ~ProcessService();
    ProcessService(const ProcessService&) = delete;
    ProcessService& operator=(const ProcessService&) = delete;

    OperationResult Start(const AppConfig& config);
    // Interrupt to the group, up to the timeout; then kill the group and wait up to kForcedWaitSeconds.
    // Always succeeds once a process was running.
    OperationResult Stop(std::uint32_t graceful_timeout_seconds);
    ServerRuntimeState GetState() const;
    // Called on the watcher thread, outside the lock, when the process ends before its watcher is stopped.
    void SetExitCallback(ExitCallback callback);
    TimePoint StartTime() const;

  private:
    struct Watcher {
        std::thread thread;
        std::shared_ptr<platform::WakeEvent> stop;
    };

    void Watch(const std::shared_ptr<platform::ChildProcess>& process,
               const std::shared_ptr<platform::WakeEvent>& stop);
    static void Finish(Watcher watcher);

    std::shared_ptr<Logger> logger_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::ChildProcess> process_;  // until the process is reaped
    TimePoint start_time_{};
    ServerRuntimeState state_;
    bool forced_stop_ = false;  // the current process was sent SIGKILL by Stop
    ExitCallback exit_callback_;
    Watcher watcher_;
};

}  // namespace duskmere::core
