#pragma once

#include <cstddef>

namespace talvik {

// What a UTF-8 lead byte promises: how many continuation bytes follow, and the range the first of
// them must fall in (overlong forms, encoded surrogates and code points above U+10FFFF are
// excluded there). False for a byte that cannot start a sequence.
inline bool Utf8Lead(unsigned char lead, std::size_t& tail, unsigned char& low,
                     unsigned char& high) {
    low = 0x80;
    high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        tail = 1;
    } else if (lead == 0xE0) {
        tail = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        tail = 2;
    } else if (lead == 0xED) {
        tail = 2, high = 0x9F;
    } else if (lead == 0xF0) {
        tail = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        tail = 3;
    } else if (lead == 0xF4) {
        tail = 3, high = 0x8F;
    } else {
        return false;
    }
    return true;
}

}  // namespace talvik
