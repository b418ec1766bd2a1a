/*
 * Builds the server's argument list once, in a fixed order, and renders its three path values in
 * one of two forms. The display form is weakly canonical and quoted when a path holds a blank. The
 * process form is weakly canonical but unquoted, because each argument is already its own element.
 * ValidateServerConfig checks the fields the list depends on, and BuildServerCommandLine joins the
 * executable and the display arguments with single spaces.
 */
#include "core/server_command_line.h"

#include <functional>
#include <system_error>

#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {

// Absolute, with dot segments resolved as far as the path exists. An empty path stays empty; a path the
// system cannot resolve is used as given, so building a preview never throws.
fs::path CanonicalForCommandLine(const fs::path& path) {
    // An empty path is returned as is, so an unset path is not resolved against the current
    // directory.
    if (path.empty()) return path;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return path;
    // weakly_canonical resolves the leading part that exists and normalises the rest lexically;
    // e.g. /srv/game/../saves/new with only /srv present gives /srv/saves/new.
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    // If resolution fails, the absolute path is still normalised lexically, which removes dot
    // segments without touching the disk.
    if (ec) return absolute.lexically_normal();
    return canonical;
}

// Process form: no quoting, since the argument reaches the process as one element whatever
// characters it holds.
std::string ProcessPathArgument(const fs::path& path) { return PathToUtf8(CanonicalForCommandLine(path)); }

// -secure and -lanMode always carry an explicit value in this spelling, unlike the other switches,
// which appear only when set.
const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// The one list of rows; only the form of the three paths differs between the display and the process.
std::vector<std::string> BuildArguments(const AppConfig& c,
                                        const std::function<std::string(const fs::path&)>& path_argument) {
    // Switches stand alone when enabled. Valued options are a name element followed by a value
    // element, and -logFile, -owner and -address are dropped when their value is empty.
    std::vector<std::string> args;
    if (c.batch_mode) args.emplace_back("-batchMode");
    if (c.nographics) args.emplace_back("-nographics");
    if (c.timestamps) args.emplace_back("-timestamps");
    if (!c.log_file_path.empty()) {
        args.emplace_back("-logFile");
        args.push_back(path_argument(PathFromUtf8(c.log_file_path)));
    }
    // Save name and data path are always emitted, even when empty; ValidateServerConfig is what
    // rejects empty ones.
    args.emplace_back("-saveName");
    // The save name is not a path, so neither form canonicalises or quotes it; in the display form
    // a name with blanks appears unquoted.
    args.push_back(c.save_name);
    args.emplace_back("-persistentDataPath");
    args.push_back(path_argument(PathFromUtf8(c.persistent_data_path)));
    args.emplace_back("-gamePort");
    // Ports and the worker count are printed as plain decimal integers, with no range check here.
    args.push_back(std::to_string(c.game_port));
    args.emplace_back("-queryPort");
    args.push_back(std::to_string(c.query_port));
    if (!c.owner_steamid.empty()) {
        args.emplace_back("-owner");
        args.push_back(c.owner_steamid);
    }
    if (c.host_server) args.emplace_back("-hostServer");
    args.emplace_back("-secure");
    args.emplace_back(TrueFalse(c.secure));
    args.emplace_back("-lanMode");
    args.emplace_back(TrueFalse(c.lan_mode));
    if (!c.bind_address.empty()) {
        args.emplace_back("-address");
        args.push_back(c.bind_address);
    }
    if (c.keep_alive_on_error) args.emplace_back("-keepAliveOnError");
    args.emplace_back("-job-worker-count");
    args.push_back(std::to_string(c.job_worker_count));
    if (c.user_save) args.emplace_back("-userSave");
    return args;
}

}  // namespace

OperationResult ValidateServerConfig(const AppConfig& config) {
    if (config.server_exe_path.empty()) return OperationResult::Fail("Server executable yolu bos.");
    // Existence is the only check made on the executable path.
    if (!fs::exists(PathFromUtf8(config.server_exe_path)))
        return OperationResult::Fail("Server executable bulunamadi: " + config.server_exe_path);
    if (config.save_name.empty()) return OperationResult::Fail("Save name bos olamaz.");
    if (config.persistent_data_path.empty()) return OperationResult::Fail("Persistent data path bos olamaz.");
    return OperationResult::Ok();
}

std::vector<std::string> BuildServerArguments(const AppConfig& config) {
    return BuildArguments(config, NormalizePathForCommandLine);
}

std::vector<std::string> BuildServerProcessArguments(const AppConfig& config) {
    return BuildArguments(config, ProcessPathArgument);
}

std::string BuildServerCommandLine(const AppConfig& config) {
    // The executable goes through the same display normalisation, so a blank in its path gives a
    // quoted first element.
    std::string line = NormalizePathForCommandLine(PathFromUtf8(config.server_exe_path));
    for (const std::string& argument : BuildServerArguments(config)) {
        line += ' ';
        line += argument;
    }
    return line;
}

std::string NormalizePathForCommandLine(const fs::path& path) {
    // This platform's separator "/" is kept; only the quoting makes a path with blanks one display element.
    return QuoteIfNeeded(PathToUtf8(CanonicalForCommandLine(path)));
}

}  // namespace duskmere::core
