#pragma once
// The one path order shared by every machine that syncs a save: component by component, each component
// compared as UTF-16 code units. UTF-8 byte order differs from it (a character above U+FFFF is a surrogate
// pair in UTF-16 and so sorts below U+E000..U+FFFF), and the manifest's overall hash depends on the order, so
// the order is computed here rather than taken from the platform's path type.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace duskmere::core {

// The UTF-16 code units of a UTF-8 text. A byte that is not part of a valid UTF-8 sequence becomes the lone
// surrogate 0xDC00 + byte, so distinct byte strings never collapse into the same key.
std::u16string Utf16CodeUnits(std::string_view utf8);

// The sort key of a path: one UTF-16 text per component. Comparing keys as vectors gives the order above (a
// component that is a prefix of another sorts first, a separator before every other character).
std::vector<std::u16string> Utf16PathKey(const std::filesystem::path& path);

bool Utf16PathLess(const std::filesystem::path& left, const std::filesystem::path& right);

// Sorts in place by the order above.
void SortByUtf16PathOrder(std::vector<std::filesystem::path>& paths);

}  // namespace duskmere::core
