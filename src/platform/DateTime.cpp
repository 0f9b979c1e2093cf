#include "platform/DateTime.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 1899-12-30 (day 0 of TDateTime) to 1970-01-01.
constexpr std::int64_t kUnixEpochDay = 25'569;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool ValidDate(int y, int m, int d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

bool ValidTime(int h, int mi, int s, int ms) {
    return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

TDateTime DateValue(int y, int m, int d) {
    return static_cast<TDateTime>(
        DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + kUnixEpochDay);
}

TDateTime TimeValue(int h, int mi, int s, int ms) {
    return static_cast<TDateTime>(std::int64_t{h} * 3'600'000 + mi * 60'000 + s * 1'000 + ms) /
           static_cast<TDateTime>(kMsPerDay);
}

// The OLE convention: before day 0 the time is subtracted, so the fraction's magnitude is the time.
TDateTime Compose(TDateTime date, TDateTime time) { return date < 0 ? date - time : date + time; }

// Whole days (toward zero) and the time of day in milliseconds, rounded to the millisecond the
// way Delphi's DateTimeToTimeStamp does.
void Split(TDateTime value, std::int64_t& days, std::int64_t& msOfDay) {
    // Garbage from outside (a NaN, an absurd date) must not reach llround's undefined range.
    if (!std::isfinite(value)) value = 0;
    value = std::clamp(value, -1e10, 1e10);
    const auto total = static_cast<std::int64_t>(std::llround(value * kMsPerDay));
    days = total / kMsPerDay;
    msOfDay = std::llabs(total) % kMsPerDay;
}

// ---- the clock -------------------------------------------------------------------------------

std::mutex gClockMutex;
std::shared_ptr<const std::function<TDateTime()>> gClock;

TDateTime SystemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    const int ms = static_cast<int>(ts.tv_nsec / 1'000'000);
    return Compose(DateValue(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                   TimeValue(local.tm_hour, local.tm_min, sec, ms));
}

// ---- user formats ----------------------------------------------------------------------------

// Every FormatSettings ever pinned stays alive, so a reference handed out earlier never dangles.
std::mutex gFormatsMutex;
std::deque<FormatSettings> gFormatsStore;
std::atomic<const FormatSettings*> gFormats{nullptr};

const FormatSettings* StoreFormats(const FormatSettings& fs) {
    std::lock_guard lock(gFormatsMutex);
    gFormatsStore.push_back(fs);
    return &gFormatsStore.back();
}

// What each strftime conversion of a locale's pattern becomes in our subset; conversions not
// listed (names of days and months, time zones) are dropped.
constexpr std::pair<char, std::string_view> kExpansions[] = {
    {'d', "%d"},       {'e', "%e"},    {'m', "%m"},          {'Y', "%Y"},       {'y', "%y"},
    {'H', "%H"},       {'I', "%I"},    {'M', "%M"},          {'S', "%S"},       {'p', "%p"},
    {'k', "%H"},       {'l', "%I"},    {'P', "%p"},          {'D', "%m/%d/%y"}, {'F', "%Y-%m-%d"},
    {'T', "%H:%M:%S"}, {'R', "%H:%M"}, {'r', "%I:%M:%S %p"}, {'%', "%%"},       {'n', " "},
    {'t', " "},
};

// Expands the locale's strftime pattern into the subset we produce and understand; %X (the time
// format inside a date format) is replaced by `timeFormat`.
std::string MapPattern(const char* in, const char* timeFormat) {
    std::string out;
    for (const char* p = in; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        // glibc's flags and the alternative-representation modifiers change nothing for us.
        while (*p != '\0' && std::string_view("-_0^#EO").find(*p) != std::string_view::npos) ++p;
        if (*p == '\0') break;
        if (*p == 'X' && timeFormat != nullptr) {
            out += MapPattern(timeFormat, nullptr);
            continue;
        }
        for (const auto& [conversion, expansion] : kExpansions) {
            if (conversion == *p) {
                out += expansion;
                break;
            }
        }
    }
    return out;
}

bool Has(const std::string& pattern, const char* conv) {
    return pattern.find(conv) != std::string::npos;
}

// The first literal character after the first of the conversions `convs`.
char SeparatorAfter(const std::string& pattern, const char* convs, char fallback) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '%') {
            const char c = pattern[i + 1];
            if (std::string_view(convs).find(c) != std::string_view::npos) {
                const size_t next = i + 2;
                if (next < pattern.size() && pattern[next] != '%' &&
                    static_cast<unsigned char>(pattern[next]) < 0x80 && pattern[next] != ' ') {
                    return pattern[next];
                }
                return fallback;
            }
            ++i;
        }
    }
    return fallback;
}

DateOrder OrderOf(const std::string& pattern) {
    const auto pos = [&](const char* a, const char* b) {
        size_t x = pattern.find(a), y = pattern.find(b);
        return std::min(x, y);
    };
    const size_t d = pos("%d", "%e"), m = pattern.find("%m"), y = pos("%Y", "%y");
    if (y < m && y < d) return DateOrder::YMD;
    if (m < d) return DateOrder::MDY;
    return DateOrder::DMY;
}

// ---- formatting ------------------------------------------------------------------------------

void AppendNumber(std::string& out, int value, int width, char pad = '0') {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), pad);
    out += digits;
}

std::string FormatPattern(const std::string& pattern, const DateTimeParts& p) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char c = pattern[++i];
        const int hour12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        switch (c) {
            case 'd':
                AppendNumber(out, p.day, 2);
                break;
            case 'e':
                AppendNumber(out, p.day, 2, ' ');
                break;
            case 'm':
                AppendNumber(out, p.month, 2);
                break;
            case 'Y':
                AppendNumber(out, p.year, 4);
                break;
            case 'y':
                AppendNumber(out, p.year % 100, 2);
                break;
            case 'H':
                AppendNumber(out, p.hour, 2);
                break;
            case 'I':
                AppendNumber(out, hour12, 2);
                break;
            case 'M':
                AppendNumber(out, p.minute, 2);
                break;
            case 'S':
                AppendNumber(out, p.second, 2);
                break;
            case 'p':
                out += p.hour < 12 ? "AM" : "PM";
                break;
            case '%':
                out += '%';
                break;
            default:
                out += '%';
                out += c;
        }
    }
    return out;
}

// ---- parsing ---------------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

struct Scanner {
    std::string_view s;
    size_t i = 0;

    bool AtEnd() const { return i == s.size(); }
    bool Peek(char c) const { return i < s.size() && s[i] == c; }
    bool Take(char c) {
        if (!Peek(c)) return false;
        ++i;
        return true;
    }
    size_t SkipBlanks() {
        const size_t start = i;
        while (i < s.size() && IsBlank(s[i])) ++i;
        return i - start;
    }
    // 1 to maxDigits decimal digits; more digits fail.
    bool Number(int maxDigits, int& value, int& digits) {
        value = 0;
        digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++digits > maxDigits) return false;
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        return digits > 0;
    }
    bool TakeWordCI(std::string_view word) {
        if (s.size() - i < word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            char c = s[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k]) return false;
        }
        i += word.size();
        return true;
    }
};

// Hours and minutes, optional seconds, optional AM/PM; the hour may already have been read.
bool ScanTime(Scanner& sc, const FormatSettings& fs, int hour, TDateTime& time) {
    int minute = 0, second = 0, digits = 0;
    if (!sc.Take(fs.timeSeparator) || !sc.Number(2, minute, digits)) return false;
    if (sc.Take(fs.timeSeparator) && !sc.Number(2, second, digits)) return false;
    sc.SkipBlanks();
    if (sc.TakeWordCI("AM")) {
        if (hour < 1 || hour > 12) return false;
        if (hour == 12) hour = 0;
    } else if (sc.TakeWordCI("PM")) {
        if (hour < 1 || hour > 12) return false;
        if (hour != 12) hour += 12;
    }
    if (!ValidTime(hour, minute, second, 0)) return false;
    time = TimeValue(hour, minute, second, 0);
    return true;
}

// Two-digit years: 00-49 are 2000-2049, 50-99 are 1950-1999 (a fixed window, unlike Delphi's
// window around the current year, so a file reads the same in every year).
int ExpandYear(int year, int digits) {
    if (digits > 2) return year;
    return year < 50 ? 2000 + year : 1900 + year;
}

// Reads `text` by the pattern itself: conversions are numbers (or AM/PM), a blank matches any run
// of blanks, every other character must be there as written. This covers locales whose separators
// are not single ASCII characters (ja_JP: "%Y年%m月%d日"), for what DateTimeToStr writes.
bool ScanPattern(std::string_view text, std::string_view pattern, bool hasDate, bool hasTime,
                 TDateTime& out) {
    Scanner sc{Trim(text)};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int yearDigits = 4, digits = 0;
    enum { kNone, kAm, kPm } half = kNone;
    bool twelveHour = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            bool ok = true;
            switch (pattern[++i]) {
                case 'd':
                case 'e':
                    sc.SkipBlanks();
                    ok = sc.Number(2, day, digits);
                    break;
                case 'm':
                    ok = sc.Number(2, month, digits);
                    break;
                case 'Y':
                case 'y':
                    ok = sc.Number(4, year, yearDigits);
                    break;
                case 'H':
                    ok = sc.Number(2, hour, digits);
                    break;
                case 'I':
                    twelveHour = true;
                    ok = sc.Number(2, hour, digits);
                    break;
                case 'M':
                    ok = sc.Number(2, minute, digits);
                    break;
                case 'S':
                    ok = sc.Number(2, second, digits);
                    break;
                case 'p':
                    half = sc.TakeWordCI("AM") ? kAm : sc.TakeWordCI("PM") ? kPm : kNone;
                    ok = half != kNone;
                    break;
                case '%':
                    ok = sc.Take('%');
                    break;
                default:
                    break;
            }
            if (!ok) return false;
        } else if (IsBlank(pattern[i])) {
            if (sc.SkipBlanks() == 0) return false;
            while (i + 1 < pattern.size() && IsBlank(pattern[i + 1])) ++i;
        } else if (!sc.Take(pattern[i])) {
            return false;
        }
    }
    sc.SkipBlanks();
    if (!sc.AtEnd()) return false;
    if (half != kNone || twelveHour) {
        if (hour < 1 || hour > 12) return false;
        if (half == kPm && hour != 12) hour += 12;
        if (half == kAm && hour == 12) hour = 0;
    }
    TDateTime date = 0, time = 0;
    if (hasDate) {
        year = ExpandYear(year, yearDigits);
        if (!ValidDate(year, month, day)) return false;
        date = DateValue(year, month, day);
    }
    if (hasTime) {
        if (!ValidTime(hour, minute, second, 0)) return false;
        time = TimeValue(hour, minute, second, 0);
    }
    out = Compose(date, time);
    return true;
}

bool ScanBySeparators(const std::string& text, const FormatSettings& fs, bool allowDate,
                      bool allowTime, TDateTime& out) {
    Scanner sc{Trim(text)};
    if (sc.AtEnd()) return false;
    int n1 = 0, d1 = 0;
    if (!sc.Number(4, n1, d1)) return false;

    if (sc.Peek(fs.timeSeparator)) {
        if (!allowTime || d1 > 2) return false;
        TDateTime time = 0;
        if (!ScanTime(sc, fs, n1, time) || !sc.AtEnd()) return false;
        out = time;
        return true;
    }
    if (!allowDate || !sc.Take(fs.dateSeparator)) return false;
    int n2 = 0, d2 = 0, n3 = 0, d3 = 0;
    sc.SkipBlanks();
    if (!sc.Number(4, n2, d2) || !sc.Take(fs.dateSeparator)) return false;
    sc.SkipBlanks();
    if (!sc.Number(4, n3, d3)) return false;
    const bool trailingSeparator = sc.Take(fs.dateSeparator);  // "2017. 12. 14." (hu_HU)

    int year = 0, month = 0, day = 0, yearDigits = 0, monthDigits = 0, dayDigits = 0;
    switch (fs.dateOrder) {
        case DateOrder::DMY:
            day = n1, dayDigits = d1, month = n2, monthDigits = d2, year = n3, yearDigits = d3;
            break;
        case DateOrder::MDY:
            month = n1, monthDigits = d1, day = n2, dayDigits = d2, year = n3, yearDigits = d3;
            break;
        case DateOrder::YMD:
            year = n1, yearDigits = d1, month = n2, monthDigits = d2, day = n3, dayDigits = d3;
            break;
    }
    if (dayDigits > 2 || monthDigits > 2) return false;
    year = ExpandYear(year, yearDigits);
    if (!ValidDate(year, month, day)) return false;
    const TDateTime date = DateValue(year, month, day);

    const size_t blanks = sc.SkipBlanks();
    if (sc.AtEnd()) {
        out = date;
        return true;
    }
    if (blanks == 0 && !trailingSeparator) return false;
    int hour = 0, hourDigits = 0;
    TDateTime time = 0;
    if (!sc.Number(2, hour, hourDigits) || !ScanTime(sc, fs, hour, time) || !sc.AtEnd()) {
        return false;
    }
    out = Compose(date, time);
    return true;
}

bool ScanDateTime(const std::string& text, const FormatSettings& fs, bool allowDate, bool allowTime,
                  TDateTime& out) {
    if (ScanBySeparators(text, fs, allowDate, allowTime, out)) return true;
    if (allowTime && ScanPattern(text, fs.longTimeFormat, false, true, out)) return true;
    if (!allowDate) return false;
    return ScanPattern(text, fs.shortDateFormat + " " + fs.longTimeFormat, true, true, out) ||
           ScanPattern(text, fs.shortDateFormat, true, false, out);
}

bool ParseInt(std::string_view text, int& out) {
    std::string_view s = Trim(text);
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
    if (s.empty()) return false;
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
        if (value > limit) return false;
    }
    out = static_cast<int>(negative ? -value : value);
    return true;
}

}  // namespace

// ---- FormatSettings ----------------------------------------------------------------------------

FormatSettings FormatSettings::Russian() { return FormatSettings{}; }

FormatSettings FormatSettings::FromLocaleName(const std::string& name) {
    if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) {
        return Russian();
    }
    locale_t loc = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return Russian();
    const std::string timeFormat = nl_langinfo_l(T_FMT, loc);
    const std::string dateFormat = nl_langinfo_l(D_FMT, loc);
    freelocale(loc);

    FormatSettings fs;
    const std::string date = MapPattern(dateFormat.c_str(), timeFormat.c_str());
    const std::string time = MapPattern(timeFormat.c_str(), nullptr);
    // A locale whose pattern lacks a field we need keeps the Russian pattern for that part.
    if ((Has(date, "%d") || Has(date, "%e")) && Has(date, "%m") &&
        (Has(date, "%Y") || Has(date, "%y"))) {
        fs.shortDateFormat = date;
        fs.dateOrder = OrderOf(date);
        fs.dateSeparator = SeparatorAfter(date, "demYy", '.');
    }
    if ((Has(time, "%H") || Has(time, "%I")) && Has(time, "%M")) {
        fs.longTimeFormat = time;
        fs.timeSeparator = SeparatorAfter(time, "HI", ':');
    }
    return fs;
}

FormatSettings FormatSettings::FromLocale() {
    // The name that newlocale(LC_TIME_MASK, "", 0) would take from the environment.
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(var);
        if (value != nullptr && *value != '\0') return FromLocaleName(value);
    }
    return Russian();
}

const FormatSettings& UserFormatSettings() {
    static std::once_flag once;
    std::call_once(once, [] {
        const FormatSettings* fs = StoreFormats(FormatSettings::FromLocale());
        const FormatSettings* expected = nullptr;
        gFormats.compare_exchange_strong(expected, fs);  // a pinned value set earlier wins
    });
    return *gFormats.load();
}

void SetUserFormatSettings(const FormatSettings& fs) { gFormats.store(StoreFormats(fs)); }

// ---- clock -----------------------------------------------------------------------------------

TDateTime Now() {
    std::shared_ptr<const std::function<TDateTime()>> clock;
    {
        std::lock_guard lock(gClockMutex);
        clock = gClock;
    }
    return clock ? (*clock)() : SystemNow();
}

void SetClockForTesting(std::function<TDateTime()> clock) {
    auto replacement =
        clock ? std::make_shared<const std::function<TDateTime()>>(std::move(clock)) : nullptr;
    std::lock_guard lock(gClockMutex);
    gClock = std::move(replacement);
}

// ---- encoding and decoding -------------------------------------------------------------------

TDateTime EncodeDate(int year, int month, int day) {
    if (!ValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode");
    return DateValue(year, month, day);
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    if (!ValidTime(hour, minute, second, msec)) {
        throw EConvertError("Invalid argument to time encode");
    }
    return TimeValue(hour, minute, second, msec);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    return Compose(EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec));
}

DateTimeParts DecodeDateTime(TDateTime value) {
    std::int64_t days = 0, ms = 0;
    Split(value, days, ms);
    DateTimeParts p;
    CivilFromDays(days - kUnixEpochDay, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3'600'000);
    p.minute = static_cast<int>(ms / 60'000 % 60);
    p.second = static_cast<int>(ms / 1'000 % 60);
    p.msec = static_cast<int>(ms % 1'000);
    // Day 0 (1899-12-30) was a Saturday.
    p.dayOfWeek = static_cast<int>(((days + 5) % 7 + 7) % 7) + 1;
    return p;
}

int DayOfTheWeek(TDateTime value) { return DecodeDateTime(value).dayOfWeek; }

TDateTime DateOf(TDateTime value) { return std::trunc(value); }

// The magnitude of the fraction: before day 0 the fraction is negative but still the time of day.
TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

// ---- text ------------------------------------------------------------------------------------

std::string DateTimeToStr(TDateTime value, const FormatSettings& fs) {
    const DateTimeParts p = DecodeDateTime(value);
    std::string text = FormatPattern(fs.shortDateFormat, p);
    if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.msec != 0) {
        text += ' ';
        text += FormatPattern(fs.longTimeFormat, p);
    }
    return text;
}

std::string TimeToStr(TDateTime value, const FormatSettings& fs) {
    return FormatPattern(fs.longTimeFormat, DecodeDateTime(value));
}

TDateTime StrToDateTime(const std::string& text, const FormatSettings& fs) {
    TDateTime value = 0;
    if (!ScanDateTime(text, fs, true, true, value)) {
        throw EConvertError("'" + text + "' is not a valid date and time");
    }
    return value;
}

bool TryStrToDateTime(const std::string& text, TDateTime& out, const FormatSettings& fs) {
    return ScanDateTime(text, fs, true, true, out);
}

bool TryStrToTime(const std::string& text, TDateTime& out, const FormatSettings& fs) {
    return ScanDateTime(text, fs, false, true, out);
}

int StrToInt(const std::string& text) {
    int value = 0;
    if (!ParseInt(text, value)) throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

bool TryStrToInt(const std::string& text, int& out) { return ParseInt(text, out); }
