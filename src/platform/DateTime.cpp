/*
 * Converts between calendar fields and a TDateTime, a double that counts days from 1899-12-30, and
 * supplies the current time in that form and as Unix seconds. Encoding checks the ranges, then
 * turns the date into a day number and the time into a fraction of a day. Decoding rounds to whole
 * milliseconds first and then takes day and time apart. The shared state is the replaceable clock,
 * guarded by a mutex, which Now and UnixNow consult before falling back to the system's.
 */
#include "platform/DateTime.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace talvik {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Days from 1899-12-30 (day 0 of TDateTime) to 1970-01-01.
constexpr std::int64_t kUnixEpochDay = 25'569;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its end and one formula gives the
    // days before each month. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and
    // doe 135080, which makes the result 0.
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
    // The divisions take the leap days out before dividing by 365. On the last day of an era, doe
    // 146096, this is 145999 / 365 = 399; without the last term it would be 400, a year too far.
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

// The month is tested before DaysInMonth, which uses it as an array index.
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
    // At 1e10 days the product below is 8.64e17, which still fits 64 bits.
    value = std::clamp(value, -1e10, 1e10);
    // Rounding comes before the split, so a time a fraction of a millisecond short of midnight
    // carries into the next day. -1.25 gives a total of -108,000,000: day -1 and, by magnitude,
    // 21,600,000 ms, which is 06:00.
    const auto total = static_cast<std::int64_t>(std::llround(value * kMsPerDay));
    days = total / kMsPerDay;
    msOfDay = std::llabs(total) % kMsPerDay;
}

// ---- the clock -------------------------------------------------------------------------------

std::mutex gClockMutex;
// Null means the system clock. The function is held by shared pointer so that a caller can keep
// using it while another thread replaces it.
std::shared_ptr<const std::function<TDateTime()>> gClock;

TDateTime SystemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    // TimeValue checks no ranges: 23:59:60 would come out as 1.0, midnight of the next day.
    const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    const int ms = static_cast<int>(ts.tv_nsec / 1'000'000);
    return Compose(DateValue(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                   TimeValue(local.tm_hour, local.tm_min, sec, ms));
}

}  // namespace

// ---- clock -----------------------------------------------------------------------------------

TDateTime Now() {
    // The pointer is copied under the lock and called after it is released, so a clock that itself
    // calls SetClockForTesting does not deadlock.
    std::shared_ptr<const std::function<TDateTime()>> clock;
    {
        std::lock_guard lock(gClockMutex);
        clock = gClock;
    }
    return clock ? (*clock)() : SystemNow();
}

std::int64_t UnixNow() {
    std::shared_ptr<const std::function<TDateTime()>> clock;
    {
        std::lock_guard lock(gClockMutex);
        clock = gClock;
    }
    if (!clock) return static_cast<std::int64_t>(::time(nullptr));
    const DateTimeParts parts = DecodeDateTime((*clock)());
    tm local{};
    local.tm_year = parts.year - 1900;
    local.tm_mon = parts.month - 1;
    local.tm_mday = parts.day;
    local.tm_hour = parts.hour;
    local.tm_min = parts.minute;
    local.tm_sec = parts.second;
    // A negative value lets mktime work out whether daylight saving applies, since a TDateTime
    // does not carry that.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&local));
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

// Date and time are checked separately; if both are bad, the argument evaluation order decides
// which message is thrown.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    return Compose(EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec));
}

// A negative day number works too: the weekday's second modulo lifts a negative remainder, so day
// -6 gives 7, a Sunday.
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

// Truncation toward zero matches Compose: -1.25 splits into -1 and a time of 0.25, and composing
// these gives -1.25 again.
TDateTime DateOf(TDateTime value) { return std::trunc(value); }

// The magnitude of the fraction: before day 0 the fraction is negative but still the time of day.
TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    if (!ValidDate(year, month, day)) return false;
    out = DateValue(year, month, day);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
    if (!ValidTime(hour, minute, second, msec)) return false;
    out = TimeValue(hour, minute, second, msec);
    return true;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) { return Compose(date, time); }

}  // namespace talvik
