#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

// Decodes pairs of hexadecimal digits. The result always has length/2 bytes: an odd last
// character is ignored, and at the first pair holding a non-hex character decoding stops and the
// remaining bytes are 0. `out` is resized in place, so its memory is reused between calls.
void DecodeHexPayload(std::string_view text, Bytes& out);
Bytes DecodeHexPayload(std::string_view text);

// MD5 of a UTF-8 text taken one byte per character (non-ASCII characters as "?"), uppercase.
std::string Md5OfText(std::string_view text);
// MD5 of bytes, lowercase.
std::string Md5OfBytes(const void* data, std::size_t length);
// MD5 of bytes that arrive piece by piece; Finish gives the text Md5OfBytes would.
class Md5OfBytesStream {
  public:
    Md5OfBytesStream();
    ~Md5OfBytesStream();
    Md5OfBytesStream(const Md5OfBytesStream&) = delete;
    Md5OfBytesStream& operator=(const Md5OfBytesStream&) = delete;
    void Update(const void* data, std::size_t length);
    std::string Finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};
// True when the file exists, can be read whole, and its Md5OfBytes equals `expected` exactly.
bool FileMatchesMd5(const std::string& expected, const std::string& path);
