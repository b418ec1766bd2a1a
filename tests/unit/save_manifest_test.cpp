/*
 * Exercises the save-manifest service end to end on real temporary folders. A manifest is built
 * from a folder, listing files in UTF-16 path order with their size, SHA-256 and truncated UTC
 * write time, and skipping files named exactly "_manifest.json". An overall hash is taken over a
 * one-line-per-file listing, and the version id is derived from the creation time and that hash.
 * Further tests cover checking a folder against a manifest, JSON writing and reading, differences
 * between two manifests, and which outside relative paths are accepted. Small helpers set file
 * times, fix the configuration and flatten entries to their paths.
 */
#include "core/save_manifest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/hashing.h"
#include "core/machine_identity.h"
#include "core/time_utils.h"
#include "core/utf16_path_order.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected overall hash when there is nothing to hash: both the manifest of a missing folder and
// ComputeOverallHash of no entries compare against it.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets a file's modification time to a UTC second plus a fraction, so the text's truncation shows.
void SetWriteTime(const fs::path& file, std::int64_t unix_seconds, std::chrono::milliseconds fraction = 0ms) {
    // Adding milliseconds to sys_seconds gives a millisecond time point, for example 1709618828 s
    // plus 900 ms.
    const auto system_time = std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}} + fraction;
    // from_sys is needed because last_write_time takes the file clock, whose epoch need not match
    // the system clock.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(system_time));
}

// The machine name override makes machine_name predictable as "host-a"; clearing it falls back to
// MachineName().
AppConfig Config() {
    AppConfig config;
    config.save_name = "world1";
    config.machine_id = "machine-123";
    config.machine_name_override = "host-a";
    return config;
}

// Keeps the manifest's order, so comparing against a vector checks order as well as membership.
std::vector<std::string> RelativePaths(const SaveManifest& manifest) {
    std::vector<std::string> paths;
    for (const auto& entry : manifest.files) paths.push_back(entry.relative_path);
    return paths;
}

// True when the text has the shape of the pattern: '9' stands for a decimal digit, 'x' for a lower-case hex
// digit, every other character for itself.
bool HasShape(std::string_view text, std::string_view pattern) {
    // A length mismatch fails early, which also keeps pattern[i] in range for every i below.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // For example, "2024-03-05T06:07:08Z" fits "9999-99-99T99:99:99Z", while an upper-case 'A'
        // fails an 'x' position.
        if (pattern[i] == '9'   ? !digit
            : pattern[i] == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

// The fixed time and empty upload field leave path, size and hash as the only fields the
// difference tests vary.
ManifestFileEntry Entry(std::string path, std::uint64_t size, std::string sha) {
    return {std::move(path), size, "2024-01-01T00:00:00Z", std::move(sha), ""};
}

// The exact name "_manifest.json" is dropped both at the root and in a subfolder, while
// "_Manifest.json" is kept because the match is case-sensitive.
TEST(BuildManifest, DescribesEveryFileAndSkipsManifestFilesAtAnyDepth) {
    test::TempFolder folder;
    test::WriteFile(folder / "a.txt", "hello");
    test::WriteFile(folder / "sub/b.txt", "world!");
    test::WriteFile(folder / "sub/deeper/c.bin", std::string("\0\1\2", 3));
    test::WriteFile(folder / "_manifest.json", "{}");
    test::WriteFile(folder / "sub/_manifest.json", "{}");
    test::WriteFile(folder / "sub/_Manifest.json", "kept: the match is case-sensitive");
    // The 900 ms fraction shows truncation: 08.9 s is written as :08, not rounded to :09.
    SetWriteTime(folder / "a.txt", 1709618828, 900ms);  // 2024-03-05T06:07:08.9Z
    SetWriteTime(folder / "sub/b.txt", 1709705228);     // one day later: the newest
    SetWriteTime(folder / "sub/deeper/c.bin", 1600000000);
    SetWriteTime(folder / "sub/_Manifest.json", 1600000000);
    // If this file were counted, latest_write_time_utc would follow it instead of sub/b.txt.
    SetWriteTime(folder / "_manifest.json", 1800000000);  // newer, but not part of the save

    const ManifestService service;
    const SaveManifest manifest = service.BuildManifest(folder.path(), Config(), "session-9");

    // "sub/_Manifest.json" sorts before "sub/b.txt" because '_' (0x5F) is below 'b' (0x62). ASSERT
    // stops the test before the indexing below if the list is wrong.
    ASSERT_EQ(RelativePaths(manifest),
              (std::vector<std::string>{"a.txt", "sub/_Manifest.json", "sub/b.txt", "sub/deeper/c.bin"}));
    const ManifestFileEntry& a = manifest.files[0];
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.sha256, Sha256Hex("hello"));
    EXPECT_EQ(a.last_write_time_utc, "2024-03-05T06:07:08Z");
    EXPECT_EQ(a.upload_field, "");
    // Index 2 is sub/b.txt, whose "world!" is six bytes.
    EXPECT_EQ(manifest.files[2].size, 6u);
    // The length-taking string constructor keeps the bytes after the embedded NUL; a plain literal
    // would stop at it.
    EXPECT_EQ(manifest.files[3].sha256, Sha256Hex(std::string("\0\1\2", 3)));
    // The newest file is sub/b.txt at 1709705228, exactly one day after a.txt.
    EXPECT_EQ(manifest.latest_write_time_utc, "2024-03-06T06:07:08Z");

    EXPECT_EQ(manifest.save_name, "world1");
    EXPECT_EQ(manifest.machine_id, "machine-123");
    EXPECT_EQ(manifest.machine_name, "host-a");
    EXPECT_EQ(manifest.session_token, "session-9");
    EXPECT_EQ(manifest.app_version, "1.0.0");
    EXPECT_EQ(manifest.package_sha256, "");

    // Rebuilds the overall hash input by hand: one "path|size|sha256\n" line per entry, in
    // manifest order.
    std::string listing;
    for (const auto& entry : manifest.files)
        listing += entry.relative_path + "|" + std::to_string(entry.size) + "|" + entry.sha256 + "\n";
    EXPECT_EQ(manifest.overall_package_hash, Sha256Hex(listing));

    // created_at is the current time, so only its shape can be checked.
    EXPECT_TRUE(HasShape(manifest.created_at, "9999-99-99T99:99:99Z")) << manifest.created_at;
    ASSERT_TRUE(HasShape(manifest.version_id, "99999999999999-xxxxxxxx")) << manifest.version_id;
    // Removing the separators turns a time such as "2024-03-07T00:00:00Z" into the 14 digits
    // "20240307000000".
    std::string digits = manifest.created_at;
    std::erase_if(digits, [](char c) { return c == '-' || c == ':' || c == 'T' || c == 'Z'; });
    // The version id is those 14 digits, a dash, and the first 8 hex characters of the overall
    // hash.
    EXPECT_EQ(manifest.version_id, digits + "-" + manifest.overall_package_hash.substr(0, 8));
}

// An absent folder gives no error: there are no files, the hash of an empty listing, and the
// latest write time falls back to created_at.
TEST(BuildManifest, MissingFolderGivesAnEmptyManifestDatedNow) {
    test::TempFolder folder;
    AppConfig config = Config();
    config.machine_name_override.clear();
    const SaveManifest manifest = ManifestService().BuildManifest(folder / "absent", config, "");
    EXPECT_TRUE(manifest.files.empty());
    EXPECT_EQ(manifest.overall_package_hash, kEmptySha256);
    EXPECT_EQ(manifest.latest_write_time_utc, manifest.created_at);
    EXPECT_EQ(manifest.machine_name, MachineName());
    // substr(15) skips the 14 digits and the dash, leaving the hash prefix.
    EXPECT_EQ(manifest.version_id.substr(15), kEmptySha256.substr(0, 8));
}

// A file link is listed under its own name and hashed from its target's content. A directory link
// is not descended, so "linked-dir" contributes nothing, while "real/inner.txt" is found through
// the real folder.
TEST(BuildManifest, LinkedFileKeepsItsOwnNameAndFolderLinksAreNotFollowed) {
    test::TempFolder outside;
    test::WriteFile(outside / "secret.txt", "outside");
    test::TempFolder folder;
    test::WriteFile(folder / "data.bin", "payload");
    test::WriteFile(folder / "real/inner.txt", "inner");
    // A relative link target resolves against the link's own folder, so alias.bin points at
    // folder/data.bin.
    fs::create_symlink("data.bin", folder / "alias.bin");
    fs::create_symlink(outside / "secret.txt", folder / "escape.txt");
    fs::create_directory_symlink(folder / "real", folder / "linked-dir");

    const SaveManifest manifest = ManifestService().BuildManifest(folder.path(), Config(), "");
    // Resolving the file links would give "data.bin" twice and a path leaving the folder.
    EXPECT_EQ(RelativePaths(manifest),
              (std::vector<std::string>{"alias.bin", "data.bin", "escape.txt", "real/inner.txt"}));
    // Index 0 is alias.bin, whose hash is that of the target's content.
    EXPECT_EQ(manifest.files[0].sha256, Sha256Hex("payload"));
}

// The same folder reached through a directory link, a ".." component, or a trailing separator must
// give paths relative to the save itself.
TEST(BuildManifest, WorksThroughALinkedOrUnnormalisedFolderPath) {
    test::TempFolder root;
    test::WriteFile(root / "save/x/y.txt", "y");
    fs::create_directory_symlink(root / "save", root / "save-link");
    for (const fs::path& folder : {root / "save-link", root / "save/x/..", root / "save/"}) {
        // Names the spelling of the folder that failed.
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(RelativePaths(ManifestService().BuildManifest(folder, Config(), "")),
                  std::vector<std::string>{"x/y.txt"});
    }
}

// Each path component is compared as UTF-16 code units, and a shorter component sorts before any
// component it prefixes.
TEST(ListFilesRecursive, OrdersComponentsByUtf16CodeUnits) {
    test::TempFolder folder;
    const std::string smiley = "\xF0\x9F\x98\x80";   // U+1F600: the pair D83D DE00 in UTF-16
    const std::string private_use = "\xEE\x80\x80";  // U+E000: one unit, above the pair's first unit
    for (const std::string& name :
         std::vector<std::string>{"a-b", "a/b", "B", "x", "xy/z", smiley, private_use})
        test::WriteFile(folder / name, "-");
    // An empty folder adds no entry; only files are listed.
    fs::create_directory(folder / "empty-dir");

    std::vector<std::string> names;
    // generic_string gives '/' separators, so the expected names are the same on every platform.
    for (const fs::path& file : ListFilesRecursive(folder.path()))
        names.push_back(file.lexically_relative(folder.path()).generic_string());
    // Byte order would put "a-b" before "a/b" and U+E000 before U+1F600.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a/b", "a-b", "x", "xy/z", smiley, private_use}));
    // An absent folder yields an empty list rather than an exception.
    EXPECT_TRUE(ListFilesRecursive(folder / "absent").empty());
}

TEST(Utf16CodeUnits, EncodesPairsAndKeepsBadBytesDistinct) {
    // "é" (C3 A9) becomes the single unit 0x00E9, and U+1F600 becomes the surrogate pair D83D
    // DE00.
    EXPECT_EQ(Utf16CodeUnits("A\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'A', 0x00E9, 0xD83D, 0xDE00}));
    // The literal is split because "\xFFa" would read 'a' as part of the hex escape. The invalid
    // byte comes out as 0xDCFF and the following 'a' still decodes.
    EXPECT_EQ(Utf16CodeUnits("\xFF"
                             "a"),
              (std::u16string{0xDCFF, u'a'}));
    // Two different lone lead bytes must not collapse into the same unit, or distinct names would
    // compare equal.
    EXPECT_NE(Utf16CodeUnits("\xC3"), Utf16CodeUnits("\xC4"));
    // '/' ends a component, so "a" against "a-b" decides this comparison, even though '-' is below
    // '/' as a byte.
    EXPECT_TRUE(Utf16PathLess("a/b", "a-b"));
    EXPECT_FALSE(Utf16PathLess("a-b", "a/b"));
}

// ---- VerifyFolder ----

struct VerifyCase {
    const char* name;
    // Runs after the manifest is built and may damage either the folder or the manifest.
    std::function<void(const fs::path& folder, SaveManifest& manifest)> change;
    // Takes the folder because each case uses its own temporary path inside the message.
    std::function<std::string(const fs::path& folder)> expected;  // empty text: success
};

TEST(VerifyFolder, ReportsTheFirstFailureInItsOwnWords) {
    // Messages are compared verbatim. An extra file still passes because only the files the
    // manifest lists are checked.
    const std::vector<VerifyCase> cases = {
        {"untouched", [](const fs::path&, SaveManifest&) {}, [](const fs::path&) { return std::string(); }},
        {"extra file is not looked at",
         [](const fs::path& folder, SaveManifest&) { test::WriteFile(folder / "new.txt", "x"); },
         [](const fs::path&) { return std::string(); }},
        {"missing folder", [](const fs::path& folder, SaveManifest&) { fs::remove_all(folder); },
         [](const fs::path& folder) { return "Dogrulanacak klasor bulunamadi: " + folder.string(); }},
        {"missing file", [](const fs::path& folder, SaveManifest&) { fs::remove(folder / "sub/b.txt"); },
         [](const fs::path& folder) { return "Eksik dosya: " + (folder / "sub/b.txt").string(); }},
        {"one byte changed, same size",
         [](const fs::path& folder, SaveManifest&) { test::WriteFile(folder / "sub/b.txt", "worle"); },
         [](const fs::path& folder) {
             // "worle" is five bytes, like "world", so only the hash can reveal the change.
             return "Manifest dogrulamasi basarisiz: " + (folder / "sub/b.txt").string();
         }},
        {"size differs", [](const fs::path&, SaveManifest& manifest) { manifest.files[0].size += 1; },
         [](const fs::path& folder) {
             // The file is untouched, and the changed recorded size alone fails it.
             return "Manifest dogrulamasi basarisiz: " + (folder / "a.txt").string();
         }},
        {"upper-case hash",
         [](const fs::path&, SaveManifest& manifest) {
             // The hash comparison is case-sensitive: the same digest in upper case fails.
             for (char& c : manifest.files[0].sha256) c = static_cast<char>(std::toupper(c));
         },
         [](const fs::path& folder) {
             return "Manifest dogrulamasi basarisiz: " + (folder / "a.txt").string();
         }},
        {"overall hash changed",
         [](const fs::path&, SaveManifest& manifest) { manifest.overall_package_hash[0] ^= 1; },
         [](const fs::path&) { return std::string("Save klasoru hash dogrulamasi basarisiz."); }},
    };
    // Every case gets a fresh folder and a freshly built manifest, so one case's changes never
    // reach the next.
    for (const VerifyCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test::TempFolder root;
        // The save sits below root, so the missing-folder case can delete it while root's own
        // cleanup still has a folder to remove.
        const fs::path folder = root / "save";
        test::WriteFile(folder / "a.txt", "hello");
        test::WriteFile(folder / "sub/b.txt", "world");
        const ManifestService service;
        SaveManifest manifest = service.BuildManifest(folder, Config(), "");
        test_case.change(folder, manifest);
        const OperationResult result = service.VerifyFolder(folder, manifest);
        const std::string expected = test_case.expected(folder);
        // An empty expected text means success.
        EXPECT_EQ(result.success, expected.empty());
        EXPECT_EQ(result.message, expected);
    }
}

// ---- JSON ----

SaveManifest SmallManifest() {
    SaveManifest manifest;
    manifest.save_name = "world1";
    manifest.files = {
        {"a.txt", 5, "2024-03-05T06:07:08Z", "aa11", ""},
        {"sub/b.txt", 0, "2024-03-06T06:07:08Z", "bb22", "file_1"},
    };
    manifest.overall_package_hash = "ff00";
    manifest.latest_write_time_utc = "2024-03-06T06:07:08Z";
    manifest.created_at = "2024-03-07T00:00:00Z";
    manifest.machine_id = "m1";
    // The bytes C3 A7 are "ç" in UTF-8; the JSON test expects them written raw, not escaped.
    manifest.machine_name = "Makine \xC3\xA7";
    manifest.app_version = "1.0.0";
    manifest.version_id = "20240307000000-ff00";
    return manifest;
}

TEST(ManifestJson, WritesKeysInByteOrderWithIndentTwo) {
    // Keys come out in byte order with two-space indent. An empty upload_field is left out of a
    // file entry, but empty top-level strings such as package_sha256 are still written. The raw
    // string is split because a raw literal cannot hold the \x escapes for the non-ASCII bytes.
    const std::string expected = R"({
  "app_version": "1.0.0",
  "created_at": "2024-03-07T00:00:00Z",
  "files": [
    {
      "last_write_time_utc": "2024-03-05T06:07:08Z",
      "relative_path": "a.txt",
      "sha256": "aa11",
      "size": 5
    },
    {
      "last_write_time_utc": "2024-03-06T06:07:08Z",
      "relative_path": "sub/b.txt",
      "sha256": "bb22",
      "size": 0,
      "upload_field": "file_1"
    }
  ],
  "latest_write_time_utc": "2024-03-06T06:07:08Z",
  "machine_id": "m1",
  "machine_name": "Makine )"
                                 "\xC3\xA7"
                                 R"(",
  "overall_package_hash": "ff00",
  "package_sha256": "",
  "save_name": "world1",
  "session_token": "",
  "version_id": "20240307000000-ff00"
})";
    EXPECT_EQ(ManifestService().ToJson(SmallManifest()), expected);
}

TEST(ManifestJson, RoundTripsEveryField) {
    const ManifestService service;
    SaveManifest manifest = SmallManifest();
    manifest.session_token = "token";
    manifest.package_sha256 = "cafe";
    // The largest uint64 value must survive the round trip; a double could not hold it exactly.
    manifest.files[0].size = 18446744073709551615u;
    EXPECT_EQ(service.FromJson(service.ToJson(manifest)), manifest);

    test::TempFolder folder;
    test::WriteFile(folder / "d/e.bin", "e");
    // A built manifest adds real hashes, times and a version id to the round trip.
    const SaveManifest built = service.BuildManifest(folder.path(), Config(), "s");
    EXPECT_EQ(service.FromJson(service.ToJson(built)), built);
}

TEST(ManifestJson, ReadsAbsentMembersAsEmpty) {
    // Absent members read as empty strings or zero, and an empty object in files reads as a
    // default entry.
    const SaveManifest manifest = ManifestService().FromJson(R"({"files": [{}], "save_name": "w"})");
    EXPECT_EQ(manifest.save_name, "w");
    EXPECT_EQ(manifest.created_at, "");
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0], ManifestFileEntry{});
    // A manifest with an empty file list reads back as equal to a default SaveManifest.
    EXPECT_EQ(ManifestService().FromJson(R"({"files": []})"), SaveManifest{});
}

TEST(ManifestJson, RejectsWhatIsNotAManifest) {
    using json = nlohmann::json;
    const ManifestService service;
    EXPECT_THROW(service.FromJson("{"), json::parse_error);
    // "files" is the one required member: without it, out_of_range is thrown, while other members
    // fall back to empty.
    EXPECT_THROW(service.FromJson("{}"), json::out_of_range);

    struct Case {
        const char* text;
        const char* message_part;
    };
    // A present member of the wrong type throws type_error, which is matched by a fragment of its
    // message. A null session_token is rejected rather than read as empty.
    const std::vector<Case> type_errors = {
        {"[]", "cannot use value() with array"},
        {R"({"files": [], "save_name": 5})", "type must be string, but is number"},
        {R"({"files": [], "session_token": null})", "type must be string, but is null"},
        {R"({"files": {}})", "type must be array, but is object"},
        {R"({"files": [1]})", "cannot use value() with number"},
        {R"({"files": [{"size": "12"}]})", "type must be number, but is string"},
        {R"({"files": [{"size": true}]})", "type must be number, but is boolean"},
        {R"({"files": [{"sha256": 7}]})", "type must be string, but is number"},
    };
    for (const Case& test_case : type_errors) {
        SCOPED_TRACE(test_case.text);
        try {
            service.FromJson(test_case.text);
            ADD_FAILURE() << "no type error";
        } catch (const json::type_error& error) {
            EXPECT_NE(std::string(error.what()).find(test_case.message_part), std::string::npos)
                << error.what();
        }
    }
}

// ---- differences ----

TEST(ManifestDifferences, ListsNewChangedAndRemovedFiles) {
    SaveManifest base;
    // Entry "e" has the same hash but a new size; "b" has the same size but a new hash.
    base.files = {Entry("a", 1, "h1"), Entry("b", 2, "h2"), Entry("c", 3, "h3"), Entry("e", 5, "h5")};
    SaveManifest current;
    current.files = {Entry("e", 6, "h5"), Entry("d", 4, "h4"), Entry("b", 2, "h2x"), Entry("a", 1, "h1"),
                     Entry("A", 1, "h1")};
    const ManifestService service;

    std::vector<std::string> changed;
    for (const auto& entry : service.ChangedFiles(base, current)) changed.push_back(entry.relative_path);
    // ChangedFiles returns entries from current, in current's order, that are new or differ in
    // size or hash. "a" is unchanged, and "A" counts as new because path matching is
    // case-sensitive.
    EXPECT_EQ(changed, (std::vector<std::string>{"e", "d", "b", "A"}));
    // RemovedPaths lists base paths that current no longer has.
    EXPECT_EQ(service.RemovedPaths(base, current), std::vector<std::string>{"c"});

    // With no base, every current file counts as changed and none as removed.
    EXPECT_EQ(service.ChangedFiles(std::nullopt, current), current.files);
    EXPECT_TRUE(service.RemovedPaths(std::nullopt, current).empty());
    EXPECT_TRUE(service.ChangedFiles(current, current).empty());
}

TEST(ComputeOverallHash, HashesOneLinePerEntry) {
    const ManifestService service;
    EXPECT_EQ(service.ComputeOverallHash({}), kEmptySha256);
    // The empty-listing hash and this two-line listing pin the "path|size|sha256\n" format used
    // for the overall hash.
    EXPECT_EQ(service.ComputeOverallHash({Entry("a/b.txt", 0, "00ff"), Entry("c", 12, "abc")}),
              Sha256Hex("a/b.txt|0|00ff\nc|12|abc\n"));
}

// ---- relative paths from outside ----

TEST(IsSafeRelativePath, AcceptsOnlyPlainRelativePaths) {
    for (const char* good :
         {"a", "a/b.txt", "dir/sub/file.bin", "..a", "a..", "x/.hidden", "d\xC3\xA9j\xC3\xA0"}) {
        EXPECT_TRUE(IsSafeRelativePath(good)) << good;
    }
    // Rejected: empty paths, "." or ".." components, absolute paths, empty components,
    // backslashes, drive prefixes, and control characters. The embedded NUL needs the
    // length-taking constructor to survive.
    const std::vector<std::string> bad = {"",
                                          "..",
                                          ".",
                                          "../x",
                                          "/etc/x",
                                          "a/../../x",
                                          "a//b",
                                          "./a",
                                          "a/.",
                                          "a/",
                                          "a\\b",
                                          "..\\x",
                                          "C:/x",
                                          "C:x",
                                          "C:",
                                          "a\tb",
                                          std::string("a\0b", 3),
                                          "a\nb"};
    for (const std::string& path : bad) EXPECT_FALSE(IsSafeRelativePath(path)) << path;
}

}  // namespace
}  // namespace duskmere::core
