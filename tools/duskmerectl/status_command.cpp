// duskmerectl status: the server process, the sync status and what the hosted service says about the save.

#include <cstdio>
#include <string>

#include "tools/duskmerectl/command.h"
#include "tools/duskmerectl/status_text.h"

namespace duskmere::ctl {
namespace {

// Each item goes on a line of its own on stdout. Errors go only through ReportFailure.
void PrintLine(const std::string& line) { std::printf("%s\n", line.c_str()); }

// The local lines are printed even when the remote query failed. The failure only decides the exit
// status, at the very end.
int Status(const Arguments& arguments) {
    if (int usage = RequireNoArguments(kStatusCommand, arguments); usage != kExitSuccess) return usage;
    auto context = OpenContext();
    if (!context) return kExitFailure;

    // The remote status first: it refreshes the lock and the network state that the snapshot then shows.
    const auto remote = context->RefreshRemoteStatus();
    // These are read after RefreshRemoteStatus, so the lock badge, the owner, the heartbeat and
    // the network text show the state as it was just refreshed.
    const core::AppConfig config = context->GetConfig();
    const core::ServerRuntimeState state = context->process_service->GetState();
    const core::SyncStatusSnapshot snapshot = context->sync_service->GetStatus();

    PrintLine(ProcessLine(state));
    PrintLine("Save Name: " + config.save_name);
    PrintLine("Machine ID: " + config.machine_id);
    PrintLine(SyncStatusLine(snapshot));
    PrintLine("Son Local Save: " + snapshot.local_latest_write_utc);
    PrintLine("Son Remote Save: " + snapshot.remote_latest_write_utc);
    PrintLine("Ag Durumu: " + NetworkText(snapshot));
    PrintLine(LockBadge(snapshot));
    PrintLine("Lock Sahibi: " + LockOwnerText(snapshot.lock));
    PrintLine("Son Heartbeat: " + snapshot.lock.last_heartbeat_utc);
    // A version is shown only when the request succeeded, a manifest came back and its version_id
    // is not empty. Otherwise "-" is printed, so the line appears in every case.
    const bool has_version = remote.success && remote.value.latest_manifest.has_value() &&
                             !remote.value.latest_manifest->version_id.empty();
    PrintLine("Remote Versiyon: " +
              (has_version ? remote.value.latest_manifest->version_id : std::string("-")));

    // Checked only after every line is printed, so a failed service call still shows the full
    // local state before exiting with failure.
    if (!remote.success) return ReportFailure(remote.message);
    return kExitSuccess;
}

}  // namespace

const Command kStatusCommand{
    "status", "", "Show the server process, the sync status and the remote lock and version",
    "Asks the hosted save service for the save's status, then prints the server process state, the save\n"
    "name, this machine's id, the sync status line, the lock (owner and last heartbeat), and the latest\n"
    "remote version. A server is only ever running under 'duskmerectl run' or the launcher window of that\n"
    "run; this command starts none. Fails (exit 1) when the service cannot be asked; the local lines are\n"
    "printed all the same.\n",
    Status};

}  // namespace duskmere::ctl
