/*
 * Builds a manifest of a save folder: each regular file below it except any manifest file, with
 * its "/"-joined relative path, size, write time and SHA-256, plus an overall hash over path, size
 * and hash lines and a version id made from the creation time and that hash. VerifyFolder
 * recomputes the same fields for the listed files, ToJson and FromJson carry a manifest as JSON,
 * and ChangedFiles and RemovedPaths compare two manifests by relative path. The overall hash
 * depends on entry order, so BuildManifest relies on the sorted listing and VerifyFolder keeps the
 * manifest's own order.
 */
#include "core/save_manifest.h"

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/hashing.h"
#include "core/machine_identity.h"
#include "core/text_utils.h"
#include "core/time_utils.h"
#include "core/utf16_path_order.h"

namespace duskmere::core {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kManifestFileName = "_manifest.json";
constexpr const char* kAppVersion = "1.0.0";

TimePoint LastWriteTime(const fs::path& file) {
    // The file clock is converted to the system clock and cut to Ticks, so the time formats like
    // the other UTC times.
    const auto system_time = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    return std::chrono::time_point_cast<Ticks>(system_time);
}

// The file's path below the folder, "/"-joined. Only the folder part is resolved: resolving the file itself
// would turn a link into its target's name, which may repeat another entry or point outside the folder.
std::string RelativePath(const fs::path& canonical_folder, const fs::path& file) {
    const fs::path resolved = fs::canonical(file.parent_path()) / file.filename();
    std::string text;
    // Relative to the canonical folder, so a folder given through a link or with ".." still yields
    // plain names. Example: folder /data/save and file /data/save/world/level.dat give
    // "world/level.dat".
    for (const auto& component : resolved.lexically_relative(canonical_folder)) {
        if (!text.empty()) text += '/';
        text += PathToUtf8(component);
    }
    return text;
}

std::string VersionId(const std::string& created_at, const std::string& overall_hash) {
    std::string digits;
    // Only '-', ':', 'T' and 'Z' are dropped and every other character is kept; the id is what
    // remains, a dash, and the first eight characters of the overall hash (all of it when
    // shorter).
    for (char c : created_at) {
        if (c != '-' && c != ':' && c != 'T' && c != 'Z') digits += c;
    }
    return digits + "-" + overall_hash.substr(0, 8);
}

// A missing key gives an empty string; a present key holding a non-string makes value throw a type
// error.
std::string ReadText(const json& object, const char* key) { return object.value(key, std::string()); }

// The library would also accept a boolean here; a size must be a number.
std::uint64_t ReadSize(const json& object) {
    const auto it = object.find("size");
    // A missing size counts as zero.
    if (it == object.end()) return 0;
    // Thrown as the library's own type error, so callers see one kind of exception for every badly
    // typed field.
    if (!it->is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(),
                                       &*it);
    return it->get<std::uint64_t>();
}

}  // namespace

std::vector<fs::path> ListFilesRecursive(const fs::path& folder) {
    std::vector<fs::path> files;
    // A missing folder gives an empty list; the iterator still throws on other failures, such as
    // an unreadable subfolder.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // The sort makes the order, and with it the overall hash, independent of the order the
    // directory listing returns.
    SortByUtf16PathOrder(files);
    return files;
}

bool IsSafeRelativePath(std::string_view relative_path) {
    if (relative_path.empty()) return false;
    for (char c : relative_path) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters, DEL and backslashes are refused; a backslash would be a separator on
        // Windows and could hide a ".." from the component check below.
        if (byte < 0x20 || byte == 0x7F || c == '\\') return false;
    }
    std::size_t begin = 0;
    bool first = true;
    while (true) {
        // Walks the path one "/"-separated component at a time. Example: "saves/x.dat" passes both
        // components and returns true at the last; "a//b" stops at the empty second component.
        const std::size_t end = relative_path.find('/', begin);
        const std::string_view component =
            relative_path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        // An empty component also catches a leading "/" (a root) and "//".
        if (component.empty() || component == "." || component == "..") return false;
        // "C:" and "C:x" name a drive on Windows.
        if (first && component.find(':') != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        begin = end + 1;
        first = false;
    }
}

SaveManifest ManifestService::BuildManifest(const fs::path& folder, const AppConfig& config,
                                            const std::string& session_token) const {
    SaveManifest manifest;
    manifest.save_name = config.save_name;
    manifest.created_at = FormatUtcTime(Now());
    manifest.machine_id = config.machine_id;
    manifest.machine_name =
        config.machine_name_override.empty() ? MachineName() : config.machine_name_override;
    manifest.session_token = session_token;
    manifest.app_version = kAppVersion;

    const std::vector<fs::path> files = ListFilesRecursive(folder);
    // canonical throws on a missing folder; it is only called once files were found, which means
    // the folder exists.
    const fs::path canonical_folder = files.empty() ? fs::path() : fs::canonical(folder);
    Ticks latest{0};
    for (const fs::path& file : files) {
        // A file with this name is skipped at every depth, not only at the top, so the manifest
        // never lists itself.
        if (file.filename() == kManifestFileName) continue;
        ManifestFileEntry entry;
        entry.relative_path = RelativePath(canonical_folder, file);
        const TimePoint written = LastWriteTime(file);
        // Tracks the newest write time among the listed files.
        if (written.time_since_epoch() > latest) latest = written.time_since_epoch();
        entry.size = fs::file_size(file);
        entry.last_write_time_utc = FormatUtcTime(written);
        entry.sha256 = Sha256FileHex(file);
        manifest.files.push_back(std::move(entry));
    }

    manifest.latest_write_time_utc =
        latest.count() != 0 ? FormatUtcTime(TimePoint{latest}) : manifest.created_at;
    manifest.overall_package_hash = ComputeOverallHash(manifest.files);
    manifest.version_id = VersionId(manifest.created_at, manifest.overall_package_hash);
    return manifest;
}

OperationResult ManifestService::VerifyFolder(const fs::path& folder, const SaveManifest& manifest) const {
    if (!fs::exists(folder))
        return OperationResult::Fail("Dogrulanacak klasor bulunamadi: " + PathToUtf8(folder));

    std::vector<ManifestFileEntry> recomputed;
    recomputed.reserve(manifest.files.size());
    for (const ManifestFileEntry& expected : manifest.files) {
        const fs::path full = folder / PathFromUtf8(expected.relative_path);
        // Only files the manifest lists are checked; extra files in the folder do not fail
        // verification.
        if (!fs::exists(full)) return OperationResult::Fail("Eksik dosya: " + PathToUtf8(full));
        ManifestFileEntry actual;
        actual.relative_path = expected.relative_path;
        actual.sha256 = Sha256FileHex(full);
        actual.size = fs::file_size(full);
        if (actual.sha256 != expected.sha256 || actual.size != expected.size)
            return OperationResult::Fail("Manifest dogrulamasi basarisiz: " + PathToUtf8(full));
        // The write time is recorded but takes no part in the checks or in the overall hash.
        actual.last_write_time_utc = FormatUtcTime(LastWriteTime(full));
        recomputed.push_back(std::move(actual));
    }
    // recomputed keeps the manifest's order and only path, size and hash feed this hash, so it
    // fails when the stored overall hash was built from other entries or another order.
    if (ComputeOverallHash(recomputed) != manifest.overall_package_hash)
        return OperationResult::Fail("Save klasoru hash dogrulamasi basarisiz.");
    return OperationResult::Ok();
}

std::string ManifestService::ToJson(const SaveManifest& manifest) const {
    json files = json::array();
    for (const ManifestFileEntry& entry : manifest.files) {
        // The keys are written in alphabetical order, the order a default nlohmann::json object
        // keeps anyway.
        json file = {
            {"last_write_time_utc", entry.last_write_time_utc},
            {"relative_path", entry.relative_path},
            {"sha256", entry.sha256},
            {"size", entry.size},
        };
        // Left out when empty; FromJson reads a missing one back as empty, so a round trip keeps
        // the entry unchanged.
        if (!entry.upload_field.empty()) file["upload_field"] = entry.upload_field;
        files.push_back(std::move(file));
    }
    const json root = {
        {"app_version", manifest.app_version},
        {"created_at", manifest.created_at},
        {"files", std::move(files)},
        {"latest_write_time_utc", manifest.latest_write_time_utc},
        {"machine_id", manifest.machine_id},
        {"machine_name", manifest.machine_name},
        {"overall_package_hash", manifest.overall_package_hash},
        {"package_sha256", manifest.package_sha256},
        {"save_name", manifest.save_name},
        {"session_token", manifest.session_token},
        {"version_id", manifest.version_id},
    };
    return root.dump(2);
}

SaveManifest ManifestService::FromJson(std::string_view json_text) const {
    // parse throws on malformed text, at throws when "files" is missing, and the get throws when
    // it is not an array.
    const json root = json::parse(json_text);
    SaveManifest manifest;
    manifest.app_version = ReadText(root, "app_version");
    manifest.created_at = ReadText(root, "created_at");
    manifest.latest_write_time_utc = ReadText(root, "latest_write_time_utc");
    manifest.machine_id = ReadText(root, "machine_id");
    manifest.machine_name = ReadText(root, "machine_name");
    manifest.overall_package_hash = ReadText(root, "overall_package_hash");
    manifest.package_sha256 = ReadText(root, "package_sha256");
    manifest.save_name = ReadText(root, "save_name");
    manifest.session_token = ReadText(root, "session_token");
    manifest.version_id = ReadText(root, "version_id");

    for (const json& element : root.at("files").get<std::vector<json>>()) {
        ManifestFileEntry entry;
        entry.relative_path = ReadText(element, "relative_path");
        entry.last_write_time_utc = ReadText(element, "last_write_time_utc");
        entry.sha256 = ReadText(element, "sha256");
        entry.upload_field = ReadText(element, "upload_field");
        entry.size = ReadSize(element);
        manifest.files.push_back(std::move(entry));
    }
    return manifest;
}

std::string ManifestService::ComputeOverallHash(const std::vector<ManifestFileEntry>& files) const {
    std::string text;
    // Each file adds one line "path|size|sha256\n", for example "a/b.sav|42|" followed by the
    // file's hash; changing any field or the order changes the result, and an empty list hashes
    // the empty text.
    for (const ManifestFileEntry& entry : files) {
        text += entry.relative_path;
        text += '|';
        text += std::to_string(entry.size);
        text += '|';
        text += entry.sha256;
        text += '\n';
    }
    return Sha256Hex(text);
}

std::vector<ManifestFileEntry> ManifestService::ChangedFiles(const std::optional<SaveManifest>& base,
                                                             const SaveManifest& current) const {
    std::map<std::string, const ManifestFileEntry*> index;
    if (base) {
        // emplace keeps the first entry when base lists a path twice.
        for (const ManifestFileEntry& entry : base->files) index.emplace(entry.relative_path, &entry);
    }
    std::vector<ManifestFileEntry> changed;
    for (const ManifestFileEntry& entry : current.files) {
        const auto it = index.find(entry.relative_path);
        // A file counts as changed when it is new or its hash or size differs; the write time is
        // ignored. Without a base, every current file counts as changed.
        if (it == index.end() || it->second->sha256 != entry.sha256 || it->second->size != entry.size)
            changed.push_back(entry);
    }
    return changed;
}

std::vector<std::string> ManifestService::RemovedPaths(const std::optional<SaveManifest>& base,
                                                       const SaveManifest& current) const {
    std::vector<std::string> removed;
    // Without a base nothing can have been removed.
    if (!base) return removed;
    std::map<std::string, const ManifestFileEntry*> index;
    for (const ManifestFileEntry& entry : current.files) index.emplace(entry.relative_path, &entry);
    for (const ManifestFileEntry& entry : base->files) {
        // Each base path absent from current is reported once per base entry, in base order.
        if (index.find(entry.relative_path) == index.end()) removed.push_back(entry.relative_path);
    }
    return removed;
}

}  // namespace duskmere::core
