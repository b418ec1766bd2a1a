#pragma once
// Turns the configuration into the server's argument list and its display command line.

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/operation_result.h"

namespace duskmere::core {

// Checks what the server needs to start: executable path set and present, save name and data path set.
OperationResult ValidateServerConfig(const AppConfig& config);

// The arguments in their fixed order, each one element; paths are in display form (see NormalizePathForCommandLine).
std::vector<std::string> BuildServerArguments(const AppConfig& config);

// Arguments as the process receives them: the same order, but paths weakly canonical and unquoted, so a
// path or a save name with blanks arrives as one argument.
std::vector<std::string> BuildServerProcessArguments(const AppConfig& config);

// The normalised executable path, then " " and each display argument.
std::string BuildServerCommandLine(const AppConfig& config);

// Weakly canonical, then quoted if it holds a blank or a double quote. This platform keeps "/" separators.
std::string NormalizePathForCommandLine(const std::filesystem::path& path);

}  // namespace duskmere::core
