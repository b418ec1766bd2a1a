// The save watcher on a real folder tree: one call per burst after the quiet period, subfolders that appear
// later, saves renamed into place, prompt stops, and start and stop racing from two threads.

#include "core/save_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/folder_change_notifier.h"
#include "core/text_utils.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::WriteFile;

constexpr std::int32_t kQuietSeconds = 1;
// Far beyond the quiet period, so a slow (sanitizer) run still sees the call; a passing run never waits it.
constexpr auto kDeadline = 15s;

// Counts the watcher's calls and when they came.
class CallRecorder {
  public:
    SaveWatcher::ChangeCallback Callback() {
        return [this] {
            std::lock_guard guard(mutex_);
            calls_.push_back(Clock::now());
            changed_.notify_all();
        };
    }
    // Waits until at least `count` calls came or the deadline passed; returns the calls seen.
    std::size_t WaitFor(std::size_t count, std::chrono::milliseconds within = kDeadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, within, [&] { return calls_.size() >= count; });
        return calls_.size();
    }
    std::size_t Count() {
        std::lock_guard guard(mutex_);
        return calls_.size();
    }
    Clock::time_point At(std::size_t index) {
        std::lock_guard guard(mutex_);
        return calls_.at(index);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> calls_;
};

class SaveWatcherTest : public testing::Test {
  protected:
    void SetUp() override { fs::create_directories(save_); }

    void StartWatching() {
        const OperationResult started = watcher_.Start(save_, kQuietSeconds, recorder_.Callback());
        ASSERT_TRUE(started.success) << started.message;
    }

    // Makes sure no further call comes: one quiet period and a margin of calm.
    void ExpectNoMoreCallsThan(std::size_t count) {
        EXPECT_EQ(recorder_.WaitFor(count + 1, std::chrono::seconds(kQuietSeconds) + 700ms), count);
    }

    test::TempFolder root_;
    fs::path save_ = root_.path() / "save";
    CallRecorder recorder_;
    SaveWatcher watcher_;
};

TEST(SaveWatcherTimeout, RestOfTheQuietPeriodButAtLeast100MsOrOneSecondWhenIdle) {
    struct Case {
        bool changed;
        std::int32_t quiet_seconds;
        std::chrono::nanoseconds since_last;
        int expected_ms;
    };
    const Case cases[] = {
        {false, 25, 0ns, 1000},    {false, 25, 100s, 1000},
        {true, 25, 0ns, 25000},    {true, 25, 24'000'999'999ns, 999},  // cut toward zero
        {true, 25, 24'950ms, 100},                                     // 50 ms left: at least 100
        {true, 25, 30s, 100},                                          // overdue
        {true, 0, 0ns, 100},       {true, 1, 250ms, 750},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SaveWatcher::WaitTimeoutMs(c.changed, c.quiet_seconds, c.since_last), c.expected_ms)
            << "changed " << c.changed << ", quiet " << c.quiet_seconds << " s, " << c.since_last.count()
            << " ns since the last change";
    }
}

TEST_F(SaveWatcherTest, ABurstLongerThanTheQuietPeriodGivesOneCallAQuietPeriodAfterItsLastWrite) {
    StartWatching();
    // Writes every 300 ms for about two quiet periods: each one postpones the call.
    const auto burst_end = Clock::now() + 2 * std::chrono::seconds(kQuietSeconds);
    Clock::time_point last_write;
    int round = 0;
    while (Clock::now() < burst_end) {
        WriteFile(save_ / "world.dat", "state " + std::to_string(round));
        WriteFile(save_ / ("player" + std::to_string(round % 3) + ".json"), "{}");
        last_write = Clock::now();
        ++round;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(recorder_.Count(), 0u) << "a call came in the middle of the burst";

    ASSERT_EQ(recorder_.WaitFor(1), 1u) << "no call after the burst";
    EXPECT_GE(recorder_.At(0) - last_write, std::chrono::seconds(kQuietSeconds))
        << "the call came before the quiet period had passed";
    ExpectNoMoreCallsThan(1);

    // The next burst gets its own call.
    WriteFile(save_ / "world.dat", "next day");
    EXPECT_EQ(recorder_.WaitFor(2), 2u);
    ExpectNoMoreCallsThan(2);
}

TEST_F(SaveWatcherTest, NothingHappeningMeansNoCall) {
    StartWatching();
    ExpectNoMoreCallsThan(0);
}

// Ways a subfolder can turn up after the watch began; writes inside it must be seen afterwards.
struct NewFolderCase {
    const char* name;
    std::function<fs::path(const fs::path& save, const fs::path& outside)> make;  // returns the new folder
};

void PrintTo(const NewFolderCase& c, std::ostream* out) { *out << c.name; }

class SaveWatcherNewFolderTest : public SaveWatcherTest, public testing::WithParamInterface<NewFolderCase> {};

TEST_P(SaveWatcherNewFolderTest, WritesInsideAreSeen) {
    fs::create_directories(save_ / "old");
    const fs::path outside = root_.path() / "outside";
    fs::create_directories(outside);
    StartWatching();

    const fs::path folder = GetParam().make(save_, outside);
    ASSERT_EQ(recorder_.WaitFor(1), 1u) << "the new folder itself was not noticed";

    WriteFile(folder / "inside.dat", "written after the folder appeared");
    EXPECT_EQ(recorder_.WaitFor(2), 2u) << "a write inside " << folder << " was not seen";
}

INSTANTIATE_TEST_SUITE_P(Folders, SaveWatcherNewFolderTest,
                         testing::Values(NewFolderCase{"Created",
                                                       [](const fs::path& save, const fs::path&) {
                                                           fs::create_directory(save / "players");
                                                           return save / "players";
                                                       }},
                                         NewFolderCase{"CreatedSeveralLevelsAtOnce",
                                                       [](const fs::path& save, const fs::path&) {
                                                           fs::create_directories(save / "a" / "b" / "c");
                                                           return save / "a" / "b" / "c";
                                                       }},
                                         NewFolderCase{"MovedInFromOutsideWithASubfolder",
                                                       [](const fs::path& save, const fs::path& outside) {
                                                           fs::create_directories(outside / "region" /
                                                                                  "chunks");
                                                           fs::rename(outside / "region", save / "region");
                                                           return save / "region" / "chunks";
                                                       }},
                                         NewFolderCase{"RenamedWithinTheTree",
                                                       [](const fs::path& save, const fs::path&) {
                                                           fs::rename(save / "old", save / "renamed");
                                                           return save / "renamed";
                                                       }}),
                         [](const testing::TestParamInfo<NewFolderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SaveWatcherTest, ASaveWrittenElsewhereAndRenamedIntoPlaceIsSeen) {
    WriteFile(save_ / "world.dat", "old");
    const fs::path staging = root_.path() / "staging";
    WriteFile(staging / "world.dat.tmp", "new");
    StartWatching();

    // Only the rename touches the watched tree.
    fs::rename(staging / "world.dat.tmp", save_ / "world.dat");
    EXPECT_EQ(recorder_.WaitFor(1), 1u);
    EXPECT_EQ(test::ReadFile(save_ / "world.dat"), "new");
}

TEST_F(SaveWatcherTest, ASubfolderDeletedWhileWatchedEndsNothing) {
    WriteFile(save_ / "region" / "r.0.0.dat", "x");
    WriteFile(save_ / "players" / "p1.json", "{}");
    StartWatching();

    fs::remove_all(save_ / "region");
    ASSERT_EQ(recorder_.WaitFor(1), 1u);
    WriteFile(save_ / "players" / "p1.json", "{\"hp\":3}");
    EXPECT_EQ(recorder_.WaitFor(2), 2u) << "the watch did not survive the deleted folder";
    EXPECT_TRUE(watcher_.IsRunning());
}

TEST_F(SaveWatcherTest, StopReturnsPromptlyAndReportsABurstStillInItsQuietPeriod) {
    // Table: whether anything was written before the stop, and how long before it.
    struct Case {
        const char* name;
        bool write;
        std::chrono::milliseconds settle;  // time between the write and the stop
        std::size_t calls;
    };
    const Case cases[] = {
        {"nothing written", false, 200ms, 0},
        {"written, taken in by the loop", true, 200ms, 1},
        {"written, still queued", true, 0ms, 1},  // the server's last save just before it exited
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallRecorder calls;
        ASSERT_TRUE(watcher_.Start(save_, 25, calls.Callback()).success);
        if (c.write) WriteFile(save_ / "world.dat", "saved on the way out");
        std::this_thread::sleep_for(c.settle);

        const auto before = Clock::now();
        watcher_.Stop();
        // Stopping must not wait for the 25-second quiet period (nor the one-second idle wait).
        EXPECT_LT(Clock::now() - before, 900ms);
        EXPECT_FALSE(watcher_.IsRunning());
        EXPECT_EQ(calls.Count(), c.calls);  // the call, if any, came before Stop returned
    }

    watcher_.Stop();  // stopping a stopped watcher does nothing
    EXPECT_FALSE(watcher_.IsRunning());
}

TEST_F(SaveWatcherTest, StartOnAMissingFolderFailsWithItsPath) {
    const std::pair<fs::path, std::string> cases[] = {
        {root_.path() / "no-such-save", PathToUtf8(root_.path() / "no-such-save")},
        {fs::path(), ""},
    };
    for (const auto& [folder, shown] : cases) {
        const OperationResult started = watcher_.Start(folder, kQuietSeconds, recorder_.Callback());
        EXPECT_FALSE(started.success);
        EXPECT_EQ(started.message, "Izlenecek save klasoru bulunamadi: " + shown);
        EXPECT_FALSE(watcher_.IsRunning());
    }
}

TEST_F(SaveWatcherTest, AFailedStartLeavesTheEarlierWatchStopped) {
    StartWatching();
    EXPECT_FALSE(watcher_.Start(root_.path() / "gone", kQuietSeconds, recorder_.Callback()).success);
    EXPECT_FALSE(watcher_.IsRunning());
    EXPECT_EQ(recorder_.Count(), 0u) << "nothing had changed before the stop";
    WriteFile(save_ / "world.dat", "unwatched");
    ExpectNoMoreCallsThan(0);
}

TEST_F(SaveWatcherTest, AStartReplacesTheWatchOfAnotherFolder) {
    const fs::path other = root_.path() / "other";
    fs::create_directories(other);
    CallRecorder other_calls;
    ASSERT_TRUE(watcher_.Start(other, kQuietSeconds, other_calls.Callback()).success);
    StartWatching();

    WriteFile(other / "stale.dat", "not watched any more");
    WriteFile(save_ / "world.dat", "watched");
    EXPECT_EQ(recorder_.WaitFor(1), 1u);
    ExpectNoMoreCallsThan(1);
    EXPECT_EQ(other_calls.Count(), 0u);
}

TEST_F(SaveWatcherTest, StartAndStopFromTwoThreadsAtOnce) {
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) {
            WriteFile(save_ / "world.dat", std::to_string(i));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> failed_starts{0};
    std::thread starter([&] {
        for (int i = 0; i < 150; ++i) {
            if (!watcher_.Start(save_, kQuietSeconds, recorder_.Callback()).success) ++failed_starts;
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < 150; ++i) watcher_.Stop();
    });
    starter.join();
    stopper.join();
    writing = false;
    writer.join();

    EXPECT_EQ(failed_starts, 0);
    watcher_.Stop();
    EXPECT_FALSE(watcher_.IsRunning());

    // Still usable afterwards.
    StartWatching();
    const std::size_t before = recorder_.Count();
    WriteFile(save_ / "world.dat", "after the race");
    EXPECT_GE(recorder_.WaitFor(before + 1), before + 1);
}

// The notifier's bookkeeping: one watch per folder, added and dropped as folders come and go.
TEST(FolderChangeNotifierTest, WatchesFollowTheFoldersOfTheTree) {
    test::TempFolder root;
    fs::create_directories(root.path() / "a" / "b");
    fs::create_directories(root.path() / "c");
    // A link to a folder outside the tree is not followed.
    fs::create_directories(root.path() / "elsewhere" / "deep");
    fs::create_directories(root.path() / "tree");
    fs::rename(root.path() / "a", root.path() / "tree" / "a");
    fs::rename(root.path() / "c", root.path() / "tree" / "c");
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / "tree" / "link");
    const fs::path tree = root.path() / "tree";

    platform::FolderChangeNotifier notifier;
    platform::StopEvent stop;
    ASSERT_TRUE(stop.Create());
    std::string error;
    ASSERT_TRUE(notifier.Open(tree, &error)) << error;
    EXPECT_EQ(notifier.WatchedFolderCount(), 4u);  // tree, a, a/b, c

    // Waits until the queued events are taken in.
    const auto settle = [&] {
        while (notifier.Wait(stop, 200) != platform::FolderChangeNotifier::WaitResult::Timeout) {
        }
    };

    fs::create_directories(tree / "c" / "d" / "e");
    settle();
    EXPECT_EQ(notifier.WatchedFolderCount(), 6u);

    fs::remove_all(tree / "a");
    settle();
    EXPECT_EQ(notifier.WatchedFolderCount(), 4u);

    fs::rename(tree / "c", root.path() / "moved-out");
    settle();
    EXPECT_EQ(notifier.WatchedFolderCount(), 1u);
    // A folder moved out of the tree reports nothing any more.
    WriteFile(root.path() / "moved-out" / "d" / "x.dat", "outside");
    EXPECT_EQ(notifier.Wait(stop, 300), platform::FolderChangeNotifier::WaitResult::Timeout);

    stop.Signal();
    EXPECT_EQ(notifier.Wait(stop, 5000), platform::FolderChangeNotifier::WaitResult::Stopped);
}

}  // namespace
}  // namespace duskmere::core
