#pragma once
// The launcher's side of the hosted save lock: acquires it before a server start or an upload, keeps it alive
// with a heartbeat thread while the server runs, releases it when asked, and remembers the last lock record
// it saw so the pages and the sync service can show and judge it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>

#include "core/logger.h"
#include "core/operation_result.h"
#include "core/service_result.h"

namespace duskmere::core {

class ApiClient;
struct ApiSettings;

// One lock record of the hosted service. The two time texts are kept exactly as the service wrote them.
struct LockInfo {
    bool exists = false;
    bool is_mine = false;  // derived: this machine and this launcher run hold it
    std::string owner_machine_id;
    std::string owner_machine_name;
    std::string session_token;
    std::string last_heartbeat_utc;
    std::string expires_at_utc;
    std::int32_t ttl_seconds = 0;
    bool expired = false;

    bool operator==(const LockInfo&) const = default;
};

// Called on the heartbeat thread after every successful heartbeat; must hand work elsewhere itself.
using HeartbeatCallback = std::function<void(const LockInfo&)>;

class LockService {
  public:
    static constexpr std::uint32_t kMinimumHeartbeatSeconds = 5;

    LockService(std::shared_ptr<ApiClient> api, std::shared_ptr<Logger> logger);
    ~LockService();
    LockService(const LockService&) = delete;
    LockService& operator=(const LockService&) = delete;

    // Reads a reply's "lock" member (or null). Wrong member types raise the JSON library's type errors.
    static ServiceResult<LockInfo> ReadLockInfo(const nlohmann::json& value, const ApiSettings& settings);
    // max(ttl / 3, 5) seconds.
    static std::uint32_t HeartbeatIntervalSeconds(std::uint32_t ttl_seconds);

    ServiceResult<LockInfo> Acquire(const std::string& save_name, std::uint32_t ttl_seconds);
    ServiceResult<LockInfo> Heartbeat(const std::string& save_name, std::uint32_t ttl_seconds);
    // Forgets the lock whatever the service answers; sends nothing when no lock was acquired.
    OperationResult Release();

    void StartHeartbeat(const std::string& save_name, std::uint32_t ttl_seconds, HeartbeatCallback callback);
    // Returns within about a second: the thread waits on a condition variable that a stop request wakes. From
    // the heartbeat callback it only asks the thread to stop (a thread cannot join itself).
    void StopHeartbeat(bool release);

    LockInfo GetCurrentLock() const;

  private:
    void HeartbeatLoop(std::stop_token stop, std::string save_name, std::uint32_t ttl_seconds,
                       HeartbeatCallback callback);
    void LogLock(std::uint32_t level, const std::string& message) const;

    std::shared_ptr<ApiClient> api_;
    std::shared_ptr<Logger> logger_;
    mutable std::mutex mutex_;
    std::string save_name_;
    std::uint32_t ttl_seconds_ = 60;
    LockInfo current_lock_;

    // Guards only the thread object, so concurrent starts and stops never race on it; never held while
    // joining.
    std::mutex thread_mutex_;
    std::jthread heartbeat_thread_;
    std::jthread retired_thread_;  // a thread that stopped itself from its callback, still to be joined
    // Lets a stop request cut the wait between beats short.
    std::mutex wait_mutex_;
    std::condition_variable_any wait_cv_;
};

}  // namespace duskmere::core
