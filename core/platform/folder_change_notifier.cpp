#include "core/platform/folder_change_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

namespace duskmere::core::platform {

namespace fs = std::filesystem;

namespace {

// File and folder creation, deletion and renaming, writes and attribute changes: the Windows filter of file
// names, folder names, size and last write, plus close-after-write and attributes so a write that only
// touches the time is seen too.
constexpr std::uint32_t kChangeMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

std::string ErrnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The folder is gone, is no folder any more, or may not be read: nothing there to watch.
bool IsVanished(int error) { return error == ENOENT || error == ENOTDIR || error == EACCES; }

}  // namespace

StopEvent::~StopEvent() {
    if (fd_ >= 0) ::close(fd_);
}

bool StopEvent::Create() {
    if (fd_ >= 0) return true;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_ >= 0;
}

void StopEvent::Signal() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never reached here) would fail with EAGAIN, and the event is signalled then anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

FolderChangeNotifier::~FolderChangeNotifier() { Close(); }

bool FolderChangeNotifier::Open(const fs::path& folder, std::string* error) {
    Close();
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) {
        if (error) *error = ErrnoText("inotify_init1", errno);
        return false;
    }
    root_ = folder;
    if (!WatchTree(folder, error)) {
        Close();
        return false;
    }
    return true;
}

void FolderChangeNotifier::Close() {
    if (fd_ >= 0) ::close(fd_);  // closing drops every watch with it
    fd_ = -1;
    folders_.clear();
}

bool FolderChangeNotifier::WatchFolder(const fs::path& folder, std::string* error) {
    // The root may be a link to the real save folder; below it links are not followed, so a link cannot pull
    // a folder outside the tree into the watch.
    std::uint32_t mask = kChangeMask | IN_ONLYDIR;
    if (folder != root_) mask |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
    if (wd < 0) {
        const int saved = errno;
        if (folder != root_ && IsVanished(saved)) return true;
        if (error) *error = ErrnoText("inotify_add_watch " + folder.string(), saved);
        return false;
    }
    folders_[wd] = folder;
    return true;
}

bool FolderChangeNotifier::WatchTree(const fs::path& folder, std::string* error) {
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        if (!WatchFolder(current, error)) return false;
        std::error_code walk_error;
        for (auto it = fs::directory_iterator(current, walk_error);
             !walk_error && it != fs::directory_iterator(); it.increment(walk_error)) {
            std::error_code status_error;
            if (fs::is_directory(it->symlink_status(status_error))) pending.push_back(it->path());
        }
    }
    return true;
}

void FolderChangeNotifier::UnwatchTree(const fs::path& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
        const fs::path relative = it->second.lexically_relative(folder);
        const bool inside = !relative.empty() && *relative.begin() != "..";
        if (inside) {
            ::inotify_rm_watch(fd_, it->first);
            it = folders_.erase(it);
        } else {
            ++it;
        }
    }
}

bool FolderChangeNotifier::DrainEvents() {
    bool changed = false;
    bool rescan = false;
    alignas(inotify_event) char buffer[16 * 1024];
    while (fd_ >= 0) {
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;  // EAGAIN: the queue is empty
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);

            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost, folder creations among them perhaps: count it as a change and walk again.
                changed = true;
                rescan = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {  // the folder is gone or its watch was removed
                folders_.erase(event->wd);
                continue;
            }
            const auto found = folders_.find(event->wd);
            if (found == folders_.end()) continue;  // an event of a watch already dropped
            if (event->mask & kChangeMask) changed = true;
            if ((event->mask & IN_ISDIR) && event->len > 0) {
                const fs::path child = found->second / event->name;
                if (event->mask & IN_MOVED_FROM) UnwatchTree(child);
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) WatchTree(child, nullptr);
            }
        }
    }
    if (rescan && fd_ >= 0) WatchTree(root_, nullptr);
    return changed;
}

bool FolderChangeNotifier::TakeQueuedChanges() { return fd_ >= 0 && DrainEvents(); }

FolderChangeNotifier::WaitResult FolderChangeNotifier::Wait(const StopEvent& stop, int timeout_ms) {
    pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) return WaitResult::Other;
    if (ready == 0) return WaitResult::Timeout;
    if (fds[0].revents & POLLIN) return WaitResult::Stopped;
    if (fds[1].revents & POLLIN) return DrainEvents() ? WaitResult::Changed : WaitResult::Other;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // A broken notification would wake every wait at once; from here on only the stop event and the
        // timeout can end a wait.
        Close();
    }
    return WaitResult::Other;
}

}  // namespace duskmere::core::platform
