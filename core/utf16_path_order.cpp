/*
 * Builds the path sort key that every machine shares: each path component is read as UTF-8, turned
 * into UTF-16 code units, and the resulting vector of texts is compared lexicographically.
 * DecodeUtf8 checks and decodes one sequence for Utf16CodeUnits, Utf16PathKey applies that to each
 * component, and Utf16PathLess and SortByUtf16PathOrder both order paths by these keys.
 */
#include "core/utf16_path_order.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/text_utils.h"

namespace duskmere::core {

namespace {

// Length of the UTF-8 sequence that starts at text[index] and its code point, or 0 when the bytes there are
// not a valid, shortest-form sequence of a Unicode scalar value.
std::size_t DecodeUtf8(std::string_view text, std::size_t index, char32_t& code_point) {
    const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text[index + offset]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // This check comes before any continuation byte is read, so a sequence cut off at the end of
    // the text is refused instead of being read past the end.
    if (index + length > text.size()) return 0;
    for (std::size_t offset = 1; offset < length; ++offset) {
        if ((byte(offset) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(offset) & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above U+10FFFF
    // and the surrogate range; E2 82 AC decodes to 0x20AC, which is at least 0x800, so the length
    // is 3.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

}  // namespace

std::u16string Utf16CodeUnits(std::string_view utf8) {
    std::u16string units;
    // Each UTF-8 byte gives at most one code unit (a 4-byte sequence gives two), so the byte count
    // is always enough room.
    units.reserve(utf8.size());
    std::size_t index = 0;
    while (index < utf8.size()) {
        char32_t code_point = 0;
        const std::size_t length = DecodeUtf8(utf8, index, code_point);
        if (length == 0) {
            // The unreadable byte alone is consumed and decoding goes on at the next byte; 0xFF
            // becomes 0xDCFF.
            units.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(utf8[index])));
            ++index;
            continue;
        }
        if (code_point >= 0x10000) {
            // U+1F600 gives offset 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low
            // unit is 0xDC00 + 0x200 = 0xDE00.
            const char32_t offset = code_point - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code_point));
        }
        index += length;
    }
    return units;
}

std::vector<std::u16string> Utf16PathKey(const std::filesystem::path& path) {
    std::vector<std::u16string> key;
    for (const auto& component : path) {
        // A trailing separator shows up as an empty component; a run of separators counts as one.
        if (component.empty()) continue;
        key.push_back(Utf16CodeUnits(PathToUtf8(component)));
    }
    return key;
}

bool Utf16PathLess(const std::filesystem::path& left, const std::filesystem::path& right) {
    return Utf16PathKey(left) < Utf16PathKey(right);
}

void SortByUtf16PathOrder(std::vector<std::filesystem::path>& paths) {
    std::vector<std::pair<std::vector<std::u16string>, std::filesystem::path>> keyed;
    keyed.reserve(paths.size());
    // Each key is built once here, not twice for every comparison; the paths are moved into the
    // pairs and moved back after sorting.
    for (auto& path : paths) keyed.emplace_back(Utf16PathKey(path), std::move(path));
    std::sort(keyed.begin(), keyed.end(), [](const auto& left, const auto& right) {
        if (left.first != right.first) return left.first < right.first;
        // Paths with equal keys, such as a/b and a/b/, are ordered by their native text, so the
        // result does not depend on how the sort handles ties.
        return left.second.native() < right.second.native();
    });
    paths.clear();
    for (auto& entry : keyed) paths.push_back(std::move(entry.second));
}

}  // namespace duskmere::core
