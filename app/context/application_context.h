#pragma once
// The one object that owns the launcher's services and offers the window, a headless tool or a test a small
// set of coarse operations: save the configuration; start, stop and restart the server with the save brought
// up to date and the remote lock held around it; shut down; install or repair the server; sync, download and
// list the hosted save; check for updates. Every operation returns a result, logs what happened and lets no
// exception escape. It also keeps the most recent text of the server's own log for the logs page. No user
// interface code here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/api_client.h"
#include "core/app_config.h"
#include "core/backup_service.h"
#include "core/config_service.h"
#include "core/diagnostics_service.h"
#include "core/http_client.h"
#include "core/install_service.h"
#include "core/lock_service.h"
#include "core/log_tail_service.h"
#include "core/logger.h"
#include "core/operation_result.h"
#include "core/process_service.h"
#include "core/save_manifest.h"
#include "core/service_result.h"
#include "core/sync_decision.h"
#include "core/sync_service.h"
#include "core/update_service.h"
#include "core/zip_service.h"

namespace duskmere::app {

class HookGate;

class ApplicationContext {
  public:
    static constexpr std::uint32_t kStopTimeoutSeconds = 15;
    static constexpr const char* kLauncherVersion = "1.0.0";
    // The server log buffer keeps this many characters (code points, not bytes) of the newest text.
    static constexpr std::size_t kServerLogMaxCharacters = 60'000;

    // Logs under <local app data>/Orvel/DuskmereServerLauncher/logs, loads the configuration, creates the
    // services and hands them the configuration. A failure here propagates as an exception.
    ApplicationContext();
    // Shuts down (stopping the server unless it is to keep running), then releases the services, newest
    // first.
    ~ApplicationContext();
    ApplicationContext(const ApplicationContext&) = delete;
    ApplicationContext& operator=(const ApplicationContext&) = delete;

    core::AppConfig GetConfig() const;
    core::OperationResult SaveConfig(const core::AppConfig& config);
    core::OperationResult StartServer();
    core::OperationResult StopServer();
    core::OperationResult RestartServer();
    core::OperationResult Shutdown();
    core::ServiceResult<core::InstallState> InstallOrRepair(bool repair,
                                                            const core::ProgressCallback& progress = {});
    core::ServiceResult<core::SyncDecision> SyncNow(const std::string& reason);
    // An empty version id downloads the latest remote save.
    core::ServiceResult<core::SaveManifest> DownloadLatest(const std::string& version_id);
    core::ServiceResult<std::vector<core::BackupInfo>> ListBackups();
    core::ServiceResult<core::RemoteStatus> RefreshRemoteStatus();
    core::ServiceResult<core::UpdateInfo> CheckForUpdates();
    // A copy of the server log buffer: at most kServerLogMaxCharacters characters, never cut inside one.
    std::string GetServerLogText() const;
    // Identifies this launcher run to the hosted service; fixed for the context's life.
    const std::string& SessionToken() const;

  private:
    // Declared before the services, so they are released first and these after them.
    mutable std::mutex mutex_;  // guards the members below; never held across a service call that can block
    core::AppConfig config_;
    // What the sync service was last given, so backup listing asks for the save the sync service works on.
    core::AppConfig sync_config_;
    bool start_in_progress_ = false;
    std::string session_token_;
    std::string server_log_;
    std::size_t server_log_characters_ = 0;

    // Makes the start path's last step and the exit hook see each other: a server that ends while the start
    // path is still arming the log tail and the save watcher is cleaned up after it, not before.
    std::mutex server_life_mutex_;
    // The hooks given to the services pass through it; the destructor closes it so that no hook runs into a
    // half-released context.
    std::shared_ptr<HookGate> hook_gate_;

  public:
    // The pages read these directly (the process state, the sync status). Created in this order, except that
    // the manifest and zip services come before the backup service, which packs archives with the latter.
    std::shared_ptr<core::Logger> logger;
    std::shared_ptr<core::ConfigService> config_service;
    std::shared_ptr<core::HttpClient> http_client;
    std::shared_ptr<core::ApiClient> api_client;
    std::shared_ptr<core::LockService> lock_service;
    std::shared_ptr<core::BackupService> backup_service;
    std::shared_ptr<core::ManifestService> manifest_service;
    std::shared_ptr<core::ZipService> zip_service;
    std::shared_ptr<core::InstallService> install_service;
    std::shared_ptr<core::ProcessService> process_service;
    std::shared_ptr<core::SyncService> sync_service;
    std::shared_ptr<core::DiagnosticsService> diagnostics_service;
    std::shared_ptr<core::UpdateService> update_service;
    std::shared_ptr<core::LogTailService> log_tail_service;

  private:
    struct FailureTexts {
        const char* log_exception;  // followed by the exception's text
        const char* user_exception;
        const char* log_unknown;
        const char* user_unknown;
    };
    // Runs the body and turns any exception into a failed result with the operation's texts.
    template <typename Result, typename Body>
    Result Guarded(const FailureTexts& texts, Body&& body);
    void LogError(const std::string& message) const;

    // Caller holds mutex_; takes the API client's lock inside it (never the other way round).
    void PushApiSettingsLocked();
    core::OperationResult StartServerSteps();
    void OnServerExited(const core::ServerRuntimeState& state);
    void AppendServerLog(const std::string& text);
    void ReleaseServices();
};

}  // namespace duskmere::app
