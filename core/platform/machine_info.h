#pragma once
// Raw machine facts from the operating system.

#include <string>

namespace duskmere::core::platform {

// The host name; empty when it cannot be read.
std::string HostName();
// The content of /etc/machine-id without surrounding white space; empty when missing.
std::string MachineGuid();

}  // namespace duskmere::core::platform
