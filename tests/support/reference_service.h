#pragma once
// Runs the reference save service (service/public under `php -S`) on a free loopback port with a fresh data
// folder, for the tests and benchmarks that talk to the real hosted side. Stopped and reaped on destruction.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace duskmere::test {

class ReferenceService {
  public:
    static constexpr const char* kDefaultApiKey = "test-api-key-7f3a";

    struct Options {
        std::string api_key = kDefaultApiKey;
        std::string hmac_secret;  // empty: the service keys signatures with the API key
        std::vector<std::pair<std::string, std::string>> extra_env;
        // The folder served as the document root; empty: the repository's service/public. A test that serves
        // files of its own (a server package) gives a folder of its own and puts the API entry in it with
        // WriteApiEntry, so the repository's folder is never written to.
        std::filesystem::path public_dir;
    };

    ReferenceService();
    explicit ReferenceService(Options options);
    ~ReferenceService();
    ReferenceService(const ReferenceService&) = delete;
    ReferenceService& operator=(const ReferenceService&) = delete;

    // True when a `php` executable is on the PATH.
    static bool PhpAvailable();
    // Writes <public_dir>/savegame.php running the repository's service (its code and settings stay where they
    // are).
    static void WriteApiEntry(const std::filesystem::path& public_dir);

    // Starts the service and waits until its port answers. On failure *error says why (php's output
    // included).
    bool Start(std::string* error);
    void Stop();

    std::uint16_t Port() const { return port_; }
    std::string BaseUrl() const;
    std::string ApiUrl() const { return BaseUrl() + "/savegame.php"; }
    const std::filesystem::path& DataDir() const { return data_dir_; }
    const Options& options() const { return options_; }
    // What php printed so far (its request log and errors); handy in failure messages.
    std::string OutputText() const;

  private:
    bool StartOnPort(std::uint16_t port, std::string* error);
    std::filesystem::path PublicDir() const;

    Options options_;
    TempFolder folder_;
    std::filesystem::path data_dir_;
    std::filesystem::path output_file_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick for a bind to port 0).
std::uint16_t FindFreeLoopbackPort();

}  // namespace duskmere::test
