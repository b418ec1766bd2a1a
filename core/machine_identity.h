#pragma once
// The machine's name and the stable id sent to the hosted service.

#include <string>

namespace duskmere::core {

// The host name, or "unknown-machine".
std::string MachineName();
// First 32 hex digits of SHA-256("<machine guid>:<machine name>"); the guid is "unknown-machine-guid" when absent.
std::string MachineId();
// The id for a given machine guid text (empty: "unknown-machine-guid") and machine name.
std::string ComputeMachineId(const std::string& machine_guid, const std::string& machine_name);

}  // namespace duskmere::core
