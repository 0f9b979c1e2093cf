/*
 * Tests the decoding of hex text into bytes and the MD5 sum taken over such text. DecodeHexPayload
 * gives one byte for each full pair of characters and, from the first pair that is not hex, zeros
 * up to that size; the tests move that stop around and reuse output buffers to expose leftovers.
 * Md5OfText is checked through Md5OfBytes, whose lowercase sum is put in uppercase for the
 * comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/Md5.h"
#include "protocol/HexPayload.h"

using namespace talvik;

namespace {

std::vector<std::uint8_t> ToVector(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct HexCase {
    const char* name;
    std::string text;
    std::vector<std::uint8_t> expected;
};

TEST(DecodeHexPayload, StopRule) {
    // The size depends on the length alone. "0aZZ10" has 6 characters and so gives 3 bytes: 0a is
    // 10, ZZ stops the decoding, and the valid pair after it still reads as 0. One bad digit
    // spoils its whole pair, as in "F!".
    const HexCase cases[] = {
        {"both cases", "0aFF", {10, 255}},
        {"odd last character ignored", "0aF", {10}},
        {"stop leaves zero tail", "0aZZ10", {10, 0, 0}},
        {"empty", "", {}},
        {"single character", "F", {}},
        {"bad second digit of a pair", "0aF!10", {10, 0, 0}},
        {"bad first pair", "g0aa", {0, 0}},
        {"non-ASCII character",
         "0a\xD0\x96"
         "10",
         {10, 0, 0}},
        {"odd character after a stop", "0aZZ1", {10, 0}},
        {"every digit",
         "0123456789abcdefABCDEF",
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xAB, 0xCD, 0xEF}},
    };
    for (const HexCase& c : cases) {
        EXPECT_EQ(ToVector(DecodeHexPayload(c.text)), c.expected) << c.name;
    }
}

// Long payloads are decoded in blocks; a stop must be found at its exact pair wherever it falls.
TEST(DecodeHexPayload, StopAnywhereInALongText) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::string hex;
    for (std::uint8_t b : bytes) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    EXPECT_EQ(ToVector(DecodeHexPayload(hex)), bytes);

    Bytes out;
    for (std::size_t stop = 0; stop < bytes.size(); ++stop) {
        for (std::size_t side : {0, 1}) {
            std::string text = hex;
            // Spoils the first or second digit of the chosen pair: stop 3 with side 1 changes
            // character 7. Bytes 0 to 2 must then survive and the other 297 be zero.
            text[2 * stop + side] = 'x';
            DecodeHexPayload(text, out);
            std::vector<std::uint8_t> expected(bytes.begin(), bytes.begin() + stop);
            expected.resize(bytes.size(), 0);
            ASSERT_EQ(ToVector(out), expected) << "stop at pair " << stop << " side " << side;
        }
    }
}

TEST(DecodeHexPayload, ReusedBufferGetsExactSizeAndZeroTail) {
    // The old contents are 0xEE, so a tail byte that was not cleared, or a buffer left at its
    // former size, would show.
    Bytes out(1000, 0xEE);
    DecodeHexPayload("0aZZ", out);
    EXPECT_EQ(ToVector(out), (std::vector<std::uint8_t>{10, 0}));

    out.assign(4, 0xEE);
    // Here the buffer must grow from 4 bytes. The text has 4001 characters, which make 2000 pairs,
    // and the odd "Q" at the end is ignored.
    DecodeHexPayload(std::string(4000, '7') + "Q", out);
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x77; }));

    out.assign(10, 0xEE);
    DecodeHexPayload("01zz", out);
    EXPECT_EQ(ToVector(out), (std::vector<std::uint8_t>{1, 0}));
}

// The characters pass as unsigned char because toupper is undefined for negative values other than
// EOF.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The sum of the text as the server sends it: the digits of Md5OfBytes in uppercase.
TEST(Md5OfText, Rfc1321VectorsInUppercase) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    };
    for (const auto& [text, sum] : vectors) EXPECT_EQ(Md5OfText(text), sum) << text;
}

TEST(Md5OfText, TakesEachNonAsciiCharacterAsQuestionMark) {
    struct Case {
        std::string text;
        std::string asBytes;
    };
    // Each row pairs a text with the bytes that must really be summed. A complete character counts
    // as one question mark whatever its length, while each stray continuation byte gets its own.
    // In the row of 65535 letters, the two bytes of the Cyrillic letter lie at offsets 65535 and
    // 65536, on either side of a chunk end.
    const Case cases[] = {
        {"Привет, abc", "??????, abc"},
        {"ab\xE2\x82\xAC"
         "c",
         "ab?c"},                              // three-byte character
        {"\xF0\x9F\x98\x80!", "?!"},           // four-byte character
        {"a\x80\x80z", "a??z"},                // stray continuation bytes
        {std::string(65535, 'a') + "Ж" + "b",  // a character split between chunks
         std::string(65535, 'a') + "?b"},
        {std::string(65536, 'a') + "\xBF" + "b",  // a stray byte at a chunk start
         std::string(65536, 'a') + "?b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5OfText(c.text), Upper(Md5OfBytes(c.asBytes.data(), c.asBytes.size())))
            << c.asBytes.substr(0, 20);
    }
}

TEST(Md5OfText, CaseOfHexDigitsInTextMatters) {
    // Both texts decode to the same bytes, 0a ff 10, so the sum must come from the characters and
    // not from the decoded data.
    EXPECT_NE(Md5OfText("0aff10"), Md5OfText("0AFF10"));
}

}  // namespace
