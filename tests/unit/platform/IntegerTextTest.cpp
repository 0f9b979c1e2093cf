/*
 * Pins down which texts StrToInt turns into an int and which it refuses. Accepted texts are
 * compared by value, while a refused text goes through both entry points: TryStrToInt must return
 * false, and StrToInt must throw an EConvertError that quotes the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ConvertError.h"
#include "platform/IntegerText.h"

using namespace talvik;

namespace {

TEST(IntegerText, StrToInt) {
    // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int literal,
    // even with a minus in front.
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
        // No rejected text spells 42, so a write to the output on failure would show.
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

}  // namespace
