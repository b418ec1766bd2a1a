#pragma once
// File helpers: folder creation, whole-file reads, atomic file replacement and the folder swap.

#include <filesystem>
#include <string>

#include "core/operation_result.h"

namespace duskmere::core {

// False for an empty path or when creating the folder (with its parents) reports an error.
bool EnsureFolder(const std::filesystem::path& folder);

// The whole content; empty when the file cannot be opened.
std::string ReadWholeFile(const std::filesystem::path& file);

enum class FileMode { Normal, OwnerOnly };  // OwnerOnly (0600) for files that hold secrets

// Writes to "<name>.<GUID>.tmp" beside the target, fsyncs, renames over the target and fsyncs the folder,
// so the target holds either the old or the complete new content.
OperationResult AtomicWrite(const std::filesystem::path& target, std::string_view bytes,
                            FileMode mode = FileMode::Normal);

// Puts the source folder in the target's place through a "<target>.backup.<GUID>" folder; on failure the
// target is left as it was (or restored from the backup).
OperationResult SwapFolder(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace duskmere::core
