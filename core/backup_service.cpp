#include "core/backup_service.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/file_utils.h"
#include "core/platform/known_folders.h"
#include "core/text_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {

// The entry's path below the walked folder, taken lexically from the walk itself: resolving a link in the
// entry would give a path outside the folder, and the copy would then write outside the destination.
fs::path RelativeBelow(const fs::path& entry, const fs::path& folder) {
    const fs::path relative = entry.lexically_normal().lexically_relative(folder);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || *relative.begin() == ".")
        return {};
    return relative;
}

// Claims the file name so that a second archive made within the same second (same timestamp) cannot replace
// this one: an archive is the only copy of the save it holds. Later names get "-2", "-3", ...
fs::path ClaimArchivePath(const fs::path& folder, const std::string& stem) {
    for (int number = 1;; ++number) {
        const std::string suffix = number == 1 ? std::string() : "-" + std::to_string(number);
        const fs::path candidate = folder / (stem + suffix + ".zip");
        if (std::FILE* file = std::fopen(candidate.c_str(), "wx")) {
            std::fclose(file);
            return candidate;
        }
        // A name that is free but cannot be claimed is used as it is: packing then reports the real cause.
        if (!fs::exists(candidate)) return candidate;
    }
}

}  // namespace

BackupService::BackupService(std::shared_ptr<ApiClient> api, std::shared_ptr<ZipService> zip)
    : api_(std::move(api)), zip_(std::move(zip)) {}

fs::path BackupService::ResolveSaveFolder(const AppConfig& config) {
    if (config.persistent_data_path.empty() || config.owner_steamid.empty() || config.save_name.empty())
        return {};
    return PathFromUtf8(config.persistent_data_path) / "CloudSaves" / PathFromUtf8(config.owner_steamid) /
           "v4" / PathFromUtf8(config.save_name);
}

fs::path BackupService::GetLocalBackupFolder(const AppConfig& config) {
    std::string name = SafeFileName(config.save_name);
    if (name.empty()) name = "default-save";
    return platform::LocalAppDataFolder() / "Orvel" / "DuskmereServerLauncher" / "local-backups" /
           PathFromUtf8(name);
}

std::string BackupService::MakeTimestampText() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

ArchiveResult BackupService::CreateLocalArchive(const AppConfig& config, const SaveManifest& manifest,
                                                const fs::path& save_folder,
                                                const std::shared_ptr<Logger>& logger,
                                                const std::string& reason) const {
    if (save_folder.empty() || !fs::exists(save_folder) || manifest.files.empty()) return {true, {}};

    const fs::path folder = GetLocalBackupFolder(config);
    if (!EnsureFolder(folder)) return {false, "Local backup klasoru olusturulamadi: " + PathToUtf8(folder)};

    std::string name = SafeFileName(config.save_name);
    if (name.empty()) name = "save";
    const fs::path archive =
        ClaimArchivePath(folder, MakeTimestampText() + "-" + name + "-before-remote-replace");

    const OperationResult packed = zip_->CreatePackage(save_folder, manifest, archive, {});
    if (!packed.success) {
        // Only the claimed, still empty name may go; a finished archive is never touched.
        std::error_code ignored;
        if (fs::is_regular_file(archive, ignored) && fs::file_size(archive, ignored) == 0)
            fs::remove(archive, ignored);
        return {false, packed.message};
    }
    if (logger)
        logger->Info("Sync",
                     "Local backup arsivi olusturuldu: " + PathToUtf8(archive) + " | Neden: " + reason);
    return {true, PathToUtf8(archive)};
}

OperationResult BackupService::CopyDirectory(const fs::path& source, const fs::path& destination) {
    if (!fs::exists(source)) return OperationResult::Ok();
    std::error_code ignored;
    if (!destination.empty()) fs::create_directories(destination, ignored);

    fs::path base = source.lexically_normal();
    if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();

    // The default walk does not descend into links to folders.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base)) {
        const fs::path relative = RelativeBelow(entry.path(), base);
        if (relative.empty())
            return OperationResult::Fail("Directory relative path hesaplanamadi: " +
                                         PathToUtf8(entry.path()));
        const fs::path target = destination / relative;
        const fs::file_status status = entry.symlink_status();

        if (fs::is_directory(status)) {
            fs::create_directories(target, ignored);
            continue;
        }
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), ignored);

        std::error_code error;
        const fs::file_status existing = fs::symlink_status(target, ignored);
        if (fs::is_symlink(status)) {
            // A link is copied as the link it is and never followed: its target may lie outside the folder.
            if (fs::exists(existing) && !fs::is_directory(existing)) fs::remove(target, error);
            if (!error) fs::copy_symlink(entry.path(), target, error);
        } else {
            // A link already at the target is replaced, never written through.
            if (fs::is_symlink(existing)) fs::remove(target, error);
            if (!error) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, error);
            // The copy must say when the save was written, not when it was copied: manifests built from it
            // feed the sync decision, which compares write times.
            if (!error) fs::last_write_time(target, entry.last_write_time(), error);
        }
        if (error) return OperationResult::Fail("Directory kopyalanamadi: " + PathToUtf8(entry.path()));
    }
    return OperationResult::Ok();
}

}  // namespace duskmere::core
