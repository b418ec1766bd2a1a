#pragma once
// Answers the diagnostics page's identity questions: under which machine name and machine id this launcher
// presents itself. The other facts the page shows come from the sync service.

#include <memory>
#include <string>

#include "core/app_config.h"
#include "core/logger.h"

namespace duskmere::core {

class ApiClient;

class DiagnosticsService {
  public:
    // Both are kept for the service's life for diagnostics that need them; the identity questions use
    // neither.
    DiagnosticsService(std::shared_ptr<ApiClient> api, std::shared_ptr<Logger> logger);

    // The host's own name, computed on every call; machine_name_override is deliberately not consulted.
    std::string GetMachineName() const;
    // The configuration's machine id, or, when it is empty, the computed one (not stored).
    std::string GetMachineId(const AppConfig& config) const;

  private:
    std::shared_ptr<ApiClient> api_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace duskmere::core
