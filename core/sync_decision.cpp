/*
 * Maps sync states to display names and picks a sync action from the two manifests plus the hashes
 * both sides had at the last sync.
 */
#include "core/sync_decision.h"

#include "core/time_utils.h"

namespace duskmere::core {

std::string SyncStatusToString(SyncStatus status) {
    switch (status) {
        case SyncStatus::InSync:
            return "In Sync";
        case SyncStatus::Pending:
            return "Pending";
        case SyncStatus::Uploading:
            return "Uploading";
        case SyncStatus::Downloading:
            return "Downloading";
        case SyncStatus::Error:
            return "Error";
        case SyncStatus::RemoteNewer:
            return "Remote Newer";
        case SyncStatus::LocalNewer:
            return "Local Newer";
        case SyncStatus::RemoteLocked:
            return "Remote Locked";
        case SyncStatus::Offline:
            return "Offline";
        case SyncStatus::ReadOnly:
            return "Read Only";
        case SyncStatus::Unknown:
            // Unknown breaks out instead of returning, so it shares the fallback with any
            // out-of-range value cast into the enum.
            break;
    }
    return "Unknown";
}

SyncDecision DecideSync(const std::optional<SaveManifest>& local, const std::optional<SaveManifest>& remote,
                        const std::string& last_known_local_version,
                        const std::string& last_known_remote_version) {
    using namespace sync_messages;
    if (!local && !remote) return {SyncAction::None, kNothing};
    if (!local) return {SyncAction::Download, kOnlyRemote};
    if (!remote) return {SyncAction::Upload, kOnlyLocal};

    const std::string& local_hash = local->overall_package_hash;
    const std::string& remote_hash = remote->overall_package_hash;
    // Equal overall hashes settle it, whatever the write times or the remembered versions say.
    if (local_hash == remote_hash) return {SyncAction::None, kEqual};

    // Only one side moved since both were last seen equal: that side wins whatever the clocks say.
    if (!last_known_local_version.empty() || !last_known_remote_version.empty()) {
        // Runs when at least one version is remembered. Example: both remembered as X, local now
        // Y, remote still X gives Upload. If both sides changed, or neither, the decision falls
        // through to write times.
        const bool local_changed = local_hash != last_known_local_version;
        const bool remote_changed = remote_hash != last_known_remote_version;
        if (!local_changed && remote_changed) return {SyncAction::Download, kRemoteChanged};
        if (local_changed && !remote_changed) return {SyncAction::Upload, kLocalChanged};
    }

    // Machines' clocks and file times are never exact: only a clear lead counts.
    const auto tolerance = std::chrono::seconds(kSyncTimeToleranceSeconds);
    const TimePoint local_time = ParseUtcTime(local->latest_write_time_utc);
    const TimePoint remote_time = ParseUtcTime(remote->latest_write_time_utc);
    // With the 5 s tolerance, local 12:00:00 and remote 12:00:06 gives Download. A remote time of
    // exactly 12:00:05 is not a clear lead, fails both tests and ends in Conflict.
    if (local_time + tolerance < remote_time) return {SyncAction::Download, kRemoteNewer};
    if (remote_time + tolerance < local_time) return {SyncAction::Upload, kLocalNewer};
    return {SyncAction::Conflict, kConflict};
}

}  // namespace duskmere::core
