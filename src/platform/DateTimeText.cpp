/*
 * Writes TDateTime values as text by the patterns in FormatSettings and reads such text back.
 * Writing decodes the value and expands the pattern's % conversions. Reading tries numbers between
 * the configured separators first and falls back to the patterns themselves, with a Scanner
 * walking over the text in both cases. A parser sets its output only on success, so ScanDateTime
 * can try one after another on the same variable.
 */
#include "platform/DateTimeText.h"

#include <string_view>

#include "platform/Blanks.h"

namespace talvik {

namespace {

// The width is a minimum: a longer number is written in full, not cut.
void AppendNumber(std::string& out, int value, int width, char pad = '0') {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), pad);
    out += digits;
}

std::string FormatPattern(const std::string& pattern, const DateTimeParts& p) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A lone % at the end of the pattern is ordinary text; ScanPattern treats it the same way.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char c = pattern[++i];
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        const int hour12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        switch (c) {
            case 'd':
                AppendNumber(out, p.day, 2);
                break;
            case 'e':
                // Day 5 becomes " 5"; ScanPattern skips blanks before a day so that this reads
                // back.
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

struct Scanner {
    std::string_view s;
    // Never passes s.size(), which keeps the subtraction in TakeWordCI from wrapping around.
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
            // On failure the position stays after the digits already taken, so callers give up
            // rather than retry from here. "123" with maxDigits 2 stops behind the 12.
            if (++digits > maxDigits) return false;
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        return digits > 0;
    }
    // `word` must be in capitals, because just the text's letters are raised before comparing. The
    // position moves on a full match alone, so a caller can try AM and then PM at the same place.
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
    // Seconds may be left out, but once their separator is there the number must follow: "10:30:"
    // fails.
    if (sc.Take(fs.timeSeparator) && !sc.Number(2, second, digits)) return false;
    sc.SkipBlanks();
    if (sc.TakeWordCI("AM")) {
        // With AM or PM the hour must be 1 to 12. "12:30 AM" becomes hour 0 and "12:30 PM" stays
        // 12, while "13:00 PM" is refused.
        if (hour < 1 || hour > 12) return false;
        if (hour == 12) hour = 0;
    } else if (sc.TakeWordCI("PM")) {
        if (hour < 1 || hour > 12) return false;
        if (hour != 12) hour += 12;
    }
    // Two digits allow values up to 99; the range check happens here.
    return TryEncodeTime(hour, minute, second, 0, time);
}

// Two-digit years: 00-49 are 2000-2049, 50-99 are 1950-1999 (a fixed window, unlike Delphi's
// window around the current year, so a file reads the same in every year).
int ExpandYear(int year, int digits) {
    // The count of digits as typed decides, not the value: "17" is 2017, but "0017" stays year 17.
    if (digits > 2) return year;
    return year < 50 ? 2000 + year : 1900 + year;
}

// Reads `text` by the pattern itself: conversions are numbers (or AM/PM), a blank matches any run
// of blanks, every other character must be there as written. This covers locales whose separators
// are not single ASCII characters (ja_JP: "%Y年%m月%d日"), for what DateTimeToStr writes.
bool ScanPattern(std::string_view text, std::string_view pattern, bool hasDate, bool hasTime,
                 TDateTime& out) {
    Scanner sc{TrimBlanks(text)};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Starting at 4 keeps ExpandYear from turning a missing year into 2000. If a date pattern has
    // no year conversion, the year stays 0 and TryEncodeDate refuses it.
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
                    // Either conversion accepts one to four digits, and ExpandYear later widens
                    // the short ones.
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
    // A part that is not asked for stays 0, so a time alone comes out as a fraction on day 0.
    TDateTime date = 0, time = 0;
    if (hasDate) {
        year = ExpandYear(year, yearDigits);
        if (!TryEncodeDate(year, month, day, date)) return false;
    }
    if (hasTime) {
        if (!TryEncodeTime(hour, minute, second, 0, time)) return false;
    }
    out = ComposeDateTime(date, time);
    return true;
}

// Reads a time alone, a date alone, or a date followed by a time. With day-first order, '.' and
// ':', "14.12.2017 10:30" gives n1 14, n2 12 and n3 2017, then hour 10 and minute 30: 43083 +
// 0.4375.
bool ScanBySeparators(const std::string& text, const FormatSettings& fs, bool allowDate,
                      bool allowTime, TDateTime& out) {
    Scanner sc{TrimBlanks(text)};
    if (sc.AtEnd()) return false;
    int n1 = 0, d1 = 0;
    // Four digits are allowed because the first number may be a year; its digit count is checked
    // once its role is known.
    if (!sc.Number(4, n1, d1)) return false;

    // The separator after the first number tells a time from a date. A time's hour has at most two
    // digits, so "2017:30" is refused.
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
    // Rejects a year written where the order expects a day or month, and also padded forms such as
    // "012".
    if (dayDigits > 2 || monthDigits > 2) return false;
    year = ExpandYear(year, yearDigits);
    TDateTime date = 0;
    if (!TryEncodeDate(year, month, day, date)) return false;

    const size_t blanks = sc.SkipBlanks();
    if (sc.AtEnd()) {
        out = date;
        return true;
    }
    // Something must divide date and time: a blank, or the separator after the last number.
    if (blanks == 0 && !trailingSeparator) return false;
    int hour = 0, hourDigits = 0;
    TDateTime time = 0;
    if (!sc.Number(2, hour, hourDigits) || !ScanTime(sc, fs, hour, time) || !sc.AtEnd()) {
        return false;
    }
    out = ComposeDateTime(date, time);
    return true;
}

// The separator reading takes precedence; the patterns serve texts it refuses. The date pattern is
// tried with the time and then alone, since DateTimeToStr leaves the time off at midnight.
bool ScanDateTime(const std::string& text, const FormatSettings& fs, bool allowDate, bool allowTime,
                  TDateTime& out) {
    if (ScanBySeparators(text, fs, allowDate, allowTime, out)) return true;
    if (allowTime && ScanPattern(text, fs.longTimeFormat, false, true, out)) return true;
    if (!allowDate) return false;
    return ScanPattern(text, fs.shortDateFormat + " " + fs.longTimeFormat, true, true, out) ||
           ScanPattern(text, fs.shortDateFormat, true, false, out);
}

}  // namespace

std::string DateTimeToStr(TDateTime value, const FormatSettings& fs) {
    const DateTimeParts p = DecodeDateTime(value);
    std::string text = FormatPattern(fs.shortDateFormat, p);
    // Milliseconds count here although no conversion prints them: half a second past midnight
    // still gets its time written, as 00:00:00 with "%H:%M:%S".
    if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.msec != 0) {
        text += ' ';
        text += FormatPattern(fs.longTimeFormat, p);
    }
    return text;
}

// Unlike DateTimeToStr, this writes midnight too.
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

// On failure `out` keeps its old value, because the scanners assign it as their last step.
bool TryStrToDateTime(const std::string& text, TDateTime& out, const FormatSettings& fs) {
    return ScanDateTime(text, fs, true, true, out);
}

// The result lies on day 0, so "06:00" gives 0.25 when ':' is the time separator.
bool TryStrToTime(const std::string& text, TDateTime& out, const FormatSettings& fs) {
    return ScanDateTime(text, fs, false, true, out);
}

}  // namespace talvik
