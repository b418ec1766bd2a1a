// duskmerectl: the launcher's operations from a shell. Picks the command and hands it its arguments; each
// command lives in its own file.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/duskmerectl/command.h"

namespace duskmere::ctl {
namespace {

// The order here is both the order of the command list in the overview and the order FindCommand
// searches. A command missing from this array cannot be run and gets no help text.
const Command* const kCommands[] = {&kStatusCommand,     &kRunCommand,     &kSyncCommand,
                                    &kDownloadCommand,   &kBackupsCommand, &kInstallCommand,
                                    &kUpdateCheckCommand};

bool IsHelpFlag(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// Exact, case-sensitive comparison with each name. The first match wins, and an unknown or empty
// name gives nullptr.
const Command* FindCommand(const std::string& name) {
    for (const Command* command : kCommands) {
        if (name == command->name) return command;
    }
    return nullptr;
}

std::string Overview() {
    std::string text = std::string("Usage: ") + kProgramName + " <command> [arguments]\n\n" +
                       "Runs the Duskmere Server Launcher's operations without a window, with the same\n" +
                       "configuration (config.json) and log as the launcher itself.\n\nCommands:\n";
    for (const Command* command : kCommands) {
        std::string name = command->name;
        // Pads the name with spaces to 14 columns so the summaries line up. For example,
        // "update-check" has 12 characters and gets 2 spaces, and "run" gets 11.
        name.resize(14, ' ');
        text += "  " + name + command->summary + "\n";
    }
    text += std::string("\n'") + kProgramName + " <command> --help' describes a command.\n" +
            "Exit status: 0 on success, 1 on failure (the message on standard error), 2 for a usage error.\n";
    return text;
}

int UnknownCommand(const std::string& name) {
    std::fprintf(stderr, "%s: unknown command '%s'\nTry '%s --help'.\n", kProgramName, name.c_str(),
                 kProgramName);
    return kExitUsage;
}

// No arguments is a usage error, so the overview goes to stderr. An explicit help request prints
// it to stdout with success.
int Dispatch(const Arguments& arguments) {
    if (arguments.empty()) {
        std::fputs(Overview().c_str(), stderr);
        return kExitUsage;
    }
    const std::string& first = arguments.front();
    // "help sync", "--help sync" and "-h sync" all print the sync command's help. Any words after
    // the second one are ignored.
    if (IsHelpFlag(first) || first == "help") {
        if (arguments.size() == 1) {
            std::fputs(Overview().c_str(), stdout);
            return kExitSuccess;
        }
        const Command* command = FindCommand(arguments[1]);
        if (command == nullptr) return UnknownCommand(arguments[1]);
        std::printf("%s", HelpText(*command).c_str());
        return kExitSuccess;
    }
    const Command* command = FindCommand(first);
    if (command == nullptr) return UnknownCommand(first);

    // rest drops the command name. A help flag anywhere in rest wins over running the command, so
    // "run extra --help" prints help instead of failing on the extra argument.
    const Arguments rest(arguments.begin() + 1, arguments.end());
    for (const std::string& argument : rest) {
        if (IsHelpFlag(argument)) {
            std::printf("%s", HelpText(*command).c_str());
            return kExitSuccess;
        }
    }
    return command->run(rest);
}

}  // namespace
}  // namespace duskmere::ctl

int main(int argc, char** argv) {
    using namespace duskmere::ctl;
    // A closed output pipe must not kill a command half way (run would leave the server and the lock behind);
    // writes then just fail. The server and the archiver are started with default signal handling.
    std::signal(SIGPIPE, SIG_IGN);
    // An exception that escapes a command becomes a single prefixed message, and ReportFailure's
    // result becomes the exit status instead of the program ending abnormally.
    try {
        // argv + 1 skips the program name, so a bare invocation reaches Dispatch with an empty
        // list.
        return Dispatch(Arguments(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        return ReportFailure(std::string(kProgramName) + ": " + error.what());
    } catch (...) {
        return ReportFailure(std::string(kProgramName) + ": unknown error");
    }
}
