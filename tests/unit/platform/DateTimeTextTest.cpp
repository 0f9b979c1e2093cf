/*
 * Converts TDateTime values to text and back under Russian, US and Japanese patterns and checks
 * both directions against tables of cases. A TDateTime is a count of days from 30.12.1899 with the
 * time of day as its fraction, so 0.625 is 15:00 on day 0. The conversions get their settings as
 * an argument, so the user's own settings play no part. Parsing is checked through the throwing
 * form and the Try form, which must agree on what they accept.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ConvertError.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"

using namespace talvik;

namespace {

const FormatSettings kRussian = FormatSettings::Russian();
const FormatSettings kUs{"%m/%d/%Y", "%I:%M:%S %p", DateOrder::MDY, '/', ':'};

// A time with no date part: Time(12, 30) is 750 of the day's 1440 minutes, about 0.5208.
TDateTime Time(int h, int m, int s = 0) { return EncodeTime(h, m, s); }

TEST(DateTimeText, DateTimeToStrRussian) {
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
    // For a negative value the fraction still counts forward from midnight: -1.5 is day -1,
    // 29.12.1899, plus half a day, so noon of that date and not of the day before.
    for (const auto& c : cases) {
        EXPECT_EQ(DateTimeToStr(c.value, kRussian), c.text);
        // The table's dates before day 0 are only formatted here; StrToDateTimeAccepts reads -1.5
        // back from its text.
        if (c.value >= 0) {
            EXPECT_DOUBLE_EQ(StrToDateTime(c.text, kRussian), c.value) << c.text;
        }
    }
    // TimeToStr writes midnight out where DateTimeToStr drops it, and it ignores the date part of
    // the value.
    EXPECT_EQ(TimeToStr(0.625, kRussian), "15:00:00");
    EXPECT_EQ(TimeToStr(0.0, kRussian), "00:00:00");
    EXPECT_EQ(TimeToStr(EncodeDateTime(2017, 12, 14, 7, 30, 0), kRussian), "07:30:00");
}

TEST(DateTimeText, TwelveHourFormat) {
    // Hour 15 becomes 03 PM, and hour 0 in the next case becomes 12 AM, as a 12-hour clock has no
    // zero.
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2017, 12, 14, 15, 0, 5), kUs), "12/14/2017 03:00:05 PM");
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2017, 12, 14, 0, 30, 0), kUs), "12/14/2017 12:30:00 AM");
    EXPECT_DOUBLE_EQ(StrToDateTime("12/14/2017 03:00:05 PM", kUs),
                     EncodeDateTime(2017, 12, 14, 15, 0, 5));
    // The marker is read in either case: "am" here, "PM" above.
    EXPECT_DOUBLE_EQ(StrToDateTime("12/14/2017 12:30:00 am", kUs),
                     EncodeDateTime(2017, 12, 14, 0, 30, 0));
    TDateTime t = -1;
    ASSERT_TRUE(TryStrToTime("12:30 PM", t, kUs));
    EXPECT_DOUBLE_EQ(t, Time(12, 30));
    // Without a marker the hour is taken on the 24-hour clock even under a 12-hour pattern: 15 /
    // 24 = 0.625.
    ASSERT_TRUE(TryStrToTime("15:00", t, kUs));
    EXPECT_DOUBLE_EQ(t, 0.625);
    // With a marker the hour must lie between 1 and 12, so both 13 PM and 0 AM are refused.
    EXPECT_FALSE(TryStrToTime("13:00 PM", t, kUs));
    EXPECT_FALSE(TryStrToTime("0:10 AM", t, kUs));
}

TEST(DateTimeText, PatternsWithLettersAsSeparators) {
    // What FromLocaleName gives for ja_JP.UTF-8: separators that are not single characters.
    const FormatSettings ja{"%Y年%m月%d日", "%H時%M分%S秒", DateOrder::YMD, '.', ':'};
    const TDateTime v = EncodeDateTime(2017, 12, 4, 15, 0, 5);
    EXPECT_EQ(DateTimeToStr(v, ja), "2017年12月04日 15時00分05秒");
    EXPECT_DOUBLE_EQ(StrToDateTime("2017年12月04日 15時00分05秒", ja), v);
    // The pattern's %m and %d also accept a single digit, and blanks around the text are skipped.
    EXPECT_DOUBLE_EQ(StrToDateTime(" 2017年12月4日 ", ja), EncodeDate(2017, 12, 4));
    TDateTime t = 0;
    ASSERT_TRUE(TryStrToTime(TimeToStr(0.625, ja), t, ja));
    // Exact comparison works because 0.625 is 5/8, which a double holds without rounding.
    EXPECT_EQ(t, 0.625);
    EXPECT_FALSE(TryStrToTime("25時00分00秒", t, ja));
    EXPECT_FALSE(TryStrToTime("2017年12月04日", t, ja));
    EXPECT_THROW(StrToDateTime("2017年02月30日", ja), EConvertError);
    // The blank between date and time is required even where the letters already mark where the
    // date ends.
    EXPECT_THROW(StrToDateTime("2017年12月04日15時00分05秒", ja), EConvertError);
}

TEST(DateTimeText, StrToDateTimeAccepts) {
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
        // No case expects -99, so a call that returns true without storing a result is caught.
        TDateTime v = -99;
        EXPECT_TRUE(TryStrToDateTime(c.text, v, kRussian)) << c.text;
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        EXPECT_DOUBLE_EQ(StrToDateTime(c.text, kRussian), c.value) << c.text;
    }
}

TEST(DateTimeText, StrToDateTimeRejects) {
    // A date needs all three parts and a time at least hours and minutes; nothing may follow them
    // but blanks, and the separators must be those of the settings.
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
            // The message quotes the text as it was passed, blanks included: " 31.02.2017" keeps
            // its leading blank between the quotes.
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(text) + "' is not a valid date and time");
        }
    }
}

TEST(DateTimeText, TryStrToTime) {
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
    // A text with a date in it is refused even when a valid time follows, and 24:00 is not taken
    // as the end of the day.
    const char* rejected[] = {"25:00", "",   "abc",   "14.12.2017", "14.12.2017 15:00",
                              "7",     "7:", "7:30:", "-1:00",      "24:00",
                              "123:00"};
    for (const char* text : rejected) {
        // The caller's variable must survive a failed call, so it starts at a value that can be
        // recognised afterwards.
        TDateTime v = 0.5;
        EXPECT_FALSE(TryStrToTime(text, v, kRussian)) << text;
        EXPECT_EQ(v, 0.5) << "changed on failure: " << text;
    }
}

}  // namespace
