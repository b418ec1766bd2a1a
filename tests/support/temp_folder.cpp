/*
 * Provides temporary folders, whole-file reads and writes, scoped environment variables and a
 * temporary home for tests. TempFolder creates a unique directory with mkdtemp and removes it with
 * all its contents on destruction. ScopedEnv remembers whether a variable was set, and its old
 * value, so its destructor can restore exactly that state. TempHome points HOME and XDG_DATA_HOME
 * into its own folder and relies on the order in which its members are built and destroyed.
 */
#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace duskmere::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "duskmere-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the pattern string becomes the created path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // Errors are collected and ignored, because a destructor must not throw.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so the removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Symlinks are skipped, so folders they point to outside the temporary folder keep their
        // permissions.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& file, std::string_view bytes) {
    // A bare file name has no parent path, so no folder is created for it.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may replace the string that getenv pointed to.
    if (const char* old = getenv(name_.c_str())) {
        had_value_ = true;
        old_value_ = old;
    }
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_value_)
        setenv(name_.c_str(), old_value_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// folder_ is declared first, so it exists before HOME points into it; on destruction the variables
// are restored before the folder is removed.
TempHome::TempHome()
    : home_("HOME", folder_.path().c_str()),
      data_home_("XDG_DATA_HOME", (folder_.path() / ".local" / "share").c_str()) {}

}  // namespace duskmere::test
