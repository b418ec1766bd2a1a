#pragma once
// Makes and unpacks ZIP archives by driving the system archiver (bsdtar) as a hidden child process. A package
// is a copy of a save folder with "_manifest.json" in its root; extraction checks every entry name first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation_result.h"
#include "core/save_manifest.h"

namespace duskmere::core {

// (fraction 0..1, status text); an empty callback is never called.
using ZipProgressCallback = std::function<void(double, const std::string&)>;

// The first entry of an archive listing (one name a line) that must never be extracted: after trimming white
// space (carriage returns included) and skipping empty lines, a name that holds ".." anywhere or starts with
// "/" or a backslash. Nothing when every name may be extracted.
std::optional<std::string> FindUnsafeArchivePath(std::string_view listing);

// The first entry that is not known to be a regular file or a folder (a symbolic or hard link, a device...),
// judged from the verbose listing, whose lines match the name listing's line for line. Extraction must never
// create a link that could lead out of the destination. An entry whose verbose line is missing is refused.
std::optional<std::string> FindUnsupportedArchiveEntry(std::string_view listing,
                                                       std::string_view verbose_listing);

class ZipService {
  public:
    OperationResult CreatePackage(const std::filesystem::path& source, const SaveManifest& manifest,
                                  const std::filesystem::path& output,
                                  const ZipProgressCallback& progress) const;
    OperationResult ExtractPackage(const std::filesystem::path& archive,
                                   const std::filesystem::path& destination,
                                   const ZipProgressCallback& progress) const;
    // Runs the program (found on PATH when it has no "/") with the arguments, in the working folder (empty:
    // the current one); output, when given, receives standard output and standard error. True when it exited
    // with 0.
    bool RunHiddenProcess(const std::vector<std::string>& arguments,
                          const std::filesystem::path& working_folder, std::string* output) const;
};

}  // namespace duskmere::core
