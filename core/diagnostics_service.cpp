/*
 * Supplies the machine name and machine id shown in diagnostics, preferring a configured machine
 * id over the one machine_identity computes.
 */
#include "core/diagnostics_service.h"

#include "core/machine_identity.h"

namespace duskmere::core {

DiagnosticsService::DiagnosticsService(std::shared_ptr<ApiClient> api, std::shared_ptr<Logger> logger)
    : api_(std::move(api)), logger_(std::move(logger)) {}

std::string DiagnosticsService::GetMachineName() const { return MachineName(); }

std::string DiagnosticsService::GetMachineId(const AppConfig& config) const {
    return config.machine_id.empty() ? MachineId() : config.machine_id;
}

}  // namespace duskmere::core
