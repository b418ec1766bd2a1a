// duskmerectl download [VERSION]: replace the local save with a remote version (the latest by default).

#include <cstdio>
#include <string>

#include "tools/duskmerectl/command.h"

namespace duskmere::ctl {
namespace {

// Takes at most one argument, the version id, and prints the version that was put in place.
int Download(const Arguments& arguments) {
    if (arguments.size() > 1) return ReportUsageError(kDownloadCommand, "too many arguments");
    // A leading "-" is read as an option and none is accepted, so a version id starting with "-"
    // cannot be given.
    if (!arguments.empty() && arguments.front().starts_with("-"))
        return ReportUsageError(kDownloadCommand, "unknown option '" + arguments.front() + "'");
    // An empty version is passed when none is given, which stands for the latest version, as the
    // details text states.
    const std::string version = arguments.empty() ? std::string() : arguments.front();

    auto context = OpenContext();
    if (!context) return kExitFailure;
    const auto downloaded = context->DownloadLatest(version);
    if (!downloaded.success) return ReportFailure(downloaded.message);
    // Reports the restored version's id and its number of files.
    std::printf("Remote Versiyon: %s | %zu files\n", downloaded.value.version_id.c_str(),
                downloaded.value.files.size());
    return kExitSuccess;
}

}  // namespace

// The synopsis brackets VERSION because it may be left out.
const Command kDownloadCommand{
    "download", "[VERSION]", "Replace the local save with a remote version (default: the latest)",
    "Downloads the given remote version of the save (a version id as 'duskmerectl backups' lists it), or\n"
    "the latest one, verifies it, archives the local save into local-backups and puts the download in its\n"
    "place. Refused while a server runs.\n",
    Download};

}  // namespace duskmere::ctl
