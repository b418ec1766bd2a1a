// Two launchers sharing one world through the reference service, end to end through the application context:
// install from the hosted package, host with the lock and automatic uploads, a second machine refused while
// the first hosts, the hand-over with the final sync, a crash with its final sync, and the server log in the
// context's buffer.
//
// Machine A runs in this process. Machine B runs in a child process (this test program again, running the
// disabled test below), because a launcher resolves its folders from HOME and XDG_DATA_HOME at any time on
// its own threads, and those are process-wide: each machine needs a process of its own. The child takes
// commands over a socket, one JSON line each way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/context/application_context.h"
#include "core/config_service.h"
#include "core/hashing.h"
#include "core/sync_decision.h"
#include "core/text_utils.h"
#include "core/zip_service.h"
#include "tests/support/reference_service.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace duskmere::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::FileContains;
using test::ReadFile;
using test::WaitUntil;
using test::WriteFile;

constexpr const char* kSaveName = "shared world";
constexpr const char* kMachineA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kMachineB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kChildFlag = "DUSKMERE_TWO_LAUNCHERS_CHILD";
constexpr const char* kChildMachineId = "DUSKMERE_TWO_LAUNCHERS_MACHINE_ID";
constexpr int kChildSocketFd = 3;
// Far beyond what a passing run needs, so slow sanitizer runs still pass; a passing run never waits it.
constexpr auto kDeadline = 30s;

using test::Tree;
using test::ReadFileTree;

// Relative path -> SHA-256 and write time, to show a folder was not touched at all.
std::map<std::string, std::pair<std::string, fs::file_time_type>> Fingerprint(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> result;
    if (!fs::exists(folder)) return result;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            result[entry.path().lexically_relative(folder).generic_string()] = {core::Sha256FileHex(entry),
                                                                                entry.last_write_time()};
        }
    }
    return result;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::file_time_type NewestWrite(const fs::path& folder) {
    fs::file_time_type newest = fs::file_time_type::min();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) newest = std::max(newest, entry.last_write_time());
    }
    return newest;
}

// The overall hash of a folder, as a manifest of it would carry.
std::string FolderHash(const fs::path& folder) {
    return core::ManifestService().BuildManifest(folder, core::AppConfig{}, "").overall_package_hash;
}

fs::path LauncherFolder(const fs::path& home) {
    return home / ".local" / "share" / "Orvel" / "DuskmereServerLauncher";
}

core::AppConfig MachineConfig(const fs::path& root, const std::string& name) {
    core::AppConfig config = test::StandInConfig(root / "game", kSaveName);
    config.api_key = test::ReferenceService::kDefaultApiKey;
    config.machine_name_override = name;
    config.sync_quiet_period_seconds = 1;
    config.sync_interval_seconds = 10;
    config.lock_ttl_seconds = 15;  // the shortest the service grants; heartbeats every 5 seconds
    config.http_timeout_seconds = 20;
    return config;
}

bool Logged(const core::Logger& logger, std::string_view message) {
    for (const auto& entry : logger.Entries())
        if (entry.message == message) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Machine B's side: the child process.

bool SendLine(int fd, const std::string& text) {
    std::string line = text + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one line; false at the end of the stream, at an error or at the deadline.
bool ReceiveLine(int fd, std::string& buffer, std::string& line, std::optional<Clock::time_point> deadline) {
    while (true) {
        const auto end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd, POLLIN, 0};
            const int ready = poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
        }
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

json StateOf(ApplicationContext& context) {
    const core::ServerRuntimeState process = context.process_service->GetState();
    const core::SyncStatusSnapshot sync = context.sync_service->GetStatus();
    json log = json::array();
    for (const auto& entry : context.logger->Entries())
        log.push_back({{"level", entry.level}, {"category", entry.category}, {"message", entry.message}});
    return {{"running", process.running},
            {"pid", process.pid},
            {"exit_code", process.exit_code},
            {"unexpected_exit", process.unexpected_exit},
            {"status", core::SyncStatusToString(sync.status)},
            {"pending_change", sync.pending_change},
            {"lock_exists", sync.lock.exists},
            {"lock_is_mine", sync.lock_is_mine},
            {"server_log", context.GetServerLogText()},
            {"log", log}};
}

// Runs only as machine B's process, started by the scenario below.
TEST(TwoLaunchersChild, DISABLED_MachineB) {
    const char* flag = std::getenv(kChildFlag);
    if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "only runs as the second launcher";

    auto context = std::make_unique<ApplicationContext>();
    core::AppConfig config = context->GetConfig();
    config.machine_id = std::getenv(kChildMachineId);
    ASSERT_TRUE(context->SaveConfig(config).success);

    std::string buffer;
    std::string line;
    while (ReceiveLine(kChildSocketFd, buffer, line, std::nullopt)) {
        const json command = json::parse(line);
        const std::string op = command.at("op");
        json reply;
        if (op == "start" || op == "stop") {
            const core::OperationResult result =
                op == "start" ? context->StartServer() : context->StopServer();
            reply = StateOf(*context);
            reply["success"] = result.success;
            reply["message"] = result.message;
        } else if (op == "state") {
            reply = StateOf(*context);
        } else if (op == "quit") {
            break;
        } else {
            ADD_FAILURE() << "unknown command " << op;
            reply = {{"error", "unknown command"}};
        }
        ASSERT_TRUE(SendLine(kChildSocketFd, reply.dump()));
    }
    // Shuts down like a closing window: a running server is stopped with the final sync.
    context.reset();
    SendLine(kChildSocketFd, json{{"bye", true}}.dump());
}

// ---------------------------------------------------------------------------------------------------------------
// Machine A's side: drives machine B's process.

class ChildLauncher {
  public:
    ChildLauncher(const fs::path& home, const fs::path& output,
                  std::vector<std::pair<std::string, std::string>> env)
        : output_(output) {
        int sockets[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
        fd_ = sockets[0];

        std::map<std::string, std::string> variables;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        variables["HOME"] = home.string();
        variables["XDG_DATA_HOME"] = (home / ".local" / "share").string();
        variables[kChildFlag] = "1";
        for (auto& [name, value] : env) variables[name] = value;
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);

        const std::string program = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> arguments{program, "--gtest_filter=TwoLaunchersChild.DISABLED_MachineB",
                                           "--gtest_also_run_disabled_tests"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(&actions, sockets[1], kChildSocketFd);
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(sockets[1]);
        if (spawned != 0) pid_ = -1;
    }

    // Ends the child however the test went; a child that does not end in time is killed, and so is the
    // server it reported last.
    ~ChildLauncher() { Finish(); }
    ChildLauncher(const ChildLauncher&) = delete;
    ChildLauncher& operator=(const ChildLauncher&) = delete;

    bool Started() const { return pid_ > 0 && fd_ >= 0; }

    // Sends a command and waits for its reply; an empty object when none came.
    json Call(const std::string& op) {
        std::string line;
        if (!SendLine(fd_, json{{"op", op}}.dump()) ||
            !ReceiveLine(fd_, buffer_, line, Clock::now() + 120s)) {
            ADD_FAILURE() << "machine B did not answer \"" << op << "\"; its output:\n" << Output();
            return json::object();
        }
        json reply = json::parse(line);
        if (reply.contains("pid") && reply["pid"].get<pid_t>() > 0)
            server_pids_.push_back(reply["pid"].get<pid_t>());
        return reply;
    }

    // Asks the child to shut down and waits for it; its exit status (-1 when it had to be killed).
    int Finish() {
        if (pid_ <= 0) return exit_status_;
        if (fd_ >= 0) {
            std::string line;
            if (SendLine(fd_, json{{"op", "quit"}}.dump()))
                ReceiveLine(fd_, buffer_, line, Clock::now() + 60s);
            close(fd_);
            fd_ = -1;
        }
        const auto deadline = Clock::now() + 30s;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (done == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exit_status_ = -1;
        }
        // A server of a killed child would keep running: end its whole group.
        for (pid_t server : server_pids_) kill(-server, SIGKILL);
        pid_ = -1;
        return exit_status_;
    }

    std::string Output() const {
        std::error_code ignored;
        return fs::exists(output_, ignored) ? ReadFile(output_) : std::string();
    }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<pid_t> server_pids_;
    int exit_status_ = -1;
};

long StateLogIndex(const json& state, std::string_view message) {
    if (!state.contains("log")) return -1;
    long index = 0;
    for (const auto& entry : state["log"]) {
        if (entry["message"].get<std::string>() == message) return index;
        ++index;
    }
    return -1;
}

bool StateLogged(const json& state, std::string_view message) { return StateLogIndex(state, message) >= 0; }

bool StateLoggedStartingWith(const json& state, std::string_view prefix) {
    if (!state.contains("log")) return false;
    for (const auto& entry : state["log"])
        if (entry["message"].get<std::string>().starts_with(prefix)) return true;
    return false;
}

class TwoLaunchersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::ReferenceService::PhpAvailable()) << "php-cli is needed for the reference service";
        test::ReferenceService::WriteApiEntry(public_dir_.path());
        test::ReferenceService::Options options;
        options.public_dir = public_dir_.path();
        service_ = std::make_unique<test::ReferenceService>(options);
        std::string error;
        ASSERT_TRUE(service_->Start(&error)) << error;
        base_url_ =
            std::make_unique<test::ScopedEnv>("DUSKMERE_HOSTED_BASE_URL", service_->BaseUrl().c_str());
        ASSERT_NO_FATAL_FAILURE(BuildPackages());
    }

    // The server package as the hosted service offers it (made by the project's script), and one with an
    // entry that would land outside the install folder.
    void BuildPackages() {
        const std::string command =
            "'" + (fs::path(DUSKMERE_SOURCE_DIR) / "scripts" / "make-server-package.sh").string() +
            "' --exe '" + test::StandInServerPath().string() + "' --out-dir '" + public_dir_.path().string() +
            "' --base-url '" + service_->BaseUrl() + "'";
        FILE* script = popen(command.c_str(), "r");
        ASSERT_NE(script, nullptr);
        char text[256] = {};
        std::string output;
        while (fgets(text, sizeof text, script)) output += text;
        ASSERT_EQ(pclose(script), 0) << output;
        package_hash_ = core::Trim(output);
        ASSERT_EQ(package_hash_, core::Sha256FileHex(public_dir_ / "Duskmere_Server.zip"));

        const fs::path material = public_dir_ / "material";
        fs::create_directories(material);
        fs::copy_file(test::StandInServerPath(), material / "DuskmereServer.exe");
        WriteFile(material / "evil.txt", "outside\n");
        std::string listing;
        ASSERT_TRUE(core::ZipService().RunHiddenProcess(
            {"bsdtar", "--format", "zip", "-cPf", (public_dir_ / "Bad_Server.zip").string(), "-s",
             ",^evil,../evil,", "-C", material.string(), "DuskmereServer.exe", "evil.txt"},
            {}, &listing))
            << listing;
        fs::remove_all(material);
    }

    test::TempFolder public_dir_;
    std::unique_ptr<test::ReferenceService> service_;
    std::unique_ptr<test::ScopedEnv> base_url_;
    std::string package_hash_;
    // Machine A: this process's home (declared after the service, so its launcher is gone before the
    // service).
    test::TempHome home_a_;
    std::unique_ptr<test::ScopedEnv> save_interval_a_;
    std::unique_ptr<ApplicationContext> a_;
    // Machine B: a home of its own and a process of its own.
    test::TempFolder root_b_;
    std::unique_ptr<ChildLauncher> b_;
};

TEST_F(TwoLaunchersTest, TwoMachinesTakeTurnsHostingOneWorld) {
    // --- Set-up: each machine's configuration; B holds an older save of its own.
    core::AppConfig config_a = MachineConfig(home_a_.path(), "Makine A");
    config_a.install_path = (home_a_.path() / "servers" / "DuskmereServer").string();
    config_a.server_exe_path.clear();
    config_a.zip_sha256 = package_hash_;
    test::WriteLauncherConfig(home_a_, config_a);

    const fs::path home_b = root_b_ / "home";
    const core::AppConfig config_b = MachineConfig(root_b_.path(), "Makine B");
    WriteFile(LauncherFolder(home_b) / "config.json", core::ConfigService::ToJsonText(config_b));
    const fs::path save_b = test::StandInSaveFolder(config_b);
    WriteFile(save_b / "world.sav", "save=old on B\n");
    WriteFile(save_b / "players.json", "{\"players\": [\"b\"]}\n");
    WriteFile(save_b / "b_only.txt", "only on B\n");
    const auto hour_ago = fs::file_time_type::clock::now() - 1h;
    for (const auto& entry : fs::recursive_directory_iterator(save_b))
        if (entry.is_regular_file()) fs::last_write_time(entry.path(), hour_ago);
    const auto save_b_before = Fingerprint(save_b);

    // B's server saves every 2 s and crashes 2.6 s after its start, between a save and its quiet period's
    // end.
    b_ = std::make_unique<ChildLauncher>(
        home_b, root_b_ / "machine-b.log",
        std::vector<std::pair<std::string, std::string>>{{kChildMachineId, kMachineB},
                                                         {"DUSKMERE_STANDIN_SAVE_INTERVAL_MS", "2000"},
                                                         {"DUSKMERE_STANDIN_EXIT_AFTER_MS", "2600"},
                                                         {"DUSKMERE_STANDIN_EXIT_CODE", "3"}});
    ASSERT_TRUE(b_->Started());

    save_interval_a_ = std::make_unique<test::ScopedEnv>("DUSKMERE_STANDIN_SAVE_INTERVAL_MS", "4000");
    a_ = std::make_unique<ApplicationContext>();
    {
        core::AppConfig config = a_->GetConfig();
        config.machine_id = kMachineA;
        ASSERT_TRUE(a_->SaveConfig(config).success);
    }
    const fs::path save_a = test::StandInSaveFolder(config_a);
    const fs::path install = config_a.install_path;

    // --- 1. A installs the server from the hosted package, checked against its SHA-256.
    std::mutex progress_mutex;
    std::vector<std::pair<double, std::string>> progress;
    auto installed = a_->InstallOrRepair(false, [&](double fraction, const std::string& text) {
        std::lock_guard lock(progress_mutex);
        progress.emplace_back(fraction, text);
    });
    ASSERT_TRUE(installed.success) << installed.message;
    const fs::path exe = install / "DuskmereServer.exe";
    EXPECT_TRUE(installed.value.installed);
    EXPECT_EQ(installed.value.status_text, "Kurulum tamamlandi");
    EXPECT_EQ(installed.value.server_exe_path, exe.string());
    EXPECT_EQ(a_->GetConfig().server_exe_path, exe.string());
    EXPECT_TRUE(FileContains(LauncherFolder(home_a_.path()) / "config.json", exe.string()))
        << "saved as well";
    EXPECT_EQ(core::Sha256FileHex(exe), core::Sha256FileHex(test::StandInServerPath()));
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    {
        std::lock_guard lock(progress_mutex);
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.05, "Sunucu zip paketi indiriliyor"}));
        EXPECT_NE(std::find(progress.begin(), progress.end(),
                            std::pair<double, std::string>{0.55, "Sunucu zip paketi cikariliyor"}),
                  progress.end());
        EXPECT_EQ(progress.back().first, 1.0);
    }

    // A package with the wrong hash, or with an entry reaching out of the folder, leaves the install as it
    // was.
    const auto install_before = Fingerprint(install);
    struct BadPackage {
        const char* name;
        std::string zip_sha256;
        std::string package_url;
        std::string message_prefix;
    };
    const core::AppConfig good = a_->GetConfig();
    for (const BadPackage& bad : {BadPackage{"wrong hash", std::string(64, '0'), good.package_url,
                                             "Indirilen zip hash dogrulamasi basarisiz."},
                                  BadPackage{"../ entry", "", service_->BaseUrl() + "/Bad_Server.zip",
                                             "Gecersiz archive yolu tespit edildi: ../evil.txt"}}) {
        SCOPED_TRACE(bad.name);
        core::AppConfig config = good;
        config.zip_sha256 = bad.zip_sha256;
        config.package_url = bad.package_url;
        ASSERT_TRUE(a_->SaveConfig(config).success);
        auto repaired = a_->InstallOrRepair(true);
        EXPECT_FALSE(repaired.success);
        EXPECT_TRUE(repaired.message.starts_with(bad.message_prefix)) << repaired.message;
        EXPECT_FALSE(repaired.value.installed);
        EXPECT_EQ(Fingerprint(install), install_before);
        EXPECT_EQ(Names(install.parent_path()), std::vector<std::string>{"DuskmereServer"}) << "no leftovers";
        EXPECT_EQ(a_->GetConfig().server_exe_path, exe.string());
    }
    ASSERT_TRUE(a_->SaveConfig(good).success);

    // --- 2. A hosts: the lock is taken and kept alive, the server's saves are uploaded after the quiet
    // period.
    ASSERT_TRUE(a_->StartServer().success);
    EXPECT_TRUE(a_->process_service->GetState().running);
    EXPECT_NE(a_->process_service->GetState().command_line.find(exe.string()), std::string::npos);
    const core::SyncStatusSnapshot hosting = a_->sync_service->GetStatus();
    EXPECT_TRUE(hosting.lock.exists);
    EXPECT_TRUE(hosting.lock_is_mine);

    // The first burst of save writes the watcher sees; the delay is measured from its newest write.
    ASSERT_TRUE(WaitUntil([&] { return a_->sync_service->GetStatus().pending_change; }, kDeadline));
    const auto written = NewestWrite(save_a);
    const Tree uploaded_tree = ReadFileTree(save_a);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto status = a_->sync_service->GetStatus();
            return status.status == core::SyncStatus::InSync && !status.pending_change;
        },
        kDeadline));
    const auto in_sync = fs::file_time_type::clock::now();
    const double delay = std::chrono::duration<double>(in_sync - written).count();
    std::cout << "Delay from the last save write to \"In Sync\": " << std::fixed << std::setprecision(2)
              << delay << " s (quiet period 1 s)" << std::endl;
    RecordProperty("save_to_in_sync_ms", static_cast<int>(delay * 1000));
    // Logged just after the status changed.
    EXPECT_TRUE(WaitUntil(
        [&] { return Logged(*a_->logger, "Upload tamamlandi: Save klasorunde degisiklik algilandi"); }));
    {
        auto remote = a_->RefreshRemoteStatus();
        ASSERT_TRUE(remote.success) << remote.message;
        ASSERT_TRUE(remote.value.latest_manifest.has_value());
        EXPECT_EQ(remote.value.latest_manifest->machine_id, kMachineA);
        std::map<std::string, std::string> remote_hashes;
        for (const auto& file : remote.value.latest_manifest->files)
            remote_hashes[file.relative_path] = file.sha256;
        std::map<std::string, std::string> local_hashes;
        for (const auto& [path, content] : uploaded_tree) local_hashes[path] = core::Sha256Hex(content);
        EXPECT_EQ(remote_hashes, local_hashes);
    }
    // A heartbeat renews the lock (every 5 s with a 15 s TTL).
    ASSERT_TRUE(WaitUntil(
        [&] {
            return a_->sync_service->GetStatus().lock.last_heartbeat_utc != hosting.lock.last_heartbeat_utc;
        },
        kDeadline));
    EXPECT_GT(a_->sync_service->GetStatus().lock.expires_at_utc, hosting.lock.expires_at_utc);
    // 6. (A) the log tail hands the server's own log to the context's buffer.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return a_->GetServerLogText().find("Server started. Save: shared world") != std::string::npos;
        },
        kDeadline));

    // --- 3. B's start is refused while A hosts, and B's save is not touched.
    json refused = b_->Call("start");
    EXPECT_EQ(refused.value("success", true), false);
    EXPECT_EQ(refused.value("message", ""), "Remote lock aktif.");
    EXPECT_EQ(refused.value("status", ""), "Remote Locked");
    EXPECT_EQ(refused.value("running", true), false);
    EXPECT_TRUE(StateLogged(refused, "StartServer sync hazirligi basarisiz: Remote lock aktif."));
    EXPECT_EQ(Fingerprint(save_b), save_b_before);
    EXPECT_TRUE(a_->process_service->GetState().running);

    // --- 4. A stops: its last save goes up as the final sync and the lock is released.
    ASSERT_TRUE(a_->StopServer().success);
    EXPECT_TRUE(Logged(*a_->logger, "Upload tamamlandi: Final sync"));
    {
        auto remote = a_->RefreshRemoteStatus();
        ASSERT_TRUE(remote.success) << remote.message;
        EXPECT_FALSE(remote.value.lock.exists);
        ASSERT_TRUE(remote.value.latest_manifest.has_value());
        EXPECT_EQ(remote.value.latest_manifest->overall_package_hash, FolderHash(save_a));
    }
    const Tree a_final = ReadFileTree(save_a);

    // B, whose own save is an hour older, starts: its save is archived, A's is downloaded, B takes the lock.
    json started = b_->Call("start");
    ASSERT_EQ(started.value("success", false), true) << started.value("message", "") << "\n" << b_->Output();
    EXPECT_EQ(started.value("running", false), true);
    EXPECT_EQ(started.value("lock_is_mine", false), true);
    EXPECT_TRUE(StateLoggedStartingWith(started, "Download edildi: world.sav | "));
    EXPECT_FALSE(fs::exists(save_b / "b_only.txt")) << "A's save replaced B's";
    const fs::path archives = LauncherFolder(home_b) / "local-backups" / kSaveName;
    const std::vector<std::string> archive_names = Names(archives);
    ASSERT_EQ(archive_names.size(), 1u);
    {
        std::string listing;
        ASSERT_TRUE(core::ZipService().RunHiddenProcess(
            {"bsdtar", "-tf", (archives / archive_names[0]).string()}, {}, &listing));
        EXPECT_NE(listing.find("b_only.txt"), std::string::npos) << listing;
    }
    {
        auto remote = a_->RefreshRemoteStatus();
        ASSERT_TRUE(remote.success) << remote.message;
        EXPECT_TRUE(remote.value.lock.exists);
        EXPECT_EQ(remote.value.lock.owner_machine_id, kMachineB);
        EXPECT_EQ(remote.value.lock.owner_machine_name, "Makine B");
    }

    // --- 5. B's server crashes: logged, the pending change goes up as the final sync, the lock is released.
    json crashed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            crashed = b_->Call("state");
            return StateLogged(crashed, "Server beklenmedik sekilde kapandi.");
        },
        kDeadline))
        << b_->Output();
    EXPECT_EQ(crashed.value("running", true), false);
    EXPECT_EQ(crashed.value("exit_code", 0), 3);
    EXPECT_EQ(crashed.value("unexpected_exit", false), true);
    const long final_sync = StateLogIndex(crashed, "Upload tamamlandi: Final sync");
    ASSERT_GE(final_sync, 0);
    EXPECT_LT(final_sync, StateLogIndex(crashed, "Server beklenmedik sekilde kapandi."));
    EXPECT_EQ(crashed.value("lock_exists", true), false);
    {
        auto remote = a_->RefreshRemoteStatus();
        ASSERT_TRUE(remote.success) << remote.message;
        EXPECT_FALSE(remote.value.lock.exists);
        ASSERT_TRUE(remote.value.latest_manifest.has_value());
        EXPECT_EQ(remote.value.latest_manifest->machine_id, kMachineB);
        EXPECT_EQ(remote.value.latest_manifest->overall_package_hash, FolderHash(save_b));
    }
    // What B uploaded is what B's server wrote last: A downloads it and holds the same files.
    auto downloaded = a_->DownloadLatest("");
    ASSERT_TRUE(downloaded.success) << downloaded.message;
    EXPECT_EQ(ReadFileTree(save_a), ReadFileTree(save_b));
    EXPECT_NE(ReadFileTree(save_a), a_final);
    auto backups = a_->ListBackups();
    ASSERT_TRUE(backups.success) << backups.message;
    ASSERT_GE(backups.value.size(), 3u);  // A's automatic upload, A's final sync, B's final sync
    const auto current = std::find_if(backups.value.begin(), backups.value.end(),
                                      [](const core::BackupInfo& backup) { return backup.is_current; });
    ASSERT_NE(current, backups.value.end());
    EXPECT_EQ(current->version_id, downloaded.value.version_id);

    // --- 6. (B) the log tail delivered B's server log into B's buffer.
    EXPECT_NE(crashed.value("server_log", "").find("Server started. Save: shared world"), std::string::npos);

    // B's process ends cleanly, its own checks (and any sanitizer) included.
    EXPECT_EQ(b_->Finish(), 0) << b_->Output();
}

}  // namespace
}  // namespace duskmere::app
