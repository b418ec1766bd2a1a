#pragma once
// What every duskmerectl command shares: its entry in the command table, the exit statuses, how failures and
// usage errors are reported, and opening the application context, which loads the user's configuration just
// as the launcher window does.

#include <memory>
#include <string>
#include <vector>

#include "app/context/application_context.h"

namespace duskmere::ctl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kProgramName = "duskmerectl";

using Arguments = std::vector<std::string>;

struct Command {
    const char* name;
    const char* synopsis;  // the arguments after the name, e.g. "[VERSION]"; empty when there are none
    const char* summary;   // one line, for the overview
    const char* details;   // the rest of the command's --help text
    // Gets the arguments after the command name; --help has been handled before.
    int (*run)(const Arguments& arguments);
};

extern const Command kStatusCommand;
extern const Command kRunCommand;
extern const Command kSyncCommand;
extern const Command kDownloadCommand;
extern const Command kBackupsCommand;
extern const Command kInstallCommand;
extern const Command kUpdateCheckCommand;

// "Usage: duskmerectl <name> <synopsis>".
std::string UsageLine(const Command& command);
// The usage line, the summary and the details, for --help.
std::string HelpText(const Command& command);

// Prints the message on standard error and returns kExitFailure.
int ReportFailure(const std::string& message);
// Prints the problem and the command's usage line on standard error and returns kExitUsage.
int ReportUsageError(const Command& command, const std::string& problem);
// A usage error unless there are no arguments; kExitSuccess otherwise.
int RequireNoArguments(const Command& command, const Arguments& arguments);

// The context for one command. A constructor failure is reported on standard error and gives null.
std::unique_ptr<app::ApplicationContext> OpenContext();

}  // namespace duskmere::ctl
