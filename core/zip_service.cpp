#include "core/zip_service.h"

#include <exception>
#include <system_error>

#include "core/file_utils.h"
#include "core/platform/hidden_process.h"
#include "core/platform/known_folders.h"
#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {

constexpr char kArchiver[] = "bsdtar";
constexpr char kManifestFileName[] = "_manifest.json";

// bsdtar converts entry names through the locale: under "C" it leaves non-ASCII names out of a listing and
// fails to extract them, and it writes them without the UTF-8 flag. Packages carry UTF-8 names everywhere.
const std::vector<std::string> kArchiverEnvironment = {"LC_ALL=C.UTF-8"};

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

void Report(const ZipProgressCallback& progress, double fraction, const std::string& text) {
    if (progress) progress(fraction, text);
}

// The path of a listed file below the folder, without resolving links: a canonical path of a link would lead
// out of the folder, and the copy with it. Empty when the file is not below the folder.
fs::path RelativeBelow(const fs::path& file, const fs::path& folder) {
    fs::path base = folder.lexically_normal();
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
    const fs::path relative = file.lexically_normal().lexically_relative(base);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || *relative.begin() == ".")
        return {};
    return relative;
}

// Removes the staging folder on every way out, exceptions included: it holds a full copy of the save.
class StagingFolder {
  public:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {
        std::error_code ignored;
        fs::create_directories(path_, ignored);
    }
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Runs bsdtar from the program's folder. Paths handed to it are absolute, so they mean the same to the child
// as to the launcher whatever the launcher's current folder.
bool RunArchiver(const std::vector<std::string>& arguments, platform::OutputCapture capture,
                 std::string* output) {
    std::vector<std::string> command_line{kArchiver};
    command_line.insert(command_line.end(), arguments.begin(), arguments.end());
    const platform::HiddenProcessResult result = platform::RunHiddenProcess(
        command_line, platform::ProgramFolder(), kArchiverEnvironment, capture, output);
    return result.started && result.exit_code == 0;
}

}  // namespace

std::optional<std::string> FindUnsafeArchivePath(std::string_view listing) {
    for (std::string_view raw : SplitLines(listing)) {
        const std::string line = Trim(raw);
        if (line.empty()) continue;
        if (line.find("..") != std::string::npos || line.front() == '/' || line.front() == '\\') return line;
    }
    return std::nullopt;
}

std::optional<std::string> FindUnsupportedArchiveEntry(std::string_view listing,
                                                       std::string_view verbose_listing) {
    const std::vector<std::string_view> names = SplitLines(listing);
    const std::vector<std::string_view> details = SplitLines(verbose_listing);
    for (std::size_t i = 0; i < names.size() || i < details.size(); ++i) {
        const std::string name = Trim(i < names.size() ? names[i] : details[i]);
        // The verbose line opens with the entry's mode text: '-' for a file, 'd' for a folder; 'l' (symbolic
        // link), 'h' (hard link) and the device kinds are refused.
        const bool known = i < details.size() && i < names.size() && !details[i].empty() &&
                           (details[i].front() == '-' || details[i].front() == 'd');
        if (!known) return name;
    }
    return std::nullopt;
}

OperationResult ZipService::CreatePackage(const fs::path& source, const SaveManifest& manifest,
                                          const fs::path& output, const ZipProgressCallback& progress) const {
    try {
        if (!fs::is_directory(source))
            return OperationResult::Fail("Zip source klasoru bulunamadi: " + PathToUtf8(source));

        const fs::path archive = fs::absolute(output);
        const fs::path parent = archive.parent_path();
        std::error_code ignored;
        fs::create_directories(parent, ignored);

        // A "_manifest.json" in the source root would take the package manifest's place, so it stays out:
        // the package root always holds the manifest handed in. (Manifests never list such files.) The
        // source is listed before the staging folder exists, so an output inside the source cannot pull the
        // staging copy into itself.
        std::vector<fs::path> files;
        for (fs::path& file : ListFilesRecursive(source)) {
            const fs::path relative = RelativeBelow(file, source);
            if (relative.empty())
                throw std::runtime_error("path outside the source folder: " + PathToUtf8(file));
            if (relative == kManifestFileName) continue;
            files.push_back(relative);
        }

        const StagingFolder staging(parent / ("package-" + NewGuidText()));
        const OperationResult written =
            AtomicWrite(staging.path() / kManifestFileName, ManifestService().ToJson(manifest));
        if (!written.success) return written;

        const std::size_t count = files.size();
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path target = staging.path() / files[i];
            fs::create_directories(target.parent_path(), ignored);
            fs::copy_file(source / files[i], target, fs::copy_options::overwrite_existing);
            Report(progress, 0.45 * static_cast<double>(i + 1) / static_cast<double>(count),
                   "Paket staging dosyalari hazirlaniyor");
        }

        // Replaced, never appended to.
        if (fs::exists(archive)) fs::remove(archive);
        if (!RunArchiver(
                {"--format", "zip", "-cf", PathToUtf8(archive), "-C", PathToUtf8(staging.path()), "."},
                platform::OutputCapture::kNone, nullptr)) {
            // A half-written archive must not pass for a backup.
            fs::remove(archive, ignored);
            return OperationResult::Fail("tar.exe ile paket olusturulamadi.");
        }
        Report(progress, 1.0, "Zip paket hazirlandi");
        return OperationResult::Ok();
    } catch (const std::exception& error) {
        return OperationResult::Fail(std::string("Paket olusturma hatasi: ") + error.what());
    } catch (...) {
        return OperationResult::Fail("Paket olusturma hatasi: bilinmeyen hata");
    }
}

OperationResult ZipService::ExtractPackage(const fs::path& archive, const fs::path& destination,
                                           const ZipProgressCallback& progress) const {
    try {
        if (!fs::exists(archive))
            return OperationResult::Fail("Zip paketi bulunamadi: " + PathToUtf8(archive));
        std::error_code ignored;
        if (!destination.empty()) fs::create_directories(destination, ignored);
        const std::string archive_text = PathToUtf8(fs::absolute(archive));

        // Names come from standard output only: a warning on standard error is not an entry.
        std::string listing;
        if (!RunArchiver({"-tf", archive_text}, platform::OutputCapture::kStdout, &listing))
            return OperationResult::Fail("Paket icerigi listelenemedi.");
        if (const auto unsafe = FindUnsafeArchivePath(listing))
            return OperationResult::Fail("Gecersiz archive yolu tespit edildi: " + *unsafe);
        std::string verbose_listing;
        if (!RunArchiver({"-tvf", archive_text}, platform::OutputCapture::kStdout, &verbose_listing))
            return OperationResult::Fail("Paket icerigi listelenemedi.");
        if (const auto unsupported = FindUnsupportedArchiveEntry(listing, verbose_listing))
            return OperationResult::Fail("Desteklenmeyen archive girdisi tespit edildi: " + *unsupported);

        Report(progress, 0.5, "Zip paketi cikariliyor");
        // No -P: bsdtar keeps refusing "..", absolute names and writes through links. Owners, permission
        // bits beyond the umask, ACLs, extended attributes and file flags from the archive are not applied.
        const std::string destination_text =
            destination.empty() ? std::string() : PathToUtf8(fs::absolute(destination));
        if (!RunArchiver({"-x", "--no-same-owner", "--no-same-permissions", "--no-acls", "--no-xattrs",
                          "--no-fflags", "-f", archive_text, "-C", destination_text},
                         platform::OutputCapture::kNone, nullptr))
            return OperationResult::Fail("tar.exe ile paket cikarilamadi.");
        Report(progress, 1.0, "Zip paketi cikarildi");
        return OperationResult::Ok();
    } catch (const std::exception& error) {
        return OperationResult::Fail(std::string("Paket cikarma hatasi: ") + error.what());
    } catch (...) {
        return OperationResult::Fail("Paket cikarma hatasi: bilinmeyen hata");
    }
}

bool ZipService::RunHiddenProcess(const std::vector<std::string>& arguments, const fs::path& working_folder,
                                  std::string* output) const {
    const platform::HiddenProcessResult result = platform::RunHiddenProcess(
        arguments, working_folder, {}, platform::OutputCapture::kStdoutAndStderr, output);
    return result.started && result.exit_code == 0;
}

}  // namespace duskmere::core
