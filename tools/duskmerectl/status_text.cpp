/*
 * Turns the core's state objects into the one-line texts the commands print. Each function only
 * formats its argument and reads no other state, so the same input always gives the same text. The
 * run command relies on this: it compares successive results and prints a line only when it
 * changed.
 */
#include "tools/duskmerectl/status_text.h"

namespace duskmere::ctl {

std::string ProcessLine(const core::ServerRuntimeState& state) {
    if (state.running) return "Server Running | Process ID: " + std::to_string(state.pid);
    std::string line = "Server Stopped";
    // A stopped state whose exit_code still equals kStillActive prints no code at all, so a bare
    // "Server Stopped" means no exit code has been recorded.
    if (state.exit_code != core::ServerRuntimeState::kStillActive)
        line += " | Exit Code: " + std::to_string(state.exit_code);
    return line;
}

std::string SyncStatusLine(const core::SyncStatusSnapshot& snapshot) {
    // The Hata field is always present, so an empty message ends the line with "Hata: " and
    // nothing after it.
    return "Durum: " + core::SyncStatusToString(snapshot.status) +
           " | Son Sync: " + (snapshot.last_sync_utc.empty() ? std::string("-") : snapshot.last_sync_utc) +
           " | Hata: " + snapshot.message;
}

std::string LockBadge(const core::SyncStatusSnapshot& snapshot) {
    // lock_is_mine is tested first, so a lock this machine holds reads "Lock Owned" even though
    // lock.exists is also true for it.
    if (snapshot.lock_is_mine) return "Lock Owned";
    return snapshot.lock.exists ? "Remote Locked" : "Lock Free";
}

std::string LockOwnerText(const core::LockInfo& lock) {
    // The owner id is never shown without a name: an empty name gives "-" even when an id is set.
    if (lock.owner_machine_name.empty()) return "-";
    return lock.owner_machine_name + " / " + lock.owner_machine_id;
}

std::string NetworkText(const core::SyncStatusSnapshot& snapshot) {
    return snapshot.remote_status_known ? "Ulasilabilir" : "Offline";
}

std::string SyncActionName(core::SyncAction action) {
    switch (action) {
        case core::SyncAction::None:
            return "None";
        case core::SyncAction::Upload:
            return "Upload";
        case core::SyncAction::Download:
            return "Download";
        case core::SyncAction::Conflict:
            return "Conflict";
    }
    // Reached only for a value outside the four enumerators, since each of them returns inside the
    // switch.
    return "Unknown";
}

std::string SyncResultText(const core::SyncDecision& decision) {
    switch (decision.action) {
        case core::SyncAction::Upload:
            return "Local save daha yeniydi; sunucuya sync edildi.";
        case core::SyncAction::Download:
            return "Remote save daha yeniydi; once local arsiv alindi ve ardindan sync indirildi.";
        case core::SyncAction::None:
            // For None, the fixed sentence is used only when the decision has no message. Conflict
            // and any other action return the message unchanged.
            return decision.message.empty() ? "Local ve remote save zaten senkron." : decision.message;
        default:
            return decision.message;
    }
}

std::string BackupRow(const core::BackupInfo& backup) {
    std::string row = backup.version_id + " | " + backup.created_at + " | " +
                      std::to_string(backup.package_size) + " bytes";
    // Only the service's current version gets the suffix, e.g. "v12 | <time> | 4096 bytes |
    // current".
    if (backup.is_current) row += " | current";
    return row;
}

}  // namespace duskmere::ctl
