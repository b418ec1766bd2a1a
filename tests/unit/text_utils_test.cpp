/*
 * Checks the shared text helpers: quoting for a command line, file-name cleaning, trimming,
 * version comparison, GUID text and UTF-8 path round trips. Most tests feed fixed inputs and
 * compare outputs; the GUID test adds a local format checker and a set to catch repeats.
 */
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace duskmere::core {
namespace {

TEST(QuoteIfNeeded, QuotesOnlyTextWithBlanksOrQuotes) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"/srv/duskmere/server.log", "/srv/duskmere/server.log"},
        {"/home/a b/Player-server.log", "\"/home/a b/Player-server.log\""},
        {"say\"hi", "\"say\\\"hi\""},
        {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},  // backslashes are not doubled
    };
    for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.input), c.expected) << c.input;
}

TEST(SafeFileName, ReplacesReservedCharactersAndTrims) {
    // Each reserved character becomes one underscore and outer blanks are trimmed, while inner
    // blanks survive, as the next call shows.
    EXPECT_EQ(SafeFileName("  a\"b*c/d:e<f>g?h\\i|j  "), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(SafeFileName("World One"), "World One");
    EXPECT_EQ(SafeFileName("D\xC3\xBCnya"), "D\xC3\xBCnya");  // UTF-8 letters survive
}

TEST(Trim, RemovesSurroundingWhiteSpaceOnly) {
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
}

TEST(CompareVersions, ComparesNumericRuns) {
    struct Case {
        const char* left;
        const char* right;
        int expected;
    };
    // Versions compare by numeric runs, so 1.10 beats 1.9; missing runs count as zero, and empty
    // runs and letters such as v or -beta are skipped.
    const Case cases[] = {
        {"1.0", "1.0.0", 0},   {"2", "1.9.9", 1},     {"1.2.0", "1.2", 0}, {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},   {"v1.2", "1.2", 0},    {"1.2-beta", "1.2", 0}, {"", "0", 0},
        {"1..2", "1.2", 0},    {"0.9", "1", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
}

TEST(CompareVersions, HugeRunThrowsOutOfRange) {
    // The run does not fit the integer type the conversion uses, and it throws out_of_range
    // instead of wrapping.
    EXPECT_THROW(CompareVersions("1.99999999999", "1.0"), std::out_of_range);
}

// 8-4-4-4-12 upper-case hex digits, version 4, variant 1.
bool IsGuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Position 14 holds the version digit, and position 19 the variant, which must be 8, 9, A or
    // B.
    return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

TEST(NewGuidText, IsUpperCaseWithoutBracesAndUnique) {
    // These negative checks confirm the helper rejects braces and lower-case digits before the
    // loop relies on it.
    EXPECT_FALSE(IsGuidText("{00000000-0000-4000-8000-000000000000}"));
    EXPECT_FALSE(IsGuidText("00000000-0000-4000-8000-00000000000a"));
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = NewGuidText();
        EXPECT_TRUE(IsGuidText(guid)) << guid;
        seen.insert(guid);
    }
    // A repeated GUID would shrink the set below 200.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(PathText, RoundTripsUtf8) {
    const std::string text = "saves/D\xC3\xBCnya/\xF0\x9F\x98\x80.sav";
    // Non-ASCII text, including a four-byte sequence, must come back byte for byte.
    EXPECT_EQ(PathToUtf8(PathFromUtf8(text)), text);
}

}  // namespace
}  // namespace duskmere::core
