#pragma once

#include <cstdint>
#include <functional>

#include "platform/ConvertError.h"

namespace talvik {

// Days since 1899-12-30 in local time; the fraction is the time of day.
using TDateTime = double;

// Current local time. Tests may replace the clock; an empty function restores the real one.
TDateTime Now();
void SetClockForTesting(std::function<TDateTime()> clock);
// Seconds since 1970-01-01T00:00:00Z: the system's clock, or the test clock's local time taken in
// the machine's time zone, so one clock serves both.
std::int64_t UnixNow();

TDateTime EncodeDate(int year, int month, int day);  // throws EConvertError on a bad date
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);  // throws on a bad time
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec = 0);
// The same without the exception: false for a bad date or time, and `out` is left as it was.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
// A date and a time of day as one value; before day 0 the time is subtracted (OLE).
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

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

}  // namespace talvik
