#include "core/hashing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/temp_folder.h"

namespace duskmere::core {
namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256Hex, KnownVectors) {
    EXPECT_EQ(Sha256Hex(""), kEmptySha256);
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(ToHexLower, IsLowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(ToHexLower(""), "");
    EXPECT_EQ(ToHexLower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

TEST(HmacSha256Hex, KnownVectorsAndEmptyKeyIsStillHmac) {
    // RFC 4231 test case 2.
    EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Vectors from `openssl dgst -sha256 -hmac`.
    EXPECT_EQ(HmacSha256Hex("key", "abc"), "9c196e32dc0175f86f4b1cb89289d6619de6bee699e4c378e68309ed97a1a6ab");
    EXPECT_EQ(HmacSha256Hex("abc", "key"), "9d28704fef5d80343e0414af684ab7422164f6ba4751c700d072406cd37c10ed");
    EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_NE(HmacSha256Hex("", ""), kEmptySha256);
}

TEST(Sha256FileHex, HashesContentInPiecesAcrossBufferBoundaries) {
    test::TempFolder folder;
    test::WriteFile(folder / "empty.bin", "");
    EXPECT_EQ(Sha256FileHex(folder / "empty.bin"), kEmptySha256);

    // Larger than one read buffer, and not a multiple of it.
    std::string big(3 * (1 << 20) + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
    test::WriteFile(folder / "big.bin", big);
    EXPECT_EQ(Sha256FileHex(folder / "big.bin"), Sha256Hex(big));
}

TEST(Sha256FileHex, FileOpenForWritingStillHashes) {
    test::TempFolder folder;
    const auto path = folder / "live.sav";
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    EXPECT_EQ(Sha256FileHex(path), Sha256Hex("abc"));
    ::close(writer);
}

TEST(Sha256FileHex, MissingFileThrowsFileOpenFailed) {
    test::TempFolder folder;
    try {
        Sha256FileHex(folder / "missing.bin");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "file open failed");
    }
}

}  // namespace
}  // namespace duskmere::core
