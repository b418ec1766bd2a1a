/*
 * Implements folder creation, whole-file reads and two replace-in-place operations on POSIX calls.
 * AtomicWrite writes a uniquely named temporary beside the target, syncs it, renames it over the
 * target and syncs the folder. SwapFolder moves an existing target aside to a uniquely named
 * backup, moves the source in, and moves the backup back if that fails. Both build their unique
 * names with NewGuidText and use SyncFolder to make the final rename durable.
 */
#include "core/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

bool EnsureFolder(const fs::path& folder) {
    // create_directories reports no error for a folder that already exists, so an existing folder
    // counts as success.
    if (folder.empty()) return false;
    std::error_code error;
    fs::create_directories(folder, error);
    return !error;
}

std::string ReadWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A write interrupted by a signal is retried, and a short write loops with the rest of the
        // bytes.
        if (written < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure, so the loop cannot spin forever.
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Makes a rename in the folder durable; a failure only weakens durability, so it is not reported.
void SyncFolder(const fs::path& folder) {
    // An empty folder means the path had no parent part, so the current directory is synced
    // instead.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

OperationResult AtomicWrite(const fs::path& target, std::string_view bytes, FileMode mode) {
    const fs::path folder = target.parent_path();
    // A failure here is not checked; the open below then fails and reports the temporary path.
    if (!folder.empty()) EnsureFolder(folder);
    fs::path temporary = target;
    temporary += "." + NewGuidText() + ".tmp";

    const mode_t permissions = mode == FileMode::OwnerOnly ? 0600 : 0666;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions);
    if (fd < 0) return OperationResult::Fail("Gecici dosya yazilamadi: " + PathToUtf8(temporary));
    // A secret must never be readable by others, whatever the umask or an older file allowed.
    bool written = mode != FileMode::OwnerOnly || ::fchmod(fd, 0600) == 0;
    // Each step runs only if the previous one succeeded, so data is synced only after it was fully
    // written.
    written = written && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // close runs even when an earlier step failed, so the descriptor is always released; its
    // result is then folded into the outcome.
    written = (::close(fd) == 0) && written;
    if (!written) {
        ::unlink(temporary.c_str());
        return OperationResult::Fail("Gecici dosya yazilamadi: " + PathToUtf8(temporary));
    }
    // The temporary sits in the target's folder so this rename replaces the target in one step.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return OperationResult::Fail("Atomik dosya degisimi basarisiz oldu: " + PathToUtf8(target));
    }
    SyncFolder(folder);
    return OperationResult::Ok();
}

OperationResult SwapFolder(const fs::path& source, const fs::path& target) {
    if (!fs::exists(source)) return OperationResult::Fail("Degistirilecek klasor bulunamadi: " + PathToUtf8(source));
    const fs::path parent = target.parent_path();
    if (!parent.empty()) EnsureFolder(parent);
    fs::path backup = parent / target.filename();
    backup += ".backup." + NewGuidText();

    std::error_code error;
    if (fs::exists(target)) {
        // The old target is moved aside rather than deleted, so it can be put back if the next
        // move fails.
        fs::rename(target, backup, error);
        if (error) return OperationResult::Fail("Hedef klasor yedeklenemedi: " + PathToUtf8(target));
    }
    fs::rename(source, target, error);
    if (error) {
        // Restoring the backup leaves the target as it was before the call; a failed restore is
        // ignored.
        if (fs::exists(backup)) {
            std::error_code ignored;
            fs::rename(backup, target, ignored);
        }
        return OperationResult::Fail("Yeni klasor hedefe tasinamadi: " + PathToUtf8(target));
    }
    SyncFolder(parent);
    // The backup is removed only after the new folder is in place; a failed removal is ignored and
    // leaves the backup on disk.
    if (fs::exists(backup)) {
        std::error_code ignored;
        fs::remove_all(backup, ignored);
    }
    return OperationResult::Ok();
}

}  // namespace duskmere::core
