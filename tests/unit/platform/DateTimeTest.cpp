#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/DateTime.h"

namespace {

const FormatSettings kRussian = FormatSettings::Russian();
const FormatSettings kUs{"%m/%d/%Y", "%I:%M:%S %p", DateOrder::MDY, '/', ':'};

TDateTime Time(int h, int m, int s = 0) { return EncodeTime(h, m, s); }

struct EncodeCase {
    int year, month, day, hour, minute, second, msec;
    TDateTime value;
};

TEST(DateTime, EncodeDecodeRoundTrip) {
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
    EXPECT_EQ(EncodeTime(7, 30, 15), (7 * 3600000.0 + 30 * 60000.0 + 15000.0) / 86400000.0);
}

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
    EXPECT_THROW(EncodeDate(1900, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(2017, 13, 1), EConvertError);
    EXPECT_THROW(EncodeDate(2017, 1, 0), EConvertError);
    EXPECT_THROW(EncodeDate(0, 1, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 60, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 60), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    EXPECT_NO_THROW(EncodeDate(2000, 2, 29));
}

TEST(DateTime, DayOfTheWeek) {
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

TEST(DateTime, DateTimeToStrRussian) {
    const struct {
        TDateTime value;
        const char* text;
    } cases[] = {
        {EncodeDateTime(2017, 12, 14, 15, 0, 5), "14.12.2017 15:00:05"},
        {EncodeDate(2017, 12, 14), "14.12.2017"},  // midnight: the date alone
        {EncodeDateTime(2017, 1, 2, 3, 4, 5), "02.01.2017 03:04:05"},
        {EncodeDateTime(2017, 1, 2, 0, 0, 1), "02.01.2017 00:00:01"},
        {0.0, "30.12.1899"},
        {0.625, "30.12.1899 15:00:00"},
        {-1.5, "29.12.1899 12:00:00"},
        {EncodeDate(1, 1, 1), "01.01.0001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeToStr(c.value, kRussian), c.text);
        if (c.value >= 0) {
            EXPECT_DOUBLE_EQ(StrToDateTime(c.text, kRussian), c.value) << c.text;
        }
    }
    EXPECT_EQ(TimeToStr(0.625, kRussian), "15:00:00");
    EXPECT_EQ(TimeToStr(0.0, kRussian), "00:00:00");
    EXPECT_EQ(TimeToStr(EncodeDateTime(2017, 12, 14, 7, 30, 0), kRussian), "07:30:00");
}

TEST(DateTime, TwelveHourFormat) {
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2017, 12, 14, 15, 0, 5), kUs), "12/14/2017 03:00:05 PM");
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2017, 12, 14, 0, 30, 0), kUs), "12/14/2017 12:30:00 AM");
    EXPECT_DOUBLE_EQ(StrToDateTime("12/14/2017 03:00:05 PM", kUs),
                     EncodeDateTime(2017, 12, 14, 15, 0, 5));
    EXPECT_DOUBLE_EQ(StrToDateTime("12/14/2017 12:30:00 am", kUs),
                     EncodeDateTime(2017, 12, 14, 0, 30, 0));
    TDateTime t = -1;
    ASSERT_TRUE(TryStrToTime("12:30 PM", t, kUs));
    EXPECT_DOUBLE_EQ(t, Time(12, 30));
    ASSERT_TRUE(TryStrToTime("15:00", t, kUs));
    EXPECT_DOUBLE_EQ(t, 0.625);
    EXPECT_FALSE(TryStrToTime("13:00 PM", t, kUs));
    EXPECT_FALSE(TryStrToTime("0:10 AM", t, kUs));
}

TEST(DateTime, PatternsWithLettersAsSeparators) {
    // What FromLocaleName gives for ja_JP.UTF-8: separators that are not single characters.
    const FormatSettings ja{"%Y年%m月%d日", "%H時%M分%S秒", DateOrder::YMD, '.', ':'};
    const TDateTime v = EncodeDateTime(2017, 12, 4, 15, 0, 5);
    EXPECT_EQ(DateTimeToStr(v, ja), "2017年12月04日 15時00分05秒");
    EXPECT_DOUBLE_EQ(StrToDateTime("2017年12月04日 15時00分05秒", ja), v);
    EXPECT_DOUBLE_EQ(StrToDateTime(" 2017年12月4日 ", ja), EncodeDate(2017, 12, 4));
    TDateTime t = 0;
    ASSERT_TRUE(TryStrToTime(TimeToStr(0.625, ja), t, ja));
    EXPECT_EQ(t, 0.625);
    EXPECT_FALSE(TryStrToTime("25時00分00秒", t, ja));
    EXPECT_FALSE(TryStrToTime("2017年12月04日", t, ja));
    EXPECT_THROW(StrToDateTime("2017年02月30日", ja), EConvertError);
    EXPECT_THROW(StrToDateTime("2017年12月04日15時00分05秒", ja), EConvertError);
}

TEST(DateTime, StrToDateTimeAccepts) {
    const struct {
        const char* text;
        TDateTime value;
    } cases[] = {
        {"14.12.2017 15:00:05", EncodeDateTime(2017, 12, 14, 15, 0, 5)},
        {"14.12.2017 15:00", EncodeDateTime(2017, 12, 14, 15, 0, 0)},
        {"14.12.2017", EncodeDate(2017, 12, 14)},
        {"  14.12.2017   15:00:05  ", EncodeDateTime(2017, 12, 14, 15, 0, 5)},
        {"\t14.12.2017\t", EncodeDate(2017, 12, 14)},
        {"4.1.2017 7:05", EncodeDateTime(2017, 1, 4, 7, 5, 0)},
        {"29.02.2000", EncodeDate(2000, 2, 29)},
        {"14.12.17", EncodeDate(2017, 12, 14)},  // two-digit years: 00-49 are 20yy
        {"14.12.49", EncodeDate(2049, 12, 14)},
        {"14.12.50", EncodeDate(1950, 12, 14)},  // 50-99 are 19yy
        {"14.12.99", EncodeDate(1999, 12, 14)},
        {"15:00:05", Time(15, 0, 5)},  // a time alone: day 0
        {"7:30", Time(7, 30)},
        {"0:00", 0.0},
        {"23:59:59", Time(23, 59, 59)},
        {"29.12.1899 12:00", -1.5},
    };
    for (const auto& c : cases) {
        TDateTime v = -99;
        EXPECT_TRUE(TryStrToDateTime(c.text, v, kRussian)) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        EXPECT_DOUBLE_EQ(StrToDateTime(c.text, kRussian), c.value) << c.text;
    }
}

TEST(DateTime, StrToDateTimeRejects) {
    const char* cases[] = {
        "25:00",
        "31.02.2017",
        "29.02.2017",
        "abc",
        "",
        "   ",
        "14.12.2017x",
        "14.12.2017 25:00",
        "14.12",
        "14.12.2017 15",
        "15:60",
        "15:00:60",
        "14.13.2017",
        "00.12.2017",
        "123.12.2017",
        "14.12.2017 15:00:05 extra",
        "15:00:05.1",
        "14.12.2017T15:00",
        "14.12.2017 15:00:",
        "-1:00",
        "1:2:3:4",
        "14/12/2017",
        " 31.02.2017",
        "01.01.0000",
    };
    for (const char* text : cases) {
        TDateTime v = 0;
        EXPECT_FALSE(TryStrToDateTime(text, v, kRussian)) << text;
        try {
            StrToDateTime(text, kRussian);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(text) + "' is not a valid date and time");
        }
    }
}

TEST(DateTime, TryStrToTime) {
    const struct {
        const char* text;
        TDateTime value;
    } accepted[] = {
        {"7:30", 7.5 / 24},
        {"07:30", 7.5 / 24},
        {"15:00:00", 0.625},
        {" 0:00 ", 0.0},
        {"23:59:59", Time(23, 59, 59)},
        {"7:30:15", Time(7, 30, 15)},
    };
    for (const auto& c : accepted) {
        TDateTime v = -1;
        EXPECT_TRUE(TryStrToTime(c.text, v, kRussian)) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
    const char* rejected[] = {"25:00", "",   "abc",   "14.12.2017", "14.12.2017 15:00",
                              "7",     "7:", "7:30:", "-1:00",      "24:00",
                              "123:00"};
    for (const char* text : rejected) {
        TDateTime v = 0.5;
        EXPECT_FALSE(TryStrToTime(text, v, kRussian)) << text;
        EXPECT_EQ(v, 0.5) << "changed on failure: " << text;
    }
}

TEST(DateTime, StrToInt) {
    const struct {
        const char* text;
        int value;
    } accepted[] = {
        {"0", 0},
        {"123", 123},
        {"+5", 5},
        {"-5", -5},
        {" 12 ", 12},
        {"\t7", 7},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"$FF", 255},
        {"-0x10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0x7FFFFFFF", 2147483647},
        {"007", 7},
    };
    for (const auto& c : accepted) {
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    }
    const char* rejected[] = {
        "2147483648", "-2147483649", "0x80000000", "true", "",
        " ",          "abc",         "12abc",      "0x",   "$",
        "+",          "1 2",         "--1",        "0x-1", "99999999999999999999",
        "1.5",        "0xG"};
    for (const char* text : rejected) {
        int v = 42;
        EXPECT_FALSE(TryStrToInt(text, v)) << text;
        EXPECT_EQ(v, 42);
        try {
            StrToInt(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(text) + "' is not a valid integer value");
        }
    }
}

bool LocaleAvailable(const char* name) {
    locale_t loc = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false;
    freelocale(loc);
    return true;
}

void ExpectRussian(const FormatSettings& fs) {
    EXPECT_EQ(fs.shortDateFormat, "%d.%m.%Y");
    EXPECT_EQ(fs.longTimeFormat, "%H:%M:%S");
    EXPECT_EQ(fs.dateOrder, DateOrder::DMY);
    EXPECT_EQ(fs.dateSeparator, '.');
    EXPECT_EQ(fs.timeSeparator, ':');
}

TEST(FormatSettings, CAndPosixGiveRussian) {
    for (const char* name : {"C", "POSIX", "C.UTF-8", "C.utf8", "", "xx_NOSUCH.UTF-8"}) {
        SCOPED_TRACE(name);
        ExpectRussian(FormatSettings::FromLocaleName(name));
    }
    ExpectRussian(FormatSettings::Russian());
}

TEST(FormatSettings, RussianLocale) {
    if (!LocaleAvailable("ru_RU.UTF-8")) GTEST_SKIP() << "ru_RU.UTF-8 is not installed";
    const FormatSettings fs = FormatSettings::FromLocaleName("ru_RU.UTF-8");
    ExpectRussian(fs);
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2017, 12, 14, 15, 0, 5), fs), "14.12.2017 15:00:05");
}

TEST(FormatSettings, EnglishLocale) {
    if (!LocaleAvailable("en_US.UTF-8")) GTEST_SKIP() << "en_US.UTF-8 is not installed";
    const FormatSettings fs = FormatSettings::FromLocaleName("en_US.UTF-8");
    EXPECT_EQ(fs.shortDateFormat, "%m/%d/%Y");
    EXPECT_EQ(fs.longTimeFormat, "%I:%M:%S %p");
    EXPECT_EQ(fs.dateOrder, DateOrder::MDY);
    EXPECT_EQ(fs.dateSeparator, '/');
    EXPECT_EQ(fs.timeSeparator, ':');
    const TDateTime v = EncodeDateTime(2017, 12, 14, 15, 0, 5);
    EXPECT_DOUBLE_EQ(StrToDateTime(DateTimeToStr(v, fs), fs), v);
}

TEST(FormatSettings, UserFormatSettingsCanBePinned) {
    SetUserFormatSettings(kUs);
    EXPECT_EQ(UserFormatSettings().dateOrder, DateOrder::MDY);
    EXPECT_EQ(DateTimeToStr(EncodeDate(2017, 12, 14)), "12/14/2017");
    SetUserFormatSettings(FormatSettings::Russian());
    EXPECT_EQ(DateTimeToStr(EncodeDate(2017, 12, 14)), "14.12.2017");
}

TEST(Clock, NowFollowsLocalTimeAndCanBeReplaced) {
    const std::time_t before = std::time(nullptr);
    const TDateTime now = Now();
    std::tm local{};
    localtime_r(&before, &local);
    const TDateTime expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                              local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_NEAR(now, expected, 2.0 / 86400);

    SetClockForTesting([] { return 43083.625; });
    EXPECT_EQ(Now(), 43083.625);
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
                ASSERT_GT(v, 0);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        SetClockForTesting([i] { return 40000.0 + i; });
        SetClockForTesting({});
    }
    stop = true;
    for (auto& t : readers) t.join();
}

}  // namespace
