#pragma once
// Where the server's save folder is, where local archives of replaced saves go and how they are named, and the
// recursive folder copy that uploads and downloads use for their working copies.

#include <filesystem>
#include <memory>
#include <string>

#include "core/app_config.h"
#include "core/logger.h"
#include "core/operation_result.h"
#include "core/save_manifest.h"
#include "core/zip_service.h"

namespace duskmere::core {

class ApiClient;

struct ArchiveResult {
    bool success = false;
    std::string text;  // success: the archive path, or empty when nothing was archived; failure: the message
};

class BackupService {
public:
    BackupService(std::shared_ptr<ApiClient> api, std::shared_ptr<ZipService> zip);

    // <persistent_data_path>/CloudSaves/<owner>/v4/<save_name>; empty when any of the three is empty.
    static std::filesystem::path ResolveSaveFolder(const AppConfig& config);
    // <local app data>/Orvel/DuskmereServerLauncher/local-backups/<safe save name or "default-save">.
    static std::filesystem::path GetLocalBackupFolder(const AppConfig& config);
    // The current UTC time as "%Y%m%d-%H%M%S".
    static std::string MakeTimestampText();

    ArchiveResult CreateLocalArchive(const AppConfig& config, const SaveManifest& manifest,
                                     const std::filesystem::path& save_folder, const std::shared_ptr<Logger>& logger,
                                     const std::string& reason) const;
    static OperationResult CopyDirectory(const std::filesystem::path& source,
                                         const std::filesystem::path& destination);

    const std::shared_ptr<ApiClient>& Api() const { return api_; }

private:
    std::shared_ptr<ApiClient> api_;
    std::shared_ptr<ZipService> zip_;
};

}  // namespace duskmere::core
