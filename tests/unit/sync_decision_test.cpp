#include "core/sync_decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace duskmere::core {
namespace {

namespace msg = sync_messages;

const std::string kHashL(64, 'a');    // the local save now
const std::string kHashR(64, 'b');    // the remote save now
const std::string kHashOld(64, 'c');  // what both sides had at the last sync

// A side of the comparison; nullopt when that side has no save.
std::optional<SaveManifest> Side(const std::string& hash, const std::string& latest_write) {
    SaveManifest manifest;
    manifest.overall_package_hash = hash;
    manifest.latest_write_time_utc = latest_write;
    manifest.files.push_back({"a.dat", 1, latest_write, std::string(64, '0'), ""});
    return manifest;
}

struct DecisionCase {
    const char* name;
    std::optional<SaveManifest> local;
    std::optional<SaveManifest> remote;
    std::string last_local;
    std::string last_remote;
    SyncAction action;
    const char* message;
};

const char* kT0 = "2026-12-05T12:00:00Z";
const char* kT0Plus4 = "2026-12-05T12:00:04Z";
const char* kT0Plus5 = "2026-12-05T12:00:05Z";
const char* kT0Plus6 = "2026-12-05T12:00:06Z";
const char* kT0Minus60 = "2026-12-05T11:59:00Z";

std::vector<DecisionCase> Cases() {
    return {
        // Rules 1 to 3: which sides exist.
        {"NoSides", std::nullopt, std::nullopt, "", "", SyncAction::None, msg::kNothing},
        {"NoSidesWithHistory", std::nullopt, std::nullopt, kHashOld, kHashOld, SyncAction::None,
         msg::kNothing},
        {"OnlyRemote", std::nullopt, Side(kHashR, kT0), "", "", SyncAction::Download, msg::kOnlyRemote},
        {"OnlyRemoteEvenIfLocalWasKnown", std::nullopt, Side(kHashR, kT0), kHashR, kHashR,
         SyncAction::Download, msg::kOnlyRemote},
        {"OnlyLocal", Side(kHashL, kT0), std::nullopt, "", "", SyncAction::Upload, msg::kOnlyLocal},
        // Rule 4 comes before the times and the history.
        {"EqualHashes", Side(kHashL, kT0), Side(kHashL, kT0Plus6), kHashOld, "", SyncAction::None,
         msg::kEqual},
        // Rule 5: only the remote moved, whatever the times say (local even looks much newer).
        {"RemoteChangedSinceSync", Side(kHashOld, kT0Plus6), Side(kHashR, kT0Minus60), kHashOld, kHashOld,
         SyncAction::Download, msg::kRemoteChanged},
        // Rule 6: only the local side moved, remote looks newer by the clock.
        {"LocalChangedSinceSync", Side(kHashL, kT0Minus60), Side(kHashOld, kT0Plus6), kHashOld, kHashOld,
         SyncAction::Upload, msg::kLocalChanged},
        // One known version is enough to use the history: last local set, last remote empty.
        {"OnlyLastLocalKnownRemoteMoved", Side(kHashOld, kT0), Side(kHashR, kT0), kHashOld, "",
         SyncAction::Download, msg::kRemoteChanged},
        {"OnlyLastRemoteKnownLocalMoved", Side(kHashL, kT0), Side(kHashOld, kT0), "", kHashOld,
         SyncAction::Upload, msg::kLocalChanged},
        // Both versions empty: the times alone decide, a tie is a conflict.
        {"NoHistoryTimesTie", Side(kHashL, kT0), Side(kHashR, kT0), "", "", SyncAction::Conflict,
         msg::kConflict},
        {"NoHistoryRemoteNewer", Side(kHashL, kT0), Side(kHashR, kT0Plus6), "", "", SyncAction::Download,
         msg::kRemoteNewer},
        {"NoHistoryLocalNewer", Side(kHashL, kT0Plus6), Side(kHashR, kT0), "", "", SyncAction::Upload,
         msg::kLocalNewer},
        // Both changed since the last sync: the 5-second tolerance, strict on both sides.
        {"BothChangedLocal4sNewer", Side(kHashL, kT0Plus4), Side(kHashR, kT0), kHashOld, kHashOld,
         SyncAction::Conflict, msg::kConflict},
        {"BothChangedLocal5sNewer", Side(kHashL, kT0Plus5), Side(kHashR, kT0), kHashOld, kHashOld,
         SyncAction::Conflict, msg::kConflict},
        {"BothChangedLocal6sNewer", Side(kHashL, kT0Plus6), Side(kHashR, kT0), kHashOld, kHashOld,
         SyncAction::Upload, msg::kLocalNewer},
        {"BothChangedRemote4sNewer", Side(kHashL, kT0), Side(kHashR, kT0Plus4), kHashOld, kHashOld,
         SyncAction::Conflict, msg::kConflict},
        {"BothChangedRemote5sNewer", Side(kHashL, kT0), Side(kHashR, kT0Plus5), kHashOld, kHashOld,
         SyncAction::Conflict, msg::kConflict},
        {"BothChangedRemote6sNewer", Side(kHashL, kT0), Side(kHashR, kT0Plus6), kHashOld, kHashOld,
         SyncAction::Download, msg::kRemoteNewer},
        // Neither side matches its last known version in the expected way: both "unchanged" cannot differ, so
        // local == last local and remote == last remote with different hashes falls through to the times too.
        {"NeitherChangedButDifferent", Side(kHashL, kT0), Side(kHashR, kT0Plus6), kHashL, kHashR,
         SyncAction::Download, msg::kRemoteNewer},
        // Hash comparison is exact: an upper-case copy of the same digits is another version.
        {"HashCaseMatters", Side("ABC", kT0), Side("abc", kT0), "", "", SyncAction::Conflict, msg::kConflict},
        // An unreadable time counts as the epoch, so the readable side is far newer.
        {"UnreadableLocalTime", Side(kHashL, "gestern"), Side(kHashR, kT0), "", "", SyncAction::Download,
         msg::kRemoteNewer},
    };
}

class DecideSyncTest : public testing::TestWithParam<DecisionCase> {};

TEST_P(DecideSyncTest, FirstMatchingRuleDecides) {
    const DecisionCase& c = GetParam();
    const SyncDecision decision = DecideSync(c.local, c.remote, c.last_local, c.last_remote);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Rules, DecideSyncTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

TEST(SyncStatusToStringTest, DisplayNames) {
    const std::vector<std::pair<std::int32_t, const char*>> cases = {
        {0, "Unknown"},    {1, "In Sync"},      {2, "Pending"},     {3, "Uploading"},     {4, "Downloading"},
        {5, "Error"},      {6, "Remote Newer"}, {7, "Local Newer"}, {8, "Remote Locked"}, {9, "Offline"},
        {10, "Read Only"}, {11, "Unknown"},     {-1, "Unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(SyncStatusToString(static_cast<SyncStatus>(value)), name) << value;
    }
}

}  // namespace
}  // namespace duskmere::core
