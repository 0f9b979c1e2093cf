/*
 * Checks the conversion between calendar fields and TDateTime, a number that counts days from
 * 1899-12-30 with the time of day as its fraction, and the clock that supplies the current value.
 * Exact comparisons are used where the result must be the very same double, and tolerances where
 * real time passes. The clock can be replaced for the whole process, so a test that does so has to
 * put the system clock back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/ConvertError.h"
#include "platform/DateTime.h"

using namespace talvik;

namespace {

struct EncodeCase {
    int year, month, day, hour, minute, second, msec;
    TDateTime value;
};

TEST(DateTime, EncodeDecodeRoundTrip) {
    // 2017-12-14 is day 43083, and 15:00:05 is 54005 of 86400 seconds. Noon on 1899-12-29 is day
    // -1 with 0.5 taken away, hence -1.5 and not -0.5. The cases of a single millisecond and of
    // 23:59:59.999 show whether decoding rounds to the right millisecond.
    const EncodeCase cases[] = {
        {1899, 12, 30, 0, 0, 0, 0, 0.0},
        {1899, 12, 31, 0, 0, 0, 0, 1.0},
        {1900, 1, 1, 0, 0, 0, 0, 2.0},
        {1970, 1, 1, 0, 0, 0, 0, 25569.0},
        {2000, 2, 29, 0, 0, 0, 0, 36585.0},
        {2017, 12, 14, 15, 0, 5, 0, 43083.0 + 54005.0 / 86400.0},
        {2024, 2, 29, 12, 0, 0, 0, 45351.5},
        {1899, 12, 29, 12, 0, 0, 0, -1.5},  // before day 0 the time is subtracted
        {1899, 12, 29, 6, 0, 0, 0, -1.25},
        {1800, 1, 1, 0, 0, 0, 0, -36522.0},
        {1, 1, 1, 0, 0, 0, 0, -693593.0},
        {9999, 12, 31, 23, 59, 59, 999, 2958465.0 + 86399999.0 / 86400000.0},
        {1899, 12, 30, 0, 0, 0, 1, 1.0 / 86400000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day << " "
                                          << c.hour << ":" << c.minute << ":" << c.second);
        const TDateTime v =
            EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.msec);
        EXPECT_DOUBLE_EQ(v, c.value);
        const DateTimeParts p = DecodeDateTime(v);
        EXPECT_EQ(p.year, c.year);
        EXPECT_EQ(p.month, c.month);
        EXPECT_EQ(p.day, c.day);
        EXPECT_EQ(p.hour, c.hour);
        EXPECT_EQ(p.minute, c.minute);
        EXPECT_EQ(p.second, c.second);
        EXPECT_EQ(p.msec, c.msec);
    }
}

TEST(DateTime, SpecTimeOfDayValuesAreExact) {
    EXPECT_EQ(EncodeTime(15, 0, 0), 0.625);
    EXPECT_EQ(EncodeTime(7, 30, 0), 0.3125);
    // All parts are added up in milliseconds and divided once. Adding separate fractions of a day
    // could round differently and miss this value in the last bit.
    EXPECT_EQ(EncodeTime(7, 30, 15), (7 * 3600000.0 + 30 * 60000.0 + 15000.0) / 86400000.0);
}

// The whole part is cut towards zero and the fraction loses its sign: -1.25 is day -1 at 0.25,
// that is 06:00.
TEST(DateTime, NegativeFractionIsTheTimeOfDay) {
    const DateTimeParts p = DecodeDateTime(-0.5);  // the same moment as 0.5
    EXPECT_EQ(p.year, 1899);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 30);
    EXPECT_EQ(p.hour, 12);
    EXPECT_EQ(DateOf(-1.25), -1.0);
    EXPECT_EQ(TimeOf(-1.25), 0.25);
    EXPECT_EQ(DateOf(43083.75), 43083.0);
    EXPECT_EQ(TimeOf(43083.75), 0.75);
}

TEST(DateTime, EncodeRejectsBadArguments) {
    EXPECT_THROW(EncodeDate(2017, 2, 29), EConvertError);
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one.
    EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2017, 13, 1), EConvertError);
    EXPECT_THROW(EncodeDate(2017, 1, 0), EConvertError);
    EXPECT_THROW(EncodeDate(0, 1, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 60, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 60), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    EXPECT_NO_THROW(EncodeDate(2000, 2, 29));

    // A value no call here produces, so it shows that a failed attempt leaves the output alone.
    TDateTime v = 7;
    EXPECT_FALSE(TryEncodeDate(2017, 2, 29, v));
    EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
    EXPECT_EQ(v, 7);
    ASSERT_TRUE(TryEncodeDate(2000, 2, 29, v));
    EXPECT_EQ(v, EncodeDate(2000, 2, 29));
    ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, v));
    EXPECT_EQ(v, EncodeTime(23, 59, 59, 999));
}

TEST(DateTime, DayOfTheWeek) {
    // Monday is 1 and Sunday 7. For -1.5 the day is -1, a Friday; rounding down to -2 would give
    // Thursday.
    const struct {
        TDateTime value;
        int expected;
    } cases[] = {
        {0.0, 6},                                     // 1899-12-30, Saturday
        {-1.5, 5},                                    // 1899-12-29 12:00, Friday
        {EncodeDateTime(2017, 12, 14, 15, 0, 5), 4},  // Thursday
        {EncodeDate(2000, 1, 3), 1},                  // Monday
        {EncodeDate(2023, 1, 1), 7},                  // Sunday
        {EncodeDate(2024, 2, 29), 4},                 // Thursday
        {EncodeDate(1800, 1, 1), 3},                  // Wednesday
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DayOfTheWeek(c.value), c.expected) << c.value;
    }
}

TEST(Clock, NowFollowsLocalTimeAndCanBeReplaced) {
    // Read before Now(), so the second may change in between. The tolerance of two seconds covers
    // that and the fraction that time() drops.
    const std::time_t before = std::time(nullptr);
    const TDateTime now = Now();
    std::tm local{};
    localtime_r(&before, &local);
    // tm_year counts from 1900 and tm_mon from 0.
    const TDateTime expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                              local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_NEAR(now, expected, 2.0 / 86400);

    SetClockForTesting([] { return 43083.625; });
    EXPECT_EQ(Now(), 43083.625);
    // An empty function brings back the system clock; without this, later tests would see the
    // fixed time.
    SetClockForTesting({});
    EXPECT_NEAR(Now(), expected, 2.0 / 86400);
}

TEST(Clock, NowIsSafeWhileTheClockChanges) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const TDateTime v = Now();
                // Holds for the real clock and for the replaced one, which gives 40000 or more. A
                // failed ASSERT leaves only this thread's function.
                ASSERT_GT(v, 0);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Each round swaps the clock in and out while three threads read it, so that a reader may
        // be inside a clock at the moment it is replaced.
        SetClockForTesting([i] { return 40000.0 + i; });
        SetClockForTesting({});
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
}

}  // namespace
