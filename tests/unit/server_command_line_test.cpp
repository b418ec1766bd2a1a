/*
 * Checks how an AppConfig becomes the server's argument list, its single display command line and
 * its process argument list, and how the config is validated before launch. The fixture creates an
 * empty executable file in a temporary folder and fills config_ with paths under it. Table-driven
 * tests copy config_, let a lambda change the copy, and compare the result with rows built from
 * base_, the resolved folder path. Display rows quote paths that hold blanks or quotes, while
 * process rows keep the raw resolved path in one element.
 */
#include "core/server_command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config_service.h"
#include "core/text_utils.h"
#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempFolder;
using test::TempHome;
using test::WriteFile;
using Args = std::vector<std::string>;

class ServerCommandLineTest : public ::testing::Test {
  protected:
    // Runs before each test, so every test starts from this config with a real executable file on
    // disk; the validation rows need that file to exist to get past the executable checks.
    void SetUp() override {
        WriteFile(temp_ / "server/DuskmereServer.exe", "");
        config_.server_exe_path = PathToUtf8(temp_ / "server/DuskmereServer.exe");
        config_.save_name = "World1";
        config_.persistent_data_path = PathToUtf8(temp_ / "data");
        config_.log_file_path = PathToUtf8(temp_ / "data/Player-server.log");
    }

    // Declared before base_ so the folder exists when base_ is initialised from its path, since
    // members are initialised in declaration order.
    TempFolder temp_;
    // The temporary folder itself may sit behind a symbolic link; the command line shows the resolved path.
    const std::string base_ = PathToUtf8(fs::weakly_canonical(temp_.path()));
    // Holds the fixture values; the table tests change only copies, so one case cannot leak into
    // the next.
    AppConfig config_;
};

// One row of the argument table: change edits a copy of the fixture config, and expected builds
// the whole argument vector from the resolved base path, which is only known at run time.
struct ArgumentCase {
    std::string name;
    std::function<void(AppConfig&)> change;
    std::function<Args(const std::string& base)> expected;
};

TEST_F(ServerCommandLineTest, ArgumentRowsFollowTheConfiguration) {
    const std::vector<ArgumentCase> cases = {
        {"defaults", [](AppConfig&) {},
         [](const std::string& b) {
             // Every switch is on here, so each bare flag appears along with the log file and
             // address pairs; ports, worker count and the True/False words come from the AppConfig
             // fields SetUp leaves untouched.
             return Args{"-batchMode",
                         "-nographics",
                         "-timestamps",
                         "-logFile",
                         b + "/data/Player-server.log",
                         "-saveName",
                         "World1",
                         "-persistentDataPath",
                         b + "/data",
                         "-gamePort",
                         "9876",
                         "-queryPort",
                         "9877",
                         "-hostServer",
                         "-secure",
                         "False",
                         "-lanMode",
                         "True",
                         "-address",
                         "127.0.0.1",
                         "-keepAliveOnError",
                         "-job-worker-count",
                         "3",
                         "-userSave"};
         }},
        {"no log file, owner set, no address",
         [](AppConfig& c) {
             // An empty log path drops both -logFile and its value, and an empty address drops the
             // -address pair, while a non-empty owner adds an -owner pair right after the query
             // port.
             c.log_file_path = "";
             c.owner_steamid = "76561198000000000";
             c.bind_address = "";
         },
         [](const std::string& b) {
             return Args{"-batchMode",
                         "-nographics",
                         "-timestamps",
                         "-saveName",
                         "World1",
                         "-persistentDataPath",
                         b + "/data",
                         "-gamePort",
                         "9876",
                         "-queryPort",
                         "9877",
                         "-owner",
                         "76561198000000000",
                         "-hostServer",
                         "-secure",
                         "False",
                         "-lanMode",
                         "True",
                         "-keepAliveOnError",
                         "-job-worker-count",
                         "3",
                         "-userSave"};
         }},
        {"switches off, words flipped, odd numbers",
         [](AppConfig& c) {
             // Bare switches that are off vanish entirely, while -secure and -lanMode stay as
             // pairs in every row here, with True or False spelt out.
             c.batch_mode = c.nographics = c.timestamps = c.host_server = false;
             c.keep_alive_on_error = c.user_save = false;
             c.secure = true;
             c.lan_mode = false;
             // Ports and the worker count are printed as given with no range check, so 0, 65535
             // and -2 appear verbatim.
             c.game_port = 0;
             c.query_port = 65535;
             c.job_worker_count = -2;
             // An empty save name still keeps -saveName followed by an empty element.
             c.save_name = "";
         },
         [](const std::string& b) {
             return Args{"-logFile",
                         b + "/data/Player-server.log",
                         "-saveName",
                         "",
                         "-persistentDataPath",
                         b + "/data",
                         "-gamePort",
                         "0",
                         "-queryPort",
                         "65535",
                         "-secure",
                         "True",
                         "-lanMode",
                         "False",
                         "-address",
                         "127.0.0.1",
                         "-job-worker-count",
                         "-2"};
         }},
        {"paths are resolved and quoted when they hold a blank",
         [](AppConfig& c) {
             // The . and .. segments are resolved away: data/../my data/./x becomes base/my
             // data/x, and the blank in it then forces quotes.
             c.persistent_data_path += "/../my data/./x";
             // Player-server.log/.. collapses back to data; the embedded quotes force quoting of
             // the whole path, and each one is escaped with a backslash.
             c.log_file_path += "/../\"q\".log";
         },
         [](const std::string& b) {
             return Args{"-batchMode",
                         "-nographics",
                         "-timestamps",
                         "-logFile",
                         "\"" + b + "/data/\\\"q\\\".log\"",
                         "-saveName",
                         "World1",
                         "-persistentDataPath",
                         "\"" + b + "/my data/x\"",
                         "-gamePort",
                         "9876",
                         "-queryPort",
                         "9877",
                         "-hostServer",
                         "-secure",
                         "False",
                         "-lanMode",
                         "True",
                         "-address",
                         "127.0.0.1",
                         "-keepAliveOnError",
                         "-job-worker-count",
                         "3",
                         "-userSave"};
         }},
    };
    for (const ArgumentCase& c : cases) {
        // All rows share one EXPECT, so the trace names the failing case in the output.
        SCOPED_TRACE(c.name);
        AppConfig config = config_;
        c.change(config);
        EXPECT_EQ(BuildServerArguments(config), c.expected(base_));
    }
}

TEST_F(ServerCommandLineTest, NormalisedPathsAreAbsoluteAndQuotedOnlyWhenNeeded) {
    // Dot segments are removed and the relative part is joined to the resolved base, with no
    // quotes since nothing needs them.
    EXPECT_EQ(NormalizePathForCommandLine(temp_ / "a/./b/../c"), base_ + "/a/c");
    EXPECT_EQ(NormalizePathForCommandLine(temp_ / "with blank"), "\"" + base_ + "/with blank\"");
    // An empty path stays empty rather than turning into the current directory.
    EXPECT_EQ(NormalizePathForCommandLine(""), "");
    // A relative path is resolved against the process's current directory, so the expected text is
    // built the same way.
    const std::string relative = NormalizePathForCommandLine("relative/file.log");
    EXPECT_EQ(relative, PathToUtf8(fs::weakly_canonical(fs::current_path() / "relative/file.log")));
}

// Uses the configuration service defaults under a temporary home instead of the fixture, so the
// data and log paths come from the default location under that home, which holds a blank and is
// therefore quoted.
TEST(ServerCommandLine, DefaultConfigurationGivesTheDocumentedCommandLine) {
    TempHome home;
    ConfigService service(nullptr);
    AppConfig config = service.Defaults();
    WriteFile(home.path() / "server/DuskmereServer.exe", "");
    config.server_exe_path = PathToUtf8(home.path() / "server/DuskmereServer.exe");

    // Expected paths use the resolved home, so a symbolic link in the temporary location does not
    // break the comparison.
    const std::string h = PathToUtf8(fs::weakly_canonical(home.path()));
    const std::string data = h + "/AppData/LocalLow/Gloamcraft Studios/Duskmere";
    EXPECT_EQ(BuildServerCommandLine(config),
              h + "/server/DuskmereServer.exe -batchMode -nographics -timestamps -logFile \"" + data +
                  "/Player-server.log\" -saveName " + config.save_name + " -persistentDataPath \"" + data +
                  "\" -gamePort 9876 -queryPort 9877 -hostServer -secure False -lanMode True -address "
                  "127.0.0.1 -keepAliveOnError -job-worker-count 3 -userSave");
}

// Only the executable path has a blank here, so it is the one quoted element, and the empty save
// name leaves two spaces after -saveName: elements are joined with single spaces, and an empty one
// is neither dropped nor quoted.
TEST_F(ServerCommandLineTest, CommandLineJoinsElementsAsTheyAre) {
    WriteFile(temp_ / "my server/DuskmereServer.exe", "");
    config_.server_exe_path = PathToUtf8(temp_ / "my server/DuskmereServer.exe");
    config_.save_name = "";
    config_.batch_mode = config_.nographics = config_.timestamps = false;
    config_.log_file_path = "";
    const std::string line = BuildServerCommandLine(config_);
    // rfind at position 0 tests that the line starts with this prefix; the flags after -gamePort
    // are not checked here.
    EXPECT_EQ(line.rfind("\"" + base_ + "/my server/DuskmereServer.exe\" -saveName  -persistentDataPath " +
                             base_ + "/data -gamePort",
                         0),
              0u)
        << line;
}

// Process rows are handed to the new process as separate elements, so they carry the resolved path
// without added quotes or escapes, while display rows quote and escape it.
TEST_F(ServerCommandLineTest, ProcessArgumentsKeepBlanksInsideOneElement) {
    config_.save_name = "My World";
    config_.persistent_data_path = PathToUtf8(temp_ / "my data/./sub/../inner");
    config_.log_file_path = PathToUtf8(temp_ / "my data/server \"x\".log");

    const Args display = BuildServerArguments(config_);
    const Args process = BuildServerProcessArguments(config_);
    // Both lists must line up for the index checks below: 4 is the log file value, 6 the save name
    // and 8 the data path.
    ASSERT_EQ(process.size(), display.size());
    EXPECT_EQ(process[4], base_ + "/my data/server \"x\".log");
    EXPECT_EQ(display[4], "\"" + base_ + "/my data/server \\\"x\\\".log\"");
    // A save name with a blank is not quoted in either form; quoting applies only to the paths.
    EXPECT_EQ(process[6], "My World");
    EXPECT_EQ(display[6], "My World");
    EXPECT_EQ(process[8], base_ + "/my data/inner");
    EXPECT_EQ(display[8], "\"" + base_ + "/my data/inner\"");
    // Everything but the paths is the same in both forms.
    for (std::size_t i = 0; i < process.size(); ++i) {
        if (i == 4 || i == 8) continue;
        EXPECT_EQ(process[i], display[i]) << "element " << i;
    }
}

// change also receives the temporary folder so a row could point fields at files there; every row
// here ignores it.
struct ValidationCase {
    std::string name;
    std::function<void(AppConfig&, const fs::path& temp)> change;
    std::string expected_message;  // empty: valid
};

// Only the first failing check is reported, in this order: executable path empty, executable
// missing, save name empty, data path empty. Each row also breaks the later fields to prove the
// earlier check wins.
TEST_F(ServerCommandLineTest, ValidationChecksInOrder) {
    // Never created, so this path is sure to be absent.
    const std::string missing = PathToUtf8(temp_ / "server/Missing.exe");
    const std::vector<ValidationCase> cases = {
        {"valid", [](AppConfig&, const fs::path&) {}, ""},
        {"empty executable wins over the rest",
         [](AppConfig& c, const fs::path&) {
             c.server_exe_path = "";
             c.save_name = "";
             c.persistent_data_path = "";
         },
         "Server executable yolu bos."},
        {"missing executable",
         [&](AppConfig& c, const fs::path&) {
             c.server_exe_path = missing;
             c.save_name = "";
         },
         "Server executable bulunamadi: " + missing},
        {"empty save name",
         [](AppConfig& c, const fs::path&) {
             c.save_name = "";
             c.persistent_data_path = "";
         },
         "Save name bos olamaz."},
        {"empty data path", [](AppConfig& c, const fs::path&) { c.persistent_data_path = ""; },
         "Persistent data path bos olamaz."},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config = config_;
        c.change(config, temp_.path());
        const OperationResult result = ValidateServerConfig(config);
        // success must be true exactly when the expected message is empty, so a valid config also
        // returns an empty message.
        EXPECT_EQ(result.success, c.expected_message.empty());
        EXPECT_EQ(result.message, c.expected_message);
    }
}

TEST_F(ServerCommandLineTest, SystemErrorDuringTheExistenceTestThrows) {
    // A name longer than the system allows makes the existence test fail with an error, not "absent".
    config_.server_exe_path = PathToUtf8(temp_ / std::string(300, 'n'));
    // The filesystem error escapes ValidateServerConfig instead of becoming a failed
    // OperationResult.
    EXPECT_THROW(ValidateServerConfig(config_), fs::filesystem_error);
}

}  // namespace
}  // namespace duskmere::core
