// A stand-in for the game's dedicated server executable, so the launcher can be tested and demonstrated
// without the real game. It takes the server's argument list, appends timestamped lines to the -logFile path,
// writes a small save into <persistentDataPath>/CloudSaves/<owner>/v4/<saveName> at start, every few seconds
// and on shutdown, and stops cleanly on SIGINT or SIGTERM. Environment variables (see README.md) make it exit
// on its own with a chosen code, ignore SIGINT, or save at another interval.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultSaveIntervalMs = 3000;

struct Options {
    std::map<std::string, std::string, std::less<>>
        values;  // switch -> value, for the switches that take one
    std::set<std::string, std::less<>> flags;
    std::string unknown;  // unrecognised elements, for the start line

    std::string Value(std::string_view name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

Options ParseArguments(int argc, char** argv) {
    static const std::set<std::string_view> kValueSwitches = {
        "-logFile", "-saveName", "-persistentDataPath", "-gamePort", "-queryPort", "-owner", "-secure",
        "-lanMode", "-address",  "-job-worker-count"};
    static const std::set<std::string_view> kFlags = {"-batchMode",  "-nographics",       "-timestamps",
                                                      "-hostServer", "-keepAliveOnError", "-userSave"};
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (kValueSwitches.contains(arg)) {
            // The next element is the value even when it is empty or starts with '-' ("-job-worker-count
            // -1").
            options.values[std::string(arg)] = i + 1 < argc ? argv[++i] : "";
        } else if (kFlags.contains(arg)) {
            options.flags.emplace(arg);
        } else {
            if (!options.unknown.empty()) options.unknown += ' ';
            options.unknown += arg;
        }
    }
    return options;
}

std::optional<std::int64_t> EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::int64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

bool EnvFlag(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr && (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0);
}

std::string UtcNowText() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return buffer;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Lines go to the -logFile path (reopened for every line, so a reader may rotate or truncate it) and to
// standard output, which shows them when the stand-in is run by hand.
class ServerLog {
  public:
    explicit ServerLog(std::string path) : path_(std::move(path)) {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::path parent = fs::path(path_).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ignored);
    }

    void Line(std::string_view text) const {
        std::string line = UtcNowText() + " [StandIn] " + std::string(text) + "\n";
        WriteAll(STDOUT_FILENO, line);
        if (path_.empty()) return;
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        WriteAll(fd, line);
        ::close(fd);
    }

  private:
    std::string path_;
};

// A name used as one folder component: not empty, not "." or "..", no separator.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The launcher treats a configuration without data path, owner or save name as having no save folder at all,
// so the stand-in then writes no save rather than inventing a folder the launcher would never look at.
std::optional<fs::path> SaveFolder(const Options& options, std::string& why_none) {
    const std::string data_path = options.Value("-persistentDataPath");
    const std::string owner = options.Value("-owner");
    const std::string save_name = options.Value("-saveName");
    if (data_path.empty()) {
        why_none = "no -persistentDataPath";
    } else if (owner.empty()) {
        why_none = "no -owner";
    } else if (save_name.empty()) {
        why_none = "no -saveName";
    } else if (!IsPlainName(owner) || !IsPlainName(save_name)) {
        why_none = "owner or save name is not a plain folder name";
    } else {
        return fs::path(data_path) / "CloudSaves" / owner / "v4" / save_name;
    }
    return std::nullopt;
}

// As a careful game does: write a temporary file, flush it to disk, then rename it over the old one, so a
// reader sees either the old or the new file, never a torn one.
std::string WriteFileAtomically(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "cannot create " + target.parent_path().string() + ": " + ec.message();
    fs::path temporary = target;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot open " + temporary.string() + ": " + std::strerror(errno);
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    int write_errno = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        return "cannot write " + temporary.string() + ": " + std::strerror(write_errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        std::string message = "cannot rename " + temporary.string() + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return message;
    }
    return {};
}

// Contents change with every save, so the launcher's change detection and hashing have something to see.
std::string Filler(std::uint64_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>('a' + state % 26);
    }
    return bytes;
}

class SaveWriter {
  public:
    SaveWriter(const ServerLog& log, std::optional<fs::path> folder)
        : log_(log), folder_(std::move(folder)) {}

    void Save(std::string_view reason) {
        if (!folder_) return;
        ++number_;
        const std::string time = UtcNowText();
        const std::string header =
            "save=" + std::to_string(number_) + "\ntime=" + time + "\nreason=" + std::string(reason) + "\n";
        const struct {
            const char* relative;
            std::string content;
        } files[] = {
            {"world.sav", "DUSKMERE-STANDIN-WORLD\n" + header + Filler(number_, 4096) + "\n"},
            {"players.json",
             "{\"players\": [], \"save\": " + std::to_string(number_) + ", \"time\": \"" + time + "\"}\n"},
            {"regions/region_0_0.dat",
             "DUSKMERE-STANDIN-REGION\n" + header + Filler(number_ + 7, 8192) + "\n"},
        };
        for (const auto& file : files) {
            std::string error = WriteFileAtomically(*folder_ / file.relative, file.content);
            if (!error.empty()) {
                log_.Line("Save #" + std::to_string(number_) + " failed: " + error);
                return;
            }
        }
        log_.Line("Save #" + std::to_string(number_) + " written (" + std::string(reason) + ", " +
                  std::to_string(std::size(files)) + " files)");
    }

  private:
    const ServerLog& log_;
    std::optional<fs::path> folder_;
    std::uint64_t number_ = 0;
};

int g_signal_pipe_write = -1;

// Only write(2) here, which is async-signal-safe; the main loop does the logging and saving.
void OnSignal(int signal_number) {
    int saved_errno = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] ssize_t ignored = ::write(g_signal_pipe_write, &byte, 1);
    errno = saved_errno;
}

bool InstallSignalHandling(bool ignore_interrupt, int& read_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    read_end = fds[0];
    g_signal_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0) return false;
    if (ignore_interrupt) action.sa_handler = SIG_IGN;
    return ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseArguments(argc, argv);
    const ServerLog log(options.Value("-logFile"));

    const std::int64_t save_interval_ms = std::max<std::int64_t>(
        0, EnvNumber("DUSKMERE_STANDIN_SAVE_INTERVAL_MS").value_or(kDefaultSaveIntervalMs));
    const std::optional<std::int64_t> exit_after_ms = EnvNumber("DUSKMERE_STANDIN_EXIT_AFTER_MS");
    const int exit_code = static_cast<int>(EnvNumber("DUSKMERE_STANDIN_EXIT_CODE").value_or(0) & 0xFF);
    const bool ignore_interrupt = EnvFlag("DUSKMERE_STANDIN_IGNORE_SIGINT");

    int signal_read_end = -1;
    if (!InstallSignalHandling(ignore_interrupt, signal_read_end)) {
        log.Line(std::string("Cannot install signal handling: ") + std::strerror(errno));
        return 2;
    }

    std::string why_no_folder;
    std::optional<fs::path> folder = SaveFolder(options, why_no_folder);
    log.Line("Server started. Save: " + options.Value("-saveName") +
             " | Save folder: " + (folder ? folder->string() : "none (" + why_no_folder + ")") +
             " | Game port: " + options.Value("-gamePort") + " | Query port: " + options.Value("-queryPort") +
             " | PID: " + std::to_string(::getpid()) + (ignore_interrupt ? " | SIGINT ignored" : "") +
             (options.unknown.empty() ? "" : " | Unknown arguments: " + options.unknown));

    SaveWriter saves(log, folder);
    saves.Save("start");

    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> exit_at;
    if (exit_after_ms)
        exit_at = started + std::chrono::milliseconds(std::max<std::int64_t>(0, *exit_after_ms));
    std::optional<Clock::time_point> next_save;
    if (save_interval_ms > 0) next_save = started + std::chrono::milliseconds(save_interval_ms);

    int received_signal = 0;
    while (received_signal == 0) {
        Clock::time_point now = Clock::now();
        if (exit_at && now >= *exit_at) {
            log.Line("Exiting on request with code " + std::to_string(exit_code) + " (no final save)");
            return exit_code;
        }
        if (next_save && now >= *next_save) {
            saves.Save("interval");
            next_save = Clock::now() + std::chrono::milliseconds(save_interval_ms);
            continue;
        }
        std::optional<Clock::time_point> wake = next_save;
        if (exit_at && (!wake || *exit_at < *wake)) wake = exit_at;
        int timeout_ms = -1;
        if (wake) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
        }
        pollfd entry{signal_read_end, POLLIN, 0};
        int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) {
            unsigned char byte = 0;
            if (::read(signal_read_end, &byte, 1) == 1) received_signal = byte;
        } else if (ready < 0 && errno != EINTR) {
            log.Line(std::string("poll failed: ") + std::strerror(errno));
            return 2;
        }
    }

    log.Line(std::string("Shutdown requested (") + (received_signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    saves.Save("shutdown");
    log.Line("Server stopped.");
    return 0;
}
