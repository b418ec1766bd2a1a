// duskmerectl install [--repair]: install or repair the dedicated server from the hosted package, with its
// progress on standard output.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/duskmerectl/command.h"

namespace duskmere::ctl {
namespace {

// A bar redrawn in place on a terminal; elsewhere (a log file, a pipe) one line per whole percent or new
// step, so the output stays readable and small.
class ProgressDisplay {
  public:
    explicit ProgressDisplay(bool terminal) : terminal_(terminal) {}

    void Show(double fraction, const std::string& text) {
        std::lock_guard guard(mutex_);  // the download and the extraction may report from their own threads
        if (!std::isfinite(fraction)) fraction = 0.0;
        fraction = std::clamp(fraction, 0.0, 1.0);
        // The small margin keeps 0.29 at 29, not 28.999...
        const int percent = static_cast<int>(std::floor(fraction * 100.0 + 1e-9));
        if (percent == last_percent_ && text == last_text_) return;
        last_percent_ = percent;
        last_text_ = text;
        if (terminal_) {
            constexpr int kWidth = 30;
            const int filled = percent * kWidth / 100;
            // \r back to the line's start, \x1b[K clears what a longer previous text left behind.
            std::printf("\r[%s%s] %3d%% %s\x1b[K", std::string(filled, '#').c_str(),
                        std::string(kWidth - filled, '-').c_str(), percent, text.c_str());
            drawn_ = true;
        } else {
            std::printf("%d%% %s\n", percent, text.c_str());
        }
        std::fflush(stdout);
    }

    // Ends the bar's line, so what follows starts on a line of its own.
    void Finish() {
        std::lock_guard guard(mutex_);
        if (drawn_) std::printf("\n");
        drawn_ = false;
    }

  private:
    const bool terminal_;
    std::mutex mutex_;
    int last_percent_ = -1;
    std::string last_text_;
    bool drawn_ = false;
};

int Install(const Arguments& arguments) {
    bool repair = false;
    for (const std::string& argument : arguments) {
        if (argument == "--repair")
            repair = true;
        else
            return ReportUsageError(kInstallCommand, "unexpected argument '" + argument + "'");
    }
    auto context = OpenContext();
    if (!context) return kExitFailure;

    ProgressDisplay display(isatty(STDOUT_FILENO) == 1);
    const auto installed = context->InstallOrRepair(
        repair, [&display](double fraction, const std::string& text) { display.Show(fraction, text); });
    display.Finish();
    if (!installed.success) return ReportFailure(installed.message);
    std::printf("%s\nServer Exe: %s\n", installed.value.status_text.c_str(),
                installed.value.server_exe_path.c_str());
    return kExitSuccess;
}

}  // namespace

const Command kInstallCommand{
    "install", "[--repair]", "Install the dedicated server from the hosted package, or repair it",
    "Downloads the server package from the hosted service, checks its SHA-256 when one is known, extracts\n"
    "it and swaps it into the install folder (install_path); records the server executable's path in the\n"
    "configuration. Any failure leaves the existing install as it was.\n"
    "  --repair   the same steps over an existing install, reported as a repair\n"
    "Progress is a bar on a terminal and one line per percent otherwise.\n",
    Install};

}  // namespace duskmere::ctl
