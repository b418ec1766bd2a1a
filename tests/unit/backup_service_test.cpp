/*
 * Exercises BackupService: its path helpers, the zip archive it makes of a save folder before a
 * remote replace, and its directory copy. The fixture's temporary home puts the backup root under
 * a scratch data folder, and `folder_` holds the save folders used as sources. Archive tests unzip
 * the result with ZipService and compare the whole entry tree. Archive names are checked against a
 * digit pattern, because the timestamp part moves with the clock.
 */
#include "core/backup_service.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;

using test::Tree;
using test::ReadEntryTree;

// Gives the UTC second as "YYYYmmdd-HHMMSS", the shape archive names start with, so a test can
// predict the name for a given second. to_time_t drops the sub-second part, so 2026-01-02
// 03:04:05.7 UTC gives "20260102-030405". gmtime_r fills the caller's struct instead of a shared
// one, and 32 bytes hold the 15 characters plus the terminator.
std::string TimestampAt(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

// True when the text matches the pattern character for character, "#" standing for any digit. (std::regex
// draws false warnings in sanitizer builds.)
bool MatchesDigits(const std::string& text, const std::string& pattern) {
    // A length mismatch fails at once, which also keeps every index below valid in both strings.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the pattern has '#', the text must hold a digit there; everywhere else the two
        // characters must be equal. "20260102-030405" passes "########-######", but
        // "2026010a-030405" fails at index 7.
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// Only save_name is set; every other field keeps its default, which is all that the folder and
// file naming below read.
AppConfig ConfigFor(const std::string& save_name) {
    AppConfig config;
    config.save_name = save_name;
    return config;
}

// Gives a manifest with one entry, so CreateLocalArchive has something to archive; with an empty
// manifest it makes no archive (see NothingToArchiveGivesSuccessWithoutPath).
SaveManifest OneFileManifest() {
    SaveManifest manifest;
    manifest.save_name = "world";
    manifest.files.push_back({"a.sav", 3, "2026-01-02T03:04:05Z", std::string(64, 'a'), ""});
    return manifest;
}

class BackupServiceTest : public ::testing::Test {
  protected:
    // Expected parent of every per-save backup folder, built under the temporary home's data
    // folder.
    fs::path BackupRoot() const {
        return home_.DataHome() / "Orvel" / "DuskmereServerLauncher" / "local-backups";
    }

    test::TempHome home_;  // archives go into this temporary home
    test::TempFolder folder_;
    // Members initialise in declaration order, so `home_` and `folder_` already exist when this
    // service is constructed.
    BackupService backups_{nullptr, std::make_shared<ZipService>()};
};

// Expected layout is persistent_data_path / CloudSaves / owner_steamid / v4 / save_name, with the
// save name's blank kept as is.
TEST(BackupServiceResolveSaveFolder, JoinsTheLayoutOrGivesEmpty) {
    AppConfig config;
    config.persistent_data_path = "/data/Duskmere";
    config.owner_steamid = "7656";
    config.save_name = "my world";
    EXPECT_EQ(BackupService::ResolveSaveFolder(config),
              fs::path("/data/Duskmere/CloudSaves/7656/v4/my world"));

    // A pointer to member walks the three inputs in turn. Each copy below blanks just one of them,
    // and each single blank must turn the whole result into an empty path.
    for (std::string AppConfig::*field :
         {&AppConfig::persistent_data_path, &AppConfig::owner_steamid, &AppConfig::save_name}) {
        AppConfig missing = config;
        missing.*field = "";
        EXPECT_EQ(BackupService::ResolveSaveFolder(missing), fs::path());
    }
}

TEST_F(BackupServiceTest, BackupFolderUsesTheSafeSaveName) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"world1", "world1"},    {"my:world", "my_world"}, {"  a\"b*c/d<e>f?g\\h|i  ", "a_b_c_d_e_f_g_h_i"},
        {"   ", "default-save"}, {"", "default-save"},
    };
    for (const auto& [save_name, folder_name] : cases) {
        // Names the failing input in the report, since the loop shares one assertion.
        SCOPED_TRACE(save_name);
        EXPECT_EQ(BackupService::GetLocalBackupFolder(ConfigFor(save_name)), BackupRoot() / folder_name);
    }
}

// The call sits between two clock samples, so its second must equal one of them unless the clock
// crosses two second boundaries during the three calls.
TEST(BackupServiceTimestamp, IsTheCurrentUtcTimeInWholeSeconds) {
    const std::string before = TimestampAt(std::chrono::system_clock::now());
    const std::string text = BackupService::MakeTimestampText();
    const std::string after = TimestampAt(std::chrono::system_clock::now());
    EXPECT_TRUE(MatchesDigits(text, "########-######")) << text;
    EXPECT_TRUE(text == before || text == after) << before << " " << text << " " << after;
}

TEST_F(BackupServiceTest, ArchiveHoldsTheSaveAndItsManifestAndIsLogged) {
    // The source folder keeps the raw colon; only the backup folder and the archive name get the
    // replaced form.
    const fs::path save = folder_ / "CloudSaves/7656/v4/my:world";
    test::WriteFile(save / "a.sav", "abc");
    test::WriteFile(save / "sub/b.sav", "def");
    const SaveManifest manifest = OneFileManifest();
    auto logger = std::make_shared<Logger>(folder_ / "logs");

    const ArchiveResult result =
        backups_.CreateLocalArchive(ConfigFor("my:world"), manifest, save, logger, "latest remote sync");
    ASSERT_TRUE(result.success) << result.text;
    // On success result.text is the archive path; on failure it carries the error text instead.
    const fs::path archive(result.text);
    EXPECT_EQ(archive.parent_path(), BackupRoot() / "my_world");
    EXPECT_TRUE(
        MatchesDigits(archive.filename().string(), "########-######-my_world-before-remote-replace.zip"))
        << archive;

    ASSERT_TRUE(ZipService().ExtractPackage(archive, folder_ / "restored", {}).success);
    // The zip holds the save tree plus a "_manifest.json" whose text is exactly ManifestService's
    // JSON for the manifest passed in. "<dir>" marks a directory entry in a Tree.
    EXPECT_EQ(ReadEntryTree(folder_ / "restored"), (Tree{{"_manifest.json", ManifestService().ToJson(manifest)},
                                                    {"a.sav", "abc"},
                                                    {"sub", "<dir>"},
                                                    {"sub/b.sav", "def"}}));

    // The archive is logged last, at info level in category "Sync", and the message ends with the
    // reason string passed as the last argument.
    const std::vector<LogEntry> entries = logger->Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, log_level::kInfo);
    EXPECT_EQ(entries.back().category, "Sync");
    EXPECT_EQ(entries.back().message,
              "Local backup arsivi olusturuldu: " + result.text + " | Neden: latest remote sync");
}

// Also shows that a null logger is accepted.
TEST_F(BackupServiceTest, BlankSaveNameUsesDefaultFolderAndSaveNamePart) {
    test::WriteFile(folder_ / "save/a.sav", "abc");
    const ArchiveResult result = backups_.CreateLocalArchive(ConfigFor("   "), OneFileManifest(),
                                                             folder_ / "save", nullptr, "backup restore");
    ASSERT_TRUE(result.success) << result.text;
    // The folder falls back to "default-save", while the name part in the file name checked below
    // is "save".
    EXPECT_EQ(fs::path(result.text).parent_path(), BackupRoot() / "default-save");
    EXPECT_TRUE(MatchesDigits(fs::path(result.text).filename().string(),
                              "########-######-save-before-remote-replace.zip"))
        << result.text;
}

TEST_F(BackupServiceTest, ArchivesWithinTheSameSecondNeverReplaceEachOther) {
    // The three earlier files cover this second and the next two, so both calls below collide with
    // an existing name whichever of those seconds they run in.
    test::WriteFile(folder_ / "save/a.sav", "second state");
    // Earlier archives under the names this second and the next ones would give.
    const fs::path folder = BackupRoot() / "world";
    const auto now = std::chrono::system_clock::now();
    std::vector<fs::path> earlier;
    for (int offset = 0; offset < 3; ++offset) {
        earlier.push_back(
            folder / (TimestampAt(now + std::chrono::seconds(offset)) + "-world-before-remote-replace.zip"));
        test::WriteFile(earlier.back(), "earlier archive " + std::to_string(offset));
    }

    const ArchiveResult first =
        backups_.CreateLocalArchive(ConfigFor("world"), OneFileManifest(), folder_ / "save", nullptr, "r");
    const ArchiveResult second =
        backups_.CreateLocalArchive(ConfigFor("world"), OneFileManifest(), folder_ / "save", nullptr, "r");
    ASSERT_TRUE(first.success) << first.text;
    ASSERT_TRUE(second.success) << second.text;
    EXPECT_NE(first.text, second.text);
    for (int offset = 0; offset < 3; ++offset)
        EXPECT_EQ(test::ReadFile(earlier[offset]), "earlier archive " + std::to_string(offset));
    // The first call already finds its plain name taken, so it gets a one-digit suffix instead of
    // overwriting the earlier file.
    EXPECT_TRUE(MatchesDigits(fs::path(first.text).filename().string(),
                              "########-######-world-before-remote-replace-#.zip"))
        << first.text;
    // Each archive is unpacked into its own folder, named after its stem, and must hold the
    // current save contents.
    for (const std::string& archive : {first.text, second.text}) {
        const fs::path out = folder_ / ("out-" + fs::path(archive).stem().string());
        ASSERT_TRUE(ZipService().ExtractPackage(archive, out, {}).success);
        EXPECT_EQ(test::ReadFile(out / "a.sav"), "second state");
    }
}

// Three no-op inputs: an empty manifest, a save folder that does not exist, and an empty path.
// Each reports success with no path and writes nothing.
TEST_F(BackupServiceTest, NothingToArchiveGivesSuccessWithoutPath) {
    test::WriteFile(folder_ / "save/a.sav", "abc");
    const ArchiveResult empty_manifest =
        backups_.CreateLocalArchive(ConfigFor("world"), SaveManifest{}, folder_ / "save", nullptr, "r");
    EXPECT_TRUE(empty_manifest.success);
    EXPECT_EQ(empty_manifest.text, "");

    const ArchiveResult missing_folder =
        backups_.CreateLocalArchive(ConfigFor("world"), OneFileManifest(), folder_ / "no save", nullptr, "r");
    EXPECT_TRUE(missing_folder.success);
    EXPECT_EQ(missing_folder.text, "");

    const ArchiveResult empty_path =
        backups_.CreateLocalArchive(ConfigFor("world"), OneFileManifest(), fs::path(), nullptr, "r");
    EXPECT_TRUE(empty_path.success);
    EXPECT_EQ(empty_path.text, "");
    // Not even the backup root gets created in these cases.
    EXPECT_FALSE(fs::exists(BackupRoot()));
}

TEST_F(BackupServiceTest, BackupFolderThatCannotBeCreatedFails) {
    test::WriteFile(folder_ / "save/a.sav", "abc");
    // A plain file at the first folder of the backup root makes creating the per-save folder fail,
    // and the message ends with that folder's path.
    test::WriteFile(home_.DataHome() / "Orvel", "a file where the folder belongs");
    const ArchiveResult result =
        backups_.CreateLocalArchive(ConfigFor("world"), OneFileManifest(), folder_ / "save", nullptr, "r");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "Local backup klasoru olusturulamadi: " + (BackupRoot() / "world").string());
}

TEST_F(BackupServiceTest, PackingFailureGivesItsMessageAndLeavesNoFile) {
    test::WriteFile(folder_ / "save/a.sav", "abc");
    auto logger = std::make_shared<Logger>(folder_ / "logs");
    const std::size_t entries_before = logger->Entries().size();
    {
        // Pointing PATH at an empty folder means the packing program cannot be found. ScopedEnv
        // puts PATH back when the block ends.
        const test::ScopedEnv no_path("PATH", (folder_ / "no-programs-here").c_str());
        const ArchiveResult result =
            backups_.CreateLocalArchive(ConfigFor("world"), OneFileManifest(), folder_ / "save", logger, "r");
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.text, "tar.exe ile paket olusturulamadi.");
    }
    // A failed pack leaves no partial archive behind in the backup folder.
    EXPECT_TRUE(ReadEntryTree(BackupRoot() / "world").empty());
    // A failed pack adds no log entry, so the only report is the returned message.
    EXPECT_EQ(logger->Entries().size(), entries_before);
}

TEST(BackupServiceCopyDirectory, MissingSourceSucceedsAndCreatesNothing) {
    test::TempFolder folder;
    // A missing source counts as nothing to copy rather than an error.
    const OperationResult result = BackupService::CopyDirectory(folder / "missing", folder / "copy");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "");
    EXPECT_FALSE(fs::exists(folder / "copy"));
}

// Copying merges into an existing destination. Files with the same name are replaced in full, so
// the longer old text must not leave a tail. Files the source lacks stay, and empty source folders
// are recreated.
TEST(BackupServiceCopyDirectory, OverwritesSameNamedFilesAndKeepsOthers) {
    test::TempFolder folder;
    test::WriteFile(folder / "source/a.sav", "new a");
    test::WriteFile(folder / "source/sub dir/b.sav", "new b");
    fs::create_directories(folder / "source/empty");
    test::WriteFile(folder / "copy/a.sav", "old a, much longer than the new content");
    test::WriteFile(folder / "copy/sub dir/other.sav", "kept");
    test::WriteFile(folder / "copy/keep.txt", "kept too");

    // A trailing separator on the source must not change the relative paths.
    const OperationResult result = BackupService::CopyDirectory(folder.path() / "source/", folder / "copy");
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(ReadEntryTree(folder / "copy"), (Tree{{"a.sav", "new a"},
                                               {"empty", "<dir>"},
                                               {"keep.txt", "kept too"},
                                               {"sub dir", "<dir>"},
                                               {"sub dir/b.sav", "new b"},
                                               {"sub dir/other.sav", "kept"}}));
}

TEST(BackupServiceCopyDirectory, CopiesKeepTheOriginalWriteTimes) {
    test::TempFolder folder;
    test::WriteFile(folder / "source/a.sav", "a");
    test::WriteFile(folder / "source/sub/b.sav", "b");
    // Both times lie a day or more in the past and differ by three minutes, so they cannot match a
    // fresh write time or each other by chance.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(26);
    fs::last_write_time(folder / "source/a.sav", written);
    fs::last_write_time(folder / "source/sub/b.sav", written - std::chrono::minutes(3));

    ASSERT_TRUE(BackupService::CopyDirectory(folder / "source", folder / "copy").success);
    EXPECT_EQ(fs::last_write_time(folder / "copy/a.sav"), written);
    EXPECT_EQ(fs::last_write_time(folder / "copy/sub/b.sav"), written - std::chrono::minutes(3));
}

// Links are recreated as links with their target text unchanged, relative or absolute, and a
// directory link is not followed into. "-> " marks a link entry in a Tree.
TEST(BackupServiceCopyDirectory, LinksAreCopiedAsLinksAndNeverWrittenThrough) {
    test::TempFolder folder;
    test::WriteFile(folder / "outside/secret.txt", "secret");
    test::WriteFile(folder / "outside/victim.txt", "untouched");
    test::WriteFile(folder / "outside/dir/inner.txt", "inner");
    test::WriteFile(folder / "source/a.sav", "a");
    test::WriteFile(folder / "source/victim.txt", "replacement");
    fs::create_symlink(folder / "outside/secret.txt", folder / "source/file-link");
    fs::create_symlink(folder / "outside/dir", folder / "source/dir-link");
    fs::create_symlink("../outside/secret.txt", folder / "source/relative-link");
    // The destination already holds a link where the source has a plain file.
    fs::create_directories(folder / "copy");
    // The destination entry here is a link to a file outside the copy. After the copy it must be a
    // plain file with the source text, and the outside file must keep its old content.
    fs::create_symlink(folder / "outside/victim.txt", folder / "copy/victim.txt");
    const Tree outside_before = ReadEntryTree(folder / "outside");

    const OperationResult result = BackupService::CopyDirectory(folder / "source", folder / "copy");
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(ReadEntryTree(folder / "copy"),
              (Tree{{"a.sav", "a"},
                    {"dir-link", "-> " + (folder / "outside/dir").string()},
                    {"file-link", "-> " + (folder / "outside/secret.txt").string()},
                    {"relative-link", "-> ../outside/secret.txt"},
                    {"victim.txt", "replacement"}}));
    EXPECT_EQ(ReadEntryTree(folder / "outside"), outside_before);
}

TEST(BackupServiceCopyDirectory, FailingCopyNamesTheEntry) {
    test::TempFolder folder;
    test::WriteFile(folder / "source/a.sav", "a");
    // A non-empty folder at the destination file's path cannot be overwritten, so the copy fails.
    // The message names the source entry that failed, not the destination.
    fs::create_directories(folder / "copy/a.sav/in the way");
    const OperationResult result = BackupService::CopyDirectory(folder / "source", folder / "copy");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Directory kopyalanamadi: " + (folder / "source/a.sav").string());
}

}  // namespace
}  // namespace duskmere::core
