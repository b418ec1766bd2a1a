// Driver of the idle-cost benchmark (idle_cost.sh): one launcher, that is one application context, hosting
// the stand-in server against the reference service in a temporary home, with nothing changing. The server
// writes its start save and then nothing (save interval 0); once that save has been uploaded the driver
// prints "READY <pid>" and leaves the launcher's own threads (save watcher, sync worker, lock heartbeat, log
// tail, process watcher) to their idle rounds. At the end of its standard input, or on SIGINT or SIGTERM, it
// stops the server with the final sync and exits. The service and the server run as child processes, so the
// driver's own CPU time is the launcher's.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/context/application_context.h"
#include "core/sync_decision.h"
#include "tests/support/reference_service.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using duskmere::app::ApplicationContext;
namespace test = duskmere::test;

int stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(stop_pipe[1], &byte, 1);
}

// Blocks until standard input ends or a stop signal arrives.
void WaitForEnd() {
    while (true) {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents != 0) return;
        if (waits[0].revents != 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) return;
        }
    }
}

int Run() {
    test::TempHome home;
    test::ReferenceService service;
    std::string error;
    if (!service.Start(&error)) {
        std::cerr << "reference service: " << error << "\n";
        return 1;
    }
    test::ScopedEnv base_url("DUSKMERE_HOSTED_BASE_URL", service.BaseUrl().c_str());
    test::ScopedEnv no_saves("DUSKMERE_STANDIN_SAVE_INTERVAL_MS", "0");

    // The shipped defaults (sync interval 60 s, lock TTL 60 s, so a heartbeat every 20 s), except a short
    // quiet period so the start save is settled sooner; idle, the watcher wakes once a second either way.
    duskmere::core::AppConfig config = test::StandInConfig(home.path() / "game", "idle world");
    config.api_key = test::ReferenceService::kDefaultApiKey;
    config.sync_quiet_period_seconds = 2;
    test::WriteLauncherConfig(home, config);

    auto context = std::make_unique<ApplicationContext>();
    const auto started = context->StartServer();
    if (!started.success) {
        std::cerr << "start: " << started.message << "\n";
        return 1;
    }
    // Settled: the start save is uploaded and nothing is pending; the server log has reached the buffer.
    const bool settled = test::WaitUntil(
        [&] {
            const auto status = context->sync_service->GetStatus();
            return status.status == duskmere::core::SyncStatus::InSync && !status.pending_change &&
                   !status.last_sync_utc.empty() &&
                   context->GetServerLogText().find("Save #1 written") != std::string::npos;
        },
        60s);
    if (!settled) {
        std::cerr << "the launcher did not settle: "
                  << duskmere::core::SyncStatusToString(context->sync_service->GetStatus().status) << "\n";
        return 1;
    }
    std::cout << "READY " << getpid() << std::endl;

    WaitForEnd();
    const auto stopped = context->StopServer();
    context.reset();
    std::cout << "STOPPED " << (stopped.success ? "ok" : stopped.message) << std::endl;
    return 0;
}

}  // namespace

int main() {
    // The handler only writes to a pipe, so a stop signal ends the driver through its normal shutdown.
    if (pipe(stop_pipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return Run();
}
