#pragma once
// Speaks the hosted save API: every call is a signed POST to one endpoint with the action in the query string
// and a compact JSON body (or, for "upload", a multipart form); replies become typed results. Safe to call
// from any thread: the settings are copied under a lock at the start of each call and nothing else is shared.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/lock_service.h"
#include "core/logger.h"
#include "core/operation_result.h"
#include "core/save_manifest.h"
#include "core/service_result.h"
#include "core/time_utils.h"

namespace duskmere::core {

struct ApiSettings {
    std::string base_url;
    std::string api_key;
    std::string machine_id;
    std::string machine_name;
    std::string session_token;
    std::string hmac_secret;
    std::uint32_t timeout_seconds = 60;
};

// One stored version of a save on the hosted service.
struct BackupInfo {
    std::string version_id;
    std::string created_at;
    std::uint64_t package_size = 0;
    std::string package_hash;
    bool is_current = false;

    bool operator==(const BackupInfo&) const = default;
};

struct RemoteStatus {
    bool reachable = false;
    bool has_remote_save = false;
    std::string server_time_utc;
    LockInfo lock;
    std::optional<SaveManifest> latest_manifest;
    std::vector<BackupInfo> backups;
};

// Member reading shared by every reply record: an absent member gives the default, a present member of
// another type (null included) raises the JSON library's type error, and the enclosing value must be an
// object.
namespace api_json {
const nlohmann::json& RequireObject(const nlohmann::json& value);
std::string ReadString(const nlohmann::json& object, const char* key);
bool ReadBool(const nlohmann::json& object, const char* key);
std::int32_t ReadInt32(const nlohmann::json& object, const char* key);
std::uint64_t ReadUint64(const nlohmann::json& object, const char* key);
}  // namespace api_json

class ApiClient {
  public:
    ApiClient(std::shared_ptr<HttpClient> http, std::shared_ptr<Logger> logger);

    void Configure(const ApiSettings& settings);
    ApiSettings GetSettings() const;

    std::string BuildActionUrl(const std::string& action) const;
    HttpHeaders BuildSignedHeaders(const std::string& action, const std::string& payload_sha256,
                                   const std::string& save_name) const;
    // The same with a given clock reading, so a signature can be checked against a fixed vector.
    HttpHeaders BuildSignedHeadersAt(const std::string& action, const std::string& payload_sha256,
                                     const std::string& save_name, TimePoint now) const;

    // Signs and posts a JSON action; the reply is PostJson's, unchanged.
    ServiceResult<nlohmann::json> PostAction(const std::string& action, const nlohmann::json& body) const;

    // The reading operations raise JSON errors for a successful reply of the wrong shape; callers catch them.
    ServiceResult<RemoteStatus> GetStatus(const std::string& save_name) const;
    ServiceResult<LockInfo> AcquireLock(const std::string& save_name, std::int32_t ttl_seconds) const;
    ServiceResult<LockInfo> HeartbeatLock(const std::string& save_name, std::int32_t ttl_seconds) const;
    OperationResult ReleaseLock(const std::string& save_name) const;
    // An empty version id asks for the current version.
    ServiceResult<SaveManifest> GetLatestManifest(const std::string& save_name,
                                                  const std::string& version_id) const;
    ServiceResult<std::vector<BackupInfo>> ListBackups(const std::string& save_name) const;
    // Entries with an upload_field travel as the form field of that name; the others are not carried.
    ServiceResult<BackupInfo> UploadSave(const std::string& save_name, const SaveManifest& manifest,
                                         const std::vector<MultipartFile>& files,
                                         const ProgressCallback& progress) const;
    OperationResult DownloadSaveFile(const std::string& save_name, const std::string& version_id,
                                     const std::string& relative_path, const std::filesystem::path& target,
                                     const ProgressCallback& progress) const;

    // Reading of one "backups" element or "backup" member.
    static BackupInfo ReadBackupInfo(const nlohmann::json& value);
    // Reading of a "status" reply; the lock's is_mine is judged against the given settings.
    static RemoteStatus ReadStatus(const nlohmann::json& reply, const ApiSettings& settings);

    static constexpr std::uint32_t kListBackupsLimit = 10;

  private:
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<Logger> logger_;
    ApiSettings settings_;
    mutable std::mutex settings_mutex_;
};

}  // namespace duskmere::core
