/*
 * Checks hex decoding, MD5 digests and whole-file digest comparison against fixed tables and
 * inputs built in the tests. Decoding is driven through both forms of DecodeHexPayload, one
 * returning a buffer and one refilling the caller's. The published digests in kRfc1321 anchor the
 * MD5 tests, and the file tests reuse the empty-input digest from that table. Md5OfBytes then
 * serves as the reference for Md5OfText and for a large file, so a failure in the vector test
 * should be looked at first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TempDirectory.h"
#include "install/Payload.h"

namespace {

std::vector<std::uint8_t> ToVector(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct HexCase {
    const char* name;
    std::string text;
    // Holds text.size() / 2 bytes, rounded down, wherever decoding stops: "0aZZ1" has five
    // characters, so it expects two bytes, 10 and a zero.
    std::vector<std::uint8_t> expected;
};

TEST(DecodeHexPayload, StopRule) {
    // The non-ASCII literal is split because a hex escape takes every hex digit after it; unsplit,
    // the "10" would become part of \x96.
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
    // The fixed seed gives the same bytes on every run, so a failing stop position can be
    // reproduced.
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
            // Pair n occupies characters 2n and 2n + 1. With stop 3 and side 1, character 7 is
            // spoiled, so bytes 0 to 2 survive and the other 297 must be zero.
            text[2 * stop + side] = 'x';
            DecodeHexPayload(text, out);
            std::vector<std::uint8_t> expected(bytes.begin(), bytes.begin() + stop);
            expected.resize(bytes.size(), 0);
            ASSERT_EQ(ToVector(out), expected) << "stop at pair " << stop << " side " << side;
        }
    }
}

TEST(DecodeHexPayload, ReusedBufferGetsExactSizeAndZeroTail) {
    // The 0xEE fill makes stale contents visible: a tail that was merely left alone would not
    // compare equal to zero.
    Bytes out(1000, 0xEE);
    DecodeHexPayload("0aZZ", out);
    EXPECT_EQ(ToVector(out), (std::vector<std::uint8_t>{10, 0}));

    out.assign(4, 0xEE);
    // The 4001 characters make 2000 pairs, and Q is the unpaired last one, so it is ignored and
    // causes no zero tail. The buffer must also grow from 4 bytes.
    DecodeHexPayload(std::string(4000, '7') + "Q", out);
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x77; }));

    out.assign(10, 0xEE);
    DecodeHexPayload("01zz", out);
    EXPECT_EQ(ToVector(out), (std::vector<std::uint8_t>{1, 0}));
}

struct Md5Vector {
    std::string text;
    std::string lower;
};

const Md5Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string Upper(std::string text) {
    // Taking unsigned char matters because std::toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

TEST(Md5, Rfc1321VectorsInBothForms) {
    for (const Md5Vector& v : kRfc1321) {
        EXPECT_EQ(Md5OfBytes(v.text.data(), v.text.size()), v.lower) << v.text;
        // For ASCII text both functions give the same digest, but Md5OfText writes it in uppercase
        // and Md5OfBytes in lowercase.
        EXPECT_EQ(Md5OfText(v.text), Upper(v.lower)) << v.text;
    }
}

TEST(Md5, TextTakesEachNonAsciiCharacterAsQuestionMark) {
    struct Case {
        std::string text;
        std::string asBytes;
    };
    // A well-formed character gives one question mark whatever its byte length, while each stray
    // byte gives its own. In the split case the two bytes of the Cyrillic letter sit at offsets
    // 65535 and 65536, yet must still yield a single mark.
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

// Both strings decode to the same three bytes, so differing digests show that the characters
// themselves are hashed.
TEST(Md5, CaseOfHexDigitsInTextMatters) { EXPECT_NE(Md5OfText("0aff10"), Md5OfText("0AFF10")); }

class FileMatchesMd5Test : public ::testing::Test {
  protected:
    TempDirectory dir;
};

TEST_F(FileMatchesMd5Test, ComparesTheWholeFileExactly) {
    const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
    WriteFile(dir / "abc.bin", "abc");
    WriteFile(dir / "empty.bin", "");
    std::filesystem::create_directory(dir / "sub");

    EXPECT_TRUE(FileMatchesMd5(abc, dir / "abc.bin"));
    EXPECT_FALSE(FileMatchesMd5(Upper(abc), dir / "abc.bin"));
    EXPECT_FALSE(FileMatchesMd5(abc + " ", dir / "abc.bin"));
    EXPECT_FALSE(FileMatchesMd5(kRfc1321[0].lower, dir / "abc.bin"));
    EXPECT_TRUE(FileMatchesMd5(kRfc1321[0].lower, dir / "empty.bin"));
    // Using the empty-input digest here proves that a file that cannot be read is not mistaken for
    // one with no contents; the directory check below does the same.
    EXPECT_FALSE(FileMatchesMd5(kRfc1321[0].lower, dir / "missing.bin"));
    EXPECT_FALSE(FileMatchesMd5(kRfc1321[0].lower, dir / "sub"));
}

TEST_F(FileMatchesMd5Test, LargerThanOneReadBuffer) {
    // The extra 17 bytes leave a short final read after any power-of-two buffer larger than 16
    // bytes. The i * 31 pattern runs through all 256 byte values, zero included, so stopping at a
    // zero byte would change the digest.
    std::string contents(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31);
    WriteFile(dir / "big.bin", contents);
    EXPECT_TRUE(FileMatchesMd5(Md5OfBytes(contents.data(), contents.size()), dir / "big.bin"));
}

}  // namespace
