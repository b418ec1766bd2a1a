/*
 * Exercises ConfigService and the hosted-URL helpers: building defaults, the first-run file, round
 * trips through Save and Load, and how broken files are handled. Each fixture test gets a
 * temporary home, so the per-user config path lies under it. It also clears the base-URL variable
 * and shares one logger with the service, so a test can check the exact log entries. The shown
 * cases require Load to leave an existing file as it is, even when it is partial or cannot be
 * parsed; only Save rewrites it. The portable-folder case runs a copy of this same binary as a
 * child process that loads the config and reports back through a file.
 */
#include "core/config_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/machine_identity.h"
#include "core/platform/known_folders.h"
#include "core/text_utils.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ReadFile;
using test::ScopedEnv;
using test::TempFolder;
using test::TempHome;
using test::WriteFile;

// Start of the error line Load logs when the file cannot be read. Tests match it only as a prefix,
// because the parser's own detail follows.
constexpr const char* kParseMessage = "Config parse hatasi. Varsayilan ayarlara donuluyor: ";
// When this variable is set, the process acts as the portable child and writes its findings to the
// file it names.
constexpr const char* kPortableChildOutput = "DUSKMERE_TEST_PORTABLE_CHILD_OUTPUT";

// Exactly the keys Save writes. Fields such as machine_id, package_url and api_url are in
// AppConfig but are never stored.
const std::set<std::string> kStoredKeys = {
    "install_path",
    "server_exe_path",
    "zip_sha256",
    "api_key",
    "hmac_secret",
    "save_name",
    "persistent_data_path",
    "log_file_path",
    "game_port",
    "query_port",
    "owner_steamid",
    "batch_mode",
    "nographics",
    "timestamps",
    "host_server",
    "secure",
    "lan_mode",
    "bind_address",
    "keep_alive_on_error",
    "job_worker_count",
    "user_save",
    "auto_sync_enabled",
    "sync_interval_seconds",
    "machine_name_override",
    "last_known_remote_version",
    "last_known_local_version",
    "update_manifest_url",
    "start_minimized",
    "start_and_minimize",
    "keep_server_running_on_exit",
    "enable_read_only_when_locked",
    "allow_force_takeover",
    "sync_quiet_period_seconds",
    "lock_ttl_seconds",
    "http_timeout_seconds",
};

// The portable case runs in a copy of this program placed in a folder of its own: a config.json beside the
// shared test folder would be picked up by every other test process that ctest runs at the same time. The
// copy does its work here, before any test starts, and ends.
const bool kPortableChildRan = [] {
    // Runs during static initialisation, before any test starts. In a normal run the variable is
    // unset and nothing happens here.
    const char* output = std::getenv(kPortableChildOutput);
    if (output == nullptr) return false;
    ConfigService service(nullptr);
    const AppConfig config = service.Load();
    // Writes the resolved config path and then the loaded save name, each followed by a newline,
    // which is the exact text ConfigBesideTheProgramWins expects.
    std::ofstream(output) << PathToUtf8(service.ConfigPath()) << '\n' << config.save_name << '\n';
    // Ends at once with status 0: no tests run, and no static destructors or atexit handlers run
    // in the child.
    std::_Exit(0);
}();

// Matches only entries in category "Config" whose level and full message are exactly equal.
bool HasEntry(const Logger& logger, std::uint32_t level, const std::string& message) {
    for (const LogEntry& entry : logger.Entries())
        if (entry.level == level && entry.category == "Config" && entry.message == message) return true;
    return false;
}

// rfind at position 0 works as a starts-with test. The returned pointer points into the vector
// passed in, so callers keep a local copy of Entries() alive while they use it.
const LogEntry* FindEntryStartingWith(const std::vector<LogEntry>& entries, const std::string& prefix) {
    for (const LogEntry& entry : entries)
        if (entry.message.rfind(prefix, 0) == 0) return &entry;
    return nullptr;
}

class ConfigServiceTest : public ::testing::Test {
  protected:
    // A config.json beside the binary would make every test read and write that file instead of
    // the temporary per-user one.
    void SetUp() override {
        // A stray portable file would silently redirect every test below.
        ASSERT_FALSE(fs::exists(platform::ProgramFolder() / "config.json"))
            << "remove " << platform::ProgramFolder() / "config.json";
    }

    fs::path UserConfigPath() const {
        return home_.DataHome() / "Orvel" / "DuskmereServerLauncher" / "config.json";
    }

    TempHome home_;
    // A nullptr value means each test starts with no base-URL override from the environment.
    ScopedEnv base_url_{"DUSKMERE_HOSTED_BASE_URL", nullptr};
    // Declared before `service_`, so the logger exists when it is handed to the service.
    std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(home_.path() / "logs");
    ConfigService service_{logger_};
};

TEST_F(ConfigServiceTest, DefaultsComeFromTheUsersFolders) {
    const AppConfig config = service_.Defaults();
    // Every default path is derived from the temporary home: the install folder under its data
    // folder and the persistent data under its AppData/LocalLow layout.
    const fs::path data = home_.path() / "AppData" / "LocalLow" / "Gloamcraft Studios" / "Duskmere";
    EXPECT_EQ(config.install_path, PathToUtf8(home_.DataHome() / "Orvel" / "DuskmereServer"));
    EXPECT_EQ(config.persistent_data_path, PathToUtf8(data));
    EXPECT_EQ(config.log_file_path, PathToUtf8(data / "Player-server.log"));
    // The default save name is 36 characters in 8-4-4-4-12 groups of uppercase hex, and a second
    // Defaults() call must give a different one.
    ASSERT_EQ(config.save_name.size(), 36u);
    for (std::size_t i = 0; i < config.save_name.size(); ++i) {
        const char c = config.save_name[i];
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(dash_place ? c == '-' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
            << config.save_name;
    }
    EXPECT_NE(service_.Defaults().save_name, config.save_name);
    EXPECT_EQ(config.machine_name_override, MachineName());
    EXPECT_EQ(config.machine_id, MachineId());
    // The hosted addresses are the base URL with a fixed file name appended.
    EXPECT_EQ(config.package_url, HostedBaseUrl() + "/Duskmere_Server.zip");
    EXPECT_EQ(config.api_url, HostedBaseUrl() + "/savegame.php");
    EXPECT_EQ(config.install_manifest_url, "");
    EXPECT_EQ(config.save_root_name, "CloudSaves");
    EXPECT_EQ(config.bind_address, "127.0.0.1");
    EXPECT_EQ(config.game_port, 9876);
}

TEST_F(ConfigServiceTest, FirstRunCreatesTheFileWithEveryStoredKeyForTheOwnerOnly) {
    ASSERT_EQ(service_.ConfigPath(), UserConfigPath());
    const AppConfig loaded = service_.Load();

    const std::string text = ReadFile(UserConfigPath());
    // The first Load writes exactly ToJsonText of the config it returns.
    EXPECT_EQ(text, ConfigService::ToJsonText(loaded));
    // Written in byte order of the key names, indented by two blanks.
    const nlohmann::ordered_json in_file_order = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : in_file_order.items()) keys.push_back(item.key());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), kStoredKeys);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The 28 characters are "{", a newline, a two-blank indent and the first key alphabetically,
    // with its colon and blank.
    EXPECT_EQ(text.substr(0, 28), "{\n  \"allow_force_takeover\": ");
    EXPECT_EQ(in_file_order["save_name"], loaded.save_name);

    struct stat info {};
    ASSERT_EQ(stat(UserConfigPath().c_str(), &info), 0);
    // Only the owner may read and write the new file (mode 0600).
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(HasEntry(*logger_, log_level::kInfo, "Config kaydedildi."));
    EXPECT_TRUE(HasEntry(*logger_, log_level::kInfo,
                         "Yeni config dosyasi olusturuldu: " + PathToUtf8(UserConfigPath())));
}

// Edge values go through unchanged: ports 0 and 65535, negative counts, an empty bind address and
// a one-second TTL.
TEST_F(ConfigServiceTest, SavedValuesComeBackOnLoad) {
    AppConfig config = service_.Defaults();
    config.install_path = "/opt/duskmere server";
    config.server_exe_path = "/opt/duskmere server/DuskmereServer.exe";
    config.zip_sha256 = std::string(64, 'a');
    config.api_key = "key";
    config.hmac_secret = "secret";
    config.save_name = "Dunya Bir";
    config.persistent_data_path = "/data";
    config.log_file_path = "/data/server.log";
    config.game_port = 0;
    config.query_port = 65535;
    config.owner_steamid = "76561198000000000";
    config.batch_mode = false;
    config.nographics = false;
    config.timestamps = false;
    config.host_server = false;
    config.secure = true;
    config.lan_mode = false;
    config.bind_address = "";
    config.keep_alive_on_error = false;
    config.job_worker_count = -4;
    config.user_save = false;
    config.auto_sync_enabled = false;
    config.sync_interval_seconds = -1;
    config.machine_name_override = "kule";
    config.last_known_remote_version = "r7";
    config.last_known_local_version = "l7";
    config.update_manifest_url = "http://127.0.0.1:1/update.json";
    config.start_minimized = true;
    config.start_and_minimize = true;
    config.keep_server_running_on_exit = true;
    config.enable_read_only_when_locked = false;
    config.allow_force_takeover = true;
    config.sync_quiet_period_seconds = 0;
    config.lock_ttl_seconds = 1;
    config.http_timeout_seconds = 2;
    ASSERT_TRUE(service_.Save(config).success);

    const AppConfig loaded = service_.Load();
    EXPECT_EQ(ConfigService::ToJsonText(loaded), ConfigService::ToJsonText(config));
    EXPECT_TRUE(HasEntry(*logger_, log_level::kInfo, "Config yuklendi: " + PathToUtf8(UserConfigPath())));
    // The config came from Defaults(), so the hosted values already match and Load logs no
    // hosted-defaults entry.
    EXPECT_FALSE(HasEntry(*logger_, log_level::kInfo, "Hosted varsayilanlar config dosyasina uygulandi."));
}

TEST_F(ConfigServiceTest, PartialFileTakesDefaultsForTheRestAndIsCompletedOnlyBySave) {
    // The file has three known keys and one key the service does not know.
    const std::string original = R"({"api_key": "k1", "game_port": 1234, "lan_mode": false, "unknown": [1]})";
    WriteFile(UserConfigPath(), original);

    const AppConfig defaults = service_.Defaults();
    AppConfig loaded = service_.Load();
    EXPECT_EQ(loaded.api_key, "k1");
    EXPECT_EQ(loaded.game_port, 1234);
    EXPECT_FALSE(loaded.lan_mode);
    // Missing keys take the default values, for example query port 9877 and an HTTP timeout of 60
    // seconds.
    EXPECT_EQ(loaded.query_port, 9877);
    EXPECT_EQ(loaded.install_path, defaults.install_path);
    EXPECT_EQ(loaded.bind_address, "127.0.0.1");
    EXPECT_EQ(loaded.http_timeout_seconds, 60);
    // Load fills the gaps only in memory and leaves the file byte for byte as it was.
    EXPECT_EQ(ReadFile(UserConfigPath()), original);

    ASSERT_TRUE(service_.Save(loaded).success);
    const json saved = json::parse(ReadFile(UserConfigPath()));
    std::set<std::string> keys;
    for (const auto& item : saved.items()) keys.insert(item.key());
    // Save writes every stored key and drops the unknown one.
    EXPECT_EQ(keys, kStoredKeys);
    EXPECT_EQ(saved["api_key"], "k1");
}

TEST_F(ConfigServiceTest, WrongTypedKeyStopsReadingThereAndKeepsTheFile) {
    // game_port holds a string where a number is expected.
    const std::string original = R"({
  "install_path": "/from/file",
  "api_key": "k1",
  "log_file_path": "/from/file/server.log",
  "game_port": "9000",
  "query_port": 1111,
  "owner_steamid": "owner",
  "bind_address": "0.0.0.0",
  "http_timeout_seconds": 5
})";
    WriteFile(UserConfigPath(), original);

    const AppConfig loaded = service_.Load();
    // Keys read before the bad one keep their file values; the bad key and every key after it keep
    // their defaults.
    EXPECT_EQ(loaded.install_path, "/from/file");
    EXPECT_EQ(loaded.api_key, "k1");
    EXPECT_EQ(loaded.log_file_path, "/from/file/server.log");
    EXPECT_EQ(loaded.game_port, 9876);
    EXPECT_EQ(loaded.query_port, 9877);
    EXPECT_EQ(loaded.owner_steamid, "");
    EXPECT_EQ(loaded.bind_address, "127.0.0.1");
    EXPECT_EQ(loaded.http_timeout_seconds, 60);

    // The file stays as it was. One error is logged carrying the parser's type message, and no
    // loaded or saved entry is logged.
    EXPECT_EQ(ReadFile(UserConfigPath()), original);
    const std::vector<LogEntry> entries = logger_->Entries();
    const LogEntry* error = FindEntryStartingWith(entries, kParseMessage);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->level, log_level::kError);
    EXPECT_EQ(error->category, "Config");
    EXPECT_NE(error->message.find("type must be number"), std::string::npos) << error->message;
    EXPECT_EQ(FindEntryStartingWith(entries, "Config yuklendi: "), nullptr);
    EXPECT_EQ(FindEntryStartingWith(entries, "Config kaydedildi."), nullptr);
}

TEST_F(ConfigServiceTest, DamagedFilesAreReportedAndLeftOnDisk) {
    // Covers empty text, cut-off JSON, non-JSON, top-level values that are not objects, null, and
    // keys with the wrong type.
    const std::vector<std::string> damaged = {
        "",
        "{ \"api_key\": ",
        "not json at all",
        R"([{"api_key": "k1"}])",
        "\"just text\"",
        "42",
        "null",
        R"({"install_path": 5})",
        R"({"batch_mode": "yes"})",
    };
    for (const std::string& content : damaged) {
        SCOPED_TRACE("file: " + content);
        WriteFile(UserConfigPath(), content);
        const std::size_t entries_before = logger_->Entries().size();

        AppConfig loaded;
        // A broken file must never throw; Load falls back to defaults instead, with a save name
        // still filled in.
        ASSERT_NO_THROW(loaded = service_.Load());
        EXPECT_EQ(ReadFile(UserConfigPath()), content);
        EXPECT_EQ(loaded.api_key, "");
        EXPECT_EQ(loaded.install_path, service_.Defaults().install_path);
        EXPECT_TRUE(loaded.batch_mode);
        EXPECT_FALSE(loaded.save_name.empty());

        const std::vector<LogEntry> all = logger_->Entries();
        // Looks only at the entries this iteration added: exactly one error with the parse prefix.
        const std::vector<LogEntry> added(all.begin() + static_cast<std::ptrdiff_t>(entries_before),
                                          all.end());
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].level, log_level::kError);
        EXPECT_EQ(added[0].message.rfind(kParseMessage, 0), 0u) << added[0].message;
    }
}

TEST_F(ConfigServiceTest, ParseErrorsKeepTheSecretsOutOfTheLog) {
    // Three malformed files that contain a value text. The third breaks UTF-8 with a 0xff byte
    // inside the string.
    const std::vector<std::string> damaged = {
        R"({"hmac_secret": "s3cr3t-value)",
        R"({"api_key": s3cr3t-value})",
        "{\"api_key\": \"s3cr3t-value\xff\"}",
    };
    for (const std::string& content : damaged) {
        WriteFile(UserConfigPath(), content);
        service_.Load();
    }
    std::size_t reported = 0;
    for (const LogEntry& entry : logger_->Entries()) {
        EXPECT_EQ(entry.message.find("s3cr3t"), std::string::npos) << entry.message;
        if (entry.message.rfind(kParseMessage, 0) != 0) continue;
        ++reported;
        // The logged error keeps the parser's position text but not the offending input.
        EXPECT_NE(entry.message.find("parse error at line 1, column "), std::string::npos) << entry.message;
    }
    EXPECT_EQ(reported, damaged.size());
    EXPECT_EQ(ReadFile(logger_->LogFilePath()).find("s3cr3t"), std::string::npos);
}

TEST_F(ConfigServiceTest, EmptyMachineNameIsRefilledAndMachineIdReDerived) {
    // An empty machine name is refilled from MachineName(), and machine_id is derived again; a
    // non-empty name is kept as written.
    WriteFile(UserConfigPath(), R"({"machine_name_override": "", "api_key": "k"})");
    const AppConfig loaded = service_.Load();
    EXPECT_EQ(loaded.machine_name_override, MachineName());
    EXPECT_FALSE(loaded.machine_name_override.empty());
    EXPECT_EQ(loaded.machine_id, MachineId());

    WriteFile(UserConfigPath(), R"({"machine_name_override": "kule"})");
    EXPECT_EQ(service_.Load().machine_name_override, "kule");
}

TEST_F(ConfigServiceTest, FailedSaveReportsTheAtomicWriteMessageAndNoCreation) {
    // A file where the configuration folder belongs: nothing can be written there.
    WriteFile(UserConfigPath().parent_path(), "blocker");

    const OperationResult saved = service_.Save(service_.Defaults());
    EXPECT_FALSE(saved.success);
    // The failure message starts with the temporary-file write prefix and is also logged as an
    // error.
    EXPECT_EQ(saved.message.rfind("Gecici dosya yazilamadi: ", 0), 0u) << saved.message;
    EXPECT_TRUE(HasEntry(*logger_, log_level::kError, saved.message));

    // Load still returns defaults with a save name, but logs neither a new file nor a save, since
    // the write keeps failing.
    const AppConfig loaded = service_.Load();
    EXPECT_FALSE(loaded.save_name.empty());
    EXPECT_EQ(FindEntryStartingWith(logger_->Entries(), "Yeni config dosyasi olusturuldu: "), nullptr);
    EXPECT_EQ(FindEntryStartingWith(logger_->Entries(), "Config kaydedildi."), nullptr);
}

TEST_F(ConfigServiceTest, TextThatIsNotUtf8FailsTheSaveAndKeepsTheFile) {
    WriteFile(UserConfigPath(), "{}");
    AppConfig config = service_.Defaults();
    // A 0xff byte makes the text invalid UTF-8. Save reports a failure rather than throwing and
    // leaves the old file as it was.
    config.hmac_secret = "bad\xff";
    OperationResult saved;
    ASSERT_NO_THROW(saved = service_.Save(config));
    EXPECT_FALSE(saved.success);
    EXPECT_EQ(saved.message, "Config kaydedilemedi: gecersiz UTF-8 metin.");
    EXPECT_TRUE(HasEntry(*logger_, log_level::kError, saved.message));
    EXPECT_EQ(ReadFile(UserConfigPath()), "{}");
}

TEST_F(ConfigServiceTest, SaveTightensAnExistingFileToOwnerOnly) {
    WriteFile(UserConfigPath(), "{}");
    // The existing file starts readable by everyone; Save must bring it down to 0600.
    fs::permissions(UserConfigPath(), fs::perms(0644));
    ASSERT_TRUE(service_.Save(service_.Defaults()).success);
    EXPECT_EQ(fs::status(UserConfigPath()).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(ConfigServiceTest, HostedDefaultsForceTheFixedAddresses) {
    // Each change breaks a different hosted field.
    const std::vector<std::pair<std::string, std::function<void(AppConfig&)>>> changes = {
        {"package url", [](AppConfig& c) { c.package_url = "http://127.0.0.1:1/other.zip"; }},
        {"api url", [](AppConfig& c) { c.api_url = ""; }},
        {"install manifest url", [](AppConfig& c) { c.install_manifest_url = "http://127.0.0.1:1/m.json"; }},
        {"machine id", [](AppConfig& c) { c.machine_id = "someone-else"; }},
    };
    const AppConfig defaults = service_.Defaults();
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        AppConfig config = defaults;
        change(config);
        // ApplyHostedDefaults puts back all four fixed values and returns true. Called again, it
        // returns false, so its result tells whether anything changed.
        EXPECT_TRUE(service_.ApplyHostedDefaults(config));
        EXPECT_EQ(config.package_url, HostedPackageUrl());
        EXPECT_EQ(config.api_url, HostedApiUrl());
        EXPECT_EQ(config.install_manifest_url, "");
        EXPECT_EQ(config.machine_id, MachineId());
        EXPECT_FALSE(service_.ApplyHostedDefaults(config));
    }
}

TEST_F(ConfigServiceTest, BaseUrlComesFromTheEnvironmentWhenSet) {
    const std::string built_in = HostedBaseUrl();
    EXPECT_FALSE(built_in.empty());
    {
        // An empty value is ignored and the built-in base URL stays.
        ScopedEnv empty("DUSKMERE_HOSTED_BASE_URL", "");
        EXPECT_EQ(HostedBaseUrl(), built_in);
    }
    ScopedEnv override_url("DUSKMERE_HOSTED_BASE_URL", "http://127.0.0.1:18080/saves/");
    // A trailing slash on the override is dropped before the file names are appended.
    EXPECT_EQ(HostedBaseUrl(), "http://127.0.0.1:18080/saves");
    EXPECT_EQ(HostedPackageUrl(), "http://127.0.0.1:18080/saves/Duskmere_Server.zip");
    EXPECT_EQ(HostedApiUrl(), "http://127.0.0.1:18080/saves/savegame.php");
    EXPECT_EQ(service_.Defaults().api_url, "http://127.0.0.1:18080/saves/savegame.php");
}

TEST_F(ConfigServiceTest, ConfigBesideTheProgramWins) {
    TempFolder program_folder;
    const fs::path program = program_folder / "config_service_test";
    // A copy of this test binary in a fresh folder, so its config.json affects only that one
    // process.
    fs::copy_file(platform::ProgramFolder() / "config_service_test", program);
    WriteFile(program_folder / "config.json", R"({"save_name": "portable"})");
    WriteFile(UserConfigPath(), R"({"save_name": "per-user"})");

    const fs::path output = program_folder / "child-output.txt";
    ScopedEnv child(kPortableChildOutput, output.c_str());
    // The single quotes keep the path one shell word. Status 0 comes from the child's _Exit(0).
    ASSERT_EQ(std::system(("'" + program.string() + "'").c_str()), 0);

    const std::string reported = ReadFile(output);
    // The child took the config beside the program over the per-user file and did not touch the
    // per-user file.
    EXPECT_EQ(reported, PathToUtf8(program_folder / "config.json") + "\nportable\n");
    EXPECT_EQ(ReadFile(UserConfigPath()), R"({"save_name": "per-user"})");
}

}  // namespace
}  // namespace duskmere::core
