#include "core/lock_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "core/api_client.h"

namespace duskmere::core {

namespace {

constexpr const char* kCategory = "Lock";

std::int32_t ToWireTtl(std::uint32_t ttl_seconds) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(
        ttl_seconds, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
}

// A failure text may quote a reply body, and a service may echo request headers into it: keep secrets out of
// the log whatever the text holds.
std::string RedactSecrets(std::string text, const ApiSettings& settings) {
    for (const std::string* secret : {&settings.api_key, &settings.hmac_secret}) {
        if (secret->empty()) continue;
        for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
            text.replace(at, secret->size(), "***");
        }
    }
    return text;
}

}  // namespace

LockService::LockService(std::shared_ptr<ApiClient> api, std::shared_ptr<Logger> logger)
    : api_(std::move(api)), logger_(std::move(logger)) {}

LockService::~LockService() {
    StopHeartbeat(false);
    // Only left when the last owner let go inside the heartbeat callback; that thread ends on its own.
    if (retired_thread_.joinable()) retired_thread_.detach();
}

ServiceResult<LockInfo> LockService::ReadLockInfo(const nlohmann::json& value, const ApiSettings& settings) {
    LockInfo info;
    if (value.is_null()) return ServiceResult<LockInfo>::Ok(info);
    info.exists = api_json::ReadBool(value, "exists");
    info.owner_machine_id = api_json::ReadString(value, "owner_machine_id");
    info.owner_machine_name = api_json::ReadString(value, "owner_machine_name");
    info.session_token = api_json::ReadString(value, "session_token");
    info.last_heartbeat_utc = api_json::ReadString(value, "last_heartbeat_utc");
    info.expires_at_utc = api_json::ReadString(value, "expires_at_utc");
    info.ttl_seconds = api_json::ReadInt32(value, "ttl_seconds");
    info.expired = api_json::ReadBool(value, "expired");
    // Same machine is not enough: another launcher run there holds a different session token.
    info.is_mine =
        info.owner_machine_id == settings.machine_id && info.session_token == settings.session_token;
    return ServiceResult<LockInfo>::Ok(std::move(info));
}

std::uint32_t LockService::HeartbeatIntervalSeconds(std::uint32_t ttl_seconds) {
    return std::max(ttl_seconds / 3, kMinimumHeartbeatSeconds);
}

ServiceResult<LockInfo> LockService::Acquire(const std::string& save_name, std::uint32_t ttl_seconds) {
    auto result = api_->AcquireLock(save_name, ToWireTtl(ttl_seconds));
    if (!result.success) return result;
    std::lock_guard lock(mutex_);
    save_name_ = save_name;
    ttl_seconds_ = ttl_seconds;
    current_lock_ = result.value;
    return result;
}

ServiceResult<LockInfo> LockService::Heartbeat(const std::string& save_name, std::uint32_t ttl_seconds) {
    auto result = api_->HeartbeatLock(save_name, ToWireTtl(ttl_seconds));
    if (result.success) {
        std::lock_guard lock(mutex_);
        current_lock_ = result.value;
    }
    return result;
}

OperationResult LockService::Release() {
    std::string save_name;
    {
        std::lock_guard lock(mutex_);
        save_name = save_name_;
    }
    if (save_name.empty()) return OperationResult::Ok();
    OperationResult result = api_->ReleaseLock(save_name);
    // Forget the lock even when the service did not answer: it expires there by itself.
    std::lock_guard lock(mutex_);
    current_lock_ = LockInfo{};
    save_name_.clear();
    return result;
}

void LockService::StartHeartbeat(const std::string& save_name, std::uint32_t ttl_seconds,
                                 HeartbeatCallback callback) {
    StopHeartbeat(false);
    {
        std::lock_guard lock(mutex_);
        save_name_ = save_name;
        ttl_seconds_ = ttl_seconds;
    }
    std::jthread fresh([this, save_name, ttl_seconds, callback = std::move(callback)](std::stop_token stop) {
        HeartbeatLoop(stop, save_name, ttl_seconds, callback);
    });
    std::jthread previous;
    {
        std::lock_guard lock(thread_mutex_);
        previous = std::move(heartbeat_thread_);
        heartbeat_thread_ = std::move(fresh);
    }
    // Only a concurrent start can have left a thread here; at most one may run.
    if (previous.joinable()) {
        previous.request_stop();
        previous.join();
    }
}

void LockService::StopHeartbeat(bool release) {
    std::vector<std::jthread> to_join;
    {
        std::lock_guard lock(thread_mutex_);
        std::jthread self;
        for (std::jthread* slot : {&heartbeat_thread_, &retired_thread_}) {
            if (!slot->joinable()) continue;
            slot->request_stop();
            // Called from the heartbeat callback: a thread cannot join itself, so it is parked and joined by
            // the next stop or start from another thread, or by the destructor.
            if (slot->get_id() == std::this_thread::get_id()) {
                self = std::move(*slot);
            } else {
                to_join.push_back(std::move(*slot));
            }
        }
        if (self.joinable()) retired_thread_ = std::move(self);
    }
    for (std::jthread& thread : to_join) thread.join();
    if (release) Release();
}

LockInfo LockService::GetCurrentLock() const {
    std::lock_guard lock(mutex_);
    return current_lock_;
}

void LockService::HeartbeatLoop(std::stop_token stop, std::string save_name, std::uint32_t ttl_seconds,
                                HeartbeatCallback callback) {
    const std::chrono::seconds interval(HeartbeatIntervalSeconds(ttl_seconds));
    try {
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(wait_mutex_);
                // Wakes at once on a stop request; never sooner otherwise, so the first beat is one interval
                // out.
                wait_cv_.wait_for(lock, stop, interval, [] { return false; });
            }
            if (stop.stop_requested()) return;
            const auto result = Heartbeat(save_name, ttl_seconds);
            if (result.success) {
                if (callback) callback(result.value);
            } else {
                LogLock(log_level::kWarning, "Heartbeat basarisiz: " + result.message);
            }
        }
    } catch (const std::exception& error) {
        LogLock(log_level::kError, std::string("Heartbeat exception: ") + error.what());
    } catch (...) {
        LogLock(log_level::kError, "Heartbeat unknown exception.");
    }
}

void LockService::LogLock(std::uint32_t level, const std::string& message) const {
    if (!logger_) return;
    logger_->Log(level, kCategory, api_ ? RedactSecrets(message, api_->GetSettings()) : message);
}

}  // namespace duskmere::core
