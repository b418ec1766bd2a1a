#include "core/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EnsureFolder, CreatesParentsAndRejectsEmpty) {
    test::TempFolder folder;
    EXPECT_FALSE(EnsureFolder({}));
    EXPECT_TRUE(EnsureFolder(folder / "a/b/c"));
    EXPECT_TRUE(EnsureFolder(folder / "a/b/c"));  // existing is fine
    EXPECT_TRUE(fs::is_directory(folder / "a/b/c"));
    test::WriteFile(folder / "file", "x");
    EXPECT_FALSE(EnsureFolder(folder / "file/sub"));
}

TEST(ReadWholeFile, ReadsBinaryAndGivesEmptyForMissing) {
    test::TempFolder folder;
    const std::string bytes("a\0b\r\nc", 6);
    test::WriteFile(folder / "f.bin", bytes);
    EXPECT_EQ(ReadWholeFile(folder / "f.bin"), bytes);
    EXPECT_EQ(ReadWholeFile(folder / "missing"), "");
}

TEST(AtomicWrite, CreatesMissingFolderReplacesContentAndLeavesNoTemporary) {
    test::TempFolder folder;
    const fs::path target = folder / "new/deeper/config.json";
    ASSERT_TRUE(AtomicWrite(target, "first").success);
    ASSERT_TRUE(AtomicWrite(target, "second").success);
    EXPECT_EQ(test::ReadFile(target), "second");
    EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicWrite, OwnerOnlyModeEvenOverAnOlderReadableFile) {
    test::TempFolder folder;
    const fs::path target = folder / "config.json";
    test::WriteFile(target, "old");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(AtomicWrite(target, "{\"api_key\":\"k\"}", FileMode::OwnerOnly).success);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, TemporaryThatCannotBeCreatedFailsWithTemporaryPath) {
    test::TempFolder folder;
    test::WriteFile(folder / "plain-file", "not a folder");
    const fs::path target = folder / "plain-file/config.json";
    const OperationResult result = AtomicWrite(target, "new");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("Gecici dosya yazilamadi: " + target.string() + ".", 0), 0u) << result.message;
    EXPECT_EQ(result.message.substr(result.message.size() - 4), ".tmp");
}

TEST(AtomicWrite, TargetThatIsAFolderFailsWithReplaceTextAndCleansUp) {
    test::TempFolder folder;
    const fs::path target = folder / "occupied";
    test::WriteFile(target / "inside.txt", "keep");
    const OperationResult result = AtomicWrite(target, "new");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Atomik dosya degisimi basarisiz oldu: " + target.string());
    EXPECT_EQ(test::ReadFile(target / "inside.txt"), "keep");
    EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"occupied"});
}

TEST(SwapFolder, ReplacesTargetAndRemovesBackup) {
    test::TempFolder folder;
    test::WriteFile(folder / "incoming/new.txt", "new");
    test::WriteFile(folder / "server/old.txt", "old");
    ASSERT_TRUE(SwapFolder(folder / "incoming", folder / "server").success);
    EXPECT_EQ(test::ReadFile(folder / "server/new.txt"), "new");
    EXPECT_FALSE(fs::exists(folder / "server/old.txt"));
    EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"server"});
}

TEST(SwapFolder, MissingTargetIsSimplyRenamedInto) {
    test::TempFolder folder;
    test::WriteFile(folder / "incoming/a.txt", "a");
    ASSERT_TRUE(SwapFolder(folder / "incoming", folder / "parents/server").success);
    EXPECT_EQ(test::ReadFile(folder / "parents/server/a.txt"), "a");
}

TEST(SwapFolder, MissingSourceFailsAndLeavesTarget) {
    test::TempFolder folder;
    test::WriteFile(folder / "server/old.txt", "old");
    const OperationResult result = SwapFolder(folder / "nothing", folder / "server");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Degistirilecek klasor bulunamadi: " + (folder / "nothing").string());
    EXPECT_EQ(test::ReadFile(folder / "server/old.txt"), "old");
}

TEST(SwapFolder, FailedMoveRestoresTheTarget) {
    test::TempFolder folder;
    // A source inside the target vanishes from its path once the target moves to its backup, so the second
    // rename fails and the backup must come back.
    test::WriteFile(folder / "server/old.txt", "old");
    test::WriteFile(folder / "server/inner/new.txt", "new");
    const OperationResult result = SwapFolder(folder / "server/inner", folder / "server");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Yeni klasor hedefe tasinamadi: " + (folder / "server").string());
    EXPECT_EQ(test::ReadFile(folder / "server/old.txt"), "old");
    EXPECT_EQ(test::ReadFile(folder / "server/inner/new.txt"), "new");
    EXPECT_EQ(Names(folder.path()), std::vector<std::string>{"server"});
}

}  // namespace
}  // namespace duskmere::core
