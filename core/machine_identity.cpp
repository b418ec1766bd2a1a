#include "core/machine_identity.h"

#include "core/hashing.h"
#include "core/platform/machine_info.h"

namespace duskmere::core {

std::string MachineName() {
    std::string name = platform::HostName();
    return name.empty() ? "unknown-machine" : name;
}

std::string MachineId() {
    std::string guid = platform::MachineGuid();
    if (guid.empty()) guid = "unknown-machine-guid";
    return Sha256Hex(guid + ":" + MachineName()).substr(0, 32);
}

}  // namespace duskmere::core
