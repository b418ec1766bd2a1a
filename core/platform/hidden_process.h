#pragma once
// Runs a helper program (the archiver) to its end with no terminal of its own: standard input on /dev/null,
// its output optionally captured through a pipe that is drained before the wait, so a talkative child can
// never block on a full pipe.

#include <filesystem>
#include <string>
#include <vector>

namespace duskmere::core::platform {

enum class OutputCapture {
    kNone,             // standard output and standard error go to /dev/null
    kStdout,           // standard output is captured, standard error goes to /dev/null
    kStdoutAndStderr,  // both are captured into one text, in the order the child wrote them
};

struct HiddenProcessResult {
    bool started = false;
    int exit_code = 1;  // the exit status, 128 + signal for a signalled child, 1 when it could not be read
};

// arguments[0] is the program, searched on PATH when it holds no "/"; every argument is its own argv entry,
// so nothing is quoted. The child runs in the working folder (empty: the current one) with the launcher's
// environment, in which each "NAME=value" of extra_environment replaces or adds that variable. Output is
// replaced by what the child wrote when capture is not kNone and output is given.
HiddenProcessResult RunHiddenProcess(const std::vector<std::string>& arguments,
                                     const std::filesystem::path& working_folder,
                                     const std::vector<std::string>& extra_environment, OutputCapture capture,
                                     std::string* output);

}  // namespace duskmere::core::platform
