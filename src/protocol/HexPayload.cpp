#include "protocol/HexPayload.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/Md5.h"

namespace talvik {

namespace {

bool IsAscii(const char* data, std::size_t length) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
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
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + size) & ~(kHugePage - 1);
    // Only a hint: without transparent huge pages the buffer simply gets small pages.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

#if defined(__SSE2__)
namespace {

// Sixteen characters into eight bytes at once; false, with nothing written, when one of them is
// no hexadecimal digit. Sums of two large files are taken while this runs, so every cycle saved
// here shortens the installation.
bool DecodeSixteen(const unsigned char* src, std::uint8_t* dst) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i zero = _mm_setzero_si128();
    // Unsigned: c - '0' <= 9 for a digit, (c | 0x20) - 'a' <= 5 for a letter of either case.
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_subs_epu8(digit, _mm_set1_epi8(9)), zero);
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(5)), zero);
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) return false;
    const __m128i value =
        _mm_or_si128(_mm_and_si128(isDigit, digit),
                     _mm_andnot_si128(isDigit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a pair: its first digit in the low byte, its second in the high.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4);
    const __m128i low = _mm_srli_epi16(value, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst),
                     _mm_packus_epi16(_mm_or_si128(high, low), zero));
    return true;
}

}  // namespace
#endif

std::size_t DecodeHexPairs(const char* text, std::size_t pairs, std::uint8_t* out) {
    const auto* src = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
#if defined(__SSE2__)
    while (i + 8 <= pairs && DecodeSixteen(src + 2 * i, out + i)) i += 8;
#endif
    // Invalid characters are rare, so a block is decoded without branches and only checked
    // afterwards; a block that holds the stop is walked again to find the exact pair.
    constexpr std::size_t kBlock = 64;
    while (i < pairs) {
        const std::size_t end = std::min(pairs, i + kBlock);
        std::uint8_t bad = 0;
        for (std::size_t j = i; j < end; ++j) {
            const std::uint8_t high = kHexDigitValue[src[2 * j]];
            const std::uint8_t low = kHexDigitValue[src[2 * j + 1]];
            bad |= high | low;
            out[j] = static_cast<std::uint8_t>((high << 4) | low);
        }
        if ((bad & 0xF0) != 0) {
            std::size_t stop = i;
            while (((kHexDigitValue[src[2 * stop]] | kHexDigitValue[src[2 * stop + 1]]) & 0xF0) ==
                   0) {
                ++stop;
            }
            std::memset(out + stop, 0, pairs - stop);
            return stop;
        }
        i = end;
    }
    return pairs;
}

void DecodeHexPayload(std::string_view text, Bytes& out) {
    const std::size_t count = text.size() / 2;
    // Growing past the capacity would copy the old bytes only for them to be overwritten.
    const bool fresh = count > out.capacity();
    if (fresh) out.clear();
    out.resize(count);
    if (fresh) AdviseHugePages(out.data(), count);
    DecodeHexPairs(text.data(), count, out.data());
}

Bytes DecodeHexPayload(std::string_view text) {
    Bytes out;
    DecodeHexPayload(text, out);
    return out;
}

std::string Md5OfText(std::string_view text) {
    Md5OfTextStream md5;
    md5.Update(text.data(), text.size());
    return md5.Finish();
}

void Md5OfTextStream::Update(const char* data, std::size_t size) {
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t offset = 0; offset < size; offset += kChunk) {
        const std::size_t length = std::min(kChunk, size - offset);
        const char* chunk = data + offset;
        if (IsAscii(chunk, length)) {
            md5_.Update(chunk, length);
            insideCharacter_ = false;
            continue;
        }
        if (!mapped_) mapped_ = std::make_unique_for_overwrite<char[]>(kChunk);
        std::size_t produced = 0;
        // A multi-byte character may straddle two chunks or pieces; its continuation bytes there
        // must still be skipped.
        for (std::size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(chunk[i]);
            if (byte < 0x80) {
                mapped_[produced++] = static_cast<char>(byte);
                insideCharacter_ = false;
            } else if (byte >= 0xC0) {
                mapped_[produced++] = '?';
                insideCharacter_ = true;
            } else if (!insideCharacter_) {
                mapped_[produced++] = '?';
            }
        }
        md5_.Update(mapped_.get(), produced);
    }
}

void Md5OfTextStream::UpdateAscii(const char* data, std::size_t size) {
    if (size == 0) return;
    md5_.Update(data, size);
    insideCharacter_ = false;
}

std::string Md5OfTextStream::Finish() {
    std::string sum = md5_.Finish();
    for (char& c : sum) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return sum;
}

}  // namespace talvik
