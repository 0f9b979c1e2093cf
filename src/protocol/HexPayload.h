#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Md5.h"

namespace talvik {

// The value of each character as a hexadecimal digit; every other character has a bit of 0xF0 set,
// so one test on the OR of a pair's values tells whether the pair is hexadecimal.
inline constexpr std::array<std::uint8_t, 256> kHexDigitValue = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xFF);
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return table;
}();

inline std::uint8_t HexDigitValue(char c) { return kHexDigitValue[static_cast<unsigned char>(c)]; }
inline bool IsHexDigit(char c) { return HexDigitValue(c) < 16; }

// Decodes `pairs` pairs of digits from `text` into `out` by DecodeHexPayload's rule: at the first
// pair holding a non-hex character decoding stops, and that byte and all later ones up to `pairs`
// are 0. Returns how many bytes were decoded before the stop (`pairs` when there was none).
std::size_t DecodeHexPairs(const char* text, std::size_t pairs, std::uint8_t* out);

// Decodes pairs of hexadecimal digits. The result always has length/2 bytes: an odd last
// character is ignored, and at the first pair holding a non-hex character decoding stops and the
// remaining bytes are 0. `out` is resized in place, so its memory is reused between calls.
void DecodeHexPayload(std::string_view text, Bytes& out);
Bytes DecodeHexPayload(std::string_view text);

// MD5 of a UTF-8 text taken one byte per character (non-ASCII characters as "?"), uppercase.
std::string Md5OfText(std::string_view text);

// The same sum over a text that arrives in pieces; a character cut between two pieces still
// counts once.
class Md5OfTextStream {
  public:
    void Update(const char* data, std::size_t size);
    // Update for a text its caller knows to be ASCII: it is summed as it is.
    void UpdateAscii(const char* data, std::size_t size);
    // Uppercase, as Md5OfText gives it.
    std::string Finish();

  private:
    Md5OfBytesStream md5_;
    bool insideCharacter_ = false;
    std::unique_ptr<char[]> mapped_;
};

}  // namespace talvik
