#pragma once

#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace talvik {

// Decodes pairs of hexadecimal digits. The result always has length/2 bytes: an odd last
// character is ignored, and at the first pair holding a non-hex character decoding stops and the
// remaining bytes are 0. `out` is resized in place, so its memory is reused between calls.
void DecodeHexPayload(std::string_view text, Bytes& out);
Bytes DecodeHexPayload(std::string_view text);

// MD5 of a UTF-8 text taken one byte per character (non-ASCII characters as "?"), uppercase.
std::string Md5OfText(std::string_view text);

}  // namespace talvik
