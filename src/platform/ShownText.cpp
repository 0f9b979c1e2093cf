/*
 * Copies text byte by byte, putting visible escapes in place of control bytes and the two Unicode
 * separators.
 */
#include "platform/ShownText.h"

#include <cstdio>

namespace talvik {

std::string ShownText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and pass for
        // control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 in UTF-8.
        if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") {
            shown += "\\u2028";
            // Skips the two continuation bytes; the loop's own step passes the first.
            i += 2;
        } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") {
            shown += "\\u2029";
            i += 2;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            shown += escaped;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

}  // namespace talvik
