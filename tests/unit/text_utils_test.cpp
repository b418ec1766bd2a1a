#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <regex>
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
    const Case cases[] = {
        {"1.0", "1.0.0", 0},   {"2", "1.9.9", 1},     {"1.2.0", "1.2", 0}, {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},   {"v1.2", "1.2", 0},    {"1.2-beta", "1.2", 0}, {"", "0", 0},
        {"1..2", "1.2", 0},    {"0.9", "1", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
}

TEST(CompareVersions, HugeRunThrowsOutOfRange) {
    EXPECT_THROW(CompareVersions("1.99999999999", "1.0"), std::out_of_range);
}

TEST(NewGuidText, IsUpperCaseWithoutBracesAndUnique) {
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string guid = NewGuidText();
        EXPECT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(PathText, RoundTripsUtf8) {
    const std::string text = "saves/D\xC3\xBCnya/\xF0\x9F\x98\x80.sav";
    EXPECT_EQ(PathToUtf8(PathFromUtf8(text)), text);
}

}  // namespace
}  // namespace duskmere::core
