// The JSON writer the server answers with: escaping, UTF-8 repair, nesting, and that the client's
// parser reads back exactly what was written.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "protocol/JsonAnswer.h"
#include "protocol/JsonWriter.h"

using namespace talvik;

namespace {

// Feeds strings and call sequences to JsonWriter and compares what it writes byte for byte. In the
// two string tests the written text then goes through JsonAnswer, the client's parser. Valid text
// has to come back unchanged, while invalid UTF-8 only has to parse, because its bad bytes have
// been replaced. The other tests cover the nesting calls, which throw std::logic_error when their
// order cannot give one complete JSON value.
TEST(ServerJsonWriterTest, EscapesWhatJsonRequiresAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"other control characters", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"slash and DEL stay", "/\x7f", "\"/\x7f\""},
        {"Cyrillic and 4-byte characters stay", "Тальвик \xF0\x9F\x98\x80",
         "\"Тальвик \xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // AppendString adds the quotes itself and appends to what out already holds, so out starts
        // empty for each case.
        JsonWriter::AppendString(out, c.text);
        EXPECT_EQ(out, c.written);
        JsonAnswer parsed;
        ASSERT_TRUE(parsed.Parse(out));
        EXPECT_EQ(parsed.Root()->Text(), c.text);
    }
}

TEST(ServerJsonWriterTest, ReplacesInvalidUtf8SoTheClientCanStillParse) {
    struct Case {
        const char* what;
        std::string text;
        std::string written;
    };
    const std::string r = "\xEF\xBF\xBD";
    // A cut-off but so far valid prefix gets one replacement, and a byte that fits no sequence
    // gets one of its own. E2 82 before x gives one; ED A0 80 gives three, since A0 may not follow
    // ED and neither A0 nor 80 can start a character.
    const Case cases[] = {
        {"Windows-1251 byte",
         "a\xCF"
         "b",
         "a" + r + "b"},
        {"lone continuation", "\x80", r},
        {"truncated at the end", "\xD0", r},
        {"truncated before ASCII",
         "\xE2\x82"
         "x",
         r + "x"},
        {"overlong slash", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(IsValidUtf8(c.text));
        std::string out;
        JsonWriter::AppendString(out, c.text);
        EXPECT_EQ(out, "\"" + c.written + "\"");
        JsonAnswer parsed;
        EXPECT_TRUE(parsed.Parse(out));
    }
    EXPECT_TRUE(IsValidUtf8("Тальвик \xF0\x9F\x98\x80"));
}

TEST(ServerJsonWriterTest, WritesCompactObjectsWithArraysOfObjects) {
    JsonWriter w;
    // Numbers go out as quoted strings, so 6 becomes "6".
    w.BeginObject().Member("answerKey", 6).Member("countUpdates", 2).BeginArray("updates");
    w.BeginObject().Member("idVersion", -1).EndObject();
    w.BeginObject().EndObject();
    w.EndArray().BeginArray("empty").EndArray().Member("x", "y");
    w.BeginArray("texts").Element("a\nb").Element("").BeginObject().EndObject().EndArray();
    w.EndObject();
    EXPECT_EQ(w.Take(), R"({"answerKey":"6","countUpdates":"2","updates":[{"idVersion":"-1"},{}],)"
                        R"("empty":[],"x":"y","texts":["a\nb","",{}]})");
    // Take hands over the text and leaves the writer empty.
    EXPECT_TRUE(w.Text().empty());
}

TEST(ServerJsonWriterTest, RefusesCallsOutOfOrder) {
    EXPECT_THROW(JsonWriter().Member("a", "b"), std::logic_error);
    EXPECT_THROW(JsonWriter().BeginArray("a"), std::logic_error);
    EXPECT_THROW(JsonWriter().EndObject(), std::logic_error);
    EXPECT_THROW(JsonWriter().BeginObject().EndArray(), std::logic_error);
    EXPECT_THROW(JsonWriter().BeginObject().BeginArray("a").Member("b", "c"), std::logic_error);
    EXPECT_THROW(JsonWriter().Element("a"), std::logic_error);
    EXPECT_THROW(JsonWriter().BeginObject().Element("a"), std::logic_error);
    // A writer holds a single top-level value, so a second object after the first has closed is
    // refused.
    EXPECT_THROW(JsonWriter().BeginObject().EndObject().BeginObject(), std::logic_error);
    // Take needs a finished value: neither an open object nor an untouched writer will do.
    EXPECT_THROW(JsonWriter().BeginObject().Take(), std::logic_error);
    EXPECT_THROW(JsonWriter().Take(), std::logic_error);
}

}  // namespace
