/*
 * Tests for Logger, covering the following behaviour. FormatLine uses a fixed layout, and each
 * entry becomes one line of launcher.log in the given folder. The folder is recreated when
 * removed, and an unwritable path is tolerated. The file rotates into launcher.previous.log at
 * kRotateBytes. Memory keeps only the newest kMaxEntries entries while the file keeps all of them,
 * and concurrent writers still give whole lines. File checks skip the first 21 characters, the
 * 20-character UTC time plus its space.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/time_utils.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Splits on '\n' and drops the newline, so a file ending in '\n' gives no trailing empty line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "2026-12-05T12:00:00Z " at the start of a line.
bool StartsWithUtcTime(std::string_view line) {
    // A 'd' marks a position that must hold a digit; every other mask character must match
    // literally.
    constexpr std::string_view kMask = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < kMask.size()) return false;
    for (std::size_t i = 0; i < kMask.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kMask[i] == 'd' ? !digit : line[i] != kMask[i]) return false;
    }
    return true;
}

struct LineCase {
    std::uint32_t level;
    std::string category;
    std::string message;
    std::string expected;
};

TEST(LoggerFormat, LinesFollowTheFixedLayout) {
    // 2026-12-05T12:00:00Z
    const TimePoint noon{std::chrono::seconds(1'796'472'000)};
    // Levels 0 to 3 print as DEBUG, INFO, WARNING and ERROR, and an unknown level such as 7 prints
    // as INFO. An empty category drops its brackets, and an empty message still leaves the
    // trailing space.
    const std::vector<LineCase> cases = {
        {1, "App", "StartServer basladi.", "2026-12-05T12:00:00Z [INFO] [App] StartServer basladi."},
        {3, "", "Kaput.", "2026-12-05T12:00:00Z [ERROR] Kaput."},
        {0, "Sync", "d", "2026-12-05T12:00:00Z [DEBUG] [Sync] d"},
        {2, "Lock", "w", "2026-12-05T12:00:00Z [WARNING] [Lock] w"},
        {7, "Config", "seven", "2026-12-05T12:00:00Z [INFO] [Config] seven"},
        {1, "", "", "2026-12-05T12:00:00Z [INFO] "},
    };
    for (const LineCase& c : cases) {
        LogEntry entry{noon, c.level, c.category, c.message};
        EXPECT_EQ(Logger::FormatLine(entry), c.expected) << "level " << c.level;
    }
}

TEST(Logger, WritesOneLinePerEntryWithLineBreaksBlanked) {
    TempFolder temp;
    Logger logger(temp / "logs");
    // Each line-break character becomes one blank, so "\r\n" turns into two spaces and the message
    // stays on one line.
    logger.Log(2, "Sync", "a\r\nb");
    logger.Log(3, "", "second\nline");

    const std::vector<LogEntry> entries = logger.Entries();
    ASSERT_EQ(entries.size(), 2u);
    // The in-memory entry carries the blanked message as well, not only the file.
    EXPECT_EQ(entries[0].message, "a  b");
    EXPECT_EQ(entries[0].category, "Sync");
    EXPECT_EQ(entries[0].level, 2u);

    const std::string text = ReadFile(temp / "logs/launcher.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(StartsWithUtcTime(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(21), "[WARNING] [Sync] a  b");
    EXPECT_EQ(lines[1].substr(21), "[ERROR] second line");
    // The file line equals FormatLine of the stored entry, so both use the same time.
    EXPECT_EQ(lines[0], Logger::FormatLine(entries[0]));
}

TEST(Logger, CreatesTheLogsFolderAndRecreatesItWhenRemoved) {
    TempFolder temp;
    const fs::path folder = temp / "deep/er/logs";
    Logger logger(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(logger.LogFilePath(), folder / "launcher.log");

    // Removing the folder after construction shows it is recreated on the next write, not only
    // when the logger is built.
    fs::remove_all(temp / "deep");
    logger.Info("App", "back again");
    EXPECT_EQ(Lines(ReadFile(folder / "launcher.log")).size(), 1u);
}

TEST(Logger, UnwritableFileKeepsTheEntryInMemoryWithoutThrowing) {
    TempFolder temp;
    // A regular file where the folder should be: neither the folder nor the log file can be made.
    WriteFile(temp / "blocked", "not a folder");
    Logger logger(temp / "blocked");
    EXPECT_NO_THROW(logger.Error("App", "lost line"));
    ASSERT_EQ(logger.Entries().size(), 1u);
    EXPECT_EQ(logger.Entries()[0].message, "lost line");
    EXPECT_EQ(ReadFile(temp / "blocked"), "not a folder");
}

TEST(Logger, RotatesOnceTheFileReachesTheThreshold) {
    TempFolder temp;
    const fs::path folder = temp / "logs";
    const fs::path current = folder / "launcher.log";
    const fs::path previous = folder / "launcher.previous.log";
    WriteFile(previous, "an older generation");
    // One byte short of the threshold: this entry is still appended.
    WriteFile(current, std::string(Logger::kRotateBytes - 1, 'x'));

    Logger logger(folder);
    logger.Info("App", "first");
    EXPECT_GT(fs::file_size(current), Logger::kRotateBytes);
    EXPECT_EQ(ReadFile(previous), "an older generation");

    const std::uintmax_t full_size = fs::file_size(current);
    logger.Info("App", "second");
    // The next write finds the file over the threshold and moves the whole file over the older
    // previous generation. It then starts a fresh file holding only "second".
    EXPECT_EQ(fs::file_size(previous), full_size);
    // Everything after the kRotateBytes - 1 filler bytes is the "first" line, now in the previous
    // file.
    const std::string old_tail = ReadFile(previous).substr(Logger::kRotateBytes - 1);
    EXPECT_NE(old_tail.find("[INFO] [App] first\n"), std::string::npos);
    const std::vector<std::string> fresh = Lines(ReadFile(current));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].substr(21), "[INFO] [App] second");
}

TEST(Logger, FileOfExactlyTheThresholdIsRotatedBeforeTheNextLine) {
    TempFolder temp;
    const fs::path folder = temp / "logs";
    // A file of exactly kRotateBytes already counts as full.
    WriteFile(folder / "launcher.log", std::string(Logger::kRotateBytes, 'y'));

    Logger logger(folder);
    logger.Info("", "fresh");
    EXPECT_EQ(fs::file_size(folder / "launcher.previous.log"), Logger::kRotateBytes);
    const std::vector<std::string> lines = Lines(ReadFile(folder / "launcher.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(21), "[INFO] fresh");
}

TEST(Logger, KeepsTheNewestEntriesInMemory) {
    TempFolder temp;
    Logger logger(temp / "logs");
    // 2001 entries against a limit the assertions pin at 2000, so only the oldest, "m0", is
    // dropped.
    for (int i = 0; i < 2001; ++i) logger.Info("App", "m" + std::to_string(i));

    const std::vector<LogEntry> entries = logger.Entries();
    ASSERT_EQ(entries.size(), Logger::kMaxEntries);
    EXPECT_EQ(entries.front().message, "m1");
    EXPECT_EQ(entries.back().message, "m2000");
    // The file keeps everything.
    EXPECT_EQ(Lines(ReadFile(temp / "logs/launcher.log")).size(), 2001u);
}

TEST(Logger, ConcurrentEntriesGiveWholeLines) {
    TempFolder temp;
    Logger logger(temp / "logs");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    // Long messages make a torn or interleaved write visible.
    const std::string padding(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                logger.Info("Sync", "t" + std::to_string(t) + "-" + std::to_string(i) + "-" + padding);
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string head = "[INFO] [Sync] ";
    const std::string tail = "-" + padding;
    std::set<std::string> seen;
    for (const std::string& line : Lines(ReadFile(temp / "logs/launcher.log"))) {
        ASSERT_TRUE(StartsWithUtcTime(line)) << line.substr(0, 80);
        const std::string rest = line.substr(21);
        ASSERT_EQ(rest.rfind(head, 0), 0u) << line.substr(0, 80);
        ASSERT_GT(rest.size(), head.size() + tail.size());
        ASSERT_EQ(rest.substr(rest.size() - tail.size()), tail) << line.substr(0, 80);
        // Keeps the "t<thread>-<index>" core of each line, so a lost, duplicated or merged line
        // changes the set.
        seen.insert(rest.substr(head.size(), rest.size() - head.size() - tail.size()));
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));
    // 4 threads times 250 gives 1000 distinct lines, below kMaxEntries, so memory keeps all of
    // them too.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(logger.Entries().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace duskmere::core
