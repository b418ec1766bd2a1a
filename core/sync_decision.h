#pragma once
// The sync status model and the rules that decide, from the local and the remote manifest and the versions
// both sides had at the last sync, whether the local or the remote save wins. Pure functions, no state.

#include <cstdint>
#include <optional>
#include <string>

#include "core/save_manifest.h"

namespace duskmere::core {

enum class SyncStatus : std::int32_t {
    Unknown = 0,
    InSync = 1,
    Pending = 2,
    Uploading = 3,
    Downloading = 4,
    Error = 5,
    RemoteNewer = 6,
    LocalNewer = 7,
    RemoteLocked = 8,
    Offline = 9,
    ReadOnly = 10,
};

// Display name; "Unknown" for any value outside the enumeration.
std::string SyncStatusToString(SyncStatus status);

enum class SyncAction : std::int32_t {
    None = 0,      // nothing to transfer
    Upload = 1,    // the local save wins
    Download = 2,  // the remote save wins
    Conflict = 3,  // a person has to decide
};

struct SyncDecision {
    SyncAction action = SyncAction::None;
    std::string message;

    bool operator==(const SyncDecision&) const = default;
};

namespace sync_messages {
inline constexpr const char* kNothing = "Local veya remote save bulunmuyor.";
inline constexpr const char* kOnlyRemote = "Remote save mevcut, local save yok.";
inline constexpr const char* kOnlyLocal = "Local save mevcut, remote save yok.";
inline constexpr const char* kEqual = "Local ve remote save senkron.";
inline constexpr const char* kRemoteChanged = "Son senkronizasyondan beri remote save degismis.";
inline constexpr const char* kLocalChanged = "Son senkronizasyondan beri local save degismis.";
inline constexpr const char* kRemoteNewer = "Remote save daha yeni gorunuyor.";
inline constexpr const char* kLocalNewer = "Local save daha yeni gorunuyor.";
inline constexpr const char* kConflict = "Local ve remote save uyusmuyor. Manuel karar gerekiyor.";
}  // namespace sync_messages

// Write times closer than this (or exactly this far apart) cannot tell which side is newer.
inline constexpr std::int64_t kSyncTimeToleranceSeconds = 5;

// The first matching of nine rules decides: presence of each side, equal hashes, which side changed since the
// last sync, then which side was written later (beyond the tolerance); otherwise a conflict.
SyncDecision DecideSync(const std::optional<SaveManifest>& local, const std::optional<SaveManifest>& remote,
                        const std::string& last_known_local_version,
                        const std::string& last_known_remote_version);

}  // namespace duskmere::core
