/*
 * Turns text into an int: one parser trims blanks, takes a sign, picks the base and adds up the
 * digits, and the two public functions differ only in reporting failure, by exception or by return
 * value. `out` is written only on success.
 */
#include "platform/IntegerText.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/Blanks.h"

namespace talvik {

namespace {

bool ParseInt(std::string_view text, int& out) {
    std::string_view s = TrimBlanks(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    }
    // Catches blank text, a lone sign and a bare prefix such as "0x" or "$".
    if (s.empty()) return false;
    // The negative range reaches one further: "-2147483648" gives exactly this limit and passes,
    // while the same digits without the sign fail.
    const std::int64_t limit = negative ? std::int64_t{std::numeric_limits<int>::max()} + 1
                                        : std::numeric_limits<int>::max();
    std::int64_t value = 0;
    for (char c : s) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * base + digit;
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        if (value > limit) return false;
    }
    out = static_cast<int>(negative ? -value : value);
    return true;
}

}  // namespace

int StrToInt(const std::string& text) {
    int value = 0;
    if (!ParseInt(text, value)) throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

bool TryStrToInt(const std::string& text, int& out) { return ParseInt(text, out); }

}  // namespace talvik
