#pragma once
// A folder's content as one comparable value, for tests that check what an operation left on disk.

#include <filesystem>
#include <map>
#include <string>

namespace duskmere::test {

// Relative path ("/"-separated) -> value.
using Tree = std::map<std::string, std::string>;

// Every regular file with its content.
Tree ReadFileTree(const std::filesystem::path& folder);

// Every entry: files with their content, folders as "<dir>", links as "-> target" (never followed).
Tree ReadEntryTree(const std::filesystem::path& folder);

}  // namespace duskmere::test
