// The hexadecimal decoding against a plain reading of its rule, with a reused buffer as the file
// reading reuses it; and the sum of a text against the same mapping done in one piece.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Md5.h"
#include "protocol/HexPayload.h"

using namespace talvik;

namespace {

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One byte per character: ASCII as it is, every other character as "?".
std::string OneBytePerCharacter(std::string_view text) {
    std::string mapped;
    bool inside = false;
    for (const unsigned char byte : text) {
        if (byte < 0x80) {
            mapped += static_cast<char>(byte);
            inside = false;
        } else if (byte >= 0xC0) {
            mapped += '?';
            inside = true;
        } else if (!inside) {
            mapped += '?';
        }
    }
    return mapped;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    Bytes expected(size / 2, 0);
    for (std::size_t i = 0; i < size / 2; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) break;
        expected[i] = static_cast<std::uint8_t>(high * 16 + low);
    }

    // Left over from earlier inputs, as in a run of several files.
    static Bytes reused;
    DecodeHexPayload(text, reused);
    if (reused != expected) std::abort();
    if (DecodeHexPayload(text) != expected) std::abort();

    const std::string mapped = OneBytePerCharacter(text);
    if (Md5OfText(text) != Upper(Md5OfBytes(mapped.data(), mapped.size()))) std::abort();
    return 0;
}
