/*
 * Checks how a locale name turns into date and time patterns, field order and separators, and that
 * settings pinned for the user reach the conversions called without any. Tests of real locales
 * skip themselves where the system lacks the locale.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include "platform/DateTime.h"
#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"

using namespace talvik;

namespace {

const FormatSettings kUs{"%m/%d/%Y", "%I:%M:%S %p", DateOrder::MDY, '/', ':'};

// newlocale returns a null handle for a locale that is not installed; a handle it does return must
// be freed.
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
    // Neutral, empty and unknown names all fall back to the Russian settings instead of failing.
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
    // The round trip shows that the patterns taken from the locale can be parsed as well as
    // written, AM/PM marker included.
    EXPECT_DOUBLE_EQ(StrToDateTime(DateTimeToStr(v, fs), fs), v);
}

TEST(FormatSettings, UserFormatSettingsCanBePinned) {
    SetUserFormatSettings(kUs);
    EXPECT_EQ(UserFormatSettings().dateOrder, DateOrder::MDY);
    EXPECT_EQ(DateTimeToStr(EncodeDate(2017, 12, 14)), "12/14/2017");
    // The pinned settings outlive the call that sets them, so the test ends on the Russian ones
    // instead of leaving the US order to later tests.
    SetUserFormatSettings(FormatSettings::Russian());
    EXPECT_EQ(DateTimeToStr(EncodeDate(2017, 12, 14)), "14.12.2017");
}

}  // namespace
