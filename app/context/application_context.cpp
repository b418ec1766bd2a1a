#include "app/context/application_context.h"

#include <exception>
#include <utility>

#include "core/platform/known_folders.h"

namespace duskmere::app {

using core::OperationResult;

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

}  // namespace

ApplicationContext::ApplicationContext() {
    logger = std::make_shared<core::Logger>(core::platform::LocalAppDataFolder() / "Orvel" /
                                            "DuskmereServerLauncher" / "logs");
    config_service = std::make_shared<core::ConfigService>(logger);
    config_ = config_service->Load();
    process_service = std::make_shared<core::ProcessService>(logger);
    // The hook runs on the watcher thread and may outlive this context (a page can hold the process service
    // longer), so it holds the logger weakly and takes no context lock.
    process_service->SetExitCallback(
        [weak_logger = std::weak_ptr<core::Logger>(logger)](const core::ServerRuntimeState& state) {
            if (!state.unexpected_exit) return;
            if (auto log = weak_logger.lock()) log->Error("Process", "Server beklenmedik sekilde kapandi.");
        });
}

ApplicationContext::~ApplicationContext() {
    try {
        Shutdown();
    } catch (...) {
        // Shutdown reports its own failures; only a failure to log them can get here.
    }
    if (process_service) process_service->SetExitCallback({});
    process_service.reset();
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

core::AppConfig ApplicationContext::GetConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

OperationResult ApplicationContext::SaveConfig(const core::AppConfig& config) {
    static constexpr FailureTexts kTexts{
        "SaveConfig exception: ", "Config kaydedilirken hata olustu: ", "SaveConfig unknown exception.",
        "Config kaydedilirken bilinmeyen hata olustu."};
    return Guarded<OperationResult>(kTexts, [&] {
        {
            std::lock_guard lock(mutex_);
            config_ = config;
        }
        return config_service->Save(config);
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

    OperationResult started = process_service->Start(config);
    if (!started.success) {
        logger->Error(kCategory, "StartServer process baslatma basarisiz: " + started.message);
        return OperationResult::Fail(started.message);
    }

    logger->Info(kCategory, "StartServer tamamlandi.");
    return OperationResult::Ok();
}

OperationResult ApplicationContext::StopServer() {
    static constexpr FailureTexts kTexts{
        "StopServer exception: ", "Server durdurulurken exception olustu: ", "StopServer unknown exception.",
        "Server durdurulurken bilinmeyen exception olustu."};
    return Guarded<OperationResult>(kTexts, [&] { return process_service->Stop(kStopTimeoutSeconds); });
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
        if (!process_service->GetState().running) return OperationResult::Ok();
        if (GetConfig().keep_server_running_on_exit) {
            logger->Warning(kCategory,
                            "Launcher kapaniyor ancak server calismaya devam edecek. Heartbeat duracak.");
            return OperationResult::Ok();
        }
        return StopServer();
    });
}

}  // namespace duskmere::app
