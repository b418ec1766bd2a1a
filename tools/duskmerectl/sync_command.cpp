// duskmerectl sync: the manual sync of the sync page, once.

#include <cstdio>

#include "tools/duskmerectl/command.h"
#include "tools/duskmerectl/status_text.h"

namespace duskmere::ctl {
namespace {

int Sync(const Arguments& arguments) {
    if (int usage = RequireNoArguments(kSyncCommand, arguments); usage != kExitSuccess) return usage;
    auto context = OpenContext();
    if (!context) return kExitFailure;

    // When the sync fails, only the message reaches stderr and nothing is printed to stdout.
    const auto synced = context->SyncNow("Manual sync");
    if (!synced.success) return ReportFailure(synced.message);
    // The action name and the decision's message are always printed first, e.g. "None: <message>".
    std::printf("%s: %s\n", SyncActionName(synced.value.action).c_str(), synced.value.message.c_str());
    // Only Upload and Download get the second, fixed result line. For Conflict, SyncResultText
    // would just repeat the message already printed.
    if (synced.value.action == core::SyncAction::Upload || synced.value.action == core::SyncAction::Download)
        std::printf("%s\n", SyncResultText(synced.value).c_str());
    return kExitSuccess;
}

}  // namespace

const Command kSyncCommand{
    "sync", "", "Synchronise the save with the hosted service now",
    "Compares the local save with the hosted one and carries the decision out: uploads a newer local save,\n"
    "or archives the local save and downloads a newer remote one. Prints the decision (None, Upload,\n"
    "Download or Conflict) with its reason. A conflict is left for a person to decide. The remote lock an\n"
    "upload takes is released before the command ends.\n",
    Sync};

}  // namespace duskmere::ctl
