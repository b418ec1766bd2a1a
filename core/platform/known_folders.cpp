/*
 * Resolves the user's and the program's folders from environment variables, falling back to the
 * password database for the home folder, to fixed locations below it, or to /tmp; a folder that
 * cannot be resolved comes back as an empty path.
 */
#include "core/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace duskmere::core::platform {

namespace fs = std::filesystem;

namespace {
fs::path AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // Relative values are invalid for these variables and would move folders with the working folder.
    if (value == nullptr || value[0] != '/') return {};
    return fs::path(value);
}
}  // namespace

fs::path ProfileFolder() {
    if (fs::path home = AbsoluteFromEnvironment("HOME"); !home.empty()) return home;
    // The entry's strings are stored in this buffer; a record too large for 16384 bytes makes
    // getpwuid_r fail, and the folder stays empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // result stays null when the user has no entry, so it is checked besides the return value.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return fs::path(result->pw_dir);
    return {};
}

fs::path LocalAppDataFolder() {
    if (fs::path data = AbsoluteFromEnvironment("XDG_DATA_HOME"); !data.empty()) return data;
    const fs::path profile = ProfileFolder();
    if (profile.empty()) return {};
    return profile / ".local" / "share";
}

fs::path ProgramFolder() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return program.parent_path();
}

fs::path TempFolder() {
    if (fs::path temp = AbsoluteFromEnvironment("TMPDIR"); !temp.empty()) return temp;
    return fs::path("/tmp");
}

}  // namespace duskmere::core::platform
