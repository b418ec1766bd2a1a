#include "core/platform/hidden_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace duskmere::core::platform {

namespace {

// Owns the spawn attribute objects so every way out destroys them.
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

    // pipe_write < 0: no capture.
    bool Prepare(int pipe_write, OutputCapture capture, const std::filesystem::path& working_folder) {
        bool ok = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
        if (pipe_write >= 0) {
            ok = ok && posix_spawn_file_actions_adddup2(&actions_, pipe_write, STDOUT_FILENO) == 0;
            ok = ok && (capture == OutputCapture::kStdoutAndStderr
                            ? posix_spawn_file_actions_adddup2(&actions_, pipe_write, STDERR_FILENO) == 0
                            : posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null",
                                                               O_WRONLY, 0) == 0);
        } else {
            ok = ok &&
                 posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
            ok = ok &&
                 posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
        }
        // Descriptors another thread opened without close-on-exec must not leak into the child: a leaked
        // write end of someone else's pipe would keep that reader waiting for our child to end.
        ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
        if (!working_folder.empty())
            ok = ok && posix_spawn_file_actions_addchdir_np(&actions_, working_folder.c_str()) == 0;

        // Mask and dispositions start from the defaults: an ignored SIGPIPE inherited from the launcher
        // would otherwise survive the exec.
        sigset_t empty;
        sigset_t all;
        sigemptyset(&empty);
        sigfillset(&all);
        ok = ok && posix_spawnattr_setflags(
                       &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) == 0;
        ok = ok && posix_spawnattr_setsigmask(&attributes_, &empty) == 0;
        ok = ok && posix_spawnattr_setsigdefault(&attributes_, &all) == 0;
        return ok;
    }

    const posix_spawn_file_actions_t* Actions() const { return &actions_; }
    const posix_spawnattr_t* Attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string_view VariableName(std::string_view assignment) {
    return assignment.substr(0, assignment.find('='));
}

// The launcher's environment with the overrides applied; the strings live in the arguments and environ.
std::vector<char*> BuildEnvironment(const std::vector<std::string>& extra) {
    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view name = VariableName(*entry);
        bool replaced = false;
        for (const std::string& assignment : extra) replaced = replaced || VariableName(assignment) == name;
        if (!replaced) environment.push_back(*entry);
    }
    for (const std::string& assignment : extra) environment.push_back(const_cast<char*>(assignment.c_str()));
    environment.push_back(nullptr);
    return environment;
}

std::string DrainPipe(int fd) {
    std::string bytes;
    char chunk[4096];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return bytes;
}

int WaitForExitCode(pid_t pid) {
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

HiddenProcessResult RunHiddenProcess(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& working_folder,
                                     const std::vector<std::string>& extra_environment, OutputCapture capture,
                                     std::string* output) {
    HiddenProcessResult result;
    if (arguments.empty()) return result;
    if (output == nullptr) capture = OutputCapture::kNone;

    int pipe_ends[2] = {-1, -1};
    // Close-on-exec on both ends: only the dup2 copies in this child survive, never copies in children
    // that other threads start meanwhile.
    if (capture != OutputCapture::kNone && ::pipe2(pipe_ends, O_CLOEXEC) != 0) return result;

    SpawnSetup setup;
    if (!setup.Prepare(pipe_ends[1], capture, working_folder)) {
        CloseIfOpen(pipe_ends[0]);
        CloseIfOpen(pipe_ends[1]);
        return result;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment = BuildEnvironment(extra_environment);

    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawnp(&pid, argv[0], setup.Actions(), setup.Attributes(), argv.data(), environment.data());
    // Our copy of the write end goes at once, or the reader below would never see the end of the output.
    CloseIfOpen(pipe_ends[1]);
    if (spawn_error != 0) {
        CloseIfOpen(pipe_ends[0]);
        return result;
    }
    result.started = true;

    if (pipe_ends[0] >= 0) {
        *output = DrainPipe(pipe_ends[0]);  // before the wait, so a full pipe cannot block the child
        CloseIfOpen(pipe_ends[0]);
    }
    result.exit_code = WaitForExitCode(pid);
    return result;
}

}  // namespace duskmere::core::platform
