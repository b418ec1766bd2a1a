/*
 * Wraps Linux process primitives for the server: Start spawns through posix_spawn with prepared
 * file actions and attributes, then opens a pidfd that every wait polls. WakeEvent is an eventfd
 * that lets another thread end WaitForExitOrWake. Exit status comes from waitid on the pid:
 * PeekExit reads it with WNOWAIT and leaves the child unreaped, while Reap collects it and caches
 * it in reaped_. The mutex orders group signals against that reap, and reaped_ is never cleared
 * once set, so no signal goes out after it.
 */
#include "core/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

// Passed to posix_spawn, so the child gets the launcher's environment.
extern char** environ;

namespace duskmere::core::platform {

namespace {

// Calls pidfd_open through syscall with no flags; a negative result leaves the reason in errno,
// which Start copies.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Owns the spawn attribute objects so every way out of Start destroys them.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Each step stops at the first nonzero return, which the posix_spawn functions give as an
    // error number rather than through errno; Start hands it to the caller.
    int Prepare(const char* working_folder) {
        int rc = 0;
        if ((rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) ||
            (rc = posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0)) ||
            (rc = posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) ||
            (rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) ||
            (rc = posix_spawn_file_actions_addchdir_np(&actions_, working_folder)))
            return rc;
        // The child leads a new group (pgid 0 = its own pid), so the group signals reach the server and
        // whatever it starts, and never the launcher. Signal mask and dispositions start from the defaults
        // whatever the launcher's thread had, so an interrupt is not ignored by inheritance.
        sigset_t empty;
        sigset_t all;
        sigemptyset(&empty);
        sigfillset(&all);
        if ((rc = posix_spawnattr_setflags(&attributes_,
                                           static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF))) ||
            (rc = posix_spawnattr_setpgroup(&attributes_, 0)) ||
            (rc = posix_spawnattr_setsigmask(&attributes_, &empty)) ||
            (rc = posix_spawnattr_setsigdefault(&attributes_, &all)))
            return rc;
        return 0;
    }

    const posix_spawn_file_actions_t* Actions() const { return &actions_; }
    const posix_spawnattr_t* Attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::~WakeEvent() { ::close(fd_); }

void WakeEvent::Set() {
    std::uint64_t one = 1;
    // Only fails when the counter would overflow, and then it is already set.
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

// A zero timeout makes this a check only; nothing here reads the counter, so once written the
// descriptor stays readable.
bool WakeEvent::IsSet() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

const int ChildProcess::kInterruptSignal = SIGINT;
const int ChildProcess::kKillSignal = SIGKILL;

std::shared_ptr<ChildProcess> ChildProcess::Start(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const std::filesystem::path& working_folder, int& error) {
    error = 0;
    SpawnSetup setup;
    if (int rc = setup.Prepare(working_folder.c_str()); rc != 0) {
        error = rc;
        return nullptr;
    }
    // posix_spawn gets the full path to run, while argv[0] carries only the file name; the
    // pointers stay valid because file_name and arguments outlive the spawn call.
    const std::string file_name = executable.filename().string();
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    // posix_spawn takes char* entries, hence the const_cast.
    argv.push_back(const_cast<char*>(file_name.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, executable.c_str(), setup.Actions(), setup.Attributes(), argv.data(),
                               environ);
        rc != 0) {
        error = rc;
        return nullptr;
    }
    // The child is unreaped, so its pid cannot be reused before the pidfd refers to it.
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        // errno is saved before kill and waitpid can change it; the new group is then killed and
        // the child reaped, so no unwatched process or zombie remains.
        error = errno;
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return nullptr;
    }
    // new is used because the constructor is private and out of make_shared's reach.
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() { ::close(pidfd_); }

bool ChildProcess::SignalGroup(int signal) {
    // Reap stores reaped_ under this same mutex, so the check and the kill cannot fall on either
    // side of the reap.
    std::lock_guard lock(mutex_);
    if (reaped_) return false;
    return ::kill(-pid_, signal) == 0;
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounding up keeps a fraction of a millisecond from becoming a zero timeout: with 0.3 ms
        // left poll waits 1 ms instead of returning at once and looping busily until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{pidfd_, POLLIN, 0};
        // The clamp keeps the timeout within int; a longer wait is served in chunks, since a zero
        // result before the deadline loops again.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1'000'000'000)));
        if (ready > 0) return true;
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        // Any poll error other than an interrupt is reported as not ended.
        if (errno != EINTR) return false;
    }
}

ChildProcess::WaitResult ChildProcess::WaitForExitOrWake(const WakeEvent& wake) const {
    for (;;) {
        pollfd entries[2] = {{wake.Fd(), POLLIN, 0}, {pidfd_, POLLIN, 0}};
        int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return WaitResult::kFailed;
        }
        if (entries[0].revents != 0) return WaitResult::kWoken;
        if (entries[1].revents & POLLIN) return WaitResult::kExited;
        // Revents without POLLIN on the pidfd, such as an error, end the wait as kFailed instead
        // of polling again forever.
        if (entries[1].revents != 0) return WaitResult::kFailed;
    }
}

// Only WEXITED is waited for, so si_code is either a normal exit or a signal death: exit status 3
// gives 3, while SIGKILL (9) gives 128 + 9 = 137 with killed set.
std::optional<ProcessExit> ChildProcess::WaitId(int options) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | options) != 0) {
            if (errno == EINTR) continue;
            // ECHILD: collected by someone else, so it has ended but its status is lost.
            ProcessExit lost;
            lost.status_known = false;
            return lost;
        }
        if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
        ProcessExit exit;
        if (info.si_code == CLD_EXITED) {
            exit.exit_code = static_cast<std::uint32_t>(info.si_status);
        } else {
            exit.killed = info.si_status == SIGKILL;
            exit.exit_code = 128u + static_cast<std::uint32_t>(info.si_status);
        }
        return exit;
    }
}

std::optional<ProcessExit> ChildProcess::PeekExit() {
    std::lock_guard lock(mutex_);
    if (reaped_) return reaped_;
    std::optional<ProcessExit> exit = WaitId(WNOHANG | WNOWAIT);
    // A lost status is cached because nothing is left to collect; an ordinary status is not, since
    // WNOWAIT left the child for Reap.
    if (exit && !exit->status_known) reaped_ = exit;
    return exit;
}

std::optional<ProcessExit> ChildProcess::Reap(bool wait) {
    // Waiting happens on the pidfd, outside the lock, so a process that takes long to die does not block
    // the other calls.
    if (wait) {
        pollfd entry{pidfd_, POLLIN, 0};
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard lock(mutex_);
    // After the pidfd reports readiness the child has ended, so WNOHANG collects it; without
    // waiting, a running child yields nullopt and reaped_ stays empty for a later call.
    if (!reaped_) reaped_ = WaitId(WNOHANG);
    return reaped_;
}

}  // namespace duskmere::core::platform
