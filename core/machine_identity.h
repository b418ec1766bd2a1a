#pragma once
// The machine's name and the stable id sent to the hosted service.

#include <string>

namespace duskmere::core {

// The host name, or "unknown-machine".
std::string MachineName();
// First 32 hex digits of SHA-256("<machine guid>:<machine name>"); the guid is "unknown-machine-guid" when absent.
std::string MachineId();

}  // namespace duskmere::core
