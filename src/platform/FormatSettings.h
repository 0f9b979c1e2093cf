#pragma once

#include <string>

namespace talvik {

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

}  // namespace talvik
