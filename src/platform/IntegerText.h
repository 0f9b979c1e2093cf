#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ConvertError.h"

namespace talvik {

// Decimal with an optional sign, or hexadecimal with a "0x"/"0X"/"$" prefix; blanks around are
// allowed; 32-bit range. Throws EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string& text);
bool TryStrToInt(const std::string& text, int& out);

// Decimal digits without sign, blanks or leading zeros, at most `max`: the one spelling of a
// number in the texts the maker signs.
template <typename Number>
std::optional<Number> ParseCanonicalNumber(std::string_view text, Number max) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace talvik
