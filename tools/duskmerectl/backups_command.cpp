// duskmerectl backups: the remote versions of the save, one per line.

#include <cstdio>

#include "tools/duskmerectl/command.h"
#include "tools/duskmerectl/status_text.h"

namespace duskmere::ctl {
namespace {

// Prints one row per remote version, or nothing when there are none.
int Backups(const Arguments& arguments) {
    // Any extra argument gives the usage status, which is returned as it is.
    if (int usage = RequireNoArguments(kBackupsCommand, arguments); usage != kExitSuccess) return usage;
    auto context = OpenContext();
    if (!context) return kExitFailure;

    const auto listed = context->ListBackups();
    // On a failed listing, only the message goes to standard error; an empty list still exits with
    // success.
    if (!listed.success) return ReportFailure(listed.message);
    for (const core::BackupInfo& backup : listed.value) std::printf("%s\n", BackupRow(backup).c_str());
    return kExitSuccess;
}

}  // namespace

// The synopsis is empty, so the usage line is just "Usage: duskmerectl backups".
const Command kBackupsCommand{
    "backups", "", "List the remote versions of the save",
    "Prints one line per remote version, as the sync page lists them:\n"
    "  <version id> | <created at> | <size> bytes [| current]\n"
    "Nothing is printed when the service holds no version. 'duskmerectl download VERSION' restores one.\n",
    Backups};

}  // namespace duskmere::ctl
