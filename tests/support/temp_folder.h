#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of a test.

#include <filesystem>
#include <string>
#include <string_view>

namespace duskmere::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void WriteFile(const std::filesystem::path& file, std::string_view bytes);
std::string ReadFile(const std::filesystem::path& file);

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_value_ = false;
    std::string old_value_;
};

// A temporary home: HOME and XDG_DATA_HOME point into a fresh folder while the object lives.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path DataHome() const { return folder_.path() / ".local" / "share"; }

private:
    TempFolder folder_;
    ScopedEnv home_;
    ScopedEnv data_home_;
};

}  // namespace duskmere::test
