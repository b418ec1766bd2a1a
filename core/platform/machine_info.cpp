/*
 * Reads the host name and the machine id, giving an empty string when either cannot be read.
 */
#include "core/platform/machine_info.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>

namespace duskmere::core::platform {

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so a truncated name stays zero-terminated.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string MachineGuid() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (!(in >> id)) return {};
    return id;
}

}  // namespace duskmere::core::platform
