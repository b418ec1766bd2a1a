#include "tests/support/stand_in_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config_service.h"

namespace duskmere::test {

namespace fs = std::filesystem;

fs::path StandInServerPath() {
    return fs::path(DUSKMERE_BINARY_DIR) / "tools" / "stand-in-server" / "DuskmereServer.exe";
}

core::AppConfig StandInConfig(const fs::path& data_folder, std::string save_name) {
    core::AppConfig config;
    // The install path is the folder that holds the executable.
    config.install_path = StandInServerPath().parent_path().string();
    config.server_exe_path = StandInServerPath().string();
    config.save_name = std::move(save_name);
    config.persistent_data_path = (data_folder / "persistent data").string();
    config.log_file_path = (data_folder / "persistent data" / "Player-server.log").string();
    config.owner_steamid = "76561190000000001";
    return config;
}

fs::path StandInSaveFolder(const core::AppConfig& config) {
    // For a data folder /tmp/x and the default save name this gives /tmp/x/persistent
    // data/CloudSaves/<owner>/v4/world one.
    return fs::path(config.persistent_data_path) / "CloudSaves" / config.owner_steamid / "v4" /
           config.save_name;
}

void WriteLauncherConfig(const TempHome& home, const core::AppConfig& config) {
    // DataHome matches the XDG_DATA_HOME that TempHome sets, so a launcher running under that home
    // finds the file.
    WriteFile(home.DataHome() / "Orvel" / "DuskmereServerLauncher" / "config.json",
              core::ConfigService::ToJsonText(config));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is checked once more at the deadline, so one that became true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool FileContains(const fs::path& file, std::string_view text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str().find(text) != std::string::npos;
}

std::vector<std::string> ProcessArguments(pid_t pid) {
    // cmdline ends each argument with a NUL, which getline splits on; a process that is gone gives
    // an empty vector.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) arguments.push_back(argument);
    return arguments;
}

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and parentheses.
std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    // The last ')' ends the command name even when the name holds one: for "123 (a) b) S 1 …" the
    // fields start at "S".
    auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    while (rest >> field) fields.push_back(field);
    return fields;  // [0] state, [1] ppid, [2] pgrp, ...
}

}  // namespace

std::vector<pid_t> ChildrenOfThisProcess() {
    std::vector<pid_t> children;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that exits between the listing and the read yields no fields and is skipped.
        std::vector<std::string> fields = StatFields(std::stoi(name));
        if (fields.size() > 1 && fields[1] == self) children.push_back(std::stoi(name));
    }
    return children;
}

bool IsLiveProcess(pid_t pid) {
    std::vector<std::string> fields = StatFields(pid);
    // Z is a zombie and X a dead process; a process that no longer exists gives no fields and so
    // false.
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// Signal 0 only checks whether the group exists; any other failure, such as EPERM, means some
// member is still there.
bool ProcessGroupGone(pid_t pgid) { return kill(-pgid, 0) == -1 && errno == ESRCH; }

void KillAndReap(pid_t pid) {
    // The process itself too, so a server that is wrongly not leading its own group cannot hang the test.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    // waitpid is retried only when a signal interrupts it; any other error, such as ECHILD for a
    // child already reaped, ends the loop.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace duskmere::test
