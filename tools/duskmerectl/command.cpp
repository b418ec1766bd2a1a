/*
 * Shared helpers for duskmerectl commands: they build the usage and help text from a Command
 * entry, report failures and usage errors on standard error with the matching exit status, and
 * open the application context without letting its exceptions escape.
 */
#include "tools/duskmerectl/command.h"

#include <cstdio>
#include <exception>

namespace duskmere::ctl {

std::string UsageLine(const Command& command) {
    std::string line = std::string("Usage: ") + kProgramName + " " + command.name;
    // An empty synopsis adds nothing, so no trailing blank follows the name.
    if (*command.synopsis != '\0') line += std::string(" ") + command.synopsis;
    return line;
}

std::string HelpText(const Command& command) {
    return UsageLine(command) + "\n\n" + command.summary + "\n\n" + command.details;
}

int ReportFailure(const std::string& message) {
    std::fflush(stdout);  // what was printed before the failure comes first on a shared terminal
    std::fprintf(stderr, "%s\n", message.c_str());
    return kExitFailure;
}

int ReportUsageError(const Command& command, const std::string& problem) {
    // For example: "duskmerectl download: too many arguments", then the usage line, then the hint
    // to run --help.
    std::fprintf(stderr, "%s %s: %s\n%s\nTry '%s %s --help'.\n", kProgramName, command.name, problem.c_str(),
                 UsageLine(command).c_str(), kProgramName, command.name);
    return kExitUsage;
}

int RequireNoArguments(const Command& command, const Arguments& arguments) {
    if (arguments.empty()) return kExitSuccess;
    // Only the first extra argument is named.
    return ReportUsageError(command, "unexpected argument '" + arguments.front() + "'");
}

std::unique_ptr<app::ApplicationContext> OpenContext() {
    // Any exception, std or not, becomes a message on standard error and a null result, on which
    // callers return kExitFailure.
    try {
        return std::make_unique<app::ApplicationContext>();
    } catch (const std::exception& error) {
        ReportFailure(std::string(kProgramName) + ": " + error.what());
    } catch (...) {
        ReportFailure(std::string(kProgramName) + ": unknown error while opening the launcher context");
    }
    return nullptr;
}

}  // namespace duskmere::ctl
