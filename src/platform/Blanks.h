#pragma once

#include <string_view>

namespace talvik {

// Blanks as the user's texts have them around numbers, dates and header parameters: spaces and
// tabs, nothing else (a stray line end is an error there, not a blank).
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace talvik
