/*
 * Runs the reference PHP service as a child process and stops it again. Start checks that the
 * entry script exists, then tries up to kStartAttempts ports from FindFreeLoopbackPort.
 * StartOnPort spawns `php -S` in its own process group, with an environment built by
 * ChildEnvironment and stdout and stderr appended to a log file in the temporary folder. It then
 * polls until the port accepts a connection, the child exits or the deadline passes. pid_ and
 * port_ describe the running child; Stop signals the whole group, reaps it and resets pid_, so it
 * does nothing when no child runs and the destructor can always call it.
 */
#include "tests/support/reference_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace duskmere::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each attempt may wait the whole start deadline, so a Start whose port never answers can take 5 ×
// 20 s = 100 s, plus the stop grace after each attempt.
constexpr int kStartAttempts = 5;
constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(20);

// A successful connect means something listens on the port; the probe connection is closed at
// once.
bool PortAnswers(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Waits for the child with a deadline; true when it was reaped.
bool ReapWithin(pid_t pid, Clock::duration grace) {
    const auto deadline = Clock::now() + grace;
    while (true) {
        // WNOHANG gives 0 while the child still runs; ECHILD means it has already been reaped,
        // which also counts as done.
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

std::vector<std::string> ChildEnvironment(const ReferenceService::Options& options,
                                          const fs::path& data_dir) {
    std::map<std::string, std::string> variables;
    // The copy starts from the test's whole environment, so variables such as PATH reach php; the
    // assignments below override it.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables["DUSKMERE_API_KEY"] = options.api_key;
    // With an empty secret the inherited variable is removed, so a value set in the test's own
    // environment cannot reach the service.
    if (options.hmac_secret.empty()) {
        variables.erase("DUSKMERE_HMAC_SECRET");
    } else {
        variables["DUSKMERE_HMAC_SECRET"] = options.hmac_secret;
    }
    variables["DUSKMERE_DATA_DIR"] = data_dir.string();
    // Several workers, so a heartbeat during an upload or two racing machines really run side by side.
    variables["PHP_CLI_SERVER_WORKERS"] = "4";
    // extra_env is applied last, so a test can override any variable, including the ones set
    // above.
    for (const auto& [name, value] : options.extra_env) variables[name] = value;
    std::vector<std::string> result;
    // std::map holds each name once and yields the entries sorted by name.
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

}  // namespace

// Returns 0 when the socket or bind fails. The socket is closed before returning, so another
// process may take the port before the caller binds it.
std::uint16_t FindFreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

ReferenceService::ReferenceService() : ReferenceService(Options{}) {}

ReferenceService::ReferenceService(Options options)
    : options_(std::move(options)), data_dir_(folder_ / "data"), output_file_(folder_ / "php-output.log") {
    // Created here, so the data folder exists before any start.
    fs::create_directories(data_dir_);
}

ReferenceService::~ReferenceService() { Stop(); }

bool ReferenceService::PhpAvailable() {
    const char* path = std::getenv("PATH");
    // An unset PATH yields an empty stream, and the answer is then false.
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && access((fs::path(folder) / "php").c_str(), X_OK) == 0) return true;
    }
    return false;
}

void ReferenceService::WriteApiEntry(const fs::path& public_dir) {
    const fs::path entry = fs::path(DUSKMERE_SOURCE_DIR) / "service" / "public" / "savegame.php";
    // The entry only requires the repository's script by absolute path, so the service code runs
    // from the repository while the document root is the test's own folder.
    WriteFile(public_dir / "savegame.php", "<?php\nrequire '" + entry.string() + "';\n");
}

fs::path ReferenceService::PublicDir() const {
    if (!options_.public_dir.empty()) return options_.public_dir;
    return fs::path(DUSKMERE_SOURCE_DIR) / "service" / "public";
}

std::string ReferenceService::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ReferenceService::OutputText() const {
    std::error_code ignored;
    // Before the first start the log does not exist; this returns empty text there instead of
    // letting ReadFile throw.
    if (!fs::exists(output_file_, ignored)) return {};
    return ReadFile(output_file_);
}

bool ReferenceService::Start(std::string* error) {
    const fs::path public_dir = PublicDir();
    // Checked once up front, because a missing script would fail every port attempt in the same
    // way.
    if (!fs::exists(public_dir / "savegame.php")) {
        if (error) *error = "the reference service is missing: " + (public_dir / "savegame.php").string();
        return false;
    }
    std::string last_error;
    // The free port may be taken between the probe and php's bind; then try another.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        const std::uint16_t port = FindFreeLoopbackPort();
        // A port of 0 means the probe failed, and that attempt is skipped; last_error keeps only
        // the newest failure.
        if (port != 0 && StartOnPort(port, &last_error)) return true;
    }
    if (error) *error = last_error;
    return false;
}

bool ReferenceService::StartOnPort(std::uint16_t port, std::string* error) {
    const fs::path public_dir = PublicDir();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // As service/serve.sh runs it: the service streams uploads itself, free of PHP's form size and file
    // limits.
    std::vector<std::string> arguments{"php",  "-d", "enable_post_data_reading=0", "-d", "expose_php=0", "-S",
                                       listen, "-t", public_dir.string()};
    std::vector<std::string> environment = ChildEnvironment(options_, data_dir_);

    std::vector<char*> argv;
    // argv and envp point into arguments and environment, which must stay alive until posix_spawnp
    // returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Append mode keeps the output of earlier failed attempts in the same file, so OutputText
    // shows all of them.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order, so stderr is duplicated from the stdout that has just been
    // opened.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so the workers are stopped with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's pid its group id, which Stop relies on when it calls kill(-pid_).
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    // posix_spawnp looks up php on the PATH and returns an error number rather than setting errno,
    // so strerror is given that number.
    const int spawned = posix_spawnp(&pid, "php", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        if (error) *error = std::string("cannot start php: ") + std::strerror(spawned);
        return false;
    }
    pid_ = pid;
    port_ = port;

    const auto deadline = Clock::now() + kStartDeadline;
    while (Clock::now() < deadline) {
        // A child that exits early, for example when the port has just been taken, is reaped here,
        // and pid_ is cleared so Stop leaves it alone.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            if (error) *error = "php exited at start on " + listen + ": " + OutputText();
            return false;
        }
        if (PortAnswers(port_)) return true;
        std::this_thread::sleep_for(kPollPause);
    }
    // Stop reaps the child that gave no answer before Start tries the next port.
    Stop();
    if (error) *error = "php did not answer on " + listen + ": " + OutputText();
    return false;
}

void ReferenceService::Stop() {
    if (pid_ <= 0) return;
    // A negative pid sends the signal to the whole process group.
    kill(-pid_, SIGTERM);
    if (!ReapWithin(pid_, kStopGrace)) {
        kill(-pid_, SIGKILL);
        // After SIGKILL the wait blocks, since the child cannot ignore the signal.
        waitpid(pid_, nullptr, 0);
    }
    // Workers that outlived their parent are still in the group; the group id stays theirs while they live.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

}  // namespace duskmere::test
