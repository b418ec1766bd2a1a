#pragma once
// Change notification for a whole folder tree on inotify: one watch on the folder and on every subfolder,
// subfolders that appear later watched as they appear, and any creation, deletion, rename, write or attribute
// change anywhere in the tree reported as one signal. A wait covers that signal and a stop event together,
// with a timeout, so a watching thread sleeps until something happens or it is asked to end.

#include <filesystem>
#include <map>
#include <string>

namespace duskmere::core::platform {

// An eventfd used as a manual-reset event: once signalled it stays signalled until closed.
class StopEvent {
  public:
    StopEvent() = default;
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    // False when no eventfd could be made.
    bool Create();
    void Signal();
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class FolderChangeNotifier {
  public:
    enum class WaitResult {
        Stopped,  // the stop event is signalled (it wins when both are ready)
        Changed,  // something in the tree changed; the queued events have been consumed
        Timeout,
        Other,  // woken without a change (only bookkeeping events, an interrupted wait, a wait failure)
    };

    FolderChangeNotifier() = default;
    ~FolderChangeNotifier();
    FolderChangeNotifier(const FolderChangeNotifier&) = delete;
    FolderChangeNotifier& operator=(const FolderChangeNotifier&) = delete;

    // Watches the folder and every subfolder below it. On failure returns false and *error says why; a
    // subfolder that vanishes while the tree is walked is simply left out.
    bool Open(const std::filesystem::path& folder, std::string* error);
    // Waits until the stop event is signalled, the tree changes, or the timeout passes. After a change the
    // queue is drained and new or moved subfolders are watched, so the next wait sees only later changes.
    WaitResult Wait(const StopEvent& stop, int timeout_ms);
    // Consumes what is queued without waiting; true when a change was among it.
    bool TakeQueuedChanges();
    void Close();

    // How many folders are watched now (for tests of the subfolder bookkeeping).
    std::size_t WatchedFolderCount() const { return folders_.size(); }

  private:
    // Adds a watch on the folder and every folder below it; returns false only when the folder itself could
    // not be watched for a reason other than having vanished.
    bool WatchTree(const std::filesystem::path& folder, std::string* error);
    bool WatchFolder(const std::filesystem::path& folder, std::string* error);
    // Drops the watches of a folder that left the tree, and of every folder below it.
    void UnwatchTree(const std::filesystem::path& folder);
    // Reads every queued event; true when one of them is a change.
    bool DrainEvents();

    int fd_ = -1;
    std::filesystem::path root_;
    std::map<int, std::filesystem::path> folders_;  // watch descriptor -> folder
};

}  // namespace duskmere::core::platform
