#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Md5.h"

namespace talvik {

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
    // Uppercase, as Md5OfText gives it.
    std::string Finish();

  private:
    Md5OfBytesStream md5_;
    bool insideCharacter_ = false;
    std::unique_ptr<char[]> mapped_;
};

}  // namespace talvik
