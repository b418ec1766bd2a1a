// A full SyncNow upload and download over loopback against the reference save service, for a save of many small
// files and for one large file: wall time, peak resident memory, and what the copying, hashing and zipping of the
// same folder cost on their own (the rest of each sync is transfer and the service's work).
// Usage: sync_bench [small file count=1000] [small file size=4096] [large file MiB=256]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api_client.h"
#include "core/backup_service.h"
#include "core/http_client.h"
#include "core/lock_service.h"
#include "core/logger.h"
#include "core/save_manifest.h"
#include "core/sync_service.h"
#include "core/text_utils.h"
#include "core/zip_service.h"
#include "tests/support/reference_service.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using namespace duskmere;
using namespace duskmere::core;

namespace {

double Seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

template <typename Work>
double Timed(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return Seconds(std::chrono::steady_clock::now() - start);
}

long PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void WriteRandomFile(const fs::path& file, std::size_t size, unsigned seed) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    unsigned state = seed * 2654435761u + 1;
    for (std::size_t written = 0; written < size;) {
        const std::size_t count = std::min(block.size(), size - written);
        for (std::size_t i = 0; i < count; ++i) {
            state = state * 1103515245u + 12345u;
            block[i] = static_cast<char>(state >> 16);
        }
        out.write(block.data(), static_cast<std::streamsize>(count));
        written += count;
    }
}

// One launcher: its own home (the user folders are read from the environment at each call), save and stack.
class Machine {
  public:
    Machine(const std::string& machine_id, const test::ReferenceService& service) {
        config_.api_key = test::ReferenceService::kDefaultApiKey;
        config_.machine_id = machine_id;
        config_.machine_name_override = "bench-" + machine_id;
        config_.persistent_data_path = PathToUtf8(root_ / "persistent");
        config_.owner_steamid = "76561190000000001";
        config_.save_name = "bench-world";
        config_.lock_ttl_seconds = 600;
        config_.http_timeout_seconds = 120;
        config_.auto_sync_enabled = false;
        Enter();
        logger_ = std::make_shared<Logger>(root_ / "logs");
        auto http = std::make_shared<HttpClient>(logger_);
        auto api = std::make_shared<ApiClient>(http, logger_);
        api->Configure({service.ApiUrl(), config_.api_key, machine_id, config_.machine_name_override,
                        NewGuidText(), "", 120});
        auto lock = std::make_shared<LockService>(api, logger_);
        auto zip = std::make_shared<ZipService>();
        sync_ = std::make_shared<SyncService>(api, lock, std::make_shared<BackupService>(api, zip),
                                              std::make_shared<ManifestService>(), zip, logger_);
        sync_->UpdateConfig(config_);
        sync_->SetConfigSaver([this](const AppConfig& saved) { config_ = saved; });
    }

    // Points the user folders at this machine's home.
    void Enter() const {
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
    }
    fs::path SaveFolder() const { return BackupService::ResolveSaveFolder(config_); }
    const AppConfig& Config() const { return config_; }
    const fs::path& Root() const { return root_.path(); }

    void Sync(const char* expected_action) {
        Enter();
        const auto result = sync_->SyncNow("bench");
        if (!result.success) throw std::runtime_error("SyncNow failed: " + result.message);
        const char* actions[] = {"None", "Upload", "Download", "Conflict"};
        if (std::string(actions[static_cast<int>(result.value.action)]) != expected_action)
            throw std::runtime_error(std::string("unexpected action ") + actions[static_cast<int>(result.value.action)]);
    }

  private:
    test::TempFolder root_;
    AppConfig config_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<SyncService> sync_;
};

void RunCase(const char* name, const std::vector<std::pair<std::string, std::size_t>>& files) {
    test::ReferenceService service;
    std::string error;
    if (!service.Start(&error)) throw std::runtime_error("reference service: " + error);

    Machine a("bench-machine-a", service);
    Machine b("bench-machine-b", service);
    unsigned seed = 1;
    std::uintmax_t total = 0;
    for (const auto& [path, size] : files) {
        WriteRandomFile(a.SaveFolder() / path, size, seed);
        // B holds an older, different state of the same world: its download archives it first.
        WriteRandomFile(b.SaveFolder() / path, size, seed + 7919);
        fs::last_write_time(b.SaveFolder() / path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        ++seed;
        total += size;
    }

    // What the parts of a sync cost alone, on the same folder.
    a.Enter();
    ManifestService manifests;
    ZipService zip;
    const double copy = Timed([&] {
        const auto result = BackupService::CopyDirectory(a.SaveFolder(), a.Root() / "copy-probe");
        if (!result.success) throw std::runtime_error(result.message);
    });
    fs::remove_all(a.Root() / "copy-probe");
    SaveManifest manifest;
    const double hash = Timed([&] { manifest = manifests.BuildManifest(a.SaveFolder(), a.Config(), ""); });
    const double zipping = Timed([&] {
        const auto result = zip.CreatePackage(a.SaveFolder(), manifest, a.Root() / "probe.zip", {});
        if (!result.success) throw std::runtime_error(result.message);
    });
    fs::remove(a.Root() / "probe.zip");

    const long rss_before = PeakRssMiB();
    const double upload = Timed([&] { a.Sync("Upload"); });
    const long rss_upload = PeakRssMiB();
    const double download = Timed([&] { b.Sync("Download"); });
    const long rss_download = PeakRssMiB();

    const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("%s: %zu files, %.1f MiB\n", name, files.size(), mib);
    std::printf("  parts alone: copy %.2f s, hash %.2f s, zip %.2f s\n", copy, hash, zipping);
    // An upload copies the save once (snapshot) and hashes it twice (the local side, then the snapshot).
    std::printf("  SyncNow upload   %6.2f s  (copy %2.0f%%, hashing %2.0f%%, transfer+service %2.0f%%)  peak RSS %ld MiB\n",
                upload, 100 * copy / upload, 100 * 2 * hash / upload,
                100 * std::max(0.0, upload - copy - 2 * hash) / upload, rss_upload);
    // A download of a differing save hashes the local side twice (decision, download), zips it into the local
    // archive, copies it into the working folder and hashes the result for verification.
    std::printf("  SyncNow download %6.2f s  (copy %2.0f%%, hashing %2.0f%%, zipping %2.0f%%, transfer+service %2.0f%%)  peak RSS %ld MiB\n",
                download, 100 * copy / download, 100 * 3 * hash / download, 100 * zipping / download,
                100 * std::max(0.0, download - copy - 3 * hash - zipping) / download, rss_download);
    std::printf("  (peak RSS before the syncs: %ld MiB)\n", rss_before);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
    const std::size_t big_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;
    try {
        std::vector<std::pair<std::string, std::size_t>> small;
        for (std::size_t i = 0; i < count; ++i)
            small.emplace_back("region" + std::to_string(i / 100) + "/chunk" + std::to_string(i) + ".dat", size);
        RunCase("small files", small);
        RunCase("one large file", {{"world.sav", big_mib * 1024 * 1024}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sync_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
