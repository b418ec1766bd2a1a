/*
 * Runs one install or repair as a fixed sequence: resolve the package source, download into a
 * temporary root beside the install folder, compare the SHA-256 without regard to letter case,
 * extract, find and mark the executable, swap the extracted folder in, then record the executable
 * path and create the data and log folders. Each step that fails returns its message at once. The
 * temporary root is a scope guard, so early returns and exceptions remove it too.
 * FindServerExecutable is used twice: on the extracted tree before the swap and on the install
 * folder after it.
 */
#include "core/install_service.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "core/file_utils.h"
#include "core/hashing.h"
#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {

std::string ToLowerAscii(std::string text) {
    // Each byte goes through unsigned char, because std::tolower on a negative char (any UTF-8
    // byte above 127) is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::uint32_t TimeoutSeconds(const AppConfig& config) {
    // A negative configured timeout becomes 0, e.g. -5 gives 0.
    return static_cast<std::uint32_t>(std::max(0, config.http_timeout_seconds));
}

// A member of the install manifest: absent gives empty, another type raises the JSON library's type error.
std::string ReadOptionalString(const nlohmann::json& document, const char* key) {
    // A document that is not an object raises the library's own type error too.
    if (!document.is_object()) return document.at(key).get<std::string>();
    const auto member = document.find(key);
    // A member that is present but null counts as another type here and raises rather than giving
    // empty.
    return member == document.end() ? std::string() : member->get<std::string>();
}

// "/srv/server/" names the folder "server"; else the temporary root would land inside the install folder.
fs::path WithoutTrailingSeparator(fs::path path) {
    // For "/" the parent path is "/" itself, so the last test leaves the root unchanged.
    if (!path.has_filename() && path.has_parent_path() && path.parent_path() != path)
        path = path.parent_path();
    return path;
}

// Removes the run's temporary root on every way out, exceptions included.
class TemporaryRoot {
  public:
    explicit TemporaryRoot(fs::path path) : path_(std::move(path)) {
        std::error_code ignored;
        fs::create_directories(path_, ignored);
    }
    ~TemporaryRoot() { Remove(); }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const fs::path& path() const { return path_; }
    // remove_all on a missing path removes nothing and reports no error, so the destructor's call
    // after an explicit Remove is harmless.
    void Remove() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

  private:
    fs::path path_;
};

// Packages made on Windows carry no Unix mode bits; the server must still be startable after the install.
void MakeExecutable(const fs::path& file) {
    std::error_code error;
    const fs::perms current = fs::status(file, error).permissions();
    if (error) return;
    // Execute bits follow the read bits: mode 0644 becomes 0755, while 0600 only becomes 0700.
    fs::perms add = fs::perms::owner_exec;
    if ((current & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
    if ((current & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
    // Nothing is written when every wanted bit is already set; a status error above means a
    // missing file is skipped silently.
    if ((current & add) != add) fs::permissions(file, add, fs::perm_options::add, error);
}

}  // namespace

InstallService::InstallService(std::shared_ptr<HttpClient> http, std::shared_ptr<Logger> logger,
                               std::shared_ptr<ZipService> zip)
    : http_(std::move(http)), logger_(std::move(logger)), zip_(std::move(zip)) {}

ServiceResult<PackageSource> InstallService::ResolvePackageSource(const AppConfig& config) const {
    // A manifest without zip_sha256 yields an empty hash, which disables the check even when the
    // configuration holds one.
    if (!config.install_manifest_url.empty()) {
        const auto reply = http_->GetJson(config.install_manifest_url, TimeoutSeconds(config));
        if (!reply.success) return ServiceResult<PackageSource>::Fail(reply.message);
        PackageSource source{ReadOptionalString(reply.value, "zip_url"),
                             ReadOptionalString(reply.value, "zip_sha256")};
        if (source.zip_url.empty())
            return ServiceResult<PackageSource>::Fail("Install manifest zip_url icermiyor.");
        return ServiceResult<PackageSource>::Ok(std::move(source));
    }
    if (config.package_url.empty()) return ServiceResult<PackageSource>::Fail("Zip indirme URL'si bos.");
    return ServiceResult<PackageSource>::Ok(PackageSource{config.package_url, config.zip_sha256});
}

ServiceResult<InstallState> InstallService::InstallOrRepair(AppConfig& config,
                                                            const ProgressCallback& progress,
                                                            bool repair) const {
    using Result = ServiceResult<InstallState>;
    if (config.install_path.empty()) return Result::Fail("Install path bos.");

    const auto source = ResolvePackageSource(config);
    if (!source.success) return Result::Fail(source.message);

    const fs::path install_path = WithoutTrailingSeparator(PathFromUtf8(config.install_path));
    const fs::path parent = install_path.parent_path();
    if (!parent.empty()) EnsureFolder(parent);
    // Beside the install folder, so the final swap is a rename on one volume.
    TemporaryRoot root(parent / (PathToUtf8(install_path.filename()) + ".tmp." + NewGuidText()));
    const fs::path package = root.path() / "server.zip";
    const fs::path extracted = root.path() / "extracted";

    if (progress) progress(0.05, "Sunucu zip paketi indiriliyor");
    const OperationResult download =
        http_->DownloadFile(source.value.zip_url, {}, {}, package, progress, TimeoutSeconds(config));
    if (!download.success) return Result::Fail(download.message);

    // An empty expected hash skips hashing the download entirely.
    if (!source.value.zip_sha256.empty()) {
        if (ToLowerAscii(Sha256FileHex(package)) != ToLowerAscii(source.value.zip_sha256))
            return Result::Fail("Indirilen zip hash dogrulamasi basarisiz.");
    }

    if (progress) progress(0.55, "Sunucu zip paketi cikariliyor");
    const OperationResult extraction = zip_->ExtractPackage(package, extracted, progress);
    if (!extraction.success) return Result::Fail(extraction.message);

    const auto found = FindServerExecutable(extracted);
    if (!found) return Result::Fail("DuskmereServer.exe bulunamadi.");
    // Done before the swap, while the found path still points inside the extracted tree.
    MakeExecutable(*found);
    // Where the executable will lie once the extracted folder has taken the install folder's place.
    const fs::path expected_after_swap = install_path / found->lexically_relative(extracted);

    const OperationResult swap = SwapFolder(extracted, install_path);
    // Cleared right after the swap, whether it worked or not, so nothing temporary is left while
    // the folders below are created.
    root.Remove();
    if (!swap.success) return Result::Fail(swap.message);

    const auto installed = FindServerExecutable(install_path);
    // The fresh scan wins; the precomputed path is the fallback when it finds nothing.
    config.server_exe_path = PathToUtf8(installed ? *installed : expected_after_swap);

    if (!config.persistent_data_path.empty()) EnsureFolder(PathFromUtf8(config.persistent_data_path));
    if (!config.log_file_path.empty()) {
        const fs::path log_folder = PathFromUtf8(config.log_file_path).parent_path();
        if (!log_folder.empty()) EnsureFolder(log_folder);
    }

    InstallState state;
    state.installed = true;
    state.progress = 1.0;
    state.status_text = repair ? "Onarim tamamlandi" : "Kurulum tamamlandi";
    state.server_exe_path = config.server_exe_path;
    if (logger_) logger_->Info("Install", state.status_text + ": " + state.server_exe_path);
    return Result::Ok(std::move(state));
}

std::optional<fs::path> InstallService::FindServerExecutable(const fs::path& folder) {
    // Only a missing path or a non-folder gives nullopt quietly; iteration errors below throw.
    if (folder.empty() || !fs::is_directory(folder)) return std::nullopt;

    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        // Native byte order puts capitals first: "Bin" sorts before "DuskmereServer.exe", so
        // "Bin/DuskmereServer.exe" is found before a top-level copy.
        return a.path().filename().native() < b.path().filename().native();
    });

    // Built once, on the first call.
    static const std::string wanted = ToLowerAscii(kServerExecutableName);
    for (const auto& entry : entries) {
        // is_regular_file follows symbolic links, so a link to a file with the wanted name also
        // matches.
        if (entry.is_regular_file() && ToLowerAscii(entry.path().filename().native()) == wanted)
            return entry.path();
        // Symbolic links to folders are not followed, so a link cannot send the search outside the folder.
        if (entry.is_directory() && !entry.is_symlink()) {
            if (auto inner = FindServerExecutable(entry.path())) return inner;
        }
    }
    return std::nullopt;
}

}  // namespace duskmere::core
