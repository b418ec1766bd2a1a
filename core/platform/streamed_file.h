#pragma once
// A file written piece by piece that must be on disk before it replaces another one: a download streams into
// such a temporary file beside its target, and ReplaceFile then moves it over the target.

#include <cstddef>
#include <filesystem>

namespace duskmere::core::platform {

class StreamedFile {
  public:
    StreamedFile() = default;
    ~StreamedFile();
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    // Creates or truncates the file for writing.
    bool Create(const std::filesystem::path& path);
    bool IsOpen() const { return fd_ >= 0; }
    bool Write(const char* data, std::size_t size);
    // Flushes the content to the disk and closes; false when either step fails.
    bool SyncAndClose();
    void Close();

  private:
    int fd_ = -1;
};

// Renames source over target (atomic on one file system) and syncs the folder so the new name survives a
// crash.
bool ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace duskmere::core::platform
