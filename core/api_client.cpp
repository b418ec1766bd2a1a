/*
 * Signs and sends the launcher's requests to the save service, and turns the JSON replies into
 * typed results. Each operation builds a JSON body (for uploads, the manifest text), hashes it and
 * signs a canonical text with HMAC-SHA256. It then posts through HttpClient to the base URL with
 * an action query parameter. Settings are swapped by Configure and copied under a mutex on each
 * read. Reply readers go through the api_json helpers: a missing optional field becomes empty,
 * false or 0, while a wrong type or out-of-range number throws the library's error. PostAction
 * turns exceptions raised while sending into failed results, but exceptions from reading a reply
 * propagate to the caller.
 */
#include "core/api_client.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "core/hashing.h"

namespace duskmere::core {

namespace api_json {

using nlohmann::json;

// Error 306 matches what json's value() raises. The check matters because find on a non-object
// returns end(), which would make every field silently read as missing.
const json& RequireObject(const json& value) {
    if (!value.is_object()) {
        throw json::type_error::create(306, std::string("cannot use value() with ") + value.type_name(),
                                       &value);
    }
    return value;
}

// A missing key gives an empty string. A key that is present but not a string, null included,
// makes get throw a type error.
std::string ReadString(const json& object, const char* key) {
    const auto it = RequireObject(object).find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

bool ReadBool(const json& object, const char* key) {
    const auto it = RequireObject(object).find(key);
    return it == object.end() ? false : it->get<bool>();
}

namespace {

// The library would quietly turn a boolean into a number, and an out-of-range float into undefined behaviour.
template <typename Integer>
Integer ReadInteger(const json& object, const char* key) {
    // A missing key reads as 0.
    const auto it = RequireObject(object).find(key);
    if (it == object.end()) return 0;
    const json& value = *it;
    if (!value.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                       &value);
    }
    const auto out_of_range = [&]() {
        return json::out_of_range::create(406, std::string("number out of range for ") + key, &value);
    };
    // Floats are truncated toward zero and then range-checked. For int32, 2147483647.9 becomes
    // 2147483647 and passes, 2147483648.0 fails (the limit is 2^31, exclusive), and NaN fails
    // because the test is negated. For uint64, -0.5 becomes -0.0, which passes as 0.
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!(number >= static_cast<double>(std::numeric_limits<Integer>::min()) &&
              number < std::ldexp(1.0, std::numeric_limits<Integer>::digits))) {
            throw out_of_range();
        }
        return static_cast<Integer>(number);
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Only the upper bound can be crossed by an unsigned value. For example, 3000000000 fails
        // for int32.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) throw out_of_range();
        return static_cast<Integer>(number);
    }
    const auto number = value.get<std::int64_t>();
    // Positive values are compared as uint64, so the uint64 maximum is never forced into int64.
    // For ReadUint64 the minimum is 0, so -1 fails the first test.
    if (number < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) ||
        (number > 0 && static_cast<std::uint64_t>(number) >
                           static_cast<std::uint64_t>(std::numeric_limits<Integer>::max()))) {
        throw out_of_range();
    }
    return static_cast<Integer>(number);
}

}  // namespace

std::int32_t ReadInt32(const json& object, const char* key) { return ReadInteger<std::int32_t>(object, key); }
std::uint64_t ReadUint64(const json& object, const char* key) {
    return ReadInteger<std::uint64_t>(object, key);
}

}  // namespace api_json

namespace {

using nlohmann::json;

// A reply member that the operation reads unconditionally; its absence raises the library's out-of-range
// error.
const json& RequiredMember(const json& reply, const char* key) {
    return api_json::RequireObject(reply).at(key);
}

// A null list reads as empty. Anything else that is not an array throws, and the first malformed
// element aborts the whole list.
std::vector<BackupInfo> ReadBackupList(const json& backups) {
    std::vector<BackupInfo> list;
    if (backups.is_null()) return list;
    if (!backups.is_array()) {
        throw json::type_error::create(302, std::string("type must be array, but is ") + backups.type_name(),
                                       &backups);
    }
    list.reserve(backups.size());
    for (const json& element : backups) list.push_back(ApiClient::ReadBackupInfo(element));
    return list;
}

}  // namespace

ApiClient::ApiClient(std::shared_ptr<HttpClient> http, std::shared_ptr<Logger> logger)
    : http_(std::move(http)), logger_(std::move(logger)) {}

void ApiClient::Configure(const ApiSettings& settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
}

ApiSettings ApiClient::GetSettings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// A base URL that already has a query gets "&action=". For example, a base ending in /api?v=2
// becomes /api?v=2&action=status.
std::string ApiClient::BuildActionUrl(const std::string& action) const {
    const std::string base_url = GetSettings().base_url;
    const bool has_query = base_url.find('?') != std::string::npos;
    return base_url + (has_query ? "&action=" : "?action=") + action;
}

HttpHeaders ApiClient::BuildSignedHeaders(const std::string& action, const std::string& payload_sha256,
                                          const std::string& save_name) const {
    return BuildSignedHeadersAt(action, payload_sha256, save_name, Now());
}

HttpHeaders ApiClient::BuildSignedHeadersAt(const std::string& action, const std::string& payload_sha256,
                                            const std::string& save_name, TimePoint now) const {
    const ApiSettings settings = GetSettings();
    // The tick count is divided by 10,000,000 with integer division, so any fraction is dropped.
    const std::string timestamp = std::to_string(now.time_since_epoch().count() / 10'000'000);
    // The HMAC key is hmac_secret when set, and api_key otherwise.
    const std::string& key = settings.hmac_secret.empty() ? settings.api_key : settings.hmac_secret;
    // The field order and the newline separators are part of what is signed: the same fields in
    // another order give a different signature.
    const std::string canonical = "POST\n" + action + "\n" + timestamp + "\n" + settings.machine_id + "\n" +
                                  settings.session_token + "\n" + payload_sha256 + "\n" + save_name;
    // The machine name and the API key are sent but are not in the signed text. The action travels
    // in the URL, not as a header.
    return HttpHeaders{
        {"X-API-Key", settings.api_key},
        {"X-Machine-Id", settings.machine_id},
        {"X-Machine-Name", settings.machine_name},
        {"X-Session-Token", settings.session_token},
        {"X-Timestamp", timestamp},
        {"X-Payload-SHA256", payload_sha256},
        {"X-Save-Name", save_name},
        {"X-Signature", HmacSha256Hex(key, canonical)},
    };
}

// The body is dumped once, and that same text is both hashed and sent, so the payload hash matches
// the bytes posted. Any throw, for example dump on invalid UTF-8, comes back as a failed result
// instead of an exception.
ServiceResult<json> ApiClient::PostAction(const std::string& action, const json& body) const {
    try {
        const std::string body_text = body.dump();
        // save_name is taken from the body when present, and is empty otherwise. It enters the
        // signature and the X-Save-Name header.
        const std::string save_name = body.value("save_name", std::string());
        const HttpHeaders headers = BuildSignedHeaders(action, Sha256Hex(body_text), save_name);
        const std::uint32_t timeout = GetSettings().timeout_seconds;
        return http_->PostJson(BuildActionUrl(action), body_text, headers, timeout);
    } catch (const std::exception& error) {
        return ServiceResult<json>::Fail(std::string("API request exception: ") + error.what());
    } catch (...) {
        return ServiceResult<json>::Fail("API request unknown exception.");
    }
}

// Every field is optional, so an empty object yields an info with empty strings, size 0 and
// is_current false.
BackupInfo ApiClient::ReadBackupInfo(const json& value) {
    BackupInfo info;
    info.version_id = api_json::ReadString(value, "version_id");
    info.created_at = api_json::ReadString(value, "created_at");
    info.package_size = api_json::ReadUint64(value, "package_size");
    info.package_hash = api_json::ReadString(value, "package_hash");
    info.is_current = api_json::ReadBool(value, "is_current");
    return info;
}

RemoteStatus ApiClient::ReadStatus(const json& reply, const ApiSettings& settings) {
    const json& object = api_json::RequireObject(reply);
    RemoteStatus status;
    // reachable is set because a reply was parsed.
    status.reachable = true;
    status.server_time_utc = api_json::ReadString(object, "server_time_utc");
    status.has_remote_save = api_json::ReadBool(object, "has_remote_save");
    const auto lock = object.find("lock");
    // A missing lock is passed on as null, so ReadLockInfo decides what no lock means.
    status.lock = LockService::ReadLockInfo(lock == object.end() ? json(nullptr) : *lock, settings).value;
    const auto manifest = object.find("latest_manifest");
    if (manifest != object.end() && !manifest->is_null()) {
        // The manifest member is dumped back to text and parsed by ManifestService, so it follows
        // the same rules as any manifest.
        status.latest_manifest = ManifestService().FromJson(manifest->dump());
    }
    const auto backups = object.find("backups");
    if (backups != object.end()) status.backups = ReadBackupList(*backups);
    return status;
}

ServiceResult<RemoteStatus> ApiClient::GetStatus(const std::string& save_name) const {
    const auto reply = PostAction("status", json{{"save_name", save_name}});
    if (!reply.success) return ServiceResult<RemoteStatus>::Fail(reply.message, reply.code);
    // The reply's code is kept on success as well as on failure.
    return ServiceResult<RemoteStatus>::Ok(ReadStatus(reply.value, GetSettings()), reply.code);
}

namespace {

// A missing lock member is read as null, the same as in ReadStatus.
ServiceResult<LockInfo> ReadLockReply(const ServiceResult<json>& reply, const ApiSettings& settings) {
    if (!reply.success) return ServiceResult<LockInfo>::Fail(reply.message, reply.code);
    const json& object = api_json::RequireObject(reply.value);
    const auto lock = object.find("lock");
    return ServiceResult<LockInfo>::Ok(
        LockService::ReadLockInfo(lock == object.end() ? json(nullptr) : *lock, settings).value);
}

}  // namespace

ServiceResult<LockInfo> ApiClient::AcquireLock(const std::string& save_name, std::int32_t ttl_seconds) const {
    // Taking over an expired lock is the service's call; the client never asks to force it.
    const json body{
        {"save_name", save_name}, {"ttl_seconds", ttl_seconds}, {"force_takeover_expired", false}};
    const auto reply = PostAction("lock_acquire", body);
    return ReadLockReply(reply, GetSettings());
}

ServiceResult<LockInfo> ApiClient::HeartbeatLock(const std::string& save_name,
                                                 std::int32_t ttl_seconds) const {
    const auto reply =
        PostAction("lock_heartbeat", json{{"save_name", save_name}, {"ttl_seconds", ttl_seconds}});
    return ReadLockReply(reply, GetSettings());
}

OperationResult ApiClient::ReleaseLock(const std::string& save_name) const {
    const auto reply = PostAction("lock_release", json{{"save_name", save_name}});
    // Only success and the message are kept; the reply's code and body are dropped.
    return reply.success ? OperationResult::Ok() : OperationResult::Fail(reply.message);
}

ServiceResult<SaveManifest> ApiClient::GetLatestManifest(const std::string& save_name,
                                                         const std::string& version_id) const {
    json body{{"save_name", save_name}};
    // An empty version_id leaves the key out of the body, which asks for the latest manifest.
    if (!version_id.empty()) body["version_id"] = version_id;
    const auto reply = PostAction("get_latest_manifest", body);
    if (!reply.success) return ServiceResult<SaveManifest>::Fail(reply.message, reply.code);
    // The manifest member is required, so its absence throws here, outside PostAction's catch.
    SaveManifest manifest = ManifestService().FromJson(RequiredMember(reply.value, "manifest").dump());
    return ServiceResult<SaveManifest>::Ok(std::move(manifest), reply.code);
}

ServiceResult<std::vector<BackupInfo>> ApiClient::ListBackups(const std::string& save_name) const {
    const auto reply =
        PostAction("list_backups", json{{"save_name", save_name}, {"limit", kListBackupsLimit}});
    if (!reply.success) return ServiceResult<std::vector<BackupInfo>>::Fail(reply.message, reply.code);
    // The backups member is required, but a null value reads as an empty list.
    return ServiceResult<std::vector<BackupInfo>>::Ok(ReadBackupList(RequiredMember(reply.value, "backups")),
                                                      reply.code);
}

ServiceResult<BackupInfo> ApiClient::UploadSave(const std::string& save_name, const SaveManifest& manifest,
                                                const std::vector<MultipartFile>& files,
                                                const ProgressCallback& progress) const {
    const std::string manifest_text = ManifestService().ToJson(manifest);
    // Only the manifest is signed: the files are bound to it by their sizes and hashes.
    const HttpHeaders headers = BuildSignedHeaders("upload", Sha256Hex(manifest_text), save_name);
    const std::uint32_t timeout = GetSettings().timeout_seconds;
    // The same manifest text is both sent as the first part and hashed into the signature.
    const auto reply =
        http_->UploadMultipart(BuildActionUrl("upload"), headers, manifest_text, files, progress, timeout);
    if (!reply.success) return ServiceResult<BackupInfo>::Fail(reply.message, reply.code);
    // The backup member is required. Unlike GetStatus, the reply's code is not passed on here.
    return ServiceResult<BackupInfo>::Ok(ReadBackupInfo(RequiredMember(reply.value, "backup")));
}

OperationResult ApiClient::DownloadSaveFile(const std::string& save_name, const std::string& version_id,
                                            const std::string& relative_path,
                                            const std::filesystem::path& target,
                                            const ProgressCallback& progress) const {
    json body{{"save_name", save_name}, {"relative_path", relative_path}};
    if (!version_id.empty()) body["version_id"] = version_id;
    // The body is hashed and sent from one text, as in PostAction, but DownloadFile writes the
    // reply to target instead of parsing it. There is no try block here, so a throw from dump
    // reaches the caller.
    const std::string body_text = body.dump();
    const HttpHeaders headers = BuildSignedHeaders("download", Sha256Hex(body_text), save_name);
    const std::uint32_t timeout = GetSettings().timeout_seconds;
    return http_->DownloadFile(BuildActionUrl("download"), headers, body_text, target, progress, timeout);
}

}  // namespace duskmere::core
