#pragma once
// Keeps one server save folder on this machine and the hosted copy of that save in step: holds the sync
// status the pages show, asks the hosted service for its side, decides which side wins, and carries that out
// with an upload (a snapshot of the folder, only changed files sent) or a download (assembled beside the
// folder, verified, then swapped in, the replaced save archived first). No operation ever leaves the save
// folder half replaced, and no working folder outlives the operation that made it.
// It also follows the server's life: before a start it brings the save up to date and takes the remote lock;
// while the server runs a watcher marks changes and a worker thread uploads them, at most once per interval;
// after the server ends a final upload is made and the lock is released.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/api_client.h"
#include "core/app_config.h"
#include "core/backup_service.h"
#include "core/lock_service.h"
#include "core/logger.h"
#include "core/operation_result.h"
#include "core/save_manifest.h"
#include "core/save_watcher.h"
#include "core/service_result.h"
#include "core/sync_decision.h"
#include "core/zip_service.h"

namespace duskmere::core {

// The published state, as the pages poll it.
struct SyncStatusSnapshot {
    SyncStatus status = SyncStatus::Unknown;
    std::string last_sync_utc;
    std::string local_latest_write_utc;
    std::string remote_latest_write_utc;
    std::string message;
    bool auto_sync_enabled = false;
    bool remote_status_known = false;
    bool lock_is_mine = false;
    LockInfo lock;
    bool pending_change = false;
};

class SyncService {
  public:
    using ConfigSaver = std::function<void(const AppConfig&)>;
    using StatusChangedHook = std::function<void(const SyncStatusSnapshot&)>;

    // Starts the sync worker thread, which runs for the service's whole life.
    SyncService(std::shared_ptr<ApiClient> api, std::shared_ptr<LockService> lock,
                std::shared_ptr<BackupService> backup, std::shared_ptr<ManifestService> manifest,
                std::shared_ptr<ZipService> zip, std::shared_ptr<Logger> logger);
    // Stops the worker and the watcher and ends the heartbeat without releasing the lock, which then lapses
    // after its TTL.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    SyncStatusSnapshot GetStatus() const;
    ServiceResult<RemoteStatus> RefreshRemoteStatus();

    void UpdateConfig(const AppConfig& config);
    void SetSessionToken(const std::string& session_token);
    // Persists the configuration after a sync changed the last known versions.
    void SetConfigSaver(ConfigSaver saver);
    void SetStatusChangedHook(StatusChangedHook hook);
    // The server's life as the process hooks and the context's stop report it; a download is refused
    // meanwhile.
    void SetServerRunning(bool running);

    // Makes the hosted save equal to the local folder; takes the remote lock when this run does not hold it.
    ServiceResult<BackupInfo> UploadNow(const std::string& reason);
    // Replaces the local folder with the given remote version (empty: the latest).
    ServiceResult<SaveManifest> DownloadNow(const std::string& version_id);
    // Refreshes the remote side, decides and carries the decision out.
    ServiceResult<SyncDecision> SyncNow(const std::string& reason);

    // Before the server process starts: refuses while another machine holds the lock or on a conflict,
    // downloads a newer remote save now, defers the upload of a newer local one until the server runs, then
    // takes the lock and keeps it alive.
    ServiceResult<SyncDecision> PrepareForServerStart();
    // After the process started: marks the server running and watches the save folder. A watcher that cannot
    // start is logged as a warning and does not fail the start.
    void OnServerStarted();
    // From the process-exit handling: stops watching and makes the final sync; an unexpected exit always
    // uploads.
    void OnServerExited(bool unexpected);
    // The final sync: uploads a pending change, then releases the lock. A failed upload keeps the lock (and
    // its heartbeat) so that a later stop can try again.
    OperationResult OnServerStopped();
    // The stop path ends the watch before it clears the running flag and calls OnServerStopped.
    void StopSaveWatcher();

    // max(configured, 10) seconds: a smaller interval would upload a busy save almost continuously.
    static std::chrono::seconds AutomaticSyncInterval(std::int32_t configured_seconds);
    // An automatic upload may start when none was ever made (the clock's zero) or the interval has passed
    // since the last upload attempt.
    static bool AutomaticSyncDue(std::chrono::steady_clock::time_point last_attempt,
                                 std::chrono::steady_clock::time_point now, std::int32_t configured_seconds);

  private:
    void SetStatus(SyncStatus status, const std::string& message);
    void Publish();
    SyncStatusSnapshot SnapshotLocked() const;  // caller holds mutex_
    // The local side of a decision: absent when the folder is missing or holds no files.
    std::optional<SaveManifest> BuildLocalSide(const AppConfig& config,
                                               const std::string& session_token) const;
    // What a sync that ended with both sides equal records; an absent field keeps its value.
    struct InSyncRecord {
        std::optional<std::string> local_version;
        std::optional<std::string> remote_version;
        std::optional<std::string> local_latest_write_utc;
        std::optional<std::string> remote_latest_write_utc;
        std::optional<LockInfo> lock;
        // An upload passes the change count it started with: a change noticed after its snapshot is not in
        // what it sent, so it stays pending.
        std::optional<std::uint64_t> changes_at_start;
    };
    // Records the equal state, then saves the configuration and publishes outside the lock.
    void FinishInSync(const InSyncRecord& record);
    void LogInfo(const std::string& message) const;
    void LogError(const std::string& message) const;

    ServiceResult<BackupInfo> UploadSteps(const std::string& reason);
    ServiceResult<SaveManifest> DownloadSteps(const std::string& version_id);
    ServiceResult<SyncDecision> SyncSteps(const std::string& reason);
    ServiceResult<SyncDecision> PrepareSteps();

    void OnSaveFolderChanged();                // the watcher's callback, on the watcher thread
    void OnLockRenewed(const LockInfo& lock);  // the heartbeat's callback, on the heartbeat thread
    void WorkerLoop(std::stop_token stop);
    void RunAutomaticSyncIfDue();

    const std::shared_ptr<ApiClient> api_;
    const std::shared_ptr<LockService> lock_service_;
    const std::shared_ptr<BackupService> backup_;
    const std::shared_ptr<ManifestService> manifest_;
    const std::shared_ptr<ZipService> zip_;
    const std::shared_ptr<Logger> logger_;

    // Guards everything below; held only to copy or update, never during requests, file work or hook calls.
    mutable std::mutex mutex_;
    AppConfig config_;
    std::string session_token_;
    SyncStatus status_ = SyncStatus::Unknown;
    std::string last_sync_utc_;
    std::string local_latest_write_utc_;
    std::string remote_latest_write_utc_;
    std::string message_;
    bool auto_sync_enabled_ = false;
    bool remote_status_known_ = false;
    bool lock_is_mine_ = false;
    LockInfo lock_;
    bool pending_change_ = false;
    std::string pending_reason_;
    std::uint64_t changes_noticed_ = 0;  // counts every time pending_change_ is set
    // Start of the last upload attempt; the clock's zero means never.
    std::chrono::steady_clock::time_point last_automatic_sync_{};
    bool server_running_ = false;
    ConfigSaver config_saver_;
    StatusChangedHook status_changed_hook_;

    // Taken by the worker for an automatic upload and by the final sync for all of its work, so the final
    // sync waits for an automatic upload in flight instead of releasing the lock under it, and an automatic
    // upload never starts after the final sync (it would take the lock again with nobody left to release it).
    std::mutex upload_turn_mutex_;
    SaveWatcher watcher_;
    // The worker's pause between rounds; its stop request wakes it at once.
    std::mutex worker_wait_mutex_;
    std::condition_variable_any worker_wake_;
    std::jthread worker_;  // started last in the constructor, stopped first in the destructor
};

}  // namespace duskmere::core
