/*
 * Tests ZipService packaging and extraction end to end through bsdtar: a save folder and a
 * manifest go into a ZIP and come back out, with the progress reports, failure messages and
 * leftovers on disk checked each time. Archives crafted with bsdtar check that unsafe names and
 * link or device entries are refused before anything is written. The two listing checks,
 * FindUnsafeArchivePath and FindUnsupportedArchiveEntry, are also tested alone on sample listings,
 * and RunHiddenProcess on its output capture, working folder and exit status. Folders are compared
 * as Tree maps from path to content.
 */
#include "core/zip_service.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_tree.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;

using test::Tree;
using test::ReadEntryTree;

// ReadEntryTree marks folders with the content "<dir>"; dropping them lets trees compare on files
// alone.
Tree FilesOnly(const Tree& tree) {
    Tree files;
    for (const auto& [path, content] : tree)
        if (content != "<dir>") files.emplace(path, content);
    return files;
}

SaveManifest SampleManifest() {
    SaveManifest manifest;
    manifest.save_name = "world one";
    manifest.files.push_back({"a.sav", 3, "2026-01-02T03:04:05Z", std::string(64, 'a'), ""});
    manifest.overall_package_hash = std::string(64, 'b');
    manifest.created_at = "2026-01-02T03:04:06Z";
    manifest.latest_write_time_utc = "2026-01-02T03:04:05Z";
    manifest.machine_id = "machine-1";
    manifest.app_version = "1.0.0";
    manifest.version_id = "20260102030406-bbbbbbbb";
    return manifest;
}

// Gives the expected content of the package's root _manifest.json.
std::string ManifestText(const SaveManifest& manifest) { return ManifestService().ToJson(manifest); }

// Runs bsdtar for building crafted archives; -P lets a test write the names the service must refuse.
void Bsdtar(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"bsdtar"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    // A fatal assertion in a void helper returns from the helper only, so the calling test goes on
    // and its later checks fail on the missing archive.
    ASSERT_TRUE(ZipService().RunHiddenProcess(command, {}, &output)) << output;
}

// Splits the output of bsdtar -tf into names, one per line.
std::vector<std::string> ListArchive(const fs::path& archive) {
    std::string output;
    EXPECT_TRUE(ZipService().RunHiddenProcess({"bsdtar", "-tf", archive.string()}, {}, &output)) << output;
    std::vector<std::string> names;
    std::size_t begin = 0;
    while (begin < output.size()) {
        const std::size_t end = output.find('\n', begin);
        names.push_back(output.substr(begin, end - begin));
        // When no newline is found, the last piece takes the rest; a final newline adds no empty
        // name, because begin then equals the size and the loop stops.
        begin = end == std::string::npos ? output.size() : end + 1;
    }
    return names;
}

// Records each callback call in order. The callback captures this, so the log must outlive every
// use of it.
struct ProgressLog {
    std::vector<std::pair<double, std::string>> calls;
    ZipProgressCallback Callback() {
        return [this](double fraction, const std::string& text) { calls.emplace_back(fraction, text); };
    }
};

TEST(ZipServiceCreate, RoundTripGivesTheSameFilesAndTheManifestInTheRoot) {
    // Under the "C" locale bsdtar would drop the non-ASCII name; the service must not depend on the caller's.
    test::ScopedEnv locale("LC_ALL", "C");
    // With LANG unset, LC_ALL=C is the only locale setting the archiver sees.
    test::ScopedEnv lang("LANG", nullptr);
    test::TempFolder folder;
    const fs::path source = folder / "save folder";
    test::WriteFile(source / "a.sav", "abc");
    test::WriteFile(source / "sub dir/b c.txt", "with blanks");
    test::WriteFile(source / "deep/x/y.bin", std::string("\0\1\2\xff", 4));
    // A file with a non-ASCII UTF-8 name, which must survive the round trip under the C locale.
    test::WriteFile(source /
                        "\xc3\xb6"
                        "dev.sav",
                    "umlaut");
    // A _manifest.json below the root is ordinary save data and must come back unchanged; only the
    // root one is replaced.
    test::WriteFile(source / "sub dir/_manifest.json", "a nested one is save data");
    fs::create_directories(source / "empty folder");
    // The output path has blanks, and its parent folder does not exist yet, so CreatePackage must
    // create it.
    const fs::path output = folder / "out folder/backup 1.zip";
    const SaveManifest manifest = SampleManifest();

    ProgressLog progress;
    const OperationResult created = ZipService().CreatePackage(source, manifest, output, progress.Callback());
    ASSERT_TRUE(created.success) << created.message;
    EXPECT_EQ(created.message, "");
    // "PK\x03\x04" is the signature that opens a ZIP archive's first local file header.
    EXPECT_EQ(test::ReadFile(output).substr(0, 4), std::string("PK\x03\x04", 4)) << "not a ZIP archive";
    // The staging folder is gone; only the archive is left beside it.
    EXPECT_EQ(ReadEntryTree(output.parent_path()).size(), 1u);

    // The source holds five files, so there are five staging reports and then the final one.
    ASSERT_EQ(progress.calls.size(), 6u);  // one per file, then the end
    for (std::size_t i = 0; i + 1 < progress.calls.size(); ++i) {
        // The staging reports share the range 0 to 0.45 evenly: the third of five files reports
        // 0.45 * 3 / 5 = 0.27, and the fifth reports 0.45.
        EXPECT_DOUBLE_EQ(progress.calls[i].first, 0.45 * static_cast<double>(i + 1) / 5.0);
        EXPECT_EQ(progress.calls[i].second, "Paket staging dosyalari hazirlaniyor");
    }
    EXPECT_EQ(progress.calls.back(), std::make_pair(1.0, std::string("Zip paket hazirlandi")));

    // The nested destination does not exist yet, so extraction must create it.
    const fs::path destination = folder / "dest dir/inner";
    ProgressLog extract_progress;
    const OperationResult extracted =
        ZipService().ExtractPackage(output, destination, extract_progress.Callback());
    ASSERT_TRUE(extracted.success) << extracted.message;
    EXPECT_EQ(extracted.message, "");
    Tree expected = FilesOnly(ReadEntryTree(source));
    // Every source file comes back, plus the root manifest holding the text of the manifest passed
    // in.
    expected["_manifest.json"] = ManifestText(manifest);
    EXPECT_EQ(FilesOnly(ReadEntryTree(destination)), expected);
    EXPECT_FALSE(fs::exists(destination / "empty folder")) << "a package holds the files of the save only";
    // Extraction reports only twice: at the halfway mark and at the end.
    const std::vector<std::pair<double, std::string>> expected_progress{{0.5, "Zip paketi cikariliyor"},
                                                                        {1.0, "Zip paketi cikarildi"}};
    EXPECT_EQ(extract_progress.calls, expected_progress);
}

TEST(ZipServiceExtract, UnicodeNamesFromAnotherMachineExtractUnderAnyLocale) {
    test::TempFolder folder;
    test::WriteFile(folder /
                        "material/\xc3\xb6"
                        "dev.sav",
                    "umlaut");
    {
        // Written as an archiver on a UTF-8 system writes it: names flagged as UTF-8.
        const test::ScopedEnv utf8("LC_ALL", "C.UTF-8");
        // The archive is built while the UTF-8 locale is set; the scope ends that setting before
        // extraction.
        Bsdtar({"--format", "zip", "-cf", (folder / "foreign.zip").string(), "-C",
                (folder / "material").string(),
                "\xc3\xb6"
                "dev.sav"});
    }
    // Extraction runs under the C locale, where the name must still come out as the same bytes.
    const test::ScopedEnv locale("LC_ALL", "C");
    const OperationResult result = ZipService().ExtractPackage(folder / "foreign.zip", folder / "out", {});
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(ReadEntryTree(folder / "out"), (Tree{{"\xc3\xb6"
                                               "dev.sav",
                                               "umlaut"}}));
}

TEST(ZipService, RelativePathsMeanTheCallersCurrentFolder) {
    // The archiver runs in the program's folder; relative paths must still mean the caller's folder.
    test::TempFolder folder;
    test::WriteFile(folder / "save/a.sav", "abc");
    // The current folder is restored before any ASSERT can return early, so a failure cannot leave
    // later tests in the removed temporary folder.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    const OperationResult created = ZipService().CreatePackage("save", SampleManifest(), "out/p.zip", {});
    const OperationResult extracted = ZipService().ExtractPackage("out/p.zip", "restored", {});
    fs::current_path(previous);
    ASSERT_TRUE(created.success) << created.message;
    ASSERT_TRUE(extracted.success) << extracted.message;
    EXPECT_EQ(test::ReadFile(folder / "restored/a.sav"), "abc");
}

// With no files there is no staging report, only the final one at 1.0, and the package holds only
// the manifest.
TEST(ZipServiceCreate, EmptySourceGivesOnlyTheManifestAndOneFinalReport) {
    test::TempFolder folder;
    fs::create_directories(folder / "empty");
    ProgressLog progress;
    const SaveManifest manifest = SampleManifest();
    ASSERT_TRUE(ZipService()
                    .CreatePackage(folder / "empty", manifest, folder / "e.zip", progress.Callback())
                    .success);

    const std::vector<std::pair<double, std::string>> expected_progress{{1.0, "Zip paket hazirlandi"}};
    EXPECT_EQ(progress.calls, expected_progress);
    ASSERT_TRUE(ZipService().ExtractPackage(folder / "e.zip", folder / "out", {}).success);
    EXPECT_EQ(ReadEntryTree(folder / "out"), (Tree{{"_manifest.json", ManifestText(manifest)}}));
}

TEST(ZipServiceCreate, ExistingOutputIsReplacedNotAppendedTo) {
    test::TempFolder folder;
    test::WriteFile(folder / "first/old.txt", "old");
    test::WriteFile(folder / "second/new.txt", "new");
    const fs::path output = folder / "package.zip";
    ASSERT_TRUE(ZipService().CreatePackage(folder / "first", SampleManifest(), output, {}).success);
    ASSERT_TRUE(ZipService().CreatePackage(folder / "second", SampleManifest(), output, {}).success);

    // Every listed name carries the "./" prefix. The absence of old.txt shows that the first
    // archive was replaced, not added to.
    const std::vector<std::string> names = ListArchive(output);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"./", "./_manifest.json", "./new.txt"}));
}

// A stale root manifest in the source is overwritten in the package by the text of the new
// manifest.
TEST(ZipServiceCreate, ManifestInTheSourceRootDoesNotReplaceTheNewOne) {
    test::TempFolder folder;
    test::WriteFile(folder / "save/_manifest.json", "{\"stale\": true}");
    test::WriteFile(folder / "save/a.sav", "abc");
    const SaveManifest manifest = SampleManifest();
    ASSERT_TRUE(ZipService().CreatePackage(folder / "save", manifest, folder / "p.zip", {}).success);
    ASSERT_TRUE(ZipService().ExtractPackage(folder / "p.zip", folder / "out", {}).success);
    EXPECT_EQ(FilesOnly(ReadEntryTree(folder / "out")),
              (Tree{{"_manifest.json", ManifestText(manifest)}, {"a.sav", "abc"}}));
}

// The call fails before the output's parent folder is created.
TEST(ZipServiceCreate, MissingSourceFailsWithoutOutput) {
    test::TempFolder folder;
    const OperationResult result =
        ZipService().CreatePackage(folder / "no such save", SampleManifest(), folder / "out/p.zip", {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Zip source klasoru bulunamadi: " + (folder / "no such save").string());
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// "blocked" is a file, so no folder can be made below it, and the failure comes from writing the
// temporary file.
TEST(ZipServiceCreate, ManifestThatCannotBeWrittenFailsWithTheWritesMessage) {
    test::TempFolder folder;
    test::WriteFile(folder / "save/a.sav", "abc");
    test::WriteFile(folder / "blocked", "a file where the output folder should be");
    const OperationResult result =
        ZipService().CreatePackage(folder / "save", SampleManifest(), folder / "blocked/p.zip", {});
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("Gecici dosya yazilamadi: ", 0), 0u) << result.message;
}

TEST(ZipService, ArchiverThatCannotStartFailsWithTheOperationsMessage) {
    test::TempFolder folder;
    test::WriteFile(folder / "save/a.sav", "abc");
    // good.zip is built while the archiver can still be found, for the extraction half of the
    // test.
    ASSERT_TRUE(
        ZipService().CreatePackage(folder / "save", SampleManifest(), folder / "good.zip", {}).success);
    fs::create_directories(folder / "dest");

    // A PATH that holds no programs keeps the archiver from starting, for both creation and
    // extraction.
    const test::ScopedEnv no_path("PATH", (folder / "no-programs-here").c_str());
    const OperationResult created =
        ZipService().CreatePackage(folder / "save", SampleManifest(), folder / "p.zip", {});
    EXPECT_EQ(created.message, "tar.exe ile paket olusturulamadi.");
    EXPECT_FALSE(created.success);
    // Extraction fails at its first step, listing the package.
    const OperationResult extracted = ZipService().ExtractPackage(folder / "good.zip", folder / "dest", {});
    EXPECT_EQ(extracted.message, "Paket icerigi listelenemedi.");
    EXPECT_FALSE(extracted.success);
    // Neither a staging copy nor a half archive is left behind.
    EXPECT_EQ(FilesOnly(ReadEntryTree(folder.path())).size(), 2u);
    EXPECT_TRUE(ReadEntryTree(folder / "dest").empty());
}

TEST(ZipServiceExtract, MissingArchiveUnreadableArchiveAndUnwritableDestination) {
    test::TempFolder folder;
    const OperationResult missing = ZipService().ExtractPackage(folder / "no such.zip", folder / "out", {});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Zip paketi bulunamadi: " + (folder / "no such.zip").string());

    // An archive the lister cannot read fails before extraction, so nothing is written under
    // "out".
    test::WriteFile(folder / "garbage.zip", "this is not an archive at all");
    const OperationResult garbage = ZipService().ExtractPackage(folder / "garbage.zip", folder / "out", {});
    EXPECT_FALSE(garbage.success);
    EXPECT_EQ(garbage.message, "Paket icerigi listelenemedi.");
    EXPECT_TRUE(ReadEntryTree(folder / "out").empty());

    test::WriteFile(folder / "save/a.sav", "abc");
    ASSERT_TRUE(
        ZipService().CreatePackage(folder / "save", SampleManifest(), folder / "good.zip", {}).success);
    // A file as the destination passes the listing checks and makes the extraction step itself
    // fail.
    test::WriteFile(folder / "a file", "not a folder");
    const OperationResult blocked = ZipService().ExtractPackage(folder / "good.zip", folder / "a file", {});
    EXPECT_FALSE(blocked.success);
    EXPECT_EQ(blocked.message, "tar.exe ile paket cikarilamadi.");
}

// Each archive is built from files under "material" by bsdtar; the service must refuse it before extracting.
struct UnsafeArchive {
    const char* label;
    std::vector<std::string> build;  // bsdtar arguments after "-cPf <archive>"; "{root}" is the test folder
    const char* expected_message;    // "{root}" is the test folder
};

std::string Expand(std::string text, const fs::path& root) {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root.string());
    return text;
}

TEST(ZipServiceExtract, UnsafeArchivesAreRefusedBeforeAnythingIsWritten) {
    // bsdtar's -s ",^x$,NAME," stores the member x under NAME, and -P keeps absolute names and
    // ".." as given. A ".." anywhere in a name is refused, even inside "a..b". The symlink case is
    // refused at the link itself, before "link/evil". In the hard-link case, re-reading the tar
    // with @ while excluding the renamed x leaves only g, a hard link to a name outside.
    const std::vector<UnsafeArchive> cases{
        {"parent",
         {"--format", "zip", "-s", ",^x$,../x,", "-C", "{root}/material", "x"},
         "Gecersiz archive yolu tespit edildi: ../x"},
        {"absolute",
         {"--format", "zip", "-s", ",^x$,{root}/outside/x,", "-C", "{root}/material", "x"},
         "Gecersiz archive yolu tespit edildi: {root}/outside/x"},
        {"parent in the middle",
         {"--format", "zip", "-s", ",^x$,a/../../x,", "-C", "{root}/material", "x"},
         "Gecersiz archive yolu tespit edildi: a/../../x"},
        // The zip reader turns a leading backslash into "/"; a tar listing shows it escaped as "\\".
        {"backslash in a zip",
         {"--format", "zip", "-s", ",^x$,\\\\x,", "-C", "{root}/material", "x"},
         "Gecersiz archive yolu tespit edildi: /x"},
        {"backslash in a tar",
         {"-s", ",^x$,\\\\x,", "-C", "{root}/material", "x"},
         "Gecersiz archive yolu tespit edildi: \\\\x"},
        {"dots inside a name",
         {"--format", "zip", "-s", ",^x$,a..b,", "-C", "{root}/material", "x"},
         "Gecersiz archive yolu tespit edildi: a..b"},
        // A link to a folder outside, then a file written through it.
        {"symlink then file through it",
         {"--format", "zip", "-C", "{root}/material/links", "link", "-C", "{root}/material/through",
          "link/evil"},
         "Desteklenmeyen archive girdisi tespit edildi: link"},
        // A tar archive (the archiver reads any format) holding only a hard link to a file outside.
        {"hard link",
         {"--exclude", "{root}/outside/x", "@{root}/material/hardlinks.tar"},
         "Desteklenmeyen archive girdisi tespit edildi: g"},
    };

    for (const UnsafeArchive& unsafe : cases) {
        SCOPED_TRACE(unsafe.label);
        // Each case gets a fresh folder, so no case sees another's files.
        test::TempFolder folder;
        const fs::path root = folder.path();
        fs::create_directories(root / "outside");
        test::WriteFile(root / "material/x", "payload");
        test::WriteFile(root / "material/through/link/evil", "evil");
        fs::create_directories(root / "material/links");
        fs::create_symlink(root / "outside", root / "material/links/link");
        // g is a second name for material/x, so the tar stores g as a hard link to x's stored
        // name.
        fs::create_hard_link(root / "material/x", root / "material/g");
        Bsdtar({"-cPf", (root / "material/hardlinks.tar").string(), "-s",
                Expand(",^x$,{root}/outside/x,", root), "-C", (root / "material").string(), "x", "g"});
        std::vector<std::string> build{"-cPf", (root / "evil.zip").string()};
        for (const std::string& argument : unsafe.build) build.push_back(Expand(argument, root));
        Bsdtar(build);
        fs::create_directories(root / "work/dest");
        // The whole root is snapshotted before extraction, so a write anywhere under it makes the
        // comparison fail.
        const Tree before = ReadEntryTree(root);

        const OperationResult result = ZipService().ExtractPackage(root / "evil.zip", root / "work/dest", {});
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, Expand(unsafe.expected_message, root));
        EXPECT_EQ(ReadEntryTree(root), before) << "something was written";
        EXPECT_FALSE(fs::exists(root / "x"));
    }
}

TEST(ZipServiceExtract, ListingCheckJudgesTrimmedLines) {
    // Lines are trimmed of blanks, tabs and "\r", and blank lines are skipped. The first offending
    // line is returned: one starting with "..", "/" or a backslash, or holding ".." anywhere. In
    // "a/../../x\n/second", only the first line is reported.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"./\n./_manifest.json\n./a/b.sav\n", std::nullopt},
        {"", std::nullopt},
        {"  \r\n\n\r\n", std::nullopt},
        {"./ok\r\n  ../x  \r\n", "../x"},
        {"ok\n \t/etc/passwd\r\n", "/etc/passwd"},
        {"ok\r\n\\x\r\n", "\\x"},
        {"a/../../x\n/second\n", "a/../../x"},
        {"name..with dots\n", "name..with dots"},
        {"./a/b\\c\n", std::nullopt},  // a backslash inside a name is an ordinary character here
    };
    for (const auto& [listing, expected] : cases) {
        SCOPED_TRACE(listing);
        EXPECT_EQ(FindUnsafeArchivePath(listing), expected);
    }
}

TEST(ZipServiceExtract, OnlyFilesAndFoldersMayBeExtracted) {
    struct Case {
        const char* names;
        const char* verbose;
        std::optional<std::string> expected;
    };
    // Each name is judged by the first character of its verbose line: "-" (file) and "d" (folder)
    // pass, while "l", "h" and "c" are refused. A name with no verbose line is refused too.
    const std::vector<Case> cases{
        {"./\n./a b.sav\n",
         "drwxr-xr-x  0 0 0 0 Jan  1  2026 ./\n-rw-r--r--  0 0 0 3 Jan  1  2026 ./a b.sav\n", std::nullopt},
        {"a\nlink\n", "-rw-r--r--  0 0 0 3 Jan  1  2026 a\nlrwxrwxrwx  0 0 0 0 Jan  1  2026 link -> /etc\n",
         "link"},
        {"g\n", "hrw-r--r--  0 0 0 0 Jan  1  2026 g link to /etc/passwd\n", "g"},
        {"dev\n", "crw-r--r--  0 0 0 0 Jan  1  2026 dev\n", "dev"},
        {"a\nb\n", "-rw-r--r--  0 0 0 3 Jan  1  2026 a\n", "b"},  // an entry without a verbose line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(FindUnsupportedArchiveEntry(c.names, c.verbose), c.expected);
    }
}

TEST(ZipServiceRunHiddenProcess, CapturesBothStreamsDrainsLargeOutputAndReportsExitCodes) {
    test::TempFolder folder;
    ZipService zip;
    std::string output;
    // Far more than a pipe holds: a wait before draining would hang here.
    EXPECT_FALSE(
        zip.RunHiddenProcess({"sh", "-c", "head -c 300000 /dev/zero; echo err >&2; exit 3"}, {}, &output));
    // The 300,000 zero bytes and the 4 bytes of "err\n" land in one buffer, with the standard
    // error text after them because it was written later; exit status 3 gives false.
    ASSERT_EQ(output.size(), 300004u);
    EXPECT_EQ(output.substr(300000), "err\n");

    // The same output string is reused; the exact match shows it is replaced, not appended to. pwd
    // must print the canonical path of the given working folder.
    EXPECT_TRUE(
        zip.RunHiddenProcess({"sh", "-c", "pwd; cat"}, folder.path(), &output));  // cat: stdin is empty
    EXPECT_EQ(output, fs::canonical(folder.path()).string() + "\n");

    // A null output pointer is accepted, and the output is then dropped.
    EXPECT_TRUE(zip.RunHiddenProcess({"sh", "-c", "echo quiet"}, {}, nullptr));
    // A program that cannot be found, a death by signal and an empty command each give false.
    EXPECT_FALSE(zip.RunHiddenProcess({"no-such-program-anywhere"}, {}, &output));
    EXPECT_FALSE(zip.RunHiddenProcess({"sh", "-c", "kill -9 $$"}, {}, &output));
    EXPECT_FALSE(zip.RunHiddenProcess({}, {}, &output));
}

}  // namespace
}  // namespace duskmere::core
