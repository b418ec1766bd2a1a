#pragma once
// Installs the dedicated server, or repairs an install, from the hosted ZIP package: finds where the package
// comes from, downloads it into a temporary folder beside the install folder, checks its SHA-256 when one is
// known, extracts it with the checked extraction and swaps the result into the install folder in one step.
// The install folder is touched only by that swap, so any failure leaves the existing install as it was.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_config.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/service_result.h"
#include "core/zip_service.h"

namespace duskmere::core {

struct InstallState {
    bool installed = false;
    double progress = 0.0;
    std::string status_text;
    std::string server_exe_path;
    std::string detail;  // kept for callers that show a second line; always empty here
};

struct PackageSource {
    std::string zip_url;
    std::string zip_sha256;  // hex, either case; empty: no check
};

class InstallService {
  public:
    static constexpr const char* kServerExecutableName = "DuskmereServer.exe";

    InstallService(std::shared_ptr<HttpClient> http, std::shared_ptr<Logger> logger,
                   std::shared_ptr<ZipService> zip);

    // On success the configuration's server_exe_path is updated; on failure the configuration is unchanged.
    // Malformed install manifests and file-system errors while searching are raised as exceptions.
    ServiceResult<InstallState> InstallOrRepair(AppConfig& config, const ProgressCallback& progress = {},
                                                bool repair = false) const;

    // The install manifest (when its URL is set) overrides the package URL and the expected hash.
    ServiceResult<PackageSource> ResolvePackageSource(const AppConfig& config) const;

    // The first regular file named like the server executable (any letter case), searched depth first with
    // the entries of each folder in name order, so the choice does not depend on the file system's order.
    static std::optional<std::filesystem::path> FindServerExecutable(const std::filesystem::path& folder);

  private:
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ZipService> zip_;
};

}  // namespace duskmere::core
