#pragma once
// The one object that owns the launcher's services and offers the window, a headless tool or a test a small
// set of coarse operations: save the configuration, start, stop and restart the server, shut down. Every
// operation returns a result, logs what happened and lets no exception escape. No user interface code here.

#include <memory>
#include <mutex>
#include <string>

#include "core/app_config.h"
#include "core/config_service.h"
#include "core/logger.h"
#include "core/operation_result.h"
#include "core/process_service.h"

namespace duskmere::app {

class ApplicationContext {
  public:
    static constexpr std::uint32_t kStopTimeoutSeconds = 15;

    // Logs under <local app data>/Orvel/DuskmereServerLauncher/logs, loads the configuration. A failure here
    // propagates as an exception.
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

  private:
    // Declared before the services, so they are released first and the configuration after them.
    mutable std::mutex mutex_;  // guards config_ and start_in_progress_; never held across a service call
    core::AppConfig config_;
    bool start_in_progress_ = false;

  public:
    // The pages read these directly (the process state, for one). Created in this order.
    std::shared_ptr<core::Logger> logger;
    std::shared_ptr<core::ConfigService> config_service;
    std::shared_ptr<core::ProcessService> process_service;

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

    core::OperationResult StartServerSteps();
};

}  // namespace duskmere::app
