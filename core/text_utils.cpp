/*
 * Free functions for text handling: paths built from and read back as UTF-8 byte strings, trimming
 * of ASCII white space, quoting for a command line, turning characters that file names cannot hold
 * into underscores, comparing dotted version numbers and making random GUID texts. SafeFileName
 * ends with Trim, and CompareVersions splits both inputs with VersionNumbers before comparing
 * them; the other functions stand alone and share no state.
 */
#include "core/text_utils.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace duskmere::core {

std::filesystem::path PathFromUtf8(std::string_view text) {
    // Paths on this platform are byte strings that hold UTF-8; a Windows build converts here.
    return std::filesystem::path(std::string(text));
}

// On this platform string() returns the path's native bytes unchanged, so a path made by
// PathFromUtf8 gives back the same text.
std::string PathToUtf8(const std::filesystem::path& path) { return path.string(); }

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string Trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string QuoteIfNeeded(std::string_view text) {
    // Only a space or a double quote makes quoting happen, and an empty text comes back empty; the
    // text a"b turns into "a\"b", outer quotes included.
    if (text.empty() || text.find_first_of(" \"") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string SafeFileName(std::string_view text) {
    std::string safe(text);
    for (char& c : safe) {
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    // Trimming comes after the replacement, so " a:b " ends as "a_b".
    return Trim(safe);
}

namespace {
std::vector<int> VersionNumbers(std::string_view text) {
    std::vector<int> numbers;
    std::string run;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            run += c;
        } else if (c == '.') {
            // A dot ends a run, and an empty run such as the one between the two dots in 1..2 adds
            // no number, so 1..2 reads as [1, 2].
            if (!run.empty()) numbers.push_back(std::stoi(run));
            run.clear();
        }
    }
    // The last run has no dot after it, so it is added here.
    if (!run.empty()) numbers.push_back(std::stoi(run));
    return numbers;
}
}  // namespace

int CompareVersions(std::string_view left, std::string_view right) {
    const std::vector<int> a = VersionNumbers(left);
    const std::vector<int> b = VersionNumbers(right);
    // A part that one side lacks counts as zero, so 1.0 equals 1; parts compare as integers, so
    // 1.2 against 1.10 compares 2 with 10 and gives -1.
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x < y) return -1;
        if (x > y) return 1;
    }
    return 0;
}

std::string NewGuidText() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 only on success; any other result throws instead of returning a GUID
    // built from the zero-filled array.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("random source failed");
    // A version 4, variant 1 GUID, as the system generator would make.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The masks set the top four bits of byte 6 to 0100 and the top two bits of byte 8 to 10.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // Room for 36 characters plus the terminating zero that snprintf writes; the returned string
    // takes exactly the 36.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, 36);
}

}  // namespace duskmere::core
