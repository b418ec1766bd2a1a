#include "core/logger.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

namespace duskmere::core {

namespace fs = std::filesystem;

Logger::Logger(fs::path logs_folder) : logs_folder_(std::move(logs_folder)) {
    if (!logs_folder_.empty()) {
        std::error_code ignored;
        fs::create_directories(logs_folder_, ignored);
    }
    log_file_path_ = logs_folder_ / "launcher.log";
}

void Logger::Log(std::uint32_t level, std::string_view category, std::string_view message) {
    LogEntry entry;
    entry.time = Now();
    entry.level = level;
    entry.category = std::string(category);
    entry.message = std::string(message);
    // One entry is one line, so a message may not break it.
    std::replace_if(
        entry.message.begin(), entry.message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    std::string line = FormatLine(entry);
    line += '\n';

    // One lock for the list, the rotation and the write: lines never interleave and each crossing of the
    // size threshold rotates exactly once.
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    while (entries_.size() > kMaxEntries) entries_.pop_front();
    RotateIfNeeded();
    AppendLine(line);
}

std::vector<LogEntry> Logger::Entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

std::string_view Logger::LevelName(std::uint32_t level) {
    switch (level) {
        case log_level::kDebug:
            return "DEBUG";
        case log_level::kWarning:
            return "WARNING";
        case log_level::kError:
            return "ERROR";
        default:
            return "INFO";
    }
}

std::string Logger::FormatLine(const LogEntry& entry) {
    std::string line = FormatUtcTime(entry.time);
    line += " [";
    line += LevelName(entry.level);
    line += "] ";
    if (!entry.category.empty()) {
        line += '[';
        line += entry.category;
        line += "] ";
    }
    line += entry.message;
    return line;
}

void Logger::RotateIfNeeded() {
    if (log_file_path_.empty()) return;
    std::error_code ec;
    if (!fs::exists(log_file_path_, ec)) return;
    const std::uintmax_t size = fs::file_size(log_file_path_, ec);
    if (ec || size < kRotateBytes) return;
    // A failed delete or rename (file held by another program) leaves writing in the same file; the next
    // entry tries again.
    const fs::path previous = logs_folder_ / "launcher.previous.log";
    fs::remove(previous, ec);
    fs::rename(log_file_path_, previous, ec);
}

void Logger::AppendLine(const std::string& line) {
    std::error_code ignored;
    if (!logs_folder_.empty()) fs::create_directories(logs_folder_, ignored);
    // Opened and closed for every entry, so rotation by renaming is safe and readers see whole lines.
    std::ofstream out(log_file_path_, std::ios::out | std::ios::app | std::ios::binary);
    if (!out) return;  // the entry stays in memory; the line is lost
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace duskmere::core
