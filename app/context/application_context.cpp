#include "app/context/application_context.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>

#include "core/machine_identity.h"
#include "core/platform/known_folders.h"
#include "core/text_utils.h"

namespace duskmere::app {

using core::OperationResult;

// Lets the hooks that services call on their own threads (process exit, configuration saving, server log)
// into the context only while it is whole. Close waits until no call is inside and turns every later call
// away; a call that starts while Close waits still gets in (the context is whole until Close returns), so an
// exit hook's final sync may still save the configuration.
class HookGate {
  public:
    // Holds the gate open for one hook call; false when the gate is closed.
    class Pass {
      public:
        explicit Pass(HookGate& gate) : gate_(gate) {
            std::lock_guard lock(gate_.mutex_);
            entered_ = !gate_.closed_;
            if (entered_) ++gate_.inside_;
        }
        ~Pass() {
            if (!entered_) return;
            std::lock_guard lock(gate_.mutex_);
            if (--gate_.inside_ == 0) gate_.left_.notify_all();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return entered_; }

      private:
        HookGate& gate_;
        bool entered_ = false;
    };

    void Close() {
        std::unique_lock lock(mutex_);
        left_.wait(lock, [this] { return inside_ == 0; });
        closed_ = true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    int inside_ = 0;
};

namespace {

constexpr const char* kCategory = "App";

// Clears the start flag on every way out of StartServer, exceptions included.
class StartFlagReset {
  public:
    StartFlagReset(std::mutex& mutex, bool& flag) : mutex_(mutex), flag_(flag) {}
    ~StartFlagReset() {
        std::lock_guard lock(mutex_);
        flag_ = false;
    }
    StartFlagReset(const StartFlagReset&) = delete;
    StartFlagReset& operator=(const StartFlagReset&) = delete;

  private:
    std::mutex& mutex_;
    bool& flag_;
};

bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Characters are counted by their lead bytes, so a character is never split and the count stays right even
// for text that is not valid UTF-8 (a stray continuation byte travels with the character before it).
std::size_t CountCharacters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char byte) { return !IsUtf8Continuation(byte); }));
}

// The byte offset just past the first `characters` characters of the text.
std::size_t OffsetAfterCharacters(const std::string& text, std::size_t characters) {
    std::size_t offset = 0;
    while (characters > 0 && offset < text.size()) {
        ++offset;
        while (offset < text.size() && IsUtf8Continuation(text[offset])) ++offset;
        --characters;
    }
    return offset;
}

}  // namespace

ApplicationContext::ApplicationContext() : hook_gate_(std::make_shared<HookGate>()) {
    logger = std::make_shared<core::Logger>(core::platform::LocalAppDataFolder() / "Orvel" /
                                            "DuskmereServerLauncher" / "logs");
    config_service = std::make_shared<core::ConfigService>(logger);
    config_ = config_service->Load();
    session_token_ = core::NewGuidText();
    http_client = std::make_shared<core::HttpClient>(logger);
    api_client = std::make_shared<core::ApiClient>(http_client, logger);
    lock_service = std::make_shared<core::LockService>(api_client, logger);
    manifest_service = std::make_shared<core::ManifestService>();
    zip_service = std::make_shared<core::ZipService>();
    backup_service = std::make_shared<core::BackupService>(api_client, zip_service);
    install_service = std::make_shared<core::InstallService>(http_client, logger, zip_service);
    process_service = std::make_shared<core::ProcessService>(logger);
    sync_service = std::make_shared<core::SyncService>(api_client, lock_service, backup_service,
                                                       manifest_service, zip_service, logger);
    diagnostics_service = std::make_shared<core::DiagnosticsService>(api_client, logger);
    update_service = std::make_shared<core::UpdateService>(http_client);
    log_tail_service = std::make_shared<core::LogTailService>();

    try {
        core::AppConfig config;
        {
            std::lock_guard lock(mutex_);
            PushApiSettingsLocked();
            config = config_;
            sync_config_ = config_;
        }
        // The sync service saves the configuration itself when a sync changes the last known versions.
        sync_service->SetConfigSaver([gate = hook_gate_, this](const core::AppConfig& changed) {
            HookGate::Pass pass(*gate);
            if (pass) SaveConfig(changed);
        });
        sync_service->UpdateConfig(config);
        sync_service->SetSessionToken(session_token_);
        // Runs on the process service's watcher thread whenever it sees the server end on its own.
        process_service->SetExitCallback([gate = hook_gate_, this](const core::ServerRuntimeState& state) {
            HookGate::Pass pass(*gate);
            if (pass) OnServerExited(state);
        });
    } catch (...) {
        // The sync worker already runs and could reach the saver while the members unwind.
        hook_gate_->Close();
        throw;
    }
}

ApplicationContext::~ApplicationContext() {
    try {
        Shutdown();
    } catch (...) {
        // Shutdown reports its own failures; only a failure to log them can get here.
    }
    // A server left running on purpose keeps its log tail otherwise; its callback must not outlive us.
    log_tail_service->Stop();
    // Waits for a hook under way (an exit hook making the final sync, say) and turns later ones away.
    hook_gate_->Close();
    process_service->SetExitCallback({});
    sync_service->SetConfigSaver({});
    ReleaseServices();
}

void ApplicationContext::ReleaseServices() {
    log_tail_service.reset();
    update_service.reset();
    diagnostics_service.reset();
    sync_service.reset();
    process_service.reset();
    install_service.reset();
    backup_service.reset();
    zip_service.reset();
    manifest_service.reset();
    lock_service.reset();
    api_client.reset();
    http_client.reset();
    config_service.reset();
    logger.reset();
}

template <typename Result, typename Body>
Result ApplicationContext::Guarded(const FailureTexts& texts, Body&& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        LogError(texts.log_exception + std::string(error.what()));
        return Result::Fail(texts.user_exception + std::string(error.what()));
    } catch (...) {
        LogError(texts.log_unknown);
        return Result::Fail(texts.user_unknown);
    }
}

void ApplicationContext::LogError(const std::string& message) const {
    if (logger) logger->Error(kCategory, message);
}

void ApplicationContext::PushApiSettingsLocked() {
    core::ApiSettings settings;
    settings.base_url = config_.api_url;
    settings.api_key = config_.api_key;
    settings.machine_id = config_.machine_id;
    settings.machine_name =
        config_.machine_name_override.empty() ? core::MachineName() : config_.machine_name_override;
    settings.session_token = session_token_;
    settings.hmac_secret = config_.hmac_secret;
    settings.timeout_seconds = static_cast<std::uint32_t>(std::max(config_.http_timeout_seconds, 0));
    api_client->Configure(settings);
}

core::AppConfig ApplicationContext::GetConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

const std::string& ApplicationContext::SessionToken() const { return session_token_; }

std::string ApplicationContext::GetServerLogText() const {
    std::lock_guard lock(mutex_);
    return server_log_;
}

void ApplicationContext::AppendServerLog(const std::string& text) {
    std::lock_guard lock(mutex_);
    server_log_ += text;
    server_log_characters_ += CountCharacters(text);
    if (server_log_characters_ <= kServerLogMaxCharacters) return;
    const std::size_t excess = server_log_characters_ - kServerLogMaxCharacters;
    server_log_.erase(0, OffsetAfterCharacters(server_log_, excess));
    server_log_characters_ = kServerLogMaxCharacters;
}

OperationResult ApplicationContext::SaveConfig(const core::AppConfig& config) {
    static constexpr FailureTexts kTexts{
        "SaveConfig exception: ", "Config kaydedilirken hata olustu: ", "SaveConfig unknown exception.",
        "Config kaydedilirken bilinmeyen hata olustu."};
    return Guarded<OperationResult>(kTexts, [&] {
        {
            std::lock_guard lock(mutex_);
            config_ = config;
            PushApiSettingsLocked();
        }
        OperationResult saved = config_service->Save(config);
        if (saved.success) {
            {
                std::lock_guard lock(mutex_);
                sync_config_ = config;
            }
            sync_service->UpdateConfig(config);
        }
        return saved;
    });
}

OperationResult ApplicationContext::StartServer() {
    static constexpr FailureTexts kTexts{"StartServer exception: ", "Server baslatilirken exception olustu: ",
                                         "StartServer unknown exception.",
                                         "Server baslatilirken bilinmeyen exception olustu."};
    return Guarded<OperationResult>(kTexts, [&] {
        {
            std::lock_guard lock(mutex_);
            if (start_in_progress_)
                return OperationResult::Fail("Server baslatma islemi zaten devam ediyor.");
            start_in_progress_ = true;
        }
        // Destroyed before the catch clauses run, so the flag is clear when any result is returned.
        StartFlagReset reset(mutex_, start_in_progress_);
        return StartServerSteps();
    });
}

OperationResult ApplicationContext::StartServerSteps() {
    logger->Info(kCategory, "StartServer basladi.");

    const core::AppConfig config = GetConfig();
    OperationResult saved = SaveConfig(config);
    if (!saved.success) {
        logger->Error(kCategory, "StartServer config kaydi basarisiz: " + saved.message);
        return saved;
    }

    const auto prepared = sync_service->PrepareForServerStart();
    if (!prepared.success) {
        logger->Error(kCategory, "StartServer sync hazirligi basarisiz: " + prepared.message);
        return OperationResult::Fail(prepared.message);
    }

    OperationResult started;
    try {
        started = process_service->Start(config);
    } catch (...) {
        // Leaves through StartServer's catch clauses, but not holding the lock the preparation took.
        sync_service->OnServerStopped();
        throw;
    }
    if (!started.success) {
        logger->Error(kCategory, "StartServer process baslatma basarisiz: " + started.message);
        // Hands back what the preparation took: the lock and its heartbeat.
        sync_service->OnServerStopped();
        return OperationResult::Fail(started.message);
    }

    {
        std::lock_guard life(server_life_mutex_);
        // A server that already ended has been (or is being) handled by the exit hook; arming the tail and
        // the watcher now would leave them running for a server that is gone.
        if (process_service->GetState().running) {
            log_tail_service->Start(core::PathFromUtf8(config.log_file_path),
                                    [gate = hook_gate_, this](const std::string& text) {
                                        HookGate::Pass pass(*gate);
                                        if (pass) AppendServerLog(text);
                                    });
            sync_service->OnServerStarted();
        }
    }
    logger->Info(kCategory, "StartServer tamamlandi.");
    return OperationResult::Ok();
}

void ApplicationContext::OnServerExited(const core::ServerRuntimeState& state) {
    // Waits for a start path that is still arming the tail and the watcher, so they are stopped below.
    { std::lock_guard life(server_life_mutex_); }
    log_tail_service->Stop();
    sync_service->OnServerExited(state.unexpected_exit);
    if (state.unexpected_exit && logger) logger->Error("Process", "Server beklenmedik sekilde kapandi.");
}

OperationResult ApplicationContext::StopServer() {
    static constexpr FailureTexts kTexts{
        "StopServer exception: ", "Server durdurulurken exception olustu: ", "StopServer unknown exception.",
        "Server durdurulurken bilinmeyen exception olustu."};
    return Guarded<OperationResult>(kTexts, [&] {
        OperationResult stopped = process_service->Stop(kStopTimeoutSeconds);
        log_tail_service->Stop();
        sync_service->StopSaveWatcher();
        sync_service->SetServerRunning(false);
        sync_service->OnServerStopped();
        return stopped;
    });
}

OperationResult ApplicationContext::RestartServer() {
    static constexpr FailureTexts kTexts{
        "RestartServer exception: ", "Server yeniden baslatilirken exception olustu: ",
        "RestartServer unknown exception.", "Server yeniden baslatilirken bilinmeyen exception olustu."};
    return Guarded<OperationResult>(kTexts, [&] {
        OperationResult stopped = StopServer();
        if (!stopped.success) return OperationResult::Fail(stopped.message);
        return StartServer();
    });
}

OperationResult ApplicationContext::Shutdown() {
    static constexpr FailureTexts kTexts{
        "Shutdown exception: ", "Kapanis sirasinda exception olustu: ", "Shutdown unknown exception.",
        "Kapanis sirasinda bilinmeyen exception olustu."};
    return Guarded<OperationResult>(kTexts, [&] {
        if (process_service->GetState().running) {
            if (GetConfig().keep_server_running_on_exit) {
                logger->Warning(kCategory,
                                "Launcher kapaniyor ancak server calismaya devam edecek. Heartbeat duracak.");
                return OperationResult::Ok();
            }
            return StopServer();
        }
        log_tail_service->Stop();
        return sync_service->OnServerStopped();
    });
}

core::ServiceResult<core::InstallState> ApplicationContext::InstallOrRepair(
    bool repair, const core::ProgressCallback& progress) {
    static constexpr FailureTexts kTexts{
        "InstallOrRepair exception: ", "Kurulum sirasinda exception olustu: ",
        "InstallOrRepair unknown exception.", "Kurulum sirasinda bilinmeyen exception olustu."};
    return Guarded<core::ServiceResult<core::InstallState>>(kTexts, [&] {
        core::AppConfig config = GetConfig();
        auto installed = install_service->InstallOrRepair(config, progress, repair);
        if (installed.success) SaveConfig(config);
        return installed;
    });
}

core::ServiceResult<core::SyncDecision> ApplicationContext::SyncNow(const std::string& reason) {
    static constexpr FailureTexts kTexts{
        "SyncNow exception: ", "Sync sirasinda exception olustu: ", "SyncNow unknown exception.",
        "Sync sirasinda bilinmeyen exception olustu."};
    return Guarded<core::ServiceResult<core::SyncDecision>>(kTexts,
                                                            [&] { return sync_service->SyncNow(reason); });
}

core::ServiceResult<core::SaveManifest> ApplicationContext::DownloadLatest(const std::string& version_id) {
    static constexpr FailureTexts kTexts{
        "DownloadLatest exception: ", "Download sirasinda exception olustu: ",
        "DownloadLatest unknown exception.", "Download sirasinda bilinmeyen exception olustu."};
    return Guarded<core::ServiceResult<core::SaveManifest>>(
        kTexts, [&] { return sync_service->DownloadNow(version_id); });
}

core::ServiceResult<std::vector<core::BackupInfo>> ApplicationContext::ListBackups() {
    static constexpr FailureTexts kTexts{
        "ListBackups exception: ", "Yedekler listelenirken exception olustu: ",
        "ListBackups unknown exception.", "Yedekler listelenirken bilinmeyen exception olustu."};
    return Guarded<core::ServiceResult<std::vector<core::BackupInfo>>>(kTexts, [&] {
        std::string save_name;
        {
            std::lock_guard lock(mutex_);
            save_name = sync_config_.save_name;
        }
        return backup_service->Api()->ListBackups(save_name);
    });
}

core::ServiceResult<core::RemoteStatus> ApplicationContext::RefreshRemoteStatus() {
    static constexpr FailureTexts kTexts{
        "RefreshRemoteStatus exception: ", "Remote durum alinirken exception olustu: ",
        "RefreshRemoteStatus unknown exception.", "Remote durum alinirken bilinmeyen exception olustu."};
    return Guarded<core::ServiceResult<core::RemoteStatus>>(
        kTexts, [&] { return sync_service->RefreshRemoteStatus(); });
}

core::ServiceResult<core::UpdateInfo> ApplicationContext::CheckForUpdates() {
    static constexpr FailureTexts kTexts{
        "CheckForUpdates exception: ", "Guncelleme kontrolunde exception olustu: ",
        "CheckForUpdates unknown exception.", "Guncelleme kontrolunde bilinmeyen exception olustu."};
    return Guarded<core::ServiceResult<core::UpdateInfo>>(kTexts, [&] {
        const std::string url = GetConfig().update_manifest_url;
        return update_service->Check(kLauncherVersion, url);
    });
}

}  // namespace duskmere::app
