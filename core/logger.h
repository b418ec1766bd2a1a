#pragma once
// The launcher's single log: appends lines to "launcher.log" (rotated to "launcher.previous.log" at 5 MiB)
// and keeps the newest 2,000 entries in memory for the logs page. Thread safe.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_utils.h"

namespace duskmere::core {

namespace log_level {
inline constexpr std::uint32_t kDebug = 0;
inline constexpr std::uint32_t kInfo = 1;
inline constexpr std::uint32_t kWarning = 2;
inline constexpr std::uint32_t kError = 3;
}  // namespace log_level

struct LogEntry {
    TimePoint time;
    std::uint32_t level = log_level::kInfo;
    std::string category;
    std::string message;  // carriage returns and line feeds replaced by blanks
};

class Logger {
  public:
    static constexpr std::size_t kMaxEntries = 2000;
    static constexpr std::uintmax_t kRotateBytes = 5'242'880;

    explicit Logger(std::filesystem::path logs_folder);

    void Log(std::uint32_t level, std::string_view category, std::string_view message);
    void Info(std::string_view category, std::string_view message) {
        Log(log_level::kInfo, category, message);
    }
    void Warning(std::string_view category, std::string_view message) {
        Log(log_level::kWarning, category, message);
    }
    void Error(std::string_view category, std::string_view message) {
        Log(log_level::kError, category, message);
    }

    std::vector<LogEntry> Entries() const;
    const std::filesystem::path& LogFilePath() const { return log_file_path_; }

    // "DEBUG", "INFO", "WARNING", "ERROR"; any other level is "INFO".
    static std::string_view LevelName(std::uint32_t level);
    // One line without its line end: "<time> [LEVEL] [Category] message".
    static std::string FormatLine(const LogEntry& entry);

  private:
    void RotateIfNeeded();
    void AppendLine(const std::string& line);

    mutable std::mutex mutex_;
    std::deque<LogEntry> entries_;  // oldest first; a deque drops the oldest without moving the rest
    std::filesystem::path logs_folder_;
    std::filesystem::path log_file_path_;
};

}  // namespace duskmere::core
