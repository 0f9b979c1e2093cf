#include "platform/FormatSettings.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

namespace talvik {

namespace {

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

}  // namespace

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

}  // namespace talvik
