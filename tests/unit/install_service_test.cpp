/*
 * Tests InstallService against a LoopbackHttpServer that serves bodies from an in-memory map keyed
 * by request target. Fixture tests build ZIP packages with bsdtar, point an AppConfig at them and
 * call InstallOrRepair or ResolvePackageSource. Success cases check the new folder contents,
 * execute bits, the executable path written back into the configuration, the progress reports and
 * the last log entry. Failure cases rebuild the install with ResetInstall and compare snapshots,
 * so the old install and its parent folder must come out exactly as they were. A separate test
 * covers FindServerExecutable's search order without the fixture.
 */
#include "core/install_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/hashing.h"
#include "core/text_utils.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using test::LoopbackHttpServer;
using test::LoopbackRequest;
using test::LoopbackResponse;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

constexpr const char* kServerBody = "#!/bin/sh\necho stand-in\n";

// Every file below the folder with its content, so "left as it was" can be checked exactly.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        // Anything that is not a regular file gets the marker, so an empty folder that appears or
        // disappears still changes the snapshot; the std::map keeps comparisons independent of
        // iteration order.
        files[relative] = entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<folder>");
    }
    return files;
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    // Only the top level is listed; on the install's parent this shows whether any working folder
    // was left beside the install.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

bool IsExecutable(const fs::path& file) {
    struct stat info {};
    // Only the owner's execute bit counts, and a failed stat reads as not executable.
    return ::stat(file.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// Packs the staging folder with bsdtar in ZIP format; extra options come before the member list.
void MakeZip(const fs::path& staging, const fs::path& zip, const std::string& extra_options = {}) {
    // The paths are single-quoted for the shell but extra_options is pasted in bare, so it can
    // carry several options with their own quoting. Because of "-C staging .", member names start
    // with "./", which the -s pattern in the failure table relies on.
    const std::string command = "bsdtar --format zip -cf '" + zip.string() + "' " + extra_options + " -C '" +
                                staging.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class InstallServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_shared<Logger>(temp_ / "logs");
        service_ = std::make_shared<InstallService>(std::make_shared<HttpClient>(logger_), logger_,
                                                    std::make_shared<ZipService>());
        // Unknown targets get status 404 with body "missing", which is how the missing-package and
        // missing-manifest cases fail.
        server_.SetHandler([this](const LoopbackRequest& request) {
            std::lock_guard lock(replies_mutex_);
            LoopbackResponse response;
            const auto reply = replies_.find(request.target);
            if (reply == replies_.end()) {
                response.status = 404;
                response.body = "missing";
            } else {
                response.body = reply->second;
            }
            return response;
        });
        // The install sits alone inside "games", so any extra name in that parent folder means a
        // working folder was left behind.
        install_ = temp_ / "games" / "server";
        ResetInstall();
    }

    // An existing install and a configuration pointing at the package; used again by table cases.
    void ResetInstall() {
        // The whole "games" folder is removed, so leftovers from an earlier table case cannot leak
        // into the next one.
        fs::remove_all(install_.parent_path());
        WriteFile(install_ / "DuskmereServer.exe", "old server");
        WriteFile(install_ / "worlds" / "keep.txt", "old data");
        before_ = Snapshot(install_);

        // Starting from a default AppConfig undoes whatever an earlier case's arrange step
        // changed, such as a cleared package_url.
        config_ = AppConfig{};
        config_.install_path = PathToUtf8(install_);
        config_.package_url = server_.Url("/Duskmere_Server.zip");
        config_.http_timeout_seconds = 10;
        config_.persistent_data_path = PathToUtf8(temp_ / "persistent" / "data");
        config_.log_file_path = PathToUtf8(temp_ / "serverlogs" / "server.log");
        // A sentinel value, so the tests can see whether InstallOrRepair wrote the executable path
        // back.
        config_.server_exe_path = "unchanged";
    }

    void SetReply(const std::string& target, std::string body) {
        std::lock_guard lock(replies_mutex_);
        replies_[target] = std::move(body);
    }
    void ClearReplies() {
        std::lock_guard lock(replies_mutex_);
        replies_.clear();
    }

    // Builds a package from the given files (relative path, content, mode) and serves it at the package URL.
    std::string ServePackage(const std::vector<std::tuple<std::string, std::string, fs::perms>>& files,
                             const std::string& extra_options = {}) {
        // The GUID keeps staging folders and zips from separate calls in one test apart.
        const fs::path staging = temp_ / ("staging-" + NewGuidText());
        fs::create_directories(staging);
        for (const auto& [relative, content, mode] : files) {
            WriteFile(staging / relative, content);
            // The mode is set after writing so bsdtar stores it in the archive; kPlain members
            // reach the service without an execute bit.
            fs::permissions(staging / relative, mode);
        }
        const fs::path zip = temp_ / ("package-" + NewGuidText() + ".zip");
        MakeZip(staging, zip, extra_options);
        SetReply("/Duskmere_Server.zip", ReadFile(zip));
        // The hash is of the zip's bytes, which are exactly the body served at the package URL.
        return Sha256FileHex(zip);
    }

    void ExpectInstallUntouched() {
        EXPECT_EQ(Snapshot(install_), before_);
        EXPECT_EQ(Names(install_.parent_path()), std::set<std::string>{"server"})
            << "a working folder was left";
    }

    TempFolder temp_;
    LoopbackHttpServer server_;
    std::mutex replies_mutex_;  // the handler runs on the server's thread
    std::map<std::string, std::string> replies_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<InstallService> service_;
    fs::path install_;
    std::map<std::string, std::string> before_;
    AppConfig config_;
};

// owner_all plus group read and execute gives mode 0750; kPlain below is 0600.
const fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
const fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write;

TEST_F(InstallServiceTest, InstallReplacesFolderRecordsExecutableAndReportsProgress) {
    const std::string hash =
        ServePackage({{"DuskmereServer.exe", kServerBody, kExecutable}, {"Data/level.dat", "level", kPlain}});
    config_.zip_sha256 = hash;
    // Upper-casing the expected hash checks that the comparison accepts either letter case.
    for (char& c : config_.zip_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::vector<std::pair<double, std::string>> reports;
    const auto result = service_->InstallOrRepair(
        config_, [&](double fraction, const std::string& text) { reports.emplace_back(fraction, text); },
        false);

    ASSERT_TRUE(result.success) << result.message;
    // 200 is expected only on success; the failure table expects 0 even when the message reports a
    // 404.
    EXPECT_EQ(result.code, 200u);
    EXPECT_TRUE(result.message.empty());
    const std::string exe = PathToUtf8(install_ / "DuskmereServer.exe");
    EXPECT_TRUE(result.value.installed);
    EXPECT_EQ(result.value.progress, 1.0);
    EXPECT_EQ(result.value.status_text, "Kurulum tamamlandi");
    EXPECT_EQ(result.value.server_exe_path, exe);
    // InstallOrRepair takes the configuration by reference and stores the found executable's path
    // in it.
    EXPECT_EQ(config_.server_exe_path, exe);

    // The old install is gone as a whole, not merged with the new one.
    EXPECT_EQ(Snapshot(install_),
              (std::map<std::string, std::string>{
                  {"Data", "<folder>"}, {"Data/level.dat", "level"}, {"DuskmereServer.exe", kServerBody}}));
    EXPECT_TRUE(IsExecutable(install_ / "DuskmereServer.exe"));
    EXPECT_EQ(Names(install_.parent_path()), std::set<std::string>{"server"});
    // Both the persistent data folder and the log file's parent folder are expected to exist after
    // a successful install.
    EXPECT_TRUE(fs::is_directory(temp_ / "persistent" / "data"));
    EXPECT_TRUE(fs::is_directory(temp_ / "serverlogs"));

    // 0.05, the download's own reports, 0.55, then the extraction's 0.5 and 1.0.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), std::make_pair(0.05, std::string("Sunucu zip paketi indiriliyor")));
    const std::vector<std::pair<double, std::string>> tail(reports.end() - 3, reports.end());
    EXPECT_EQ(tail, (std::vector<std::pair<double, std::string>>{{0.55, "Sunucu zip paketi cikariliyor"},
                                                                 {0.5, "Zip paketi cikariliyor"},
                                                                 {1.0, "Zip paketi cikarildi"}}));
    // Only the download's own reports are checked here. With 6 reports, i runs over 1 and 2; with
    // the minimum of 5, only index 1 is checked.
    for (std::size_t i = 1; i + 3 < reports.size(); ++i) EXPECT_EQ(reports[i].second, "Dosya indiriliyor");

    const auto entries = logger_->Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().category, "Install");
    EXPECT_EQ(entries.back().message, "Kurulum tamamlandi: " + exe);
}

TEST_F(InstallServiceTest, RepairAcceptsExecutableInSubfolderWithoutHashAndMakesItExecutable) {
    // As a package made on Windows would arrive: no execute bit, executable in a subfolder, any letter case.
    ServePackage({{"bin/duskmereserver.EXE", kServerBody, kPlain}});
    config_.zip_sha256.clear();

    // true selects repair, which changes the status text and the log prefix; an empty progress
    // callback is accepted.
    const auto result = service_->InstallOrRepair(config_, {}, true);

    ASSERT_TRUE(result.success) << result.message;
    const fs::path exe = install_ / "bin" / "duskmereserver.EXE";
    EXPECT_EQ(result.value.status_text, "Onarim tamamlandi");
    EXPECT_EQ(config_.server_exe_path, PathToUtf8(exe));
    EXPECT_TRUE(IsExecutable(exe));
    EXPECT_EQ(logger_->Entries().back().message, "Onarim tamamlandi: " + PathToUtf8(exe));
}

TEST_F(InstallServiceTest, InstallPathWithTrailingSeparatorKeepsWorkingFoldersBesideIt) {
    ServePackage({{"DuskmereServer.exe", kServerBody, kExecutable}});
    // With the trailing "/", std::filesystem's parent_path of this string is the install folder
    // itself. The test therefore checks both the parent and the install folder for extra entries.
    config_.install_path = PathToUtf8(install_) + "/";

    const auto result = service_->InstallOrRepair(config_);

    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(config_.server_exe_path, PathToUtf8(install_ / "DuskmereServer.exe"));
    EXPECT_EQ(Names(install_.parent_path()), std::set<std::string>{"server"});
    EXPECT_EQ(Names(install_), std::set<std::string>{"DuskmereServer.exe"});
}

TEST_F(InstallServiceTest, FailuresLeaveInstallFolderAndConfigurationAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected_message;
    };
    const std::vector<Case> cases = {
        {"wrong hash",
         [&] {
             ServePackage({{"DuskmereServer.exe", kServerBody, kExecutable}});
             // Sixty-four hex digits have a valid SHA-256 length but do not match the package.
             config_.zip_sha256 = std::string(64, 'a');
         },
         "Indirilen zip hash dogrulamasi basarisiz."},
        {"entry leaving the folder",
         [&] {
             // The -s substitution renames the "./evil.txt" member to "../evil.txt", so the
             // archive holds a path that climbs out of any folder it is extracted into.
             ServePackage({{"DuskmereServer.exe", kServerBody, kExecutable}, {"evil.txt", "x", kPlain}},
                          "-s ',^\\./evil,../evil,'");
         },
         "Gecersiz archive yolu tespit edildi: ../evil.txt"},
        {"no server executable",
         [&] {
             ServePackage({{"Server.exe", kServerBody, kExecutable}});
         },
         "DuskmereServer.exe bulunamadi."},
        {"package missing on the server", [&] { ClearReplies(); }, "HTTP indirme kodu basarisiz: 404"},
        {"unreachable address",
         [&] {
             LoopbackHttpServer closed;
             closed.Stop();
             // Uses the address of a LoopbackHttpServer that has been stopped, so the request
             // itself fails instead of returning a status.
             config_.package_url = closed.Url("/Duskmere_Server.zip");
         },
         "HTTP indirme istegi basarisiz."},
        {"no package address", [&] { config_.package_url.clear(); }, "Zip indirme URL'si bos."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetInstall();
        c.arrange();
        // The copy is taken after arrange, so only changes made by InstallOrRepair can show up in
        // the comparison.
        const AppConfig config_before = config_;

        const auto result = service_->InstallOrRepair(config_);

        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.expected_message);
        EXPECT_EQ(result.code, 0u);
        EXPECT_FALSE(result.value.installed);
        EXPECT_EQ(config_.server_exe_path, config_before.server_exe_path);
        ExpectInstallUntouched();
        // This is temp_, one level above the folder holding the install and its working folders,
        // where "../evil.txt" would land.
        EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "evil.txt"));
    }
}

TEST_F(InstallServiceTest, EmptyInstallPathIsRefusedBeforeAnyRequest) {
    config_.install_path.clear();
    const auto result = service_->InstallOrRepair(config_);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Install path bos.");
    // Zero requests proves that the path check runs before the manifest or package is fetched.
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(InstallServiceTest, InstallManifestOverridesPackageAddressAndHash) {
    const std::string hash = ServePackage({{"DuskmereServer.exe", kServerBody, kExecutable}});
    SetReply(
        "/install.json",
        nlohmann::json{{"zip_url", server_.Url("/Duskmere_Server.zip")}, {"zip_sha256", hash}, {"other", 1}}
            .dump());
    // The manifest's extra "other" member must be ignored, and the configured package URL would
    // get a 404, so success proves the manifest's URL and hash were used.
    config_.install_manifest_url = server_.Url("/install.json");
    config_.package_url = server_.Url("/not-this.zip");
    config_.zip_sha256 = std::string(64, 'b');  // would fail if it were used

    const auto result = service_->InstallOrRepair(config_);

    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(config_.server_exe_path, PathToUtf8(install_ / "DuskmereServer.exe"));
}

TEST_F(InstallServiceTest, ResolvePackageSourceFromManifestOrConfiguration) {
    struct Case {
        const char* name;
        std::string manifest_url;
        std::string manifest_body;
        bool success;
        std::string message_or_url;
        std::string hash;
    };
    const std::vector<Case> cases = {
        {"manifest with both members", "/m.json", R"({"zip_url":"http://h/p.zip","zip_sha256":"AB"})", true,
         "http://h/p.zip", "AB"},
        {"manifest without hash", "/m.json", R"({"zip_url":"http://h/p.zip"})", true, "http://h/p.zip", ""},
        {"manifest without zip_url", "/m.json", R"({"zip_sha256":"ab"})", false,
         "Install manifest zip_url icermiyor.", ""},
        {"manifest with empty zip_url", "/m.json", R"({"zip_url":""})", false,
         "Install manifest zip_url icermiyor.", ""},
        {"manifest missing", "/absent.json", "", false, "HTTP GET hatasi: 404", ""},
        {"no manifest", "", "", true, "http://package/Duskmere_Server.zip", "cafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is reset for each case, including an empty body for cases that never request
        // "/m.json".
        SetReply("/m.json", c.manifest_body);
        AppConfig config;
        // An empty manifest URL means the configuration's package_url and zip_sha256 are used
        // unchanged. That is the "no manifest" row, where "cafe" comes straight from the
        // configuration.
        config.install_manifest_url = c.manifest_url.empty() ? std::string() : server_.Url(c.manifest_url);
        config.package_url = "http://package/Duskmere_Server.zip";
        config.zip_sha256 = "cafe";

        const auto result = service_->ResolvePackageSource(config);

        EXPECT_EQ(result.success, c.success);
        if (c.success) {
            EXPECT_EQ(result.value.zip_url, c.message_or_url);
            // The manifest's hash is passed through as written, "AB" staying upper case, and a
            // missing hash becomes empty.
            EXPECT_EQ(result.value.zip_sha256, c.hash);
        } else {
            EXPECT_EQ(result.message, c.message_or_url);
            EXPECT_TRUE(result.value.zip_url.empty());
        }
    }
}

TEST_F(InstallServiceTest, MalformedInstallManifestRaisesTypeError) {
    config_.install_manifest_url = server_.Url("/m.json");
    // The three bodies give zip_url as a number, zip_sha256 as null, and an array at the top
    // level.
    for (const char* body : {R"({"zip_url":5})", R"({"zip_url":"u","zip_sha256":null})", R"(["zip_url"])"}) {
        SCOPED_TRACE(body);
        SetReply("/m.json", body);
        // These errors surface as an nlohmann::json::type_error thrown out of InstallOrRepair, not
        // as a failed result.
        EXPECT_THROW(service_->InstallOrRepair(config_), nlohmann::json::type_error);
        ExpectInstallUntouched();
    }
}

TEST_F(InstallServiceTest, InstallsPackageMadeByTheScriptThroughItsInstallManifest) {
    const fs::path stand_in =
        fs::path(DUSKMERE_BINARY_DIR) / "tools" / "stand-in-server" / "DuskmereServer.exe";
    // DUSKMERE_BINARY_DIR and DUSKMERE_SOURCE_DIR come from the build; the test is skipped when
    // that executable has not been built.
    if (!fs::exists(stand_in)) GTEST_SKIP() << "stand-in server not built";
    const fs::path out = temp_ / "public";
    std::string base_url = server_.Url("/");
    // Url("/") ends in a slash, which is removed so the script receives the base address without
    // it.
    base_url.pop_back();
    const std::string command =
        std::string("'") + DUSKMERE_SOURCE_DIR + "/scripts/make-server-package.sh' --exe '" +
        stand_in.string() + "' --out-dir '" + out.string() + "' --base-url '" + base_url + "' 2>/dev/null";
    std::string printed;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << command;

    // The script's standard output must be exactly the zip's SHA-256 plus a newline; its standard
    // error is discarded by the command.
    EXPECT_EQ(printed, Sha256FileHex(out / "Duskmere_Server.zip") + "\n");
    SetReply("/Duskmere_Server.zip", ReadFile(out / "Duskmere_Server.zip"));
    SetReply("/Duskmere_Server.install.json", ReadFile(out / "Duskmere_Server.install.json"));
    config_.install_manifest_url = server_.Url("/Duskmere_Server.install.json");
    // Clearing package_url shows that the manifest produced by the script alone leads to the
    // package.
    config_.package_url.clear();

    const auto result = service_->InstallOrRepair(config_);

    ASSERT_TRUE(result.success) << result.message;
    const fs::path exe = install_ / "DuskmereServer.exe";
    EXPECT_EQ(config_.server_exe_path, PathToUtf8(exe));
    // The installed executable must be byte-for-byte the one given to the script, and it must stay
    // executable.
    EXPECT_EQ(ReadFile(exe), ReadFile(stand_in));
    EXPECT_TRUE(IsExecutable(exe));
}

TEST(FindServerExecutable, FindsFirstMatchingFileInNameOrder) {
    TempFolder temp;
    // An empty path, a missing folder and an empty folder all give nullopt.
    EXPECT_EQ(InstallService::FindServerExecutable({}), std::nullopt);
    EXPECT_EQ(InstallService::FindServerExecutable(temp / "absent"), std::nullopt);
    EXPECT_EQ(InstallService::FindServerExecutable(temp.path()), std::nullopt);

    // A folder carrying the name is not the executable.
    fs::create_directories(temp / "a" / "DuskmereServer.exe");
    // A folder named "a/DuskmereServer.exe" is skipped, because only a regular file matches.
    EXPECT_EQ(InstallService::FindServerExecutable(temp.path()), std::nullopt);

    WriteFile(temp / "c" / "DuskmereServer.exe", "c");
    WriteFile(temp / "b" / "deeper" / "DUSKMERESERVER.exe", "b");
    // Folders are searched in name order and entered before later siblings, so
    // "b/deeper/DUSKMERESERVER.exe" wins over the shallower "c/DuskmereServer.exe". The upper-case
    // name also shows that matching ignores letter case.
    EXPECT_EQ(InstallService::FindServerExecutable(temp.path()),
              temp / "b" / "deeper" / "DUSKMERESERVER.exe");
}

}  // namespace
}  // namespace duskmere::core
