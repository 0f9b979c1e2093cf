/*
 * Checks that ShownText turns control characters and the Unicode line separators into visible
 * escapes, so that a text stays on one line. Backslashes, Cyrillic and incomplete UTF-8 must come
 * through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ShownText.h"

using talvik::ShownText;

TEST(ShownText, EscapesWhatWouldBreakALineAndKeepsTheRest) {
    // The row with a NUL gives its length, since a string built from the bare literal would end
    // after "a".
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Файл: bin\\opc.dll Успешно обновлено.", "Файл: bin\\opc.dll Успешно обновлено."},
        {"c.txt\nФайл: c.txt Успешно обновлено.", "c.txt\\nФайл: c.txt Успешно обновлено."},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x01\x1b[2J\x1f", "\\u0001\\u001b[2J\\u001f"},
        {"del\x7f", "del\\u007f"},
        {"line\xE2\x80\xA8next\xE2\x80\xA9para", "line\\u2028next\\u2029para"},
        // Other characters of the same lead byte, and a cut sequence at the end, stay.
        {"\xE2\x80\x94 \xE2\x80", "\xE2\x80\x94 \xE2\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownText(c.text), c.shown) << c.text;
}
