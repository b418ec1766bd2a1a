// duskmerectl update-check: is there a newer launcher?

#include <cstdio>

#include "tools/duskmerectl/command.h"

namespace duskmere::ctl {
namespace {

// Success is returned whether or not an update exists. Only a failed check returns failure, so a
// script has to read stdout to tell the two apart.
int UpdateCheck(const Arguments& arguments) {
    if (int usage = RequireNoArguments(kUpdateCheckCommand, arguments); usage != kExitSuccess) return usage;
    auto context = OpenContext();
    if (!context) return kExitFailure;

    const auto checked = context->CheckForUpdates();
    if (!checked.success) return ReportFailure(checked.message);
    if (!checked.value.update_available) {
        std::printf("Guncel surum kullaniyorsunuz.\n");
        return kExitSuccess;
    }
    std::printf("Yeni surum mevcut: %s\n", checked.value.latest_version.c_str());
    // The download address appears only when the manifest gave one, so the newer-version answer is
    // one or two lines.
    if (!checked.value.download_url.empty()) std::printf("%s\n", checked.value.download_url.c_str());
    return kExitSuccess;
}

}  // namespace

const Command kUpdateCheckCommand{
    "update-check", "", "Check whether a newer launcher is available",
    "Reads the update manifest at the configured update_manifest_url and compares its version with this\n"
    "launcher's (1.0.0). Prints the newer version and its download address when there is one. Downloads\n"
    "and installs nothing. With no update_manifest_url configured there is never an update.\n",
    UpdateCheck};

}  // namespace duskmere::ctl
