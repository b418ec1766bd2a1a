/*
 * Keeps one save folder in step with a remote service: it chooses upload or download, holds the
 * remote lock while a server runs, and uploads changes automatically. Mutable state sits behind
 * mutex_, and every change goes to a hook as a snapshot taken under the lock but delivered outside
 * it. Upload copies the save into a temp snapshot, builds a manifest from it, sends the files
 * ChangedFiles reports against the remote manifest, and rereads the remote manifest to confirm the
 * hash. Download patches a copy of the save folder beside it, verifies it against the remote
 * manifest and swaps it in. A worker thread checks once a second for a pending change, which the
 * save watcher and the server lifecycle calls set; upload_turn_mutex_ keeps the final upload and
 * an automatic upload from overlapping.
 */
#include "core/sync_service.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_utils.h"
#include "core/platform/known_folders.h"
#include "core/text_utils.h"
#include "core/time_utils.h"

namespace duskmere::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCategory = "Sync";
// Floor for the automatic sync interval: a configured value below 10 s, including zero or a
// negative number, is raised to 10 s.
constexpr std::int32_t kShortestAutomaticSyncSeconds = 10;
// The worker's sleep between checks; only a stop request ends it early.
constexpr auto kWorkerPause = std::chrono::seconds(1);

// A lock that exists but has expired counts as held by nobody here.
bool HeldByOther(const LockInfo& lock) { return lock.exists && !lock.is_mine && !lock.expired; }
bool HeldByMe(const LockInfo& lock) { return lock.exists && lock.is_mine && !lock.expired; }

// A negative configured TTL becomes 0 instead of wrapping to a huge unsigned value; e.g. -30 gives
// 0 and 120 gives 120.
std::uint32_t TtlSeconds(const AppConfig& config) {
    return static_cast<std::uint32_t>(std::max<std::int32_t>(config.lock_ttl_seconds, 0));
}

// Removes a working folder with everything in it when the operation ends, by whatever path; a working folder
// is never the only copy of anything, so a failed removal is only left for the system's cleanup.
class WorkingFolder {
  public:
    explicit WorkingFolder(fs::path path) : path_(std::move(path)) {}
    // Runs on every exit from the upload and download steps, including failures and exceptions, so
    // partial copies do not pile up.
    ~WorkingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// "<save_name>.<GUID>" under the launcher's temp folder. A save name that would reach into another folder is
// made a plain file name, so the folder removed at the end is always the one made here.
fs::path UploadWorkingFolder(const std::string& save_name) {
    std::string name = save_name;
    // Only a name holding a separator is rewritten; "world1" is kept as is, giving a folder named
    // world1.<GUID>.
    if (name.find_first_of("/\\") != std::string::npos) name = SafeFileName(name);
    // The GUID suffix gives each upload its own folder, so two uploads of one save do not share a
    // snapshot.
    return platform::LocalAppDataFolder() / "Orvel" / "DuskmereServerLauncher" / "temp" /
           PathFromUtf8(name + "." + NewGuidText());
}

// The last component of a "/"- or "\"-separated relative path.
std::string LastComponent(const std::string& relative_path) {
    // Example: "Saves/world/level.dat" gives "level.dat", and a path with no separator is returned
    // whole. It serves only as the part's file name; upload_field ties the part to its full path.
    const auto slash = relative_path.find_last_of("/\\");
    return slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
}

// A target under the working copy must not pass through a link: a link copied from the save folder could lead
// a downloaded file out of it.
bool PassesThroughLink(const fs::path& root, const std::string& relative_path) {
    fs::path current = root;
    // Only the parent components are walked, not the file name itself.
    const fs::path parents = PathFromUtf8(relative_path).parent_path();
    for (const fs::path& part : parents) {
        current /= part;
        std::error_code error;
        const auto status = fs::symlink_status(current, error);
        // A missing component means everything below it will be created as plain folders, so no
        // link can lie deeper.
        if (error || !fs::exists(status)) return false;  // nothing further exists yet
        if (fs::is_symlink(status)) return true;
    }
    return false;
}

}  // namespace

SyncService::SyncService(std::shared_ptr<ApiClient> api, std::shared_ptr<LockService> lock,
                         std::shared_ptr<BackupService> backup, std::shared_ptr<ManifestService> manifest,
                         std::shared_ptr<ZipService> zip, std::shared_ptr<Logger> logger)
    : api_(std::move(api)),
      lock_service_(std::move(lock)),
      backup_(std::move(backup)),
      manifest_(std::move(manifest)),
      zip_(std::move(zip)),
      logger_(std::move(logger)) {
    // Started last, once every member is set, because the worker reads them from its first check.
    worker_ = std::jthread([this](std::stop_token stop) { WorkerLoop(stop); });
}

SyncService::~SyncService() {
    // Order matters: the worker stops first, so no automatic upload begins; then the watcher,
    // whose callback calls into this object; then the heartbeat, with false rather than the true
    // passed on a normal server stop.
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    watcher_.Stop();
    lock_service_->StopHeartbeat(false);
}

SyncStatusSnapshot SyncService::GetStatus() const {
    std::lock_guard guard(mutex_);
    return SnapshotLocked();
}

// The fields are listed in the order of SyncStatusSnapshot's members, which the braced
// initialisation fills in turn.
SyncStatusSnapshot SyncService::SnapshotLocked() const {
    return {status_,  last_sync_utc_,     local_latest_write_utc_, remote_latest_write_utc_,
            message_, auto_sync_enabled_, remote_status_known_,    lock_is_mine_,
            lock_,    pending_change_};
}

void SyncService::UpdateConfig(const AppConfig& config) {
    {
        std::lock_guard guard(mutex_);
        // The whole config is replaced, including the remembered versions; an operation already
        // running keeps working on its own copy.
        config_ = config;
        auto_sync_enabled_ = config.auto_sync_enabled;
    }
    Publish();
}

void SyncService::SetSessionToken(const std::string& session_token) {
    std::lock_guard guard(mutex_);
    session_token_ = session_token;
}

void SyncService::SetConfigSaver(ConfigSaver saver) {
    std::lock_guard guard(mutex_);
    config_saver_ = std::move(saver);
}

void SyncService::SetStatusChangedHook(StatusChangedHook hook) {
    std::lock_guard guard(mutex_);
    status_changed_hook_ = std::move(hook);
}

void SyncService::SetServerRunning(bool running) {
    std::lock_guard guard(mutex_);
    server_running_ = running;
}

void SyncService::SetStatus(SyncStatus status, const std::string& message) {
    {
        std::lock_guard guard(mutex_);
        status_ = status;
        message_ = message;
    }
    Publish();
}

void SyncService::Publish() {
    // The hook and the snapshot are copied under the lock and the hook is called after release, so
    // a hook that calls GetStatus or another locking method cannot deadlock.
    StatusChangedHook hook;
    SyncStatusSnapshot snapshot;
    {
        std::lock_guard guard(mutex_);
        if (!status_changed_hook_) return;
        hook = status_changed_hook_;
        snapshot = SnapshotLocked();
    }
    hook(snapshot);
}

void SyncService::LogInfo(const std::string& message) const {
    if (logger_) logger_->Info(kCategory, message);
}

void SyncService::LogError(const std::string& message) const {
    if (logger_) logger_->Error(kCategory, message);
}

std::optional<SaveManifest> SyncService::BuildLocalSide(const AppConfig& config,
                                                        const std::string& session_token) const {
    const fs::path folder = BackupService::ResolveSaveFolder(config);
    if (folder.empty() || !fs::exists(folder)) return std::nullopt;
    SaveManifest local = manifest_->BuildManifest(folder, config, session_token);
    // A folder with no files counts as no local save, so DecideSync sees that side as absent and
    // offers the remote save for download.
    if (local.files.empty()) return std::nullopt;
    return local;
}

// Commits a finished sync in one locked step. Each optional field overwrites its state only when
// set, so a download, which passes no lock, leaves the cached lock alone.
void SyncService::FinishInSync(const InSyncRecord& record) {
    ConfigSaver saver;
    AppConfig config;
    {
        std::lock_guard guard(mutex_);
        if (record.local_version) config_.last_known_local_version = *record.local_version;
        if (record.remote_version) config_.last_known_remote_version = *record.remote_version;
        if (record.local_latest_write_utc) local_latest_write_utc_ = *record.local_latest_write_utc;
        if (record.remote_latest_write_utc) remote_latest_write_utc_ = *record.remote_latest_write_utc;
        if (record.lock) {
            lock_ = *record.lock;
            lock_is_mine_ = lock_.is_mine;
        }
        // changes_noticed_ counts reported changes. If it moved while this sync ran, e.g. 4 at the
        // start and 5 now, the files just sent may be stale, so the status stays Pending and
        // pending_change_ stays set. Without a start count the flag is cleared.
        if (record.changes_at_start && *record.changes_at_start != changes_noticed_) {
            status_ = SyncStatus::Pending;
        } else {
            status_ = SyncStatus::InSync;
            pending_change_ = false;
            pending_reason_.clear();
        }
        message_.clear();
        last_sync_utc_ = FormatUtcTime(Now());
        saver = config_saver_;
        config = config_;
    }
    // The saver gets a copy and runs outside the lock, so persisting the new versions does not
    // block status readers.
    if (saver) saver(config);
    Publish();
}

ServiceResult<RemoteStatus> SyncService::RefreshRemoteStatus() {
    try {
        AppConfig config;
        {
            std::lock_guard guard(mutex_);
            config = config_;
        }
        auto result = api_->GetStatus(config.save_name);
        // Any failed status call marks the service Offline, and no cached field changes.
        if (!result.success) {
            SetStatus(SyncStatus::Offline, result.message);
            return ServiceResult<RemoteStatus>::Fail(result.message, result.code);
        }
        {
            std::lock_guard guard(mutex_);
            remote_status_known_ = true;
            lock_ = result.value.lock;
            lock_is_mine_ = lock_.is_mine;
            // remote_latest_write_utc_ keeps its old value when the service reports no manifest.
            if (result.value.latest_manifest) {
                remote_latest_write_utc_ = result.value.latest_manifest->latest_write_time_utc;
            }
            // Only a status still Unknown is set from the lock here; a later refresh leaves alone
            // whatever an operation has set.
            if (status_ == SyncStatus::Unknown) {
                status_ = HeldByOther(lock_) ? SyncStatus::RemoteLocked : SyncStatus::Pending;
            }
        }
        Publish();
        return result;
    } catch (const std::exception& error) {
        const std::string message = std::string("Remote durum alinirken exception olustu: ") + error.what();
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<RemoteStatus>::Fail(message);
    } catch (...) {
        const std::string message = "Remote durum alinirken bilinmeyen exception olustu.";
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<RemoteStatus>::Fail(message);
    }
}

ServiceResult<BackupInfo> SyncService::UploadNow(const std::string& reason) {
    try {
        // Each public entry point wraps its steps, so any exception becomes an Error status and a
        // failed result instead of leaving through the caller.
        return UploadSteps(reason);
    } catch (const std::exception& error) {
        const std::string message = std::string("Upload exception ile sonlandi: ") + error.what();
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<BackupInfo>::Fail(message);
    } catch (...) {
        const std::string message = "Upload bilinmeyen exception ile sonlandi.";
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<BackupInfo>::Fail(message);
    }
}

ServiceResult<BackupInfo> SyncService::UploadSteps(const std::string& reason) {
    using Result = ServiceResult<BackupInfo>;
    AppConfig config;
    std::string session_token;
    std::uint64_t changes_at_start = 0;
    {
        std::lock_guard guard(mutex_);
        config = config_;
        session_token = session_token_;
        // The count is taken before the copy, so a change landing during the upload is still seen
        // by FinishInSync.
        changes_at_start = changes_noticed_;
        status_ = SyncStatus::Uploading;
        message_.clear();
        // Recording the attempt here spaces out automatic retries: after a failed upload the next
        // try waits for the full interval.
        last_automatic_sync_ = std::chrono::steady_clock::now();
    }
    Publish();

    const fs::path folder = BackupService::ResolveSaveFolder(config);
    if (folder.empty() || !fs::exists(folder)) {
        SetStatus(SyncStatus::Error, "Upload icin local save klasoru bulunamadi.");
        return Result::Fail("Local save klasoru bulunamadi.");
    }

    // The lock is acquired only when this machine does not already hold it; the heartbeat started
    // here gets no renewal callback, unlike the one PrepareSteps starts.
    if (!HeldByMe(lock_service_->GetCurrentLock())) {
        const auto acquired = lock_service_->Acquire(config.save_name, TtlSeconds(config));
        if (!acquired.success) {
            SetStatus(SyncStatus::Error, acquired.message);
            return Result::Fail(acquired.message);
        }
        lock_service_->StartHeartbeat(config.save_name, TtlSeconds(config), {});
    }

    // The snapshot isolates the upload from a server still writing: manifest, hashes and bytes all come from
    // it.
    WorkingFolder working(UploadWorkingFolder(config.save_name));
    {
        std::error_code ignored;
        // Errors are ignored here; the copy into this folder is the step whose failure is
        // reported.
        fs::create_directories(working.path(), ignored);
    }
    const fs::path snapshot = working.path() / "snapshot";
    const OperationResult copied = BackupService::CopyDirectory(folder, snapshot);
    if (!copied.success) {
        SetStatus(SyncStatus::Error, copied.message);
        return Result::Fail(copied.message);
    }

    SaveManifest local = manifest_->BuildManifest(snapshot, config, session_token);
    // An empty snapshot stops the upload before any remote call.
    if (local.files.empty()) {
        const std::string message = "Upload edilecek save dosyasi bulunamadi.";
        SetStatus(SyncStatus::Error, message);
        return Result::Fail(message);
    }

    std::optional<SaveManifest> remote;
    {
        auto latest = api_->GetLatestManifest(config.save_name, "");
        if (latest.success) {
            remote = std::move(latest.value);
        } else if (latest.code != 404) {
            SetStatus(SyncStatus::Offline, latest.message);
            return Result::Fail(latest.message, latest.code);
        }
    }

    // When the remote hash already matches, nothing is sent, and the result names the remote
    // version as current with package_size 0.
    if (remote && remote->overall_package_hash == local.overall_package_hash) {
        FinishInSync({local.overall_package_hash, local.overall_package_hash, local.latest_write_time_utc,
                      remote->latest_write_time_utc, lock_service_->GetCurrentLock(), changes_at_start});
        BackupInfo info;
        info.version_id = remote->version_id;
        info.created_at = remote->created_at;
        info.package_size = 0;
        info.package_hash = remote->overall_package_hash;
        info.is_current = true;
        return Result::Ok(std::move(info));
    }

    const std::vector<ManifestFileEntry> changed = manifest_->ChangedFiles(remote, local);
    LogInfo("Upload basliyor. Degisen dosya sayisi=" + std::to_string(changed.size()));

    std::vector<MultipartFile> parts;
    std::map<std::string, std::string> field_by_path;
    // Each changed file becomes a part named file_0, file_1 and so on, in order; the map lets the
    // matching manifest entry carry that name in upload_field.
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const ManifestFileEntry& entry = changed[i];
        const std::string field = "file_" + std::to_string(i);
        field_by_path[entry.relative_path] = field;
        parts.push_back({field, snapshot / PathFromUtf8(entry.relative_path),
                         LastComponent(entry.relative_path), "application/octet-stream"});
    }
    // Entries for unchanged files keep an empty upload_field.
    for (ManifestFileEntry& entry : local.files) {
        const auto found = field_by_path.find(entry.relative_path);
        if (found != field_by_path.end()) entry.upload_field = found->second;
    }

    auto uploaded = api_->UploadSave(config.save_name, local, parts, {});
    if (!uploaded.success) {
        SetStatus(SyncStatus::Offline, uploaded.message);
        return Result::Fail(uploaded.message, uploaded.code);
    }

    // The remote manifest is read back and its hash compared, so an upload accepted but not stored
    // as sent ends in Error rather than InSync.
    const auto check = api_->GetLatestManifest(config.save_name, "");
    if (!check.success || check.value.overall_package_hash != local.overall_package_hash) {
        const std::string message = "Upload sonrasi remote dogrulama basarisiz.";
        SetStatus(SyncStatus::Error, message);
        return Result::Fail(message);
    }

    for (const ManifestFileEntry& entry : changed) {
        LogInfo("Upload edildi: " + entry.relative_path + " | " + std::to_string(entry.size) + " bytes");
    }

    // Both remembered versions become the local hash, so the next DecideSync sees neither side as
    // changed since this sync.
    FinishInSync({local.overall_package_hash, local.overall_package_hash, local.latest_write_time_utc,
                  local.latest_write_time_utc, lock_service_->GetCurrentLock(), changes_at_start});
    LogInfo("Upload tamamlandi: " + reason);
    // Returns the service's reply to the upload itself.
    return uploaded;
}

ServiceResult<SaveManifest> SyncService::DownloadNow(const std::string& version_id) {
    try {
        return DownloadSteps(version_id);
    } catch (const std::exception& error) {
        const std::string message = std::string("Download exception ile sonlandi: ") + error.what();
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<SaveManifest>::Fail(message);
    } catch (...) {
        const std::string message = "Download bilinmeyen exception ile sonlandi.";
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<SaveManifest>::Fail(message);
    }
}

ServiceResult<SaveManifest> SyncService::DownloadSteps(const std::string& version_id) {
    using Result = ServiceResult<SaveManifest>;
    AppConfig config;
    bool server_running = false;
    {
        std::lock_guard guard(mutex_);
        config = config_;
        server_running = server_running_;
        status_ = SyncStatus::Downloading;
        message_.clear();
    }
    Publish();

    // A download is refused while server_running_ is set, because the folder it would replace is
    // in use by the server.
    if (server_running) {
        const std::string message = "Server calisirken remote save indirilemez.";
        SetStatus(SyncStatus::Error, message);
        return Result::Fail(message);
    }

    // Without a save folder there is nowhere to put the download; fail before fetching anything.
    const fs::path folder = BackupService::ResolveSaveFolder(config);
    if (folder.empty()) {
        const std::string message = "Download icin local save klasoru belirlenemedi.";
        SetStatus(SyncStatus::Error, message);
        return Result::Fail(message);
    }

    auto fetched = api_->GetLatestManifest(config.save_name, version_id);
    if (!fetched.success) {
        SetStatus(SyncStatus::Offline, fetched.message);
        return Result::Fail(fetched.message, fetched.code);
    }
    const SaveManifest remote = std::move(fetched.value);

    // The manifest comes from outside: a path that could lead out of the save folder stops the download
    // before anything is written.
    for (const ManifestFileEntry& entry : remote.files) {
        if (!IsSafeRelativePath(entry.relative_path)) {
            const std::string message =
                "Remote manifest gecersiz dosya yolu iceriyor: " + entry.relative_path;
            SetStatus(SyncStatus::Error, message);
            return Result::Fail(message);
        }
    }

    std::string session_token;
    {
        std::lock_guard guard(mutex_);
        session_token = session_token_;
    }
    const std::optional<SaveManifest> local = BuildLocalSide(config, session_token);

    // Equal hashes end the download before any archive or transfer, and both versions are recorded
    // as that hash.
    if (local && local->overall_package_hash == remote.overall_package_hash) {
        FinishInSync({remote.overall_package_hash, remote.overall_package_hash, remote.latest_write_time_utc,
                      remote.latest_write_time_utc, std::nullopt, std::nullopt});
        return Result::Ok(remote);
    }

    if (local) {
        // The current local save is archived first, labelled by whether the latest or a chosen
        // version is being fetched; a failed archive stops the download before anything is
        // overwritten.
        const ArchiveResult archived = backup_->CreateLocalArchive(
            config, *local, folder, logger_, version_id.empty() ? "latest remote sync" : "backup restore");
        if (!archived.success) {
            SetStatus(SyncStatus::Error, archived.text);
            return Result::Fail(archived.text);
        }
    }

    // The working copy sits beside the save folder, e.g. /data/saves/world next to
    // /data/saves/world.download.<GUID>, so both share one parent for the swap.
    const fs::path parent = folder.parent_path();
    fs::path working_path = parent / folder.filename();
    working_path += ".download." + NewGuidText();
    WorkingFolder working(working_path);
    const fs::path extract = working.path() / "extract";
    {
        std::error_code ignored;
        if (!parent.empty()) fs::create_directories(parent, ignored);
        fs::create_directories(extract, ignored);
    }

    // Starting from a copy of the local folder means only changed files are fetched, and files
    // neither manifest names stay in place.
    const OperationResult copied = BackupService::CopyDirectory(folder, extract);
    if (!copied.success) {
        SetStatus(SyncStatus::Error, copied.message);
        return Result::Fail(copied.message);
    }

    // Paths present locally but absent from the remote manifest are deleted from the copy; each
    // failed removal is ignored.
    for (const std::string& removed : manifest_->RemovedPaths(local, remote)) {
        // A local path reached through a link can come out as "../..."; only delete inside the working copy.
        if (!IsSafeRelativePath(removed) || PassesThroughLink(extract, removed)) continue;
        std::error_code ignored;
        fs::remove(extract / PathFromUtf8(removed), ignored);
    }

    for (const ManifestFileEntry& entry : manifest_->ChangedFiles(local, remote)) {
        // Checked again for each file, because the copied folder can hold links a remote path
        // would follow, and IsSafeRelativePath cannot see those.
        if (PassesThroughLink(extract, entry.relative_path)) {
            const std::string message =
                "Remote manifest gecersiz dosya yolu iceriyor: " + entry.relative_path;
            SetStatus(SyncStatus::Error, message);
            return Result::Fail(message);
        }
        const fs::path target = extract / PathFromUtf8(entry.relative_path);
        if (target.has_parent_path()) {
            std::error_code ignored;
            fs::create_directories(target.parent_path(), ignored);
        }
        // Each file is written straight into the copy, so a failure leaves the real save folder
        // untouched and the copy is removed when working goes out of scope.
        const OperationResult downloaded =
            api_->DownloadSaveFile(config.save_name, version_id, entry.relative_path, target, {});
        if (!downloaded.success) {
            SetStatus(SyncStatus::Offline, downloaded.message);
            return Result::Fail(downloaded.message);
        }
        LogInfo("Download edildi: " + entry.relative_path + " | " + std::to_string(entry.size) + " bytes");
    }

    // The copy must match the remote manifest before it replaces anything; a mismatch leaves the
    // save folder as it was.
    const OperationResult verified = manifest_->VerifyFolder(extract, remote);
    if (!verified.success) {
        SetStatus(SyncStatus::Error, verified.message);
        return Result::Fail(verified.message);
    }

    // Only a verified copy takes the place of the save folder.
    const OperationResult swapped = SwapFolder(extract, folder);
    if (!swapped.success) {
        SetStatus(SyncStatus::Error, swapped.message);
        return Result::Fail(swapped.message);
    }

    // Both remembered versions become the remote hash, the mirror of the upload's bookkeeping.
    FinishInSync({remote.overall_package_hash, remote.overall_package_hash, remote.latest_write_time_utc,
                  remote.latest_write_time_utc, std::nullopt, std::nullopt});
    return Result::Ok(remote);
}

ServiceResult<SyncDecision> SyncService::SyncNow(const std::string& reason) {
    try {
        return SyncSteps(reason);
    } catch (const std::exception& error) {
        const std::string message = std::string("Manual sync exception ile sonlandi: ") + error.what();
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<SyncDecision>::Fail(message);
    } catch (...) {
        const std::string message = "Manual sync bilinmeyen exception ile sonlandi.";
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<SyncDecision>::Fail(message);
    }
}

ServiceResult<SyncDecision> SyncService::SyncSteps(const std::string& reason) {
    using Result = ServiceResult<SyncDecision>;
    AppConfig config;
    std::string session_token;
    {
        std::lock_guard guard(mutex_);
        config = config_;
        session_token = session_token_;
    }

    // RefreshRemoteStatus sets Offline or Error itself on failure; here the failure is only passed
    // on.
    const auto status = RefreshRemoteStatus();
    if (!status.success) return Result::Fail(status.message, status.code);

    const std::optional<SaveManifest> local = BuildLocalSide(config, session_token);
    // A reference into status, which lives until this function returns.
    const std::optional<SaveManifest>& remote = status.value.latest_manifest;
    const SyncDecision decision =
        DecideSync(local, remote, config.last_known_local_version, config.last_known_remote_version);

    switch (decision.action) {
        case SyncAction::Conflict:
            SetStatus(SyncStatus::Error, decision.message);
            return Result::Fail(decision.message);
        case SyncAction::Upload: {
            // An upload is refused while another machine holds an unexpired lock, even though the
            // decision favoured the local side.
            if (HeldByOther(status.value.lock)) {
                SetStatus(SyncStatus::RemoteLocked,
                          "Remote lock aktif. Local save daha yeni ama sync upload yapamiyor.");
                return Result::Fail("Remote lock aktif. Local save daha yeni ancak upload bloke.");
            }
            // UploadNow acquires the lock itself when this machine does not hold it.
            const auto uploaded = UploadNow(reason.empty() ? "Manual sync" : reason);
            if (!uploaded.success) return Result::Fail(uploaded.message, uploaded.code);
            break;
        }
        case SyncAction::Download: {
            // An empty version id fetches the latest version, and DownloadSteps refuses it while
            // the server runs.
            const auto downloaded = DownloadNow("");
            if (!downloaded.success) return Result::Fail(downloaded.message, downloaded.code);
            break;
        }
        // Nothing to transfer: the versions seen now become the remembered ones, and an absent
        // side keeps its stored version.
        case SyncAction::None: {
            InSyncRecord record;
            if (local) {
                record.local_version = local->overall_package_hash;
                record.local_latest_write_utc = local->latest_write_time_utc;
            }
            if (remote) {
                record.remote_version = remote->overall_package_hash;
                record.remote_latest_write_utc = remote->latest_write_time_utc;
            }
            FinishInSync(record);
            break;
        }
    }
    return Result::Ok(decision);
}

ServiceResult<SyncDecision> SyncService::PrepareForServerStart() {
    try {
        return PrepareSteps();
    } catch (const std::exception& error) {
        const std::string message =
            std::string("Server oncesi sync hazirligi exception ile sonlandi: ") + error.what();
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<SyncDecision>::Fail(message);
    } catch (...) {
        const std::string message = "Server oncesi sync hazirligi bilinmeyen exception ile sonlandi.";
        LogError(message);
        SetStatus(SyncStatus::Error, message);
        return ServiceResult<SyncDecision>::Fail(message);
    }
}

ServiceResult<SyncDecision> SyncService::PrepareSteps() {
    using Result = ServiceResult<SyncDecision>;
    const auto status = RefreshRemoteStatus();
    if (!status.success) return Result::Fail(status.message, status.code);

    AppConfig config;
    std::string session_token;
    {
        std::lock_guard guard(mutex_);
        config = config_;
        session_token = session_token_;
    }

    // Starting is refused while another machine holds the lock, before any transfer is made.
    if (HeldByOther(status.value.lock)) {
        SetStatus(SyncStatus::RemoteLocked, "Remote lock aktif. Baska bir makine save'i kullaniyor.");
        return Result::Fail("Remote lock aktif.");
    }

    const std::optional<SaveManifest> local = BuildLocalSide(config, session_token);
    const SyncDecision decision =
        DecideSync(local, status.value.latest_manifest, config.last_known_local_version,
                   config.last_known_remote_version);

    switch (decision.action) {
        case SyncAction::Conflict:
            SetStatus(SyncStatus::Error, decision.message);
            return Result::Fail(decision.message);
        case SyncAction::Download: {
            const auto downloaded = DownloadNow("");
            if (!downloaded.success) return Result::Fail(downloaded.message, downloaded.code);
            break;
        }
        case SyncAction::Upload: {
            // Deferred until the server runs; the worker sends it at once (no automatic upload yet).
            std::lock_guard guard(mutex_);
            pending_change_ = true;
            // The raised counter keeps an upload already in flight from clearing the flag in
            // FinishInSync, and a zeroed last_automatic_sync_ is what AutomaticSyncDue treats as
            // due.
            ++changes_noticed_;
            pending_reason_ = "Startup local newer";
            last_automatic_sync_ = {};
            // Other states, such as Error or RemoteLocked, are left as they are.
            if (status_ == SyncStatus::Unknown || status_ == SyncStatus::InSync)
                status_ = SyncStatus::Pending;
            break;
        }
        case SyncAction::None:
            break;
    }

    // The lock service remembers the last lock it saw, which may have lapsed on the service since (failed
    // heartbeats); only a lock the service reported as ours a moment ago is kept without asking again.
    if (!HeldByMe(lock_service_->GetCurrentLock()) || !HeldByMe(status.value.lock)) {
        // This heartbeat reports each renewal to OnLockRenewed, which keeps the cached lock and
        // the published status current while the server runs.
        const auto acquired = lock_service_->Acquire(config.save_name, TtlSeconds(config));
        if (!acquired.success) {
            SetStatus(SyncStatus::Error, acquired.message);
            return Result::Fail(acquired.message);
        }
        lock_service_->StartHeartbeat(config.save_name, TtlSeconds(config),
                                      [this](const LockInfo& lock) { OnLockRenewed(lock); });
    }

    const LockInfo current = lock_service_->GetCurrentLock();
    {
        std::lock_guard guard(mutex_);
        lock_ = current;
        lock_is_mine_ = current.is_mine;
        // An Upload decision leaves Pending in place until the worker sends it; any other outcome
        // that gets this far ends InSync.
        if (decision.action != SyncAction::Upload) status_ = SyncStatus::InSync;
        message_.clear();
    }
    Publish();
    return Result::Ok(decision);
}

void SyncService::OnLockRenewed(const LockInfo& lock) {
    {
        std::lock_guard guard(mutex_);
        lock_ = lock;
        lock_is_mine_ = lock.is_mine;
    }
    Publish();
}

void SyncService::OnServerStarted() {
    AppConfig config;
    {
        std::lock_guard guard(mutex_);
        server_running_ = true;
        config = config_;
    }
    const fs::path folder = BackupService::ResolveSaveFolder(config);
    // A server on a machine without a save yet writes its first save into a folder that does not exist at this
    // point; unwatched, that whole session would never be uploaded. An empty folder still counts as no save.
    if (!folder.empty()) EnsureFolder(folder);
    // Start replaces any running watch. The callback runs on the watcher thread and only sets
    // flags under mutex_; the upload itself happens on the worker.
    const OperationResult started =
        watcher_.Start(folder, config.sync_quiet_period_seconds, [this] { OnSaveFolderChanged(); });
    // A failed start is only logged, never returned, and without a logger its outcome is dropped.
    if (!logger_) return;
    if (started.success) {
        logger_->Info(kCategory, "Save watcher baslatildi: " + PathToUtf8(folder));
    } else {
        logger_->Warning(kCategory, "Save watcher baslatilamadi: " + started.message);
    }
}

void SyncService::OnSaveFolderChanged() {
    {
        std::lock_guard guard(mutex_);
        pending_change_ = true;
        ++changes_noticed_;
        pending_reason_ = "Save klasorunde degisiklik algilandi";
        // Only InSync moves to Pending; a status such as Uploading or Error keeps its value while
        // the flag is set.
        if (status_ == SyncStatus::InSync) status_ = SyncStatus::Pending;
    }
    Publish();
}

void SyncService::StopSaveWatcher() { watcher_.Stop(); }

void SyncService::OnServerExited(bool unexpected) {
    // Stopping the watcher first lets it report a burst still in its quiet period through
    // OnSaveFolderChanged, before server_running_ is cleared.
    watcher_.Stop();
    {
        std::lock_guard guard(mutex_);
        server_running_ = false;
    }
    if (unexpected) {
        // Whatever the server wrote before it died may not have been seen yet: upload in any case.
        {
            std::lock_guard guard(mutex_);
            pending_change_ = true;
            ++changes_noticed_;
            pending_reason_ = "Server beklenmedik sekilde kapandi";
            if (status_ == SyncStatus::InSync) status_ = SyncStatus::Pending;
        }
        Publish();
    }
    // OnServerStopped stops the watcher again, which does nothing now, and then runs the final
    // sync.
    OnServerStopped();
}

OperationResult SyncService::OnServerStopped() {
    watcher_.Stop();
    // The final sync waits here for an automatic upload already running; an automatic upload that
    // waits instead rechecks server_running_ afterwards and finds it false.
    std::lock_guard turn(upload_turn_mutex_);
    if (GetStatus().pending_change) {
        const auto uploaded = UploadNow("Final sync");
        // A failed final upload returns before StopHeartbeat, so the heartbeat and the cached lock
        // stay as they were.
        if (!uploaded.success) return OperationResult::Fail(uploaded.message);
    }
    // Reached only after a successful final upload or when nothing was pending.
    lock_service_->StopHeartbeat(true);
    {
        std::lock_guard guard(mutex_);
        lock_ = LockInfo{};
        lock_is_mine_ = false;
    }
    Publish();
    return OperationResult::Ok();
}

std::chrono::seconds SyncService::AutomaticSyncInterval(std::int32_t configured_seconds) {
    // Example: a configured 5 gives 10 s, and 60 gives 60 s.
    return std::chrono::seconds(std::max(configured_seconds, kShortestAutomaticSyncSeconds));
}

bool SyncService::AutomaticSyncDue(std::chrono::steady_clock::time_point last_attempt,
                                   std::chrono::steady_clock::time_point now,
                                   std::int32_t configured_seconds) {
    // A default time point means no attempt yet, or one cleared by PrepareSteps, so the sync is
    // due at once.
    if (last_attempt == std::chrono::steady_clock::time_point{}) return true;
    return now - last_attempt >= AutomaticSyncInterval(configured_seconds);
}

void SyncService::RunAutomaticSyncIfDue() {
    const auto wanted = [this] {
        return config_.auto_sync_enabled && server_running_ && pending_change_;  // caller holds mutex_
    };
    {
        std::lock_guard guard(mutex_);
        if (!wanted()) return;
        if (!AutomaticSyncDue(last_automatic_sync_, std::chrono::steady_clock::now(),
                              config_.sync_interval_seconds)) {
            return;
        }
    }
    std::lock_guard turn(upload_turn_mutex_);
    std::string reason;
    {
        // Looked at again: while this thread waited its turn the server may have stopped and the final sync
        // run.
        std::lock_guard guard(mutex_);
        if (!wanted()) return;
        // The pending reason becomes the upload's reason. It is not cleared here; FinishInSync
        // clears it when no newer change arrived.
        reason = pending_reason_.empty() ? "Automatic sync" : pending_reason_;
    }
    // The upload records its own outcome in the status; a failure is retried after the interval.
    UploadNow(reason);
}

void SyncService::WorkerLoop(std::stop_token stop) {
    try {
        while (!stop.stop_requested()) {
            RunAutomaticSyncIfDue();
            std::unique_lock pause(worker_wait_mutex_);
            // The predicate is always false, so the wait ends only after kWorkerPause or on a stop
            // request; a notify alone does not cut it short.
            worker_wake_.wait_for(pause, stop, kWorkerPause, [] { return false; });
        }
    } catch (const std::exception& error) {
        const std::string message = std::string("Sync worker exception: ") + error.what();
        LogError(message);
        SetStatus(SyncStatus::Error, message);
    } catch (...) {
        const std::string message = "Sync worker unknown exception.";
        LogError(message);
        SetStatus(SyncStatus::Error, message);
    }
}

}  // namespace duskmere::core
