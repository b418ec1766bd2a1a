#pragma once
// Reads and writes config.json, fills in defaults from the user's folders and forces the fixed hosted
// addresses. The file holds secrets and is kept readable by its owner only.

#include <filesystem>
#include <memory>
#include <string>

#include "core/app_config.h"
#include "core/logger.h"
#include "core/operation_result.h"

namespace duskmere::core {

// The hosted service's base URL: $DUSKMERE_HOSTED_BASE_URL when set, else the build-time default.
std::string HostedBaseUrl();
std::string HostedPackageUrl();  // base + "/Duskmere_Server.zip"
std::string HostedApiUrl();      // base + "/savegame.php"

class ConfigService {
public:
    explicit ConfigService(std::shared_ptr<Logger> logger);

    AppConfig Defaults() const;
    // Never fails: a missing file is created with the defaults, a damaged one is reported and kept on disk.
    AppConfig Load();
    OperationResult Save(const AppConfig& config);
    // Forces the fixed package and API URLs, clears the install manifest URL and refreshes the machine id.
    // Returns whether anything changed.
    bool ApplyHostedDefaults(AppConfig& config) const;
    // config.json beside the program when it exists there, else <local app data>/Orvel/DuskmereServerLauncher.
    std::filesystem::path ConfigPath() const;

    // The JSON text Save writes (indent 2, the 35 stored keys in byte order).
    static std::string ToJsonText(const AppConfig& config);

private:
    std::shared_ptr<Logger> logger_;
};

}  // namespace duskmere::core
