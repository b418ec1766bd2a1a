// Hashes every regular file under the given paths with the launcher's SHA-256 and prints the throughput and the
// peak resident memory of this process. bench/hash_bench.sh compares it with openssl and sha256sum.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/hashing.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::recursive_directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(path);
        }
    }
    std::uintmax_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const fs::path& file : files) {
        const std::string hex = duskmere::core::Sha256FileHex(file);
        if (hex.size() != 64) return 1;
        bytes += fs::file_size(file);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("files=%zu bytes=%ju seconds=%.3f MiB/s=%.1f peak_rss_kib=%ld\n", files.size(), bytes, seconds,
                static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds, usage.ru_maxrss);
    return 0;
}
