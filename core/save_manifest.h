#pragma once
// One state of a save folder: every file with its size, last write time and SHA-256, an overall hash over the
// set, and who made it. ManifestService builds, verifies, converts and compares manifests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "core/operation_result.h"

namespace duskmere::core {

struct ManifestFileEntry {
    std::string relative_path;  // "/"-separated
    std::uint64_t size = 0;
    std::string last_write_time_utc;
    std::string sha256;
    std::string upload_field;  // written to JSON only when not empty

    bool operator==(const ManifestFileEntry&) const = default;
};

struct SaveManifest {
    std::string save_name;
    std::vector<ManifestFileEntry> files;
    std::string overall_package_hash;
    std::string latest_write_time_utc;
    std::string created_at;
    std::string machine_id;
    std::string machine_name;
    std::string session_token;
    std::string app_version;
    std::string version_id;
    std::string package_sha256;

    bool operator==(const SaveManifest&) const = default;
};

// Regular files under the folder (links to folders not followed), sorted component by component with each
// component compared as UTF-16 code units, so every machine sharing a save lists it in the same order.
std::vector<std::filesystem::path> ListFilesRecursive(const std::filesystem::path& folder);

// True when a relative path that came from outside may be used under a folder: not empty, "/"-separated, no
// empty, "." or ".." component, no root, drive or backslash.
bool IsSafeRelativePath(std::string_view relative_path);

class ManifestService {
public:
    SaveManifest BuildManifest(const std::filesystem::path& folder, const AppConfig& config,
                               const std::string& session_token) const;
    OperationResult VerifyFolder(const std::filesystem::path& folder, const SaveManifest& manifest) const;
    std::string ToJson(const SaveManifest& manifest) const;
    SaveManifest FromJson(std::string_view json_text) const;
    std::string ComputeOverallHash(const std::vector<ManifestFileEntry>& files) const;
    std::vector<ManifestFileEntry> ChangedFiles(const std::optional<SaveManifest>& base,
                                                const SaveManifest& current) const;
    std::vector<std::string> RemovedPaths(const std::optional<SaveManifest>& base, const SaveManifest& current) const;
};

}  // namespace duskmere::core
