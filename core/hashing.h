#pragma once
// SHA-256 and HMAC-SHA-256 on OpenSSL; every text result is lower-case hex.
// Failures throw std::runtime_error with fixed messages (e.g. "file open failed").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace duskmere::core {

// Digest bytes; with a key (even an empty one) the digest is HMAC-SHA-256 under that key.
std::string ComputeSha256(std::string_view input, std::optional<std::string_view> key = std::nullopt);
std::string ToHexLower(std::string_view bytes);
std::string Sha256Hex(std::string_view text);
// Streams the file in pieces, so memory does not grow with its size.
std::string Sha256FileHex(const std::filesystem::path& file);
std::string HmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace duskmere::core
