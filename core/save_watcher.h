#pragma once
// Watches the server's save folder while the server runs and calls back once per burst of writes: the call
// comes a quiet period after the last change of the burst, so a server writing many files (or one file many
// times) leads to one upload, not many. Start and stop may be called at the same time from different threads
// (the start path and the process-exit path); at most one watch runs at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/operation_result.h"

namespace duskmere::core {

namespace platform {
class FolderChangeNotifier;
class StopEvent;
}  // namespace platform

class SaveWatcher {
  public:
    // Runs on the watcher thread. It must not stop or restart this watcher (a thread cannot join itself).
    using ChangeCallback = std::function<void()>;

    SaveWatcher();
    ~SaveWatcher();
    SaveWatcher(const SaveWatcher&) = delete;
    SaveWatcher& operator=(const SaveWatcher&) = delete;

    // Replaces a running watch. Fails when the folder is missing or cannot be watched.
    OperationResult Start(const std::filesystem::path& folder, std::int32_t quiet_period_seconds,
                          ChangeCallback callback);
    // Ends the watch and waits for its thread. Changes not yet reported (a burst still in its quiet period)
    // are reported once before the thread ends, so nothing written up to the stop goes unnoticed. Stopping a
    // stopped watcher does nothing. Never call it with a lock held that the callback takes.
    void Stop();
    bool IsRunning() const;

    // How long the watch loop waits next: the rest of the quiet period (at least 100 ms) while a change
    // waits for it, else one second.
    static int WaitTimeoutMs(bool changed, std::int32_t quiet_period_seconds,
                             std::chrono::nanoseconds since_last_change);

  private:
    void StopLocked();
    static void WatchLoop(std::stop_token stop, std::unique_ptr<platform::FolderChangeNotifier> notifier,
                          const platform::StopEvent* stop_event, std::int32_t quiet_period_seconds,
                          const ChangeCallback& callback);

    // Serialises Start and Stop, held while a stopping thread is joined. The watch loop never takes it.
    mutable std::mutex mutex_;
    std::unique_ptr<platform::StopEvent> stop_event_;  // null while stopped; outlives the thread it stops
    std::jthread thread_;
};

}  // namespace duskmere::core
