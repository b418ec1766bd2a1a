#pragma once
// The lines duskmerectl prints about the server, the sync status, the lock and the remote save. They use the
// labels and texts the launcher's pages show, so a shell user reads the same words as a window user.

#include <string>

#include "core/api_client.h"
#include "core/lock_service.h"
#include "core/process_service.h"
#include "core/sync_decision.h"
#include "core/sync_service.h"

namespace duskmere::ctl {

// "Server Running | Process ID: <pid>", or "Server Stopped", with " | Exit Code: <code>" once one is known.
std::string ProcessLine(const core::ServerRuntimeState& state);
// "Durum: <status> | Son Sync: <time or -> | Hata: <message>".
std::string SyncStatusLine(const core::SyncStatusSnapshot& snapshot);
// "Lock Owned", "Remote Locked" or "Lock Free".
std::string LockBadge(const core::SyncStatusSnapshot& snapshot);
// "<owner name> / <owner id>", or "-" when the owner name is empty.
std::string LockOwnerText(const core::LockInfo& lock);
// "Ulasilabilir" or "Offline".
std::string NetworkText(const core::SyncStatusSnapshot& snapshot);

// "None", "Upload", "Download", "Conflict".
std::string SyncActionName(core::SyncAction action);
// What a finished manual sync did, in the words of the sync page's result dialog.
std::string SyncResultText(const core::SyncDecision& decision);

// "<version> | <created at> | <size> bytes", with " | current" for the service's current version.
std::string BackupRow(const core::BackupInfo& backup);

}  // namespace duskmere::ctl
