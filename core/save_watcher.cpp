#include "core/save_watcher.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/platform/folder_change_notifier.h"
#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {
constexpr int kIdleWaitMs = 1000;
constexpr int kShortestWaitMs = 100;
}  // namespace

SaveWatcher::SaveWatcher() = default;

SaveWatcher::~SaveWatcher() { Stop(); }

OperationResult SaveWatcher::Start(const fs::path& folder, std::int32_t quiet_period_seconds,
                                   ChangeCallback callback) {
    std::lock_guard guard(mutex_);
    StopLocked();

    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return OperationResult::Fail("Izlenecek save klasoru bulunamadi: " + PathToUtf8(folder));
    }

    auto stop_event = std::make_unique<platform::StopEvent>();
    if (!stop_event->Create()) return OperationResult::Fail("Save watcher stop event olusturulamadi.");

    // Opened here rather than on the thread: a watch that cannot be set up (the system's inotify limits) is
    // reported to the caller instead of leaving the server to run unwatched without a word, and writes made
    // right after Start returns are already queued.
    auto notifier = std::make_unique<platform::FolderChangeNotifier>();
    std::string open_error;
    if (!notifier->Open(folder, &open_error)) {
        return OperationResult::Fail("Save klasoru izlenemiyor: " + open_error);
    }

    const platform::StopEvent* event = stop_event.get();
    stop_event_ = std::move(stop_event);
    thread_ = std::jthread([notifier = std::move(notifier), event, quiet_period_seconds,
                            callback = std::move(callback)](std::stop_token stop) mutable {
        WatchLoop(stop, std::move(notifier), event, quiet_period_seconds, callback);
    });
    return OperationResult::Ok();
}

void SaveWatcher::Stop() {
    std::lock_guard guard(mutex_);
    StopLocked();
}

void SaveWatcher::StopLocked() {
    if (stop_event_) stop_event_->Signal();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    stop_event_.reset();
}

bool SaveWatcher::IsRunning() const {
    std::lock_guard guard(mutex_);
    return thread_.joinable();
}

int SaveWatcher::WaitTimeoutMs(bool changed, std::int32_t quiet_period_seconds,
                               std::chrono::nanoseconds since_last_change) {
    if (!changed) return kIdleWaitMs;
    const std::int64_t quiet_ns = static_cast<std::int64_t>(quiet_period_seconds) * 1'000'000'000;
    const std::int64_t remaining_ms = (quiet_ns - since_last_change.count()) / 1'000'000;
    // A quiet period of many days would not fit the wait's int; waking once a day changes nothing.
    return static_cast<int>(std::clamp<std::int64_t>(remaining_ms, kShortestWaitMs, 86'400'000));
}

void SaveWatcher::WatchLoop(std::stop_token stop, std::unique_ptr<platform::FolderChangeNotifier> notifier,
                            const platform::StopEvent* stop_event, std::int32_t quiet_period_seconds,
                            const ChangeCallback& callback) {
    using Clock = std::chrono::steady_clock;
    const auto quiet = std::chrono::seconds(quiet_period_seconds);
    bool changed = false;
    Clock::time_point last = Clock::now();

    // A failing callback must not end the process; the next burst calls it again.
    const auto report = [&callback] {
        try {
            if (callback) callback();
        } catch (...) {
        }
    };

    while (!stop.stop_requested()) {
        const int timeout = WaitTimeoutMs(changed, quiet_period_seconds, Clock::now() - last);
        const auto result = notifier->Wait(*stop_event, timeout);
        if (result == platform::FolderChangeNotifier::WaitResult::Stopped) break;
        if (result == platform::FolderChangeNotifier::WaitResult::Changed) {
            changed = true;
            last = Clock::now();
        } else if (result == platform::FolderChangeNotifier::WaitResult::Timeout && changed &&
                   Clock::now() - last >= quiet) {
            changed = false;
            report();
        }
    }

    // The watch is stopped right after the server ended, and a server that stops cleanly writes its last
    // save on the way out: a burst still in its quiet period (or still queued) is reported now, or the final
    // sync would find nothing pending and leave that save on this machine only.
    if (notifier->TakeQueuedChanges() || changed) report();
}

}  // namespace duskmere::core
