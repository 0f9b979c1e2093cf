// An answer's bytes made UTF-8 text from the charset its Content-Type declares.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/HttpClient.h"

using namespace talvik;

namespace {

// Free bytes that must remain allocated behind the text. DecodeAnswerText gets the number, and the
// tests check the capacity against it.
constexpr std::size_t kPadding = 64;

// Reserves the padding in advance. Without it, decoding might have to reallocate just to make
// room, and the test that UTF-8 stays in place could not tell that from a copy.
Bytes BytesOf(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.reserve(text.size() + kPadding);
    return bytes;
}

std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AnswerText, CharsetParameterOfTheContentType) {
    // The result is in lower case, without quotes or the spaces around the value. The parameter
    // name has to match as a whole: charsets and xcharset give an empty string, the same as no
    // charset.
    const struct {
        const char* contentType;
        const char* charset;
    } cases[] = {
        {"application/json; charset=utf-8", "utf-8"},
        {"application/json;charset=Windows-1251", "windows-1251"},
        {"application/json; CharSet=\"KOI8-R\"", "koi8-r"},
        {"text/plain; format=flowed; charset = \" cp1251 \" ", "cp1251"},
        {"application/json; charsets=utf-16; xcharset=cp866", ""},
        {"application/json", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeclaredCharset(c.contentType), c.charset) << c.contentType;
}

TEST(AnswerText, DecodesTheDeclaredCharset) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // "a\x98" and "b" are separate literals because a hex escape would take the b as a further
    // digit. The UTF-16 body passes its length of 5, as it contains zero bytes: two whole units
    // and a lone x, which becomes U+FFFD.
    const struct {
        const char* contentType;
        std::string body;
        std::string text;
    } cases[] = {
        {"application/json; charset=windows-1251", "{\"d\":\"\xC6\xF3\xEA\"}", "{\"d\":\"Жук\"}"},
        {"application/json; charset=\"KOI8-R\"", "\xF6\xD5\xCB", "Жук"},
        {"application/json; charset=iso-8859-1", "caf\xE9", "café"},
        // 0x98 is no character in windows-1251.
        {"application/json; charset=windows-1251",
         "a\x98"
         "b",
         "a" + r + "b"},
        // A two-byte unit cut off by the end of the answer.
        {"application/json; charset=utf-16le", std::string("{\0}\0x", 5), "{}" + r},
        {"application/json; charset=windows-1251", "", ""},
    };
    for (const auto& c : cases) {
        Bytes answer = BytesOf(c.body);
        DecodeAnswerText(answer, c.contentType, kPadding);
        EXPECT_EQ(TextOf(answer), c.text) << c.contentType;
        // Has to hold after a conversion that changes the length, and for an empty body.
        EXPECT_GE(answer.capacity() - answer.size(), kPadding) << c.contentType;
    }
}

// UTF-8 (or ASCII) is the large "FILE" answer's charset: it must not be copied.
TEST(AnswerText, Utf8StaysWhereItIs) {
    const char* types[] = {"application/json", "application/json; charset=utf-8",
                           "application/json; charset=UTF8", "application/json; charset=us-ascii",
                           ""};
    for (const char* type : types) {
        // \xFF is not valid UTF-8, yet it has to come through unchanged: text declared as UTF-8 is
        // not repaired here.
        const std::string body = "{\"d\":\"Жук\xFF\"}";
        Bytes answer = BytesOf(body);
        // The same address afterwards shows that the buffer was neither copied nor reallocated.
        const std::uint8_t* data = answer.data();
        DecodeAnswerText(answer, type, kPadding);
        EXPECT_EQ(answer.data(), data) << type;
        EXPECT_EQ(TextOf(answer), body) << type;
    }
}

TEST(AnswerText, UnknownCharsetIsRefusedByName) {
    Bytes answer = BytesOf("{}");
    try {
        DecodeAnswerText(answer, "application/json; charset=x-martian", kPadding);
        ADD_FAILURE() << "no error";
    } catch (const AnswerError& e) {
        // The message quotes the charset, so the exact text is compared.
        EXPECT_STREQ(e.what(),
                     "the answer is in the charset \"x-martian\", which the client cannot decode");
    }
}

}  // namespace
