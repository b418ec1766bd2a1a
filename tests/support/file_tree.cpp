/*
 * Walks a folder recursively into a sorted map keyed by "/"-separated paths relative to that
 * folder, so two trees compare with ==. One variant keeps only regular files with their content;
 * the other records every entry. A missing folder yields an empty map instead of an iterator
 * error.
 */
#include "tests/support/file_tree.h"

#include "tests/support/temp_folder.h"

namespace duskmere::test {

namespace fs = std::filesystem;

Tree ReadFileTree(const fs::path& folder) {
    Tree tree;
    if (!fs::exists(folder)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_regular_file follows symlinks, so a link to a file is listed with its target's
        // content.
        if (entry.is_regular_file())
            tree[entry.path().lexically_relative(folder).generic_string()] = ReadFile(entry);
    }
    return tree;
}

Tree ReadEntryTree(const fs::path& folder) {
    Tree tree;
    if (!fs::exists(folder)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        // The symlink test must come first because is_directory follows links, so a link to a
        // folder would otherwise be recorded as "<dir>".
        if (entry.is_symlink())
            tree[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[relative] = "<dir>";
        else
            tree[relative] = ReadFile(entry.path());
    }
    return tree;
}

}  // namespace duskmere::test
