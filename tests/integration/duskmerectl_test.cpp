// duskmerectl as a user runs it: the built program in a child process with a home of its own, against the
// reference service and the stand-in server. Two homes play two machines sharing one save.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config_service.h"
#include "core/hashing.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/reference_service.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_folder.h"
#include "tools/duskmerectl/log_text_follower.h"

extern char** environ;

namespace duskmere::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond what a passing run needs, so sanitizer builds pass too; a passing run never waits it out.
constexpr auto kDeadline = 60s;

using Tree = std::map<std::string, std::string>;  // relative path -> SHA-256 of the content

// Keys match ReadTree's, so a tree of literal contents compares equal to a folder holding exactly
// those files.
Tree Digest(const Tree& contents) {
    Tree digest;
    for (const auto& [path, content] : contents) digest[path] = core::Sha256Hex(content);
    return digest;
}

// The folder's files by their hashes, so a difference prints short.
Tree ReadTree(const fs::path& folder) {
    // An absent folder gives an empty tree rather than an error from the iterator, so "nothing was
    // written" compares as equal to an empty expectation.
    Tree tree;
    if (!fs::exists(folder)) return tree;
    // Only regular files count; directories and other entries are skipped, so an empty subfolder
    // does not show up in a comparison.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // generic_string gives forward-slash paths, so a nested file reads as
        // "regions/region_0_0.dat" and matches the keys the tests write.
        if (entry.is_regular_file())
            tree[entry.path().lexically_relative(folder).generic_string()] =
                core::Sha256Hex(ReadFile(entry.path()));
    }
    return tree;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Counts non-overlapping matches: after each hit the search resumes past the matched text, so
    // "aaaa" holds "aa" twice, not three times.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The value after "<label>" on its line of the output, or nullopt.
std::optional<std::string> LineValue(const std::string& text, const std::string& label) {
    // Only the first occurrence of the label is read; later lines with the same label are ignored.
    const auto at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + label.size();
    // When the value is on the last line with no newline, find returns npos and substr takes the
    // rest of the text.
    return text.substr(start, text.find('\n', start) - start);
}

LoopbackResponse Reply(int status, std::string body) {
    LoopbackResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The program is taken from the build tree; SetUp fails the test early when it is not there.
fs::path CtlPath() { return fs::path(DUSKMERE_BINARY_DIR) / "tools" / "duskmerectl" / "duskmerectl"; }

struct Outcome {
    int exit_code = -1;  // 128 + signal for a signalled process
    std::string out;
    std::string err;
};

// One duskmerectl process, its standard output and error in files.
class CtlProcess {
  public:
    CtlProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const fs::path& out_file, const fs::path& err_file)
        : out_file_(out_file), err_file_(err_file) {
        // argv points into argv_text's strings, so argv_text must stay alive until posix_spawn has
        // returned.
        std::vector<std::string> argv_text{CtlPath().string()};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : argv_text) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Copied because data() on a non-const string is needed for the char* array the spawn call
        // takes.
        std::vector<std::string> env_text = environment;
        std::vector<char*> envp;
        for (auto& variable : env_text) envp.push_back(variable.data());
        envp.push_back(nullptr);

        // The child's standard input is /dev/null so a prompt can never block on the test runner's
        // terminal; both outputs are truncated so each run starts from empty files.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Whatever the test runner was started with, the program gets the stop signals as a shell gives them.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
        // SETSIGMASK with the empty set unblocks every signal in the child, and SETSIGDEF puts
        // SIGINT, SIGTERM and SIGHUP back to their default action even if the runner ignores them.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &stop_signals);
        // posix_spawn reports failure through its return value, not errno, which is why strerror
        // takes `spawned`.
        const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            // A pid of -1 makes the destructor, Wait and Running treat the process as never
            // started.
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << argv_text[0] << ": " << std::strerror(spawned);
        }
    }

    // A failed test must not leave the program, or the server it started, running.
    ~CtlProcess() {
        // A process already reaped by Wait has pid_ set to -1 and is left alone.
        if (pid_ <= 0) return;
        // The server's id is read from the program's own output; the negative id sends SIGKILL to
        // the process group with that id, before the program itself is killed.
        if (auto server = ServerPid()) kill(-*server, SIGKILL);
        KillAndReap(pid_);
    }

    CtlProcess(const CtlProcess&) = delete;
    CtlProcess& operator=(const CtlProcess&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Out() const { return fs::exists(out_file_) ? ReadFile(out_file_) : std::string(); }
    std::string Err() const { return fs::exists(err_file_) ? ReadFile(err_file_) : std::string(); }

    // ASSERT here only ends this helper, so the calling test carries on after a failed kill but is
    // marked failed.
    void Signal(int signal_number) const { ASSERT_EQ(kill(pid_, signal_number), 0); }

    // True once the output holds the text; false when the process ended or the deadline passed first.
    bool WaitForOutput(const std::string& text) {
        // The wait stops on either the text or the process ending; the final Contains decides
        // which, so an ended process returns false unless its last output held the text.
        return WaitUntil(
                   [&] {
                       if (Contains(Out(), text)) return true;
                       return !Running();
                   },
                   kDeadline) &&
               Contains(Out(), text);
    }

    // The exit status; on a process still running at the deadline the test fails and the process is killed.
    Outcome Wait() {
        Outcome outcome;
        if (pid_ > 0) {
            // The wait's own result is not used; status_ set by Running is what tells whether the
            // process ended within the deadline.
            WaitUntil([&] { return !Running(); }, kDeadline);
            if (status_) {
                // Any status that is not a normal exit is taken as a signal, giving 128 plus its
                // number as a shell reports it.
                outcome.exit_code = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
                // Clearing the pid after reaping keeps the destructor from signalling a pid that
                // may since belong to another process.
                pid_ = -1;
            } else {
                ADD_FAILURE() << "duskmerectl did not end in time; output:\n"
                              << Out() << "\nerrors:\n"
                              << Err();
            }
        }
        // The output is read even after a timeout, so the failure message and the caller both see
        // what was printed so far.
        outcome.out = Out();
        outcome.err = Err();
        return outcome;
    }

  private:
    bool Running() {
        // The status is cached because once waitpid has reaped the child, asking again for that
        // pid would fail.
        if (status_) return false;
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the call never blocks; only a return equal to
        // the pid records a status.
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }

    std::optional<pid_t> ServerPid() const {
        // The line the program prints once it has started the server; before that, or with no such
        // line, there is no server to kill.
        const auto value = LineValue(Out(), "Server Running | Process ID: ");
        if (!value) return std::nullopt;
        try {
            // stoi parses the leading digits and ignores the rest of the line; text with no number
            // throws and is treated as no server.
            return static_cast<pid_t>(std::stoi(*value));
        } catch (...) {
            return std::nullopt;
        }
    }

    fs::path out_file_;
    fs::path err_file_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// One machine: its own home (HOME and XDG_DATA_HOME) holding config.json, and a save folder of its own.
class Machine {
  public:
    // Each Machine gets a fresh TempFolder, so its home, config and save folder start empty and
    // never touch another machine's.
    Machine(const std::string& name, std::string base_url, const std::string& api_key)
        : base_url_(std::move(base_url)) {
        // The data folder under this machine's root feeds StandInConfig, whose settings the lines
        // below then override.
        config_ = StandInConfig(root_ / "data");
        config_.api_key = api_key;
        // The lock owner shown by status starts with this name, which the run test checks.
        config_.machine_name_override = "Makine " + name;
        config_.lock_ttl_seconds = 15;  // the service's shortest
        config_.sync_quiet_period_seconds = 1;
        config_.http_timeout_seconds = 20;
        // The config is written before any run, so the very first process already reads these
        // settings.
        WriteConfig();
    }

    core::AppConfig& Config() { return config_; }
    // The path is under DataHome, the same folder handed to the program as XDG_DATA_HOME, so the
    // program finds this file.
    void WriteConfig() const {
        WriteFile(DataHome() / "Orvel" / "DuskmereServerLauncher" / "config.json",
                  core::ConfigService::ToJsonText(config_));
    }
    // config.json as the program left it.
    nlohmann::json StoredConfig() const {
        return nlohmann::json::parse(
            ReadFile(DataHome() / "Orvel" / "DuskmereServerLauncher" / "config.json"));
    }
    fs::path SaveFolder() const { return StandInSaveFolder(config_); }
    const fs::path& Root() const { return root_.path(); }

    std::unique_ptr<CtlProcess> Start(const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& extra_env = {}) {
        // A counter per machine gives every run its own output files, so a later run never
        // overwrites an earlier process's output.
        const std::string stem = "ctl-" + std::to_string(++runs_);
        return std::make_unique<CtlProcess>(arguments, Environment(extra_env), root_ / (stem + ".out"),
                                            root_ / (stem + ".err"));
    }
    Outcome Run(const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& extra_env = {}) {
        // The process object is destroyed at the end of this call, so nothing it started outlives
        // Run.
        return Start(arguments, extra_env)->Wait();
    }

  private:
    fs::path DataHome() const { return root_ / "home" / ".local" / "share"; }

    std::vector<std::string> Environment(const std::map<std::string, std::string>& extra_env) const {
        std::map<std::string, std::string> variables;
        // Entries without "=" are skipped; the runner's DUSKMERE_ variables are dropped so
        // settings from outside never reach the program.
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals == std::string::npos || text.starts_with("DUSKMERE_")) continue;
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        // Set after the inherited copy so the runner's own HOME and XDG_DATA_HOME are replaced.
        variables["HOME"] = (root_ / "home").string();
        variables["XDG_DATA_HOME"] = DataHome().string();
        variables["DUSKMERE_HOSTED_BASE_URL"] = base_url_;
        // Applied last, so a test's extra variables override even HOME or the base URL.
        for (const auto& [name, value] : extra_env) variables[name] = value;
        std::vector<std::string> environment;
        // The map's order sorts the environment by name and leaves one entry per name.
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
        return environment;
    }

    TempFolder root_;
    std::string base_url_;
    core::AppConfig config_;
    int runs_ = 0;
};

class DuskmerectlTest : public testing::Test {
  protected:
    void SetUp() override {
        // Both binaries come from separate build targets; missing ones fail here with a hint
        // instead of a spawn error later.
        ASSERT_TRUE(fs::exists(CtlPath())) << "build the duskmerectl target first: " << CtlPath();
        ASSERT_TRUE(fs::exists(StandInServerPath())) << "build the DuskmereServer target first";
    }

    // The reference service, for the tests that talk to it.
    void StartService() {
        ASSERT_TRUE(ReferenceService::PhpAvailable()) << "php-cli is needed for the reference service";
        std::string error;
        // Start fills error on failure, and the assertion prints it.
        ASSERT_TRUE(service_.Start(&error)) << error;
    }
    std::unique_ptr<Machine> NewMachine(const std::string& name) {
        // Machines made here share the service's base URL and key, so two of them see the same
        // remote save.
        return std::make_unique<Machine>(name, service_.BaseUrl(), service_.options().api_key);
    }

    ReferenceService service_;
};

TEST_F(DuskmerectlTest, HelpAndUsageErrors) {
    // No request is expected to reach this URL; the usage cases end before the program talks to a
    // service.
    Machine machine("A", "http://127.0.0.1:9", "unused");
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        const char* out;  // expected in standard output
        const char* err;  // expected in standard error
    };
    // Exit code 0 goes with help text on standard output, 2 with a usage error on standard error;
    // an empty expected string matches any output.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: duskmerectl <command>", ""},
        {{"help", "download"}, 0, "Usage: duskmerectl download [VERSION]", ""},
        {{"run", "--help"}, 0, "Usage: duskmerectl run", ""},
        {{"install", "-h"}, 0, "--repair", ""},
        {{"update-check", "--help"}, 0, "Usage: duskmerectl update-check", ""},
        {{}, 2, "", "Usage: duskmerectl <command>"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"status", "now"}, 2, "", "Usage: duskmerectl status"},
        {{"download", "v1", "v2"}, 2, "", "too many arguments"},
        {{"install", "--force"}, 2, "", "unexpected argument '--force'"},
    };
    // Each case is a fresh process on the same machine, so nothing one case leaves behind matters
    // to the next.
    for (const Case& c : cases) {
        const Outcome outcome = machine.Run(c.arguments);
        std::string shown;
        for (const auto& argument : c.arguments) shown += argument + " ";
        EXPECT_EQ(outcome.exit_code, c.exit_code) << shown << outcome.err;
        EXPECT_TRUE(Contains(outcome.out, c.out)) << shown << "\n" << outcome.out;
        EXPECT_TRUE(Contains(outcome.err, c.err)) << shown << "\n" << outcome.err;
    }
}

TEST_F(DuskmerectlTest, SyncUploadsThenASecondMachineDownloadsAndSeesTheVersion) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    auto a = NewMachine("A");
    auto b = NewMachine("B");
    // Two files, one of them nested, check that subfolders are uploaded and restored with their
    // paths.
    const Tree save = {{"world.sav", std::string(3000, 'w')}, {"regions/region_0_0.dat", "r00"}};
    for (const auto& [path, content] : save) WriteFile(a->SaveFolder() / path, content);

    // A has a local save and the service has none, so the first sync must upload.
    const Outcome uploaded = a->Run({"sync"});
    ASSERT_EQ(uploaded.exit_code, 0) << uploaded.err;
    EXPECT_EQ(
        uploaded.out,
        "Upload: Local save mevcut, remote save yok.\nLocal save daha yeniydi; sunucuya sync edildi.\n");

    // B starts with no local save, so the same command must take the download direction.
    const Outcome downloaded = b->Run({"sync"});
    ASSERT_EQ(downloaded.exit_code, 0) << downloaded.err;
    EXPECT_TRUE(Contains(downloaded.out, "Download: Remote save mevcut, local save yok.")) << downloaded.out;
    EXPECT_EQ(ReadTree(b->SaveFolder()), Digest(save));

    // The upload's lock was released when A's program ended, and the status names the version.
    const Outcome status = b->Run({"status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(Contains(status.out, "Server Stopped\n")) << status.out;
    EXPECT_TRUE(Contains(status.out, "Save Name: world one\n")) << status.out;
    EXPECT_TRUE(Contains(status.out, "Ag Durumu: Ulasilabilir\n")) << status.out;
    EXPECT_TRUE(Contains(status.out, "\nLock Free\nLock Sahibi: -\n")) << status.out;
    // The version id is read from status and reused by the backups and download steps below.
    const auto version = LineValue(status.out, "Remote Versiyon: ");
    ASSERT_TRUE(version && !version->empty() && *version != "-") << status.out;

    const Outcome listed = b->Run({"backups"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // One uploaded version means the listing is a single line, starting with that id and marked
    // current.
    EXPECT_TRUE(listed.out.starts_with(*version + " | ")) << listed.out;
    EXPECT_TRUE(Contains(listed.out, " bytes | current\n")) << listed.out;
    EXPECT_EQ(CountOf(listed.out, "\n"), 1u) << listed.out;

    // A restores that version by id over a local change; the change goes to an archive, not lost.
    WriteFile(a->SaveFolder() / "world.sav", "changed");
    const Outcome restored = a->Run({"download", *version});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    // The two files written at the start are what the restored version holds.
    EXPECT_EQ(restored.out, "Remote Versiyon: " + *version + " | 2 files\n");
    EXPECT_EQ(ReadTree(a->SaveFolder()), Digest(save));

    // A failing download must leave the folder just as the earlier restore left it.
    const Outcome unknown = a->Run({"download", "no-such-version"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_FALSE(unknown.err.empty());
    EXPECT_EQ(ReadTree(a->SaveFolder()), Digest(save));
}

TEST_F(DuskmerectlTest, StatusWithTheServiceUnreachableFailsButShowsTheLocalState) {
    // A port found free on loopback, so connecting to the service there is expected to fail.
    Machine machine("A", "http://127.0.0.1:" + std::to_string(FindFreeLoopbackPort()), "key");
    const Outcome status = machine.Run({"status"});
    // Exit 1 even though the local part of the status is still printed to standard output.
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_TRUE(Contains(status.out, "Server Stopped\n")) << status.out;
    EXPECT_TRUE(Contains(status.out, "Ag Durumu: Offline\n")) << status.out;
    EXPECT_TRUE(Contains(status.out, "Remote Versiyon: -\n")) << status.out;
    EXPECT_FALSE(status.err.empty());
}

TEST_F(DuskmerectlTest, RunHoldsTheLockUntilSigintThenUploadsTheLastSaveAndReleases) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    auto a = NewMachine("A");
    auto b = NewMachine("B");
    // A save from an earlier session, so the save folder is there to be watched from the start.
    WriteFile(a->SaveFolder() / "notes.txt", "from the last session");

    // Started, not run, so the test can act while the program keeps going.
    auto running = a->Start({"run"});
    // Each wait checks the output from the start of the file, so the order of these waits does not
    // depend on the order the lines were printed.
    ASSERT_TRUE(running->WaitForOutput("[duskmerectl] Lock Owned\n")) << running->Out() << running->Err();
    ASSERT_TRUE(running->WaitForOutput("[duskmerectl] Server Running | Process ID: ")) << running->Out();
    // The server's own log comes through, each piece once.
    ASSERT_TRUE(running->WaitForOutput("Server started. Save: world one")) << running->Out();

    // B is refused while A hosts, and its save folder stays as it was (absent).
    const Outcome refused = b->Run({"run"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Remote lock aktif.\n");
    EXPECT_FALSE(fs::exists(b->SaveFolder()));
    const Outcome seen = b->Run({"status"});
    EXPECT_TRUE(Contains(seen.out, "\nRemote Locked\n")) << seen.out;
    // rfind from position 0 is a starts-with check; a missing line gives "" and the comparison
    // fails.
    EXPECT_EQ(LineValue(seen.out, "Lock Sahibi: ").value_or("").rfind("Makine A / ", 0), 0u) << seen.out;

    // The signal reaches the program, which must stop the server, sync and release the lock itself
    // before its exit code 0.
    running->Signal(SIGINT);
    const Outcome stopped = running->Wait();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    EXPECT_TRUE(Contains(stopped.out, "[duskmerectl] SIGINT: server durduruluyor.\n")) << stopped.out;
    EXPECT_TRUE(Contains(stopped.out, "[duskmerectl] Server Stopped")) << stopped.out;
    EXPECT_TRUE(Contains(stopped.out, "[duskmerectl] Lock Free\n")) << stopped.out;
    // Checks the server log was relayed once and not repeated while the program kept reading it.
    EXPECT_EQ(CountOf(stopped.out, "Server started. Save: world one"), 1u) << stopped.out;

    // The save the server wrote on its way out went up with the final sync: B gets exactly A's folder.
    const Tree final_save = ReadTree(a->SaveFolder());
    ASSERT_FALSE(final_save.empty());
    const Outcome downloaded = b->Run({"sync"});
    ASSERT_EQ(downloaded.exit_code, 0) << downloaded.err;
    EXPECT_EQ(ReadTree(b->SaveFolder()), final_save) << downloaded.out;

    // The lock is free: B can host now, and stops as cleanly on SIGTERM.
    auto b_running = b->Start({"run"});
    // This only succeeds if A's lock was released, since the lock would otherwise refuse B as
    // above.
    ASSERT_TRUE(b_running->WaitForOutput("[duskmerectl] Lock Owned\n"))
        << b_running->Out() << b_running->Err();
    b_running->Signal(SIGTERM);
    const Outcome b_stopped = b_running->Wait();
    EXPECT_EQ(b_stopped.exit_code, 0) << b_stopped.err;
    EXPECT_TRUE(Contains(b_stopped.out, "[duskmerectl] SIGTERM: server durduruluyor.\n")) << b_stopped.out;
}

TEST_F(DuskmerectlTest, RunEndsWhenTheServerEndsOnItsOwn) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    struct Case {
        const char* server_exit_code;
        int exit_code;
        const char* err;
    };
    // A server exit code of 0 is a normal end, while a nonzero one makes the program fail with a
    // message.
    const Case cases[] = {{"0", 0, ""}, {"3", 1, "Server beklenmedik sekilde kapandi.\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("server exit code ") + c.server_exit_code);
        // Fresh machines per case so each case starts with empty homes and save folders.
        auto a = NewMachine("A");
        auto b = NewMachine("B");
        for (Machine* machine : {a.get(), b.get()}) {
            // The save name differs per case, so the two cases do not share one remote save on the
            // same service.
            machine->Config().save_name = std::string("world ") + c.server_exit_code;  // a save of its own
            machine->WriteConfig();
        }
        WriteFile(a->SaveFolder() / "notes.txt", "from the last session");

        // These variables reach the server through the program's environment and make it end by
        // itself after the given time with the given code.
        const Outcome ended = a->Run({"run"}, {{"DUSKMERE_STANDIN_EXIT_AFTER_MS", "1500"},
                                               {"DUSKMERE_STANDIN_EXIT_CODE", c.server_exit_code}});
        EXPECT_EQ(ended.exit_code, c.exit_code) << ended.out;
        EXPECT_EQ(ended.err, c.err);
        EXPECT_TRUE(Contains(
            ended.out, std::string("[duskmerectl] Server Stopped | Exit Code: ") + c.server_exit_code + "\n"))
            << ended.out;

        // What the server saved went up, and the lock is free again.
        const Outcome status = b->Run({"status"});
        EXPECT_TRUE(Contains(status.out, "\nLock Free\n")) << status.out;
        const Outcome downloaded = b->Run({"sync"});
        EXPECT_EQ(downloaded.exit_code, 0) << downloaded.err;
        EXPECT_EQ(ReadTree(b->SaveFolder()), ReadTree(a->SaveFolder())) << downloaded.out;
        // The count covers the notes file written above plus what the server saved.
        EXPECT_EQ(ReadTree(a->SaveFolder()).size(), 4u);
    }
}

TEST_F(DuskmerectlTest, FailedStartReportsTheMessageAndReleasesTheLock) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    auto a = NewMachine("A");
    // An empty executable path makes the run fail before any server starts; the lock taken for the
    // run must still be freed.
    a->Config().server_exe_path.clear();
    a->WriteConfig();

    const Outcome failed = a->Run({"run"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "Server executable yolu bos.\n");
    EXPECT_FALSE(Contains(failed.out, "Server Running")) << failed.out;

    // A second machine's status shows the remote lock, independent of A's local state.
    const Outcome status = NewMachine("B")->Run({"status"});
    EXPECT_TRUE(Contains(status.out, "\nLock Free\n")) << status.out;
}

// The package as the hosted service offers it, made by the repository's script from the stand-in.
struct Package {
    std::string bytes;
    std::string sha256;
};

Package MakePackage(const fs::path& folder) {
    // Paths are single-quoted for bash, so spaces in them are safe but a path holding a quote
    // would break the command.
    const std::string command =
        "bash '" + (fs::path(DUSKMERE_SOURCE_DIR) / "scripts" / "make-server-package.sh").string() +
        "' --exe '" + StandInServerPath().string() + "' --out-dir '" + folder.string() + "' >/dev/null 2>&1";
    // EXPECT, not ASSERT: a failed script leaves empty bytes, which the caller then rejects.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Package package;
    package.bytes = ReadFile(folder / "Duskmere_Server.zip");
    package.sha256 = ReadFile(folder / "Duskmere_Server.zip.sha256").substr(0, 64);
    return package;
}

TEST_F(DuskmerectlTest, InstallReportsProgressAndRecordsTheServer) {
    TempFolder package_folder;
    const Package package = MakePackage(package_folder.path());
    ASSERT_FALSE(package.bytes.empty());
    LoopbackHttpServer host;
    // The handler serves the zip at one path and 404 for every other request.
    host.SetHandler([&](const LoopbackRequest& request) {
        if (request.target == "/Duskmere_Server.zip") return Reply(200, package.bytes);
        return Reply(404, "not here");
    });
    // Url("/") ends in a slash; the machine below gets it without one.
    const std::string base_url = host.Url("/");

    struct Case {
        std::vector<std::string> arguments;
        bool good_hash;
        int exit_code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"install"}, true, 0, "Kurulum tamamlandi\n", ""},
        {{"install", "--repair"}, true, 0, "Onarim tamamlandi\n", ""},
        {{"install"}, false, 1, "", "Indirilen zip hash dogrulamasi basarisiz.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() == 2 ? "repair" : c.good_hash ? "install" : "wrong hash");
        // A new machine per case, so every case starts from the same old install folder.
        Machine machine("A", base_url.substr(0, base_url.size() - 1), "key");
        const fs::path install_folder = machine.Root() / "server";
        // A file from a previous install shows whether the install folder is replaced on success
        // and kept on failure.
        WriteFile(install_folder / "old.txt", "the install before");
        machine.Config().install_path = install_folder.string();
        // Cleared so the stored path after the run is only what the install itself recorded.
        machine.Config().server_exe_path.clear();
        // Only the first case's hash matches the served package; the other case's expected value
        // makes the hash check fail after the download.
        machine.Config().zip_sha256 = c.good_hash ? package.sha256 : std::string(64, '0');
        machine.WriteConfig();

        const Outcome installed = machine.Run(c.arguments);
        EXPECT_EQ(installed.exit_code, c.exit_code) << installed.err;
        EXPECT_EQ(installed.err, c.err);
        EXPECT_TRUE(Contains(installed.out, c.out)) << installed.out;
        // Not a terminal: plain percentage lines, the first step among them.
        EXPECT_TRUE(Contains(installed.out, "5% Sunucu zip paketi indiriliyor\n")) << installed.out;
        EXPECT_FALSE(Contains(installed.out, "\r")) << installed.out;

        // Read back from the config the program wrote; a missing key reads as "".
        const std::string recorded = machine.StoredConfig().value("server_exe_path", "");
        if (c.exit_code == 0) {
            EXPECT_TRUE(Contains(installed.out, "55% Sunucu zip paketi cikariliyor\n")) << installed.out;
            EXPECT_EQ(recorded, (install_folder / "DuskmereServer.exe").string());
            EXPECT_TRUE(Contains(installed.out, "Server Exe: " + recorded + "\n")) << installed.out;
            EXPECT_TRUE(fs::exists(install_folder / "DuskmereServer.exe"));
            EXPECT_FALSE(fs::exists(install_folder / "old.txt"));
        } else {
            EXPECT_EQ(recorded, "");
            // A failed install leaves the old folder exactly as it was.
            EXPECT_EQ(ReadTree(install_folder), Digest({{"old.txt", "the install before"}}));
        }
    }
}

TEST_F(DuskmerectlTest, UpdateCheck) {
    LoopbackHttpServer host;
    // Two manifests: one naming a newer version with a download link, one naming a version the
    // test expects to count as current.
    host.SetHandler([](const LoopbackRequest& request) {
        if (request.target == "/newer.json")
            return Reply(200, R"({"latest_version":"1.2.0","download_url":"http://x/l.zip"})");
        if (request.target == "/same.json") return Reply(200, R"({"latest_version":"1.0.0"})");
        return Reply(404, "not here");
    });
    struct Case {
        std::string manifest_url;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {"", 0, "Guncel surum kullaniyorsunuz.\n"},
        {host.Url("/same.json"), 0, "Guncel surum kullaniyorsunuz.\n"},
        {host.Url("/newer.json"), 0, "Yeni surum mevcut: 1.2.0\nhttp://x/l.zip\n"},
        {host.Url("/missing.json"), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest_url);
        Machine machine("A", "http://127.0.0.1:9", "key");
        machine.Config().update_manifest_url = c.manifest_url;
        machine.WriteConfig();
        const Outcome checked = machine.Run({"update-check"});
        EXPECT_EQ(checked.exit_code, c.exit_code) << checked.err;
        EXPECT_EQ(checked.out, c.out);
        // Any error text must come with a nonzero exit, and none with exit 0.
        EXPECT_EQ(checked.err.empty(), c.exit_code == 0) << checked.err;
    }
}

TEST(LogTextFollowerTest, PrintsOnlyWhatTheCappedBufferGained) {
    using ctl::NewLogText;
    struct Case {
        const char* previous;
        const char* current;
        const char* added;
    };
    // NewLogText finds the longest suffix of the previous text that is also a prefix of the
    // current text and returns what follows it; with no overlap all of the current text is new.
    const Case cases[] = {
        {"", "", ""},
        {"", "line 1\n", "line 1\n"},
        {"line 1\n", "line 1\nline 2\n", "line 2\n"},
        {"line 1\nli", "line 1\nline 2\n", "ne 2\n"},
        {"line 1\n", "line 1\n", ""},
        // Full buffer: the front went, new text came.
        {"aaa\nbbb\nccc\n", "bbb\nccc\nddd\n", "ddd\n"},
        {"aaa\nbbb\nccc\n", "b\nccc\nddd\neee\n", "ddd\neee\n"},
        // More came than the buffer holds: all of it is new.
        {"aaa\nbbb\n", "xxx\nyyy\n", "xxx\nyyy\n"},
        // Repetitive text: the longest overlap wins, so nothing is printed twice.
        {"abab", "ababab", "ab"},
        {"xabab", "ababab", "ab"},
        // Multi-byte characters are compared as bytes; the buffer never cuts inside one.
        {"\xC3\xA7ok\n\xC4\x9F\n", "\xC4\x9F\n\xC3\xBC\n", "\xC3\xBC\n"},
        // An emptied buffer (a new server start) has nothing new.
        {"old\n", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NewLogText(c.previous, c.current), c.added) << c.previous << " -> " << c.current;

    // The follower keeps the last text it was given, so each Next returns only what was added
    // since the previous call.
    ctl::LogTextFollower follower;
    EXPECT_EQ(follower.Next("one\n"), "one\n");
    EXPECT_EQ(follower.Next("one\ntwo\n"), "two\n");
    // The front line "one" dropped out, as in a capped buffer, and only "three" is reported.
    EXPECT_EQ(follower.Next("two\nthree\n"), "three\n");
}

}  // namespace
}  // namespace duskmere::test
