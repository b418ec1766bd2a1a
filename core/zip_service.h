#pragma once
// Makes and unpacks ZIP archives by driving the system archiver (bsdtar) as a hidden child process. A package is a
// copy of a save folder with "_manifest.json" in its root; extraction checks every entry name first.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/operation_result.h"
#include "core/save_manifest.h"

namespace duskmere::core {

// (fraction 0..1, status text); an empty callback is never called.
using ZipProgressCallback = std::function<void(double, const std::string&)>;

class ZipService {
public:
    OperationResult CreatePackage(const std::filesystem::path& source, const SaveManifest& manifest,
                                  const std::filesystem::path& output, const ZipProgressCallback& progress) const;
    OperationResult ExtractPackage(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                   const ZipProgressCallback& progress) const;
    // Runs the program (found on PATH when it has no "/") with the arguments, in the working folder (empty: the
    // current one); output, when given, receives standard output and standard error. True when it exited with 0.
    bool RunHiddenProcess(const std::vector<std::string>& arguments, const std::filesystem::path& working_folder,
                          std::string* output) const;
};

}  // namespace duskmere::core
