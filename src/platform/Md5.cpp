#include "platform/Md5.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace talvik {

namespace {

using Digest = std::array<unsigned char, 16>;

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

std::string ToLowerHex(const Digest& digest) {
    constexpr const char* kDigits = "0123456789abcdef";
    std::string text(digest.size() * 2, '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

struct Md5OfBytesStream::Context {
    MdContext md{EVP_MD_CTX_new()};
};

Md5OfBytesStream::Md5OfBytesStream() : context_(std::make_unique<Context>()) {
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available");
    }
}

Md5OfBytesStream::~Md5OfBytesStream() = default;

void Md5OfBytesStream::Update(const void* data, std::size_t length) {
    if (length != 0 && EVP_DigestUpdate(context_->md.get(), data, length) != 1) {
        throw std::runtime_error("MD5 update failed");
    }
}

std::string Md5OfBytesStream::Finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("MD5 finish failed");
    }
    return ToLowerHex(digest);
}

std::string Md5OfBytes(const void* data, std::size_t length) {
    Md5OfBytesStream md5;
    md5.Update(data, length);
    return md5.Finish();
}

}  // namespace talvik
