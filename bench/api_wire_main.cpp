// Bytes on the wire for an upload of one changed file out of many, against the ideal (that file plus the
// manifest), with the launcher's API client talking to the reference service through a recording relay.
// Usage: api_wire_bench [file count, default 1000] [file size in bytes, default 4096]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/api_client.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "core/save_manifest.h"
#include "tests/support/recording_proxy.h"
#include "tests/support/reference_service.h"
#include "tests/support/temp_folder.h"

using namespace duskmere;

namespace {

// Fills the buffer with deterministic pseudo-random bytes from a 32-bit xorshift state: the seed
// is scaled and offset, and each byte takes the low eight bits of the state after one
// shift-and-xor round. Equal seeds give equal contents, so every run rebuilds the same save.
std::string Content(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// What one recorded request cost on the wire; the header size is request_bytes minus body_bytes.
struct Wire {
    std::uint64_t request_bytes = 0;  // request line, headers and body
    std::uint64_t body_bytes = 0;
};

// Waits until the proxy has seen `exchanges` exchanges and measures the last one. The body is
// everything after the first blank line, so 1000 bytes sent with the blank line at offset 200 give
// a body of 1000 - 200 - 4 = 796. A timed-out wait yields zeros, and a request with no blank line
// has a zero body.
Wire LastUpload(const test::RecordingProxy& proxy, std::size_t exchanges) {
    if (!proxy.WaitForExchanges(exchanges, std::chrono::seconds(30))) return {};
    const std::string sent = proxy.Exchanges().back().sent;
    const auto head_end = sent.find("\r\n\r\n");
    return {sent.size(), head_end == std::string::npos ? 0 : sent.size() - head_end - 4};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Thrown rather than exiting, so the service and the temporary folders are cleaned up on the way out.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// strtoull returns 0 for text that is not a number, so a bad file count is rejected below, while a
// bad file size quietly becomes zero-byte files.
int Run(int argc, char** argv) {
    const std::size_t file_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const std::size_t file_size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    if (file_count == 0) Fail("the file count must be at least 1");

    test::ReferenceService service;
    std::string error;
    if (!service.Start(&error)) Fail(error);
    // The client is pointed at the proxy, not the service, so every byte it sends is recorded
    // before it is passed on.
    test::RecordingProxy proxy(service.Port());
    test::TempFolder work;
    const auto logger = std::make_shared<core::Logger>(work / "logs");
    const auto http = std::make_shared<core::HttpClient>(logger);
    core::ApiClient client(http, logger);
    core::ApiSettings settings;
    settings.base_url = proxy.BaseUrl() + "/savegame.php";
    settings.api_key = test::ReferenceService::kDefaultApiKey;
    settings.machine_id = "bench-machine";
    settings.machine_name = "bench";
    settings.session_token = "bench-session";
    client.Configure(settings);
    const std::string save_name = "bench-world";

    const auto save = work / "save";
    // Files are spread over 20 folders by index, so file 57 becomes region_17/chunk_0057.dat.
    for (std::size_t i = 0; i < file_count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "region_%02zu/chunk_%04zu.dat", i % 20, i);
        test::WriteFile(save / name, Content(file_size, static_cast<std::uint32_t>(i)));
    }
    core::AppConfig config;
    config.save_name = save_name;
    config.machine_id = settings.machine_id;
    config.machine_name_override = settings.machine_name;
    const core::ManifestService manifests;

    // The uploads below run under the remote lock, which is handed back at the end of the run.
    const auto lock = client.AcquireLock(save_name, 300);
    if (!lock.success) Fail(lock.message);

    // Everything once, so the service holds every file.
    core::SaveManifest first = manifests.BuildManifest(save, config, settings.session_token);
    // Each manifest entry is given the form field of the part that carries its file, file_0 to
    // file_(n-1), so the service can match parts to entries.
    std::vector<core::MultipartFile> all;
    for (auto& entry : first.files) {
        entry.upload_field = "file_" + std::to_string(all.size());
        all.push_back({entry.upload_field, save / entry.relative_path, "", "application/octet-stream"});
    }
    // The count is taken before the upload, so LastUpload waits for exactly one more exchange and
    // reads that upload.
    std::size_t exchanges = proxy.Exchanges().size();
    auto started = std::chrono::steady_clock::now();
    const auto full = client.UploadSave(save_name, first, all, {});
    const double full_seconds = SecondsSince(started);
    if (!full.success) Fail(full.message);
    const Wire full_wire = LastUpload(proxy, exchanges + 1);
    // The ideal is the raw file bytes plus the manifest text, so 1000 files of 4096 bytes give
    // 4,096,000 bytes plus the manifest.
    const std::uint64_t full_ideal = file_count * file_size + manifests.ToJson(first).size();

    // Then one file changes.
    const auto remote = client.GetLatestManifest(save_name, "");
    if (!remote.success) Fail(remote.message);
    // The middle file by index is rewritten with a new seed; with one file this is file 0.
    const std::string changed_path = first.files[file_count / 2].relative_path;
    test::WriteFile(save / changed_path, Content(file_size, 0xC0FFEE));
    core::SaveManifest second = manifests.BuildManifest(save, config, settings.session_token);
    // The run stops unless the diff finds exactly the rewritten file, because the figures below
    // assume a one-file upload.
    const auto changed = manifests.ChangedFiles(remote.value, second);
    if (changed.size() != 1 || changed[0].relative_path != changed_path)
        Fail("the change was not found alone");
    std::vector<core::MultipartFile> parts;
    for (auto& entry : second.files) {
        if (entry.relative_path != changed_path) continue;
        // Only one part is sent, so the changed entry takes the first field name, and the other
        // entries keep no field.
        entry.upload_field = "file_0";
        parts.push_back({entry.upload_field, save / entry.relative_path, "", "application/octet-stream"});
    }
    const std::string manifest_text = manifests.ToJson(second);
    exchanges = proxy.Exchanges().size();
    started = std::chrono::steady_clock::now();
    const auto one = client.UploadSave(save_name, second, parts, {});
    const double one_seconds = SecondsSince(started);
    if (!one.success) Fail(one.message);
    const Wire one_wire = LastUpload(proxy, exchanges + 1);
    // The ideal here is one file's bytes plus the new manifest.
    const std::uint64_t ideal = file_size + manifest_text.size();

    std::printf("save: %zu files of %zu bytes\n", file_count, file_size);
    std::printf("full upload:      request %llu bytes (body %llu), ideal %llu, request/ideal %.4f, %.2f s\n",
                static_cast<unsigned long long>(full_wire.request_bytes),
                static_cast<unsigned long long>(full_wire.body_bytes),
                static_cast<unsigned long long>(full_ideal),
                static_cast<double>(full_wire.request_bytes) / static_cast<double>(full_ideal), full_seconds);
    std::printf(
        "one file changed: request %llu bytes (body %llu, headers %llu), ideal %llu "
        "(file %zu + manifest %zu), request/ideal %.4f, overhead %llu bytes, %.2f s\n",
        static_cast<unsigned long long>(one_wire.request_bytes),
        static_cast<unsigned long long>(one_wire.body_bytes),
        static_cast<unsigned long long>(one_wire.request_bytes - one_wire.body_bytes),
        static_cast<unsigned long long>(ideal), file_size, manifest_text.size(),
        static_cast<double>(one_wire.request_bytes) / static_cast<double>(ideal),
        static_cast<unsigned long long>(one_wire.request_bytes - ideal), one_seconds);
    std::printf("service reply: package_size %llu\n",
                static_cast<unsigned long long>(one.value.package_size));
    client.ReleaseLock(save_name);
    return 0;
}

// Failures are thrown from Run and caught here, so the service, proxy and temporary folders are
// destroyed before the process exits with status 1.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "api_wire_bench: %s\n", error.what());
        return 1;
    }
}
