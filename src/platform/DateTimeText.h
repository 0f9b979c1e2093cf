#pragma once

#include <string>

#include "platform/ConvertError.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"

namespace talvik {

// Short date, a blank, long time; the time left out when it is exactly midnight.
std::string DateTimeToStr(TDateTime value, const FormatSettings& fs = UserFormatSettings());
std::string TimeToStr(TDateTime value, const FormatSettings& fs = UserFormatSettings());
// Accepts what DateTimeToStr writes, with or without seconds, a date alone or a time alone (day 0),
// blanks around; day, month and hour of one or two digits. Two-digit years: 00-49 are 20yy,
// 50-99 are 19yy. Throws EConvertError "'%s' is not a valid date and time".
TDateTime StrToDateTime(const std::string& text, const FormatSettings& fs = UserFormatSettings());
bool TryStrToDateTime(const std::string& text, TDateTime& out,
                      const FormatSettings& fs = UserFormatSettings());
// A time of day only (hours and minutes, seconds optional); false for anything else.
bool TryStrToTime(const std::string& text, TDateTime& out,
                  const FormatSettings& fs = UserFormatSettings());

}  // namespace talvik
