#pragma once
// The launcher's whole configuration: 35 keys stored in config.json plus five fields kept in memory only.
// Text fields are UTF-8.

#include <cstdint>
#include <string>

namespace duskmere::core {

struct AppConfig {
    std::string install_path;
    std::string server_exe_path;
    std::string package_url;          // not stored
    std::string zip_sha256;
    std::string install_manifest_url; // not stored
    std::string api_url;              // not stored
    std::string api_key;
    std::string hmac_secret;
    std::string save_name;
    std::string persistent_data_path;
    std::string save_root_name = "CloudSaves";  // not stored
    std::string log_file_path;
    std::uint16_t game_port = 9876;
    std::uint16_t query_port = 9877;
    std::string owner_steamid;
    bool batch_mode = true;
    bool nographics = true;
    bool timestamps = true;
    bool host_server = true;
    bool secure = false;
    bool lan_mode = true;
    std::string bind_address = "127.0.0.1";
    bool keep_alive_on_error = true;
    std::int32_t job_worker_count = 3;
    bool user_save = true;
    bool auto_sync_enabled = true;
    std::int32_t sync_interval_seconds = 60;
    std::string machine_id;           // not stored; re-derived at every load
    std::string machine_name_override;
    std::string last_known_remote_version;
    std::string last_known_local_version;
    std::string update_manifest_url;
    bool start_minimized = false;
    bool start_and_minimize = false;
    bool keep_server_running_on_exit = false;
    bool enable_read_only_when_locked = true;
    bool allow_force_takeover = false;
    std::int32_t sync_quiet_period_seconds = 25;
    std::int32_t lock_ttl_seconds = 60;
    std::int32_t http_timeout_seconds = 60;
};

}  // namespace duskmere::core
