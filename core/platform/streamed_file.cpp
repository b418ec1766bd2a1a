/*
 * Writes a file through a raw descriptor, retrying writes until every byte is out, syncs it before
 * closing, and renames it over its target with a folder sync afterwards so both content and name
 * reach the disk.
 */
#include "core/platform/streamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace duskmere::core::platform {

StreamedFile::~StreamedFile() { Close(); }

bool StreamedFile::Create(const std::filesystem::path& path) {
    // A file already open is closed first, so one object can be reused for another path.
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool StreamedFile::Write(const char* data, std::size_t size) {
    if (fd_ < 0) return false;
    while (size > 0) {
        // write may take fewer bytes than asked; the loop advances by what it took.
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0 && errno == EINTR) continue;
        // A zero return is treated as a failure, so the loop cannot spin without progress.
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool StreamedFile::SyncAndClose() {
    if (fd_ < 0) return false;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    // Cleared whatever close returned, so neither Close nor the destructor closes the descriptor a
    // second time.
    fd_ = -1;
    return synced && closed;
}

void StreamedFile::Close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

bool ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return false;
    const std::filesystem::path folder = target.parent_path();
    // An empty parent means the target is in the current folder, hence ".".
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename itself succeeded; a folder that cannot be synced only weakens durability.
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

}  // namespace duskmere::core::platform
