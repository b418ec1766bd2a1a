/*
 * Computes SHA-256 digests and HMAC-SHA-256 through OpenSSL and turns raw digest bytes into
 * lower-case hex. Unkeyed text and file hashing share one flow: NewSha256Context starts a digest,
 * updates feed it bytes and FinishDigest returns the raw result. Keyed input goes through
 * OpenSSL's one-shot HMAC call instead. The context and the file descriptor are held by RAII
 * wrappers, so a throw part-way still frees the context and closes the file.
 */
#include "core/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

namespace duskmere::core {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

DigestContext NewSha256Context() {
    DigestContext context(EVP_MD_CTX_new());
    // Both a failed allocation and a failed init throw, so callers only ever get a context ready
    // for updates.
    if (!context) throw std::runtime_error("BCryptOpenAlgorithmProvider failed");
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("BCryptCreateHash failed");
    return context;
}

std::string FinishDigest(EVP_MD_CTX* context) {
    // EVP_MAX_MD_SIZE fits any digest; for SHA-256 the length comes back as 32 bytes.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) throw std::runtime_error("BCryptFinishHash failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Owns one descriptor and closes it when leaving scope; copying is deleted so it is closed only
// once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string ComputeSha256(std::string_view input, std::optional<std::string_view> key) {
    if (key) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // An empty key is still an HMAC key; OpenSSL wants a non-null pointer for it.
        static const unsigned char kEmpty = 0;
        const void* key_bytes = key->empty() ? static_cast<const void*>(&kEmpty) : key->data();
        // The key length is passed as int because that is the type HMAC takes; the 32-byte result
        // lands in digest.
        if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key->size()),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length) == nullptr)
            throw std::runtime_error("BCryptHashData failed");
        return std::string(reinterpret_cast<const char*>(digest), length);
    }
    DigestContext context = NewSha256Context();
    // An empty input skips the update; finishing an untouched context gives the digest of empty
    // input.
    if (!input.empty() && EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1)
        throw std::runtime_error("BCryptHashData failed");
    return FinishDigest(context.get());
}

std::string ToHexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // Each byte becomes two characters, high nibble first: 0xA7 gives "a" then "7", so 32
        // digest bytes give 64 characters.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(std::string_view text) { return ToHexLower(ComputeSha256(text)); }

std::string Sha256FileHex(const std::filesystem::path& file) {
    // Opened read-only without any lock, so a file another process is writing still hashes.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw std::runtime_error("file open failed");
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    DigestContext context = NewSha256Context();
    // Streamed in pieces: memory stays flat and files of any size hash.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; a count of zero is end of file.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::runtime_error("file read failed");
        if (count == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1)
            throw std::runtime_error("BCryptHashData failed");
    }
    return ToHexLower(FinishDigest(context.get()));
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
    return ToHexLower(ComputeSha256(message, key));
}

}  // namespace duskmere::core
