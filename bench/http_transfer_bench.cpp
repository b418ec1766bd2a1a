// Upload and download throughput of the launcher's HttpClient over loopback, compared in the same run with
// the curl command moving the same bytes to and from the same server (cpp-httplib on a free port of
// 127.0.0.1).
//
// Cases: a save folder uploaded as one multipart request and downloaded file by file (one request each, as
// the launcher restores a save), and one large file both ways. curl sends a body of the launcher's exact
// layout and length (only the random boundary differs) and downloads all files in one process.
//
// usage: http_transfer_bench [--files N] [--size BYTES] [--big BYTES] [--rounds R] [--work DIR]

#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/save_manifest.h"
#include "core/text_utils.h"

namespace fs = std::filesystem;
using duskmere::core::HttpClient;
using duskmere::core::MultipartFile;

namespace {

struct Options {
    int files = 200;
    std::uint64_t size = 256 * 1024;
    std::uint64_t big = 256ull * 1024 * 1024;
    int rounds = 3;
    fs::path work;
};

// Fills the file with words from the shared generator in 128 KiB blocks and creates its parent
// folders first. The generator keeps advancing from file to file, so no two files match. The last
// block is cut to what is left: 300 KiB is written as 128, 128 and 44 KiB.
void WriteRandomFile(const fs::path& file, std::uint64_t size, std::mt19937_64& random) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(128 * 1024 / 8);
    while (size > 0) {
        for (auto& word : block) word = random();
        // The block holds 16384 words, that is 131072 bytes, so count is the smaller of that and
        // the bytes still owed.
        const std::uint64_t count = std::min<std::uint64_t>(size, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count));
        size -= count;
    }
    // Checked once after all writes, since the stream's fail state stays set once any write fails.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// ru_maxrss is the whole process's peak and never falls. A before/after difference only shows
// growth above the earlier peak, and it reads 0 when the work stayed below it.
long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Wall time on the steady clock, so system clock changes do not skew it.
double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the fastest round, so rounds slowed by other load do not count. With rounds of 0 or less
// it returns 1e30 untouched.
double Best(int rounds, const std::function<void()>& work) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) best = std::min(best, Seconds(work));
    return best;
}

// Throws on any nonzero shell status. Because the curl commands use -f, an HTTP error status also
// counts as a failure.
void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Single quotes keep spaces in paths intact for the shell. The text must not contain a single
// quote of its own.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The body UploadMultipart sends, written to a file for curl; same layout and length, own boundary.
std::string WriteMultipartBody(const fs::path& body_file, const std::string& manifest,
                               const std::vector<MultipartFile>& files) {
    // The boundary is returned so that curl's Content-Type header names the same one that
    // separates the parts written here.
    const std::string boundary = std::string(HttpClient::kBoundaryPrefix) + duskmere::core::NewGuidText();
    std::ofstream out(body_file, std::ios::binary | std::ios::trunc);
    out << "--" << boundary
        << "\r\nContent-Disposition: form-data; name=\"manifest\"\r\nContent-Type: application/json\r\n\r\n"
        << manifest << "\r\n";
    // Each part carries the file name only, without its folders. The file's bytes are streamed in
    // through rdbuf rather than held in a string.
    for (const MultipartFile& file : files) {
        out << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"" << file.field_name
            << "\"; filename=\"" << file.path.filename().string()
            << "\"\r\nContent-Type: " << file.content_type << "\r\n\r\n";
        std::ifstream in(file.path, std::ios::binary);
        out << in.rdbuf() << "\r\n";
    }
    // The closing delimiter ends with "--" after the boundary.
    out << "--" << boundary << "--\r\n";
    if (!out) throw std::runtime_error("cannot write the multipart body");
    return boundary;
}

// One printed line. bytes is the payload measured for the case, and both times are best-of-rounds
// seconds.
struct Row {
    std::string name;
    std::uint64_t bytes;
    double launcher_seconds;
    double curl_seconds;
    std::string note;
};

void Print(const Row& row) {
    // Example: 50 MiB taking 0.5 s for the launcher and 0.4 s for curl prints 100 and 125 MiB/s.
    // The ratio column is curl_seconds / launcher_seconds = 0.80, the launcher's throughput as a
    // share of curl's.
    const double mib = static_cast<double>(row.bytes) / (1024.0 * 1024.0);
    std::printf(
        "%-26s %9.1f MiB  launcher %8.1f MiB/s (%7.3f s)  curl %8.1f MiB/s (%7.3f s)  launcher/curl %.2f  "
        "%s\n",
        row.name.c_str(), mib, mib / row.launcher_seconds, row.launcher_seconds, mib / row.curl_seconds,
        row.curl_seconds, row.curl_seconds / row.launcher_seconds, row.note.c_str());
    // Flushed so each row shows as soon as its case ends, even when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Flags are read in pairs, and a last flag with no value is dropped by the i + 1 < argc test.
    // A non-numeric value throws from stoi or stoull here, outside the try block further down.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--files")
            options.files = std::stoi(value);
        else if (flag == "--size")
            options.size = std::stoull(value);
        else if (flag == "--big")
            options.big = std::stoull(value);
        else if (flag == "--rounds")
            options.rounds = std::stoi(value);
        else if (flag == "--work")
            options.work = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    // Only a folder created here is deleted at the end. A folder given with --work keeps the files
    // written into it.
    bool own_work = false;
    if (options.work.empty()) {
        // mkdtemp rewrites the XXXXXX in place inside pattern's buffer, which then names the
        // created folder.
        std::string pattern = (fs::temp_directory_path() / "http-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        options.work = pattern;
        own_work = true;
    }
    // Loopback only: never through a proxy from the environment.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);

    const fs::path save = options.work / "save";
    const fs::path big = options.work / "big" / "big.bin";
    // Fixed seed 42: the save files, then the big file, get the same bytes in every run.
    std::mt19937_64 random(42);
    // Files are spread over ten subfolders by i % 10. For example, i = 23 goes to
    // region3/file23.sav.
    for (int i = 0; i < options.files; ++i)
        WriteRandomFile(save / ("region" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".sav"),
                        options.size, random);
    WriteRandomFile(big, options.big, random);

    httplib::Server server;
    // Written by the server thread and read by main, hence atomic. It holds the declared length of
    // the latest upload.
    std::atomic<std::uint64_t> received{0};
    // The body is streamed through the ContentReader and only counted, never kept. For multipart
    // bodies every part header is accepted and only part contents are summed.
    server.Post("/upload", [&](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
        std::uint64_t bytes = 0;
        const auto count = [&](const char*, std::size_t length) {
            bytes += length;
            return true;
        };
        if (request.is_multipart_form_data())
            reader([](const httplib::MultipartFormData&) { return true; }, count);
        else
            reader(count);
        // received takes the declared Content-Length, which includes the boundaries and part
        // headers. That is the full wire body that the curl check compares. A request without this
        // header makes stoull throw.
        received = std::stoull(request.get_header_value("Content-Length"));
        response.set_content(R"({"ok":true,"part_bytes":)" + std::to_string(bytes) + "}", "application/json");
    });
    // Group 1 of the pattern is a path relative to the work folder. For example,
    // /files/big/big.bin serves work/big/big.bin.
    server.Get("/files/(.*)", [&](const httplib::Request& request, httplib::Response& response) {
        const fs::path file = options.work / request.matches[1].str();
        // Held by shared_ptr so the stream outlives this handler. The provider lambda is called
        // later, possibly several times, and owns a copy.
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        // The size is given up front, so the reply has a Content-Length. Each call reads at most
        // 64 KiB from where the stream stands, relying on calls arriving in order rather than on
        // the offset.
        response.set_content_provider(
            fs::file_size(file), "application/octet-stream",
            [in](std::size_t, std::size_t length, httplib::DataSink& sink) {
                char buffer[65536];
                in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                return sink.write(buffer, static_cast<std::size_t>(in->gcount()));
            });
    });
    // Port 0 semantics: the system picks a free port. The loop on the next line waits until the
    // listener runs, so the first request cannot race it.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    const HttpClient client(nullptr);
    const duskmere::core::ManifestService manifests;
    // Only BuildManifest reads this config.
    duskmere::core::AppConfig config;
    config.save_name = "bench";
    config.machine_name_override = "bench";
    const std::uint32_t timeout = 60;
    std::printf(
        "save folder: %d files of %llu bytes; big file: %llu bytes; best of %d rounds; server cpp-httplib "
        "%s on 127.0.0.1:%d\n",
        options.files, static_cast<unsigned long long>(options.size),
        static_cast<unsigned long long>(options.big), options.rounds, CPPHTTPLIB_VERSION, port);

    // ---- uploads ----
    const auto upload_case = [&](const std::string& name, const fs::path& folder) {
        // Each manifest entry becomes part "file_i" in manifest order, with its path under the
        // uploaded folder.
        const auto manifest = manifests.BuildManifest(folder, config, "");
        const std::string manifest_text = manifests.ToJson(manifest);
        std::vector<MultipartFile> files;
        for (std::size_t i = 0; i < manifest.files.size(); ++i)
            files.push_back({"file_" + std::to_string(i), folder / manifest.files[i].relative_path, "",
                             "application/octet-stream"});

        // RUSAGE_SELF covers only this process. The growth measured here is the launcher's, while
        // curl runs as a child process outside it.
        const long rss_before = PeakRssKib();
        const double ours = Best(options.rounds, [&] {
            const auto result =
                client.UploadMultipart(base + "/upload", {}, manifest_text, files, {}, timeout);
            if (!result.success) throw std::runtime_error("upload failed: " + result.message);
        });
        // The launcher's Content-Length is stored before the curl rounds. After them, received
        // must be equal, or the layouts differ.
        const std::uint64_t sent = received;
        const long rss_growth = PeakRssKib() - rss_before;

        const fs::path body = options.work / "body.bin";
        const std::string boundary = WriteMultipartBody(body, manifest_text, files);
        // -T sends the file as the body and -X POST replaces its default PUT. The empty 'Expect:'
        // header stops curl waiting for 100-continue, and -o /dev/null discards the reply.
        const std::string command = "curl -sS -f -o /dev/null -X POST -T " + Quote(body.string()) +
                                    " -H 'Content-Type: multipart/form-data; boundary=" + boundary +
                                    "' -H 'Accept: application/json' -H 'Expect:' " + Quote(base + "/upload");
        const double curl = Best(options.rounds, [&] { Run(command); });
        if (received != sent) throw std::runtime_error("curl sent a different length");
        fs::remove(body);
        Print({name, sent, ours, curl, "peak RSS growth " + std::to_string(rss_growth) + " KiB"});
    };

    // ---- downloads ----
    const auto download_case = [&](const std::string& name, const std::vector<std::string>& relative_paths) {
        std::uint64_t bytes = 0;
        // The total payload is the size of the source files, not what went over the wire.
        for (const auto& path : relative_paths) bytes += fs::file_size(options.work / path);
        const fs::path ours_folder = options.work / "down-launcher";
        const fs::path curl_folder = options.work / "down-curl";

        const long rss_before = PeakRssKib();
        // One request per file, each written to its own target under down-launcher. Later rounds
        // overwrite the same files.
        const double ours = Best(options.rounds, [&] {
            for (const auto& path : relative_paths) {
                const auto result =
                    client.DownloadFile(base + "/files/" + path, {}, "", ours_folder / path, {}, timeout);
                if (!result.success) throw std::runtime_error("download failed: " + result.message);
            }
        });
        const long rss_growth = PeakRssKib() - rss_before;
        // Only sizes are compared, not contents.
        for (const auto& path : relative_paths) {
            if (fs::file_size(ours_folder / path) != fs::file_size(options.work / path))
                throw std::runtime_error("download size differs: " + path);
        }

        // One config file holds a url/output pair per file, so a single curl process fetches them
        // all over a connection it can reuse.
        const fs::path config_file = options.work / "curl-downloads.cfg";
        {
            std::ofstream out(config_file);
            for (const auto& path : relative_paths)
                out << "url = \"" << base << "/files/" << path << "\"\noutput = \""
                    << (curl_folder / path).string() << "\"\n";
        }
        const std::string command = "curl -sS -f --create-dirs -K " + Quote(config_file.string());
        const double curl = Best(options.rounds, [&] { Run(command); });
        // A "Connection: close" header makes every file use a new connection.
        const double curl_fresh = Best(options.rounds, [&] { Run(command + " -H 'Connection: close'"); });
        // The launcher makes each file durable before it counts as downloaded; curl followed by sync does
        // too.
        std::string sync_command = command + " && sync";
        // sync is given the downloaded files as arguments, and its time is included in the round.
        for (const auto& path : relative_paths) sync_command += " " + Quote((curl_folder / path).string());
        const double curl_synced = Best(options.rounds, [&] { Run(sync_command); });
        fs::remove_all(ours_folder);
        fs::remove_all(curl_folder);
        const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
        // snprintf cuts the note off at 255 characters.
        char note[256];
        std::snprintf(
            note, sizeof note,
            "peak RSS growth %ld KiB; curl with a new connection per file %.1f MiB/s (%.3f s); curl then "
            "sync of the files %.1f MiB/s (%.3f s)",
            rss_growth, mib / curl_fresh, curl_fresh, mib / curl_synced, curl_synced);
        Print({name, bytes, ours, curl, note});
    };

    std::vector<std::string> save_files;
    // Made relative to the work folder, with '/' separators, so each path is both a URL tail for
    // /files/ and a path the GET handler resolves.
    for (const auto& file : duskmere::core::ListFilesRecursive(save))
        save_files.push_back(file.lexically_relative(options.work).generic_string());

    // Further cases plug in here, e.g. a delta upload through ApiClient against the reference service, whose
    // bytes on the wire a RecordingProxy (tests/support) can count.
    int status = 0;
    // The first exception skips the remaining cases and sets status 1, while the server is still
    // stopped and the folder cleaned below.
    try {
        upload_case("upload big file", big.parent_path());
        upload_case("upload save folder", save);
        download_case("download big file", {"big/big.bin"});
        download_case("download save folder", save_files);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        status = 1;
    }

    // stop makes listen_after_bind return; without it, join would wait forever.
    server.stop();
    listener.join();
    if (own_work) fs::remove_all(options.work);
    return status;
}
