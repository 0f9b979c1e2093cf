#pragma once

#include <string>

#include "platform/ConvertError.h"

namespace talvik {

// Decimal with an optional sign, or hexadecimal with a "0x"/"0X"/"$" prefix; blanks around are
// allowed; 32-bit range. Throws EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string& text);
bool TryStrToInt(const std::string& text, int& out);

}  // namespace talvik
