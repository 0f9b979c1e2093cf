/*
 * Computes MD5 and SHA-256 through OpenSSL's EVP interface. A DigestStream is initialised by its
 * constructor, fed by Update and closed by a single Finish; the whole-buffer and whole-file
 * functions are built on such streams. Library failures become exceptions, which the file function
 * turns into nullopt.
 */
#include "platform/Md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "platform/Files.h"

namespace talvik {

namespace {

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

std::string ToLowerHex(const unsigned char* digest, std::size_t size) {
    constexpr const char* kDigits = "0123456789abcdef";
    std::string text(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: byte 0x3F gives '3', then 'f'.
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

struct DigestStream::Context {
    MdContext md{EVP_MD_CTX_new()};
};

DigestStream::DigestStream(Kind kind) : context_(std::make_unique<Context>()) {
    const EVP_MD* md = kind == Kind::Md5 ? EVP_md5() : EVP_sha256();
    // The context is null when its allocation failed, so that is tested before it is used.
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), md, nullptr) != 1) {
        throw std::runtime_error(kind == Kind::Md5 ? "MD5 is not available"
                                                   : "SHA-256 is not available");
    }
}

// Defined here, where Context is a complete type, because unique_ptr needs that to delete it.
DigestStream::~DigestStream() = default;

void DigestStream::Update(const void* data, std::size_t length) {
    // A zero length skips the library call, so `data` may then be null.
    if (length != 0 && EVP_DigestUpdate(context_->md.get(), data, length) != 1) {
        throw std::runtime_error("digest update failed");
    }
}

std::string DigestStream::Finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1) {
        throw std::runtime_error("digest finish failed");
    }
    // `length` is the digest's real size, not the array's: 16 bytes give 32 characters for MD5, 32
    // give 64 for SHA-256.
    return ToLowerHex(digest.data(), length);
}

std::string Md5OfBytes(const void* data, std::size_t length) {
    Md5OfBytesStream md5;
    md5.Update(data, length);
    return md5.Finish();
}

std::optional<FileSha256> Sha256OfRegularFile(const std::string& path) {
    // Without O_NONBLOCK a FIFO put in the file's place would block the open itself.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // The type is checked on the open descriptor rather than the path, so it holds for the very
    // file read below. `info` is looked at only after fstat has filled it.
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    try {
        Sha256OfBytesStream sha256;
        FileSha256 state;
        constexpr std::size_t kBuffer = 1 << 16;
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
        for (;;) {
            const ssize_t got = ::read(file.get(), buffer.get(), kBuffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            // Counts the bytes actually hashed instead of taking st_size, so size and digest agree
            // even if the file grows meanwhile.
            state.size += static_cast<std::uint64_t>(got);
            sha256.Update(buffer.get(), static_cast<std::size_t>(got));
        }
        state.sha256 = sha256.Finish();
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace talvik
