#pragma once
// The user's folders and the program's own folder. An unresolvable folder gives an empty path.

#include <filesystem>

namespace duskmere::core::platform {

// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path LocalAppDataFolder();
// $HOME, else the password database's home folder.
std::filesystem::path ProfileFolder();
// The folder of the running executable (/proc/self/exe).
std::filesystem::path ProgramFolder();
// $TMPDIR, else /tmp.
std::filesystem::path TempFolder();

}  // namespace duskmere::core::platform
