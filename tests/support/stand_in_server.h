#pragma once
// The stand-in game server in tests: where the build put it, a configuration that runs it inside a temporary
// folder, and probes of the processes it runs as (arguments, process group, children of the test).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "tests/support/temp_folder.h"

namespace duskmere::test {

// The stand-in's executable in this build tree.
std::filesystem::path StandInServerPath();

// A configuration that starts the stand-in with its data folder, log file and save under data_folder, an
// owner id set (so it has a save folder) and the given save name.
core::AppConfig StandInConfig(const std::filesystem::path& data_folder, std::string save_name = "world one");
// <persistent data path>/CloudSaves/<owner>/v4/<save name> of that configuration.
std::filesystem::path StandInSaveFolder(const core::AppConfig& config);
// Writes config.json where a launcher running under this temporary home loads it.
void WriteLauncherConfig(const TempHome& home, const core::AppConfig& config);

// Polls the condition every few milliseconds until it holds or the timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// True when the file exists and holds the text.
bool FileContains(const std::filesystem::path& file, std::string_view text);

// The argv of a running process, from /proc/<pid>/cmdline.
std::vector<std::string> ProcessArguments(pid_t pid);
// Processes whose parent is this test process (zombies included).
std::vector<pid_t> ChildrenOfThisProcess();
// True when the process exists and is not a zombie.
bool IsLiveProcess(pid_t pid);
// True when no process of the group exists any more: kill(-pgid, 0) fails with ESRCH.
bool ProcessGroupGone(pid_t pgid);
// Kills a server a test left running on purpose (its whole group) and reaps it.
void KillAndReap(pid_t pid);

}  // namespace duskmere::test
