#include "core/config_service.h"

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/file_utils.h"
#include "core/machine_identity.h"
#include "core/platform/known_folders.h"
#include "core/text_utils.h"

#ifndef DUSKMERE_HOSTED_BASE_URL_DEFAULT
#define DUSKMERE_HOSTED_BASE_URL_DEFAULT "http://127.0.0.1:8787"
#endif

namespace duskmere::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kCategory = "Config";

// Text keys are read only from an object; an absent key keeps the default.
void ReadText(const json& document, const char* key, std::string& field) {
    if (!document.is_object()) return;
    const auto it = document.find(key);
    if (it != document.end()) field = it->get<std::string>();
}

// Number and bool keys go through value(), which throws on a non-object root or a wrong-typed member; the
// throw ends the reading. Integers take the field's width as they come: nothing is clamped.
template <typename T>
void ReadValue(const json& document, const char* key, T& field) {
    field = document.value(key, field);
}

// Fills the stored fields in the order of the configuration record; stops at the first bad member.
void ReadStoredFields(const json& d, AppConfig& c) {
    ReadText(d, "install_path", c.install_path);
    ReadText(d, "server_exe_path", c.server_exe_path);
    ReadText(d, "zip_sha256", c.zip_sha256);
    ReadText(d, "api_key", c.api_key);
    ReadText(d, "hmac_secret", c.hmac_secret);
    ReadText(d, "save_name", c.save_name);
    ReadText(d, "persistent_data_path", c.persistent_data_path);
    ReadText(d, "log_file_path", c.log_file_path);
    ReadValue(d, "game_port", c.game_port);
    ReadValue(d, "query_port", c.query_port);
    ReadText(d, "owner_steamid", c.owner_steamid);
    ReadValue(d, "batch_mode", c.batch_mode);
    ReadValue(d, "nographics", c.nographics);
    ReadValue(d, "timestamps", c.timestamps);
    ReadValue(d, "host_server", c.host_server);
    ReadValue(d, "secure", c.secure);
    ReadValue(d, "lan_mode", c.lan_mode);
    ReadText(d, "bind_address", c.bind_address);
    ReadValue(d, "keep_alive_on_error", c.keep_alive_on_error);
    ReadValue(d, "job_worker_count", c.job_worker_count);
    ReadValue(d, "user_save", c.user_save);
    ReadValue(d, "auto_sync_enabled", c.auto_sync_enabled);
    ReadValue(d, "sync_interval_seconds", c.sync_interval_seconds);
    ReadText(d, "machine_name_override", c.machine_name_override);
    ReadText(d, "last_known_remote_version", c.last_known_remote_version);
    ReadText(d, "last_known_local_version", c.last_known_local_version);
    ReadText(d, "update_manifest_url", c.update_manifest_url);
    ReadValue(d, "start_minimized", c.start_minimized);
    ReadValue(d, "start_and_minimize", c.start_and_minimize);
    ReadValue(d, "keep_server_running_on_exit", c.keep_server_running_on_exit);
    ReadValue(d, "enable_read_only_when_locked", c.enable_read_only_when_locked);
    ReadValue(d, "allow_force_takeover", c.allow_force_takeover);
    ReadValue(d, "sync_quiet_period_seconds", c.sync_quiet_period_seconds);
    ReadValue(d, "lock_ttl_seconds", c.lock_ttl_seconds);
    ReadValue(d, "http_timeout_seconds", c.http_timeout_seconds);
}

// The parser quotes the text it stopped in ("; last read: '...'"), which may be part of the API key or the
// signing secret; secrets stay out of the log, the line and column remain.
std::string WithoutFileContent(std::string message) {
    const std::size_t quoted = message.find("; last read:");
    if (quoted != std::string::npos) message.erase(quoted);
    return message;
}

}  // namespace

std::string HostedBaseUrl() {
    std::string base;
    const char* from_env = std::getenv("DUSKMERE_HOSTED_BASE_URL");
    if (from_env != nullptr && *from_env != '\0')
        base = from_env;
    else
        base = DUSKMERE_HOSTED_BASE_URL_DEFAULT;
    // The fixed paths start with "/"; one trailing slash on the base would double it.
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string HostedPackageUrl() { return HostedBaseUrl() + "/Duskmere_Server.zip"; }

std::string HostedApiUrl() { return HostedBaseUrl() + "/savegame.php"; }

ConfigService::ConfigService(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

AppConfig ConfigService::Defaults() const {
    AppConfig config;
    config.install_path = PathToUtf8(platform::LocalAppDataFolder() / "Orvel" / "DuskmereServer");
    config.package_url = HostedPackageUrl();
    config.api_url = HostedApiUrl();
    config.save_name = NewGuidText();
    const fs::path data_path =
        platform::ProfileFolder() / "AppData" / "LocalLow" / "Gloamcraft Studios" / "Duskmere";
    config.persistent_data_path = PathToUtf8(data_path);
    config.log_file_path = PathToUtf8(data_path / "Player-server.log");
    config.machine_id = MachineId();
    config.machine_name_override = MachineName();
    return config;
}

fs::path ConfigService::ConfigPath() const {
    // A config.json beside the program makes a portable set-up. An unresolvable program folder must not turn
    // into a config.json in whatever the working folder happens to be.
    const fs::path program_folder = platform::ProgramFolder();
    if (!program_folder.empty()) {
        fs::path portable = program_folder / "config.json";
        if (fs::exists(portable)) return portable;
    }
    return platform::LocalAppDataFolder() / "Orvel" / "DuskmereServerLauncher" / "config.json";
}

AppConfig ConfigService::Load() {
    AppConfig config = Defaults();
    const fs::path path = ConfigPath();
    if (!fs::exists(path)) {
        // Reported as created only when it was: a failed save has logged its own error.
        if (Save(config).success && logger_)
            logger_->Info(kCategory, "Yeni config dosyasi olusturuldu: " + PathToUtf8(path));
        return config;
    }

    bool hosted_changed = false;
    try {
        const json document = json::parse(ReadWholeFile(path));
        ReadStoredFields(document, config);
        if (config.machine_name_override.empty()) config.machine_name_override = MachineName();
        hosted_changed = ApplyHostedDefaults(config);
        if (logger_) logger_->Info(kCategory, "Config yuklendi: " + PathToUtf8(path));
    } catch (const std::exception& error) {
        // The user's file stays untouched for repair; the launcher runs on what was read so far.
        if (logger_)
            logger_->Error(kCategory, "Config parse hatasi. Varsayilan ayarlara donuluyor: " +
                                          WithoutFileContent(error.what()));
        return config;
    }

    if (hosted_changed && Save(config).success && logger_)
        logger_->Info(kCategory, "Hosted varsayilanlar config dosyasina uygulandi.");
    return config;
}

OperationResult ConfigService::Save(const AppConfig& config) {
    const fs::path path = ConfigPath();
    OperationResult result;
    try {
        // The file holds the API key and the signing secret: readable by its owner only.
        result = AtomicWrite(path, ToJsonText(config), FileMode::OwnerOnly);
    } catch (const json::exception&) {
        // Text that is not valid UTF-8 cannot be written as JSON. Reported without the exception's text,
        // which quotes the offending byte of what may be a secret.
        result = OperationResult::Fail("Config kaydedilemedi: gecersiz UTF-8 metin.");
    }
    if (logger_) {
        if (result.success)
            logger_->Info(kCategory, "Config kaydedildi.");
        else
            logger_->Error(kCategory, result.message);
    }
    return result;
}

bool ConfigService::ApplyHostedDefaults(AppConfig& config) const {
    bool changed = false;
    const std::string package_url = HostedPackageUrl();
    if (config.package_url != package_url) {
        config.package_url = package_url;
        changed = true;
    }
    const std::string api_url = HostedApiUrl();
    if (config.api_url != api_url) {
        config.api_url = api_url;
        changed = true;
    }
    if (!config.install_manifest_url.empty()) {
        config.install_manifest_url.clear();
        changed = true;
    }
    const std::string machine_id = MachineId();
    if (config.machine_id != machine_id) {
        config.machine_id = machine_id;
        changed = true;
    }
    return changed;
}

std::string ConfigService::ToJsonText(const AppConfig& c) {
    // nlohmann's object keeps its members in byte order of their names.
    json document = json::object();
    document["install_path"] = c.install_path;
    document["server_exe_path"] = c.server_exe_path;
    document["zip_sha256"] = c.zip_sha256;
    document["api_key"] = c.api_key;
    document["hmac_secret"] = c.hmac_secret;
    document["save_name"] = c.save_name;
    document["persistent_data_path"] = c.persistent_data_path;
    document["log_file_path"] = c.log_file_path;
    document["game_port"] = c.game_port;
    document["query_port"] = c.query_port;
    document["owner_steamid"] = c.owner_steamid;
    document["batch_mode"] = c.batch_mode;
    document["nographics"] = c.nographics;
    document["timestamps"] = c.timestamps;
    document["host_server"] = c.host_server;
    document["secure"] = c.secure;
    document["lan_mode"] = c.lan_mode;
    document["bind_address"] = c.bind_address;
    document["keep_alive_on_error"] = c.keep_alive_on_error;
    document["job_worker_count"] = c.job_worker_count;
    document["user_save"] = c.user_save;
    document["auto_sync_enabled"] = c.auto_sync_enabled;
    document["sync_interval_seconds"] = c.sync_interval_seconds;
    document["machine_name_override"] = c.machine_name_override;
    document["last_known_remote_version"] = c.last_known_remote_version;
    document["last_known_local_version"] = c.last_known_local_version;
    document["update_manifest_url"] = c.update_manifest_url;
    document["start_minimized"] = c.start_minimized;
    document["start_and_minimize"] = c.start_and_minimize;
    document["keep_server_running_on_exit"] = c.keep_server_running_on_exit;
    document["enable_read_only_when_locked"] = c.enable_read_only_when_locked;
    document["allow_force_takeover"] = c.allow_force_takeover;
    document["sync_quiet_period_seconds"] = c.sync_quiet_period_seconds;
    document["lock_ttl_seconds"] = c.lock_ttl_seconds;
    document["http_timeout_seconds"] = c.http_timeout_seconds;
    return document.dump(2);
}

}  // namespace duskmere::core
