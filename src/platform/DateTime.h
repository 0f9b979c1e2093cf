#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// Days since 1899-12-30 in local time; the fraction is the time of day.
using TDateTime = double;

// A text that does not convert to a number or a date. Its message is the user-facing text.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DateOrder { DMY, MDY, YMD };

// The user's regional date and time formats. Patterns use strftime conversions
// (%d %m %Y %y %e %H %I %M %S %p); only those are produced or understood.
struct FormatSettings {
    std::string shortDateFormat = "%d.%m.%Y";
    std::string longTimeFormat = "%H:%M:%S";
    DateOrder dateOrder = DateOrder::DMY;
    char dateSeparator = '.';
    char timeSeparator = ':';

    // The Russian formats: dd.mm.yyyy and hh:mm:ss.
    static FormatSettings Russian();
    // Read from the current LC_TIME; the C/POSIX locale gives Russian().
    static FormatSettings FromLocale();
    // The same for a named locale ("ru_RU.UTF-8"); "C", "POSIX", "C.*" or a locale that cannot be
    // created give Russian(). FromLocale() resolves the name as setlocale would (LC_ALL, LC_TIME,
    // LANG) and calls this.
    static FormatSettings FromLocaleName(const std::string& name);
};

// The process-wide formats (read from the locale on first use); tests pin them.
const FormatSettings& UserFormatSettings();
void SetUserFormatSettings(const FormatSettings& fs);

// Current local time. Tests may replace the clock; an empty function restores the real one.
TDateTime Now();
void SetClockForTesting(std::function<TDateTime()> clock);

TDateTime EncodeDate(int year, int month, int day);                 // throws EConvertError on a bad date
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);  // throws on a bad time
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec = 0);

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
    int dayOfWeek = 6;  // Monday = 1 ... Sunday = 7
};
DateTimeParts DecodeDateTime(TDateTime value);
// Monday = 1 ... Sunday = 7.
int DayOfTheWeek(TDateTime value);
TDateTime DateOf(TDateTime value);  // whole days, truncated toward zero
TDateTime TimeOf(TDateTime value);  // the time of day: the fraction's magnitude (OLE)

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

// Decimal with an optional sign, or hexadecimal with a "0x"/"0X"/"$" prefix; blanks around are
// allowed; 32-bit range. Throws EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string& text);
bool TryStrToInt(const std::string& text, int& out);
