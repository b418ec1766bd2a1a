/*
 * Supplies the host name, with a fixed fallback, and an id hashed from the machine guid and that
 * name, so renaming the machine changes its id.
 */
#include "core/machine_identity.h"

#include "core/hashing.h"
#include "core/platform/machine_info.h"

namespace duskmere::core {

std::string MachineName() {
    std::string name = platform::HostName();
    return name.empty() ? "unknown-machine" : name;
}

std::string ComputeMachineId(const std::string& machine_guid, const std::string& machine_name) {
    const std::string guid = machine_guid.empty() ? "unknown-machine-guid" : machine_guid;
    return Sha256Hex(guid + ":" + machine_name).substr(0, 32);
}

std::string MachineId() { return ComputeMachineId(platform::MachineGuid(), MachineName()); }

}  // namespace duskmere::core
