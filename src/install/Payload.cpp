/*
 * Decodes hexadecimal text into bytes and computes MD5 sums of text, of bytes and of files. Every
 * sum runs through one small wrapper around OpenSSL's digest context, which turns a failure into
 * an exception; the file comparison catches it and answers false, while the other functions let it
 * out. Sums of text come in upper-case digits and sums of bytes in lower case, so the two do not
 * compare equal as strings once a letter occurs. Calls share nothing but constant tables. A
 * streamed sum takes its updates in order and is finished once.
 */
#include "install/Payload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

// Digit values fit in the low four bits, so a set bit in the high nibble, even after several
// values are ORed together, betrays a character that is no digit.
constexpr std::uint8_t kNotHex = 0xFF;

constexpr std::array<std::uint8_t, 256> kHexValue = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotHex);
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return table;
}();

using Digest = std::array<unsigned char, 16>;

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// One object serves one sum: Finish closes the context and nothing initialises it again, so no
// Update may follow.
class Md5Stream {
  public:
    Md5Stream() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
            throw std::runtime_error("MD5 is not available");
        }
    }
    void Update(const void* data, std::size_t length) {
        if (length != 0 && EVP_DigestUpdate(context_.get(), data, length) != 1) {
            throw std::runtime_error("MD5 update failed");
        }
    }
    Digest Finish() {
        Digest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 ||
            length != digest.size()) {
            throw std::runtime_error("MD5 finish failed");
        }
        return digest;
    }

  private:
    MdContext context_;
};

// `digits` must hold sixteen characters, indexed by nibble value. The high nibble comes first:
// 0x4A gives "4A" or "4a".
std::string ToHex(const Digest& digest, const char* digits) {
    std::string text(digest.size() * 2, '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return text;
}

constexpr const char* kUpperDigits = "0123456789ABCDEF";
constexpr const char* kLowerDigits = "0123456789abcdef";

// ORs all bytes together and tests the top bits once at the end. The bytes left over after the
// last whole word land in the lowest byte of `seen`, which the mask covers too.
bool IsAscii(const char* data, std::size_t length) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, because the text may start at an
        // unaligned address.
        std::memcpy(&word, data + i, sizeof word);
        seen |= word;
    }
    for (; i < length; ++i) seen |= static_cast<unsigned char>(data[i]);
    return (seen & kHighBits) == 0;
}

// The first write to a fresh buffer of tens of megabytes costs more in page faults than the
// decoding itself, most of all in virtual machines; huge pages make the faults 512 times fewer.
void AdviseHugePages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (size < 4 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounded inwards, so that only whole huge pages within the buffer are advised: 10 MiB
    // starting at address 3 MiB yields the range from 4 to 12 MiB.
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    // Only a hint: without transparent huge pages the buffer simply gets small pages.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

// `out` ends up with one byte per pair of characters; an odd last character is ignored. Decoding
// stops at the first pair that is not two digits, and the remaining bytes are zero: "4Ax17B" gives
// 4A 00 00.
void DecodeHexPayload(std::string_view text, Bytes& out) {
    const std::size_t count = text.size() / 2;
    // Growing past the capacity would copy the old bytes only for them to be overwritten.
    const bool fresh = count > out.capacity();
    if (fresh) out.clear();
    out.resize(count);
    if (fresh) AdviseHugePages(out.data(), count);

    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* dst = out.data();
    // Invalid characters are rare, so a block is decoded without branches and only checked
    // afterwards; a block that holds the stop is walked again to find the exact pair.
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    while (i < count) {
        const std::size_t end = std::min(count, i + kBlock);
        std::uint8_t bad = 0;
        for (std::size_t j = i; j < end; ++j) {
            const std::uint8_t high = kHexValue[src[2 * j]];
            const std::uint8_t low = kHexValue[src[2 * j + 1]];
            bad |= high | low;
            dst[j] = static_cast<std::uint8_t>((high << 4) | low);
        }
        if ((bad & 0xF0) != 0) {
            std::size_t stop = i;
            while (((kHexValue[src[2 * stop]] | kHexValue[src[2 * stop + 1]]) & 0xF0) == 0) ++stop;
            // A reused buffer may still hold old bytes, and the loop above has already written
            // past the stop within this block, so both must be cleared.
            std::memset(dst + stop, 0, count - stop);
            return;
        }
        i = end;
    }
}

Bytes DecodeHexPayload(std::string_view text) {
    Bytes out;
    DecodeHexPayload(text, out);
    return out;
}

// The sum is taken over the text with each multi-byte UTF-8 character replaced by a single "?":
// the bytes 61 C3 A9 are summed as "a?".
std::string Md5OfText(std::string_view text) {
    Md5Stream md5;
    constexpr std::size_t kChunk = 64 * 1024;
    std::unique_ptr<char[]> mapped;
    // A multi-byte character may straddle two chunks; its continuation bytes in the next chunk
    // must still be skipped.
    bool insideCharacter = false;
    for (std::size_t offset = 0; offset < text.size(); offset += kChunk) {
        const std::size_t length = std::min(kChunk, text.size() - offset);
        const char* chunk = text.data() + offset;
        if (IsAscii(chunk, length)) {
            md5.Update(chunk, length);
            insideCharacter = false;
            continue;
        }
        // Allocated only once a chunk needs mapping, then reused. An input byte yields at most one
        // output byte, so a mapped chunk always fits.
        if (!mapped) mapped = std::make_unique_for_overwrite<char[]>(kChunk);
        std::size_t produced = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(chunk[i]);
            if (byte < 0x80) {
                mapped[produced++] = static_cast<char>(byte);
                insideCharacter = false;
            } else if (byte >= 0xC0) {
                mapped[produced++] = '?';
                insideCharacter = true;
            } else if (!insideCharacter) {
                // A continuation byte with no lead byte before it, at the start or after ASCII,
                // counts as a character of its own.
                mapped[produced++] = '?';
            }
        }
        md5.Update(mapped.get(), produced);
    }
    return ToHex(md5.Finish(), kUpperDigits);
}

std::string Md5OfBytes(const void* data, std::size_t length) {
    Md5Stream md5;
    md5.Update(data, length);
    return ToHex(md5.Finish(), kLowerDigits);
}

struct Md5OfBytesStream::Context {
    Md5Stream md5;
};

Md5OfBytesStream::Md5OfBytesStream() : context_(std::make_unique<Context>()) {}
// Defaulted here, where Context is complete, so that its owner can delete it.
Md5OfBytesStream::~Md5OfBytesStream() = default;

void Md5OfBytesStream::Update(const void* data, std::size_t length) {
    context_->md5.Update(data, length);
}

std::string Md5OfBytesStream::Finish() { return ToHex(context_->md5.Finish(), kLowerDigits); }

// `expected` must be in lower-case digits, as it is compared character by character. Whatever
// prevents a full comparison, such as a missing file or a read error, counts as no match.
bool FileMatchesMd5(const std::string& expected, const std::string& path) {
    // Checked before opening, since opening a FIFO for reading would block until a writer came.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;

    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    // The path may lead to another file by now, so the type and size that count are those of the
    // file actually opened.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The size is a 32-bit signed number: larger files are not ours to compare.
    if (info.st_size > std::numeric_limits<std::int32_t>::max()) return false;
    const auto size = static_cast<std::size_t>(info.st_size);

    try {
        Md5Stream md5;
        constexpr std::size_t kBuffer = 1 << 20;
        auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
        std::size_t total = 0;
        // Read to the end rather than to the size seen before: a file that changes meanwhile
        // must not be taken for the one that was sized.
        for (;;) {
            const ssize_t got = ::read(file.get(), buffer.get(), kBuffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (got == 0) break;
            total += static_cast<std::size_t>(got);
            // Stops as soon as the file proves longer than it was, so one that keeps growing
            // cannot hold the loop; the check after the loop catches one that shrank.
            if (total > size) return false;
            md5.Update(buffer.get(), static_cast<std::size_t>(got));
        }
        if (total != size) return false;
        return ToHex(md5.Finish(), kLowerDigits) == expected;
    } catch (const std::exception&) {
        return false;
    }
}
