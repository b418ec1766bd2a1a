// duskmerectl run: starts the server with the launcher's full start path and stays in the foreground,
// printing state changes and the server's log, until SIGINT, SIGTERM or SIGHUP, or until the server ends on
// its own; then stops it with the final sync and the lock release.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/duskmerectl/command.h"
#include "tools/duskmerectl/log_text_follower.h"
#include "tools/duskmerectl/status_text.h"

namespace duskmere::ctl {
namespace {

// How often the state and the log are looked at; the log tail itself reads the file once a second.
constexpr long kPollNanoseconds = 250'000'000;
constexpr const char* kPrefix = "[duskmerectl] ";

// SIGHUP too: a closed terminal should stop the server properly rather than leave it and its lock behind.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// Waits up to one poll interval for a stop signal; its number, or 0 when none came.
int WaitForStopSignal(const sigset_t& signals) {
    const timespec timeout{0, kPollNanoseconds};
    const int received = sigtimedwait(&signals, nullptr, &timeout);
    return received > 0 ? received : 0;  // EAGAIN (no signal) and EINTR alike: look at the state again
}

// Prints what changed since the last look: the process state, the sync status line, the lock, and the text
// the server's log gained.
class Reporter {
  public:
    explicit Reporter(app::ApplicationContext& context) : context_(context) {}

    void Poll() {
        SayIfChanged(ProcessLine(context_.process_service->GetState()), process_line_);
        const core::SyncStatusSnapshot snapshot = context_.sync_service->GetStatus();
        SayIfChanged(SyncStatusLine(snapshot), sync_line_);
        SayIfChanged(LockBadge(snapshot), lock_line_);
        const std::string added = log_.Next(context_.GetServerLogText());
        if (!added.empty()) {
            std::fwrite(added.data(), 1, added.size(), stdout);
            at_line_start_ = added.back() == '\n';
        }
        std::fflush(stdout);
    }

    void Say(const std::string& line) {
        // A log piece can end inside a line; our own line still starts on a line of its own.
        if (!at_line_start_) std::fputc('\n', stdout);
        std::printf("%s%s\n", kPrefix, line.c_str());
        at_line_start_ = true;
        std::fflush(stdout);
    }

  private:
    void SayIfChanged(const std::string& line, std::string& last) {
        if (line == last) return;
        last = line;
        Say(line);
    }

    app::ApplicationContext& context_;
    std::string process_line_;
    std::string sync_line_;
    std::string lock_line_;
    LogTextFollower log_;
    bool at_line_start_ = true;
};

int RunServer(const Arguments& arguments) {
    if (int usage = RequireNoArguments(kRunCommand, arguments); usage != kExitSuccess) return usage;

    // Blocked before the context exists, so every thread it starts inherits the mask: a stop signal then
    // stays pending until the loop below collects it, and no handler has to do anything.
    const sigset_t signals = StopSignals();
    if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
        return ReportFailure(std::string("pthread_sigmask: ") + std::strerror(error));

    auto context = OpenContext();
    if (!context) return kExitFailure;
    Reporter reporter(*context);

    reporter.Say("StartServer basladi.");
    const core::OperationResult started = context->StartServer();
    if (!started.success) return ReportFailure(started.message);

    int received = 0;
    for (;;) {
        reporter.Poll();
        if (!context->process_service->GetState().running) break;
        received = WaitForStopSignal(signals);
        if (received != 0) break;
    }
    // Read before the stop: whether the server ended on its own and how.
    const core::ServerRuntimeState ended = context->process_service->GetState();
    if (received != 0) reporter.Say(std::string("SIG") + sigabbrev_np(received) + ": server durduruluyor.");

    // Also after an exit of its own, whose hook has already made the final sync: this one then finds nothing
    // left to do, or retries what failed there.
    const core::OperationResult stopped = context->StopServer();
    reporter.Poll();
    if (!stopped.success) return ReportFailure(stopped.message);
    if (received == 0 && ended.unexpected_exit) return ReportFailure("Server beklenmedik sekilde kapandi.");

    // A failed final upload keeps the change pending and the lock held; saying "done" would hide that.
    const core::SyncStatusSnapshot snapshot = context->sync_service->GetStatus();
    if (snapshot.pending_change || snapshot.lock_is_mine)
        return ReportFailure(snapshot.message.empty() ? SyncStatusLine(snapshot) : snapshot.message);
    return kExitSuccess;
}

}  // namespace

const Command kRunCommand{
    "run", "", "Start the server and stay in the foreground until Ctrl+C",
    "Starts the server as the launcher's Start button does: saves the configuration, brings the save up to\n"
    "date with the hosted service, takes the remote lock, starts the server process, follows its log and\n"
    "watches the save folder, uploading changes while it runs. Prints the state changes (lines starting\n"
    "with '[duskmerectl] ') and the server's log as it grows.\n"
    "SIGINT (Ctrl+C), SIGTERM or SIGHUP stops the server, makes the final sync and releases the lock. When\n"
    "the server ends on its own the same final steps run and the command ends. A signal that comes while\n"
    "the start is still under way is acted on as soon as the start has finished.\n"
    "Exit status 0 after a clean stop; 1 when the start is refused or fails, when the server crashed, or\n"
    "when the final sync could not upload (the message on standard error).\n",
    RunServer};

}  // namespace duskmere::ctl
