#pragma once
// A child process started into a process group of its own and watched through a pidfd: the operating-system
// layer under the server process control. It starts, signals the group, waits (alone or together with a wake
// event) and reaps; what those steps mean for the server is the process service's business.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace duskmere::core::platform {

// An eventfd that wakes a thread waiting in ChildProcess::WaitForExitOrWake. Once set it stays set.
class WakeEvent {
  public:
    WakeEvent();  // throws std::system_error when no eventfd can be made
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void Set();
    bool IsSet() const;
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct ProcessExit {
    std::uint32_t exit_code = 0;  // the exit status, or 128 + signal for a process ended by a signal
    bool killed = false;          // ended by SIGKILL
    bool status_known = true;     // false when the process was collected elsewhere (e.g. SIGCHLD ignored)
};

class ChildProcess {
  public:
    enum class WaitResult { kExited, kWoken, kFailed };

    // Starts the executable with argv[0] = its file name followed by the arguments, each its own entry, in
    // the working folder, as the leader of a new process group, with the standard streams on /dev/null, no
    // other inherited descriptors and default signal handling. On failure returns nullptr and sets error to
    // the error number.
    static std::shared_ptr<ChildProcess> Start(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments,
                                               const std::filesystem::path& working_folder, int& error);

    // Closes the pidfd only: the process is neither stopped nor reaped, so a server may outlive its watcher.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t Pid() const { return static_cast<std::uint32_t>(pid_); }

    // SIGINT and SIGKILL to the whole process group. Refused (false) once the leader has been reaped: until
    // then the leader, even as a zombie, keeps the group id reserved, so no unrelated group can be hit.
    bool InterruptGroup() { return SignalGroup(kInterruptSignal); }
    bool KillGroup() { return SignalGroup(kKillSignal); }

    // True when the process has ended within the timeout. Does not reap.
    bool WaitForExit(std::chrono::milliseconds timeout) const;
    // Blocks until the process ends or the event is set; a set event wins when both are ready. Does not reap.
    WaitResult WaitForExitOrWake(const WakeEvent& wake) const;

    // The exit status once the process has ended, leaving it unreaped.
    std::optional<ProcessExit> PeekExit();
    // Collects the ended process (waiting for it to end when wait is true). Later calls return the same
    // status.
    std::optional<ProcessExit> Reap(bool wait);

  private:
    static const int kInterruptSignal;
    static const int kKillSignal;

    ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    bool SignalGroup(int signal);
    std::optional<ProcessExit> WaitId(int options);

    const int pid_;
    const int pidfd_;
    std::mutex mutex_;  // orders signals against the reap
    std::optional<ProcessExit> reaped_;
};

}  // namespace duskmere::core::platform
