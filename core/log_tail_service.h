#pragma once
// Follows a growing text file (the dedicated server's own log) and hands every newly appended piece to a
// callback, polling about once a second on a thread of its own. A truncated or replaced file is read again
// from its start; a piece never ends inside a UTF-8 character (an incomplete one waits for the rest).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace duskmere::core {

class LogTailService {
  public:
    // Receives valid UTF-8 text; called on the tail thread, outside any lock of this service.
    using TextCallback = std::function<void(const std::string&)>;

    static constexpr std::chrono::milliseconds kDefaultPollInterval{1000};
    // A large file is delivered in pieces of at most this many bytes, so memory stays bounded.
    static constexpr std::size_t kMaxPieceBytes = 1 << 20;

    explicit LogTailService(std::chrono::milliseconds poll_interval = kDefaultPollInterval);
    ~LogTailService();
    LogTailService(const LogTailService&) = delete;
    LogTailService& operator=(const LogTailService&) = delete;

    // Stops a running tail, then follows the file from its start. An empty path never exists.
    void Start(const std::filesystem::path& file, TextCallback callback);
    // Returns promptly even mid-pause. Must not be called from the callback, nor while holding a lock that
    // the callback takes (it waits for a running callback to return).
    void Stop();

    // Moves the complete text at the front of pending out, with every invalid byte sequence replaced by
    // U+FFFD, and leaves an incomplete character at its very end in pending for the next piece.
    static std::string TakeCompleteUtf8(std::string& pending);

  private:
    void StopLocked();
    void Run(std::filesystem::path file, TextCallback callback);
    void PollOnce(const std::filesystem::path& file, const TextCallback& callback, std::uint64_t& offset,
                  std::string& pending);
    bool StopRequested();

    const std::chrono::milliseconds poll_interval_;
    std::mutex control_mutex_;  // serialises Start and Stop, which the start, stop and exit paths may race
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stop_requested_ = false;
    std::thread thread_;
};

}  // namespace duskmere::core
