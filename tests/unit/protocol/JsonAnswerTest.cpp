/*
 * Tests the reader that turns a JSON answer into a tree of values, their text reached through Text
 * and their members through Get. Parse returns false for malformed JSON but throws AnswerError for
 * a text over the size limit, and Root is null after either. Given enough spare bytes behind the
 * text, the reader works in the caller's buffer, so that buffer must outlive the tree; otherwise
 * it reads a copy of its own. The tests also cover undecodable characters, duplicate names, deep
 * nesting and reuse of one JsonAnswer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "protocol/JsonAnswer.h"

using namespace talvik;

namespace {

// The text followed by the padding simdjson needs, so it is parsed in place.
struct PaddedText {
    // The buffer starts as spaces for the text and its padding together, and the text is then
    // written over the front.
    explicit PaddedText(std::string_view text)
        : buffer(text.size() + JsonAnswer::RequiredPadding(), ' '), size(text.size()) {
        buffer.replace(0, text.size(), text);
    }
    // Points into the buffer, so this object must live as long as any value parsed from the view.
    std::string_view View() const { return std::string_view(buffer.data(), size); }
    std::size_t Spare() const { return buffer.size() - size; }

    std::string buffer;
    std::size_t size;
};

struct ParseCase {
    std::string text;
    bool valid;
};

TEST(JsonAnswer, AcceptsExactlyOneValue) {
    // Blanks around the value are fine, but anything else after it is refused, even a second
    // complete value. Numbers and literals are checked to their last character, so 01, 1. and
    // truex fail. Bytes that are not UTF-8 are tolerated inside a string, not outside one.
    const ParseCase cases[] = {
        {"", false},
        {"  \n", false},
        {"{}", true},
        {"[]", true},
        {" \t{\"a\":1}\r\n ", true},
        {"{\"a\":[1,{\"b\":null},true,false,\"x\",-0.5e+3]}", true},
        {"\"abc\"", true},
        {"12", true},
        {"null", true},
        {"{} x", false},
        {"{}{}", false},
        {"{}}", false},
        {"[1] ]", false},
        {"\"abc\" x", false},
        {"3 4", false},
        {"{", false},
        {"{\"a\":", false},
        {"{\"a\":1", false},
        {"[1,", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1 \"b\":2}", false},
        {"{a:1}", false},
        {"{\"a\":12abc}", false},
        {"{\"a\":-}", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":1e}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":truex}", false},
        {"{\"a\":nul}", false},
        {"{\"a\":nulll}", false},
        {"{\"a\":\"unclosed}", false},
        {"{\"a\":\"bad \\q escape\"}", false},
        {"{\"a\":\"\xff\"}", true},     // not UTF-8: read as U+FFFD
        {"{\"a\":\"\\ud800\"}", true},  // a lone surrogate: read as U+FFFD
        {"{\"a\":\"\\ud800\\uzzzz\"}", false},
        {"{\"a\":1}\xff", false},
        {"{\"a\":\"tab\there\"}", false},
    };
    // Each text is read twice, once without a spare count and once with full padding, since both
    // ways must reach the same verdict.
    for (const auto& c : cases) {
        JsonAnswer unpadded;
        EXPECT_EQ(unpadded.Parse(c.text), c.valid) << c.text;
        // Root must be null exactly when Parse returned false.
        EXPECT_EQ(unpadded.Root() != nullptr, c.valid) << c.text;

        PaddedText padded(c.text);
        JsonAnswer inPlace;
        EXPECT_EQ(inPlace.Parse(padded.View(), padded.Spare()), c.valid) << c.text;
    }
}

TEST(JsonAnswer, BuildsTheTreeWithTextForms) {
    const std::string text =
        "{\"n\": -1.5e3 , \"t\":true,\"z\":null,\"s\":\"plain\",\"e\":\"say \\\"hi\\\" "
        "\\u0436\\\\\",\"k\\u0065y\":1,\"o\":{\"b\": [1, 2]} ,\"a\":[ {} ,\"x\"]}";
    JsonAnswer answer;
    ASSERT_TRUE(answer.Parse(text));
    const JsonValue& root = *answer.Root();
    ASSERT_TRUE(root.IsObject());

    std::vector<std::string> names;
    for (const auto& member : root.Members()) names.push_back(member.first);
    EXPECT_EQ(names, (std::vector<std::string>{"n", "t", "z", "s", "e", "key", "o", "a"}));

    EXPECT_EQ(root.Get("n")->type, JsonValue::Type::Number);
    // A number keeps its spelling from the answer and is not converted and printed again.
    EXPECT_EQ(root.Get("n")->Text(), "-1.5e3");
    EXPECT_EQ(root.Get("t")->type, JsonValue::Type::Bool);
    EXPECT_EQ(root.Get("t")->Text(), "true");
    EXPECT_EQ(root.Get("z")->type, JsonValue::Type::Null);
    EXPECT_EQ(root.Get("z")->Text(), "null");
    EXPECT_EQ(root.Get("s")->Text(), "plain");
    EXPECT_EQ(root.Get("e")->Text(), "say \"hi\" \u0436\\");
    EXPECT_EQ(root.Get("key")->Text(), "1");
    // An object or array reads as its own piece of the answer, inner blanks included, but without
    // the blank that follows it.
    EXPECT_EQ(root.Get("o")->Text(), "{\"b\": [1, 2]}");
    EXPECT_EQ(root.Get("o")->Get("b")->Text(), "[1, 2]");
    ASSERT_EQ(root.Get("a")->Elements().size(), 2u);
    EXPECT_TRUE(root.Get("a")->Elements()[0].IsObject());
    EXPECT_EQ(root.Get("a")->Elements()[0].Text(), "{}");
    EXPECT_EQ(root.Get("a")->Elements()[1].Text(), "x");

    EXPECT_EQ(root.Get("missing"), nullptr);
    // Names are matched with case: "n" exists and "N" does not.
    EXPECT_EQ(root.Get("N"), nullptr);
    // Asking a string for a member gives null, so a chain of Get calls needs a check at each step.
    EXPECT_EQ(root.Get("s")->Get("s"), nullptr);
}

// Text that cannot be decoded reads as U+FFFD; the answer around it is read as usual.
TEST(JsonAnswer, UndecodableTextReadsAsReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // The number of replacements depends on how the bytes fail. A sequence that began well and was
    // cut, such as E2 82, gives one. Bytes that cannot form a character give one each, so the
    // encoded surrogate ED A0 80 gives three. An escaped surrogate without its partner gives one,
    // and the escape after it is still read by itself.
    const struct {
        const char* name;
        std::string value;     // inside the quotes of "a"
        std::string expected;  // what "a" reads
    } cases[] = {
        {"invalid byte", "x\xFFy", "x" + r + "y"},
        {"lone continuation byte", "x\x80y", "x" + r + "y"},
        {"truncated two-byte sequence", "x\xD0", "x" + r},
        {"truncated three-byte sequence", "\xE2\x82y", r + "y"},
        {"truncated four-byte sequence", "\xF0\x9F\x98", r},
        {"overlong encoding", "\xC0\xAF", r + r},
        {"encoded surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"valid Cyrillic beside an invalid byte", "Жук\xFF", "Жук" + r},
        {"lone high surrogate", "x\\ud800y", "x" + r + "y"},
        {"lone high surrogate at the end", "x\\uD800", "x" + r},
        {"high surrogate before another escape", "\\ud800\\u0041", r + "A"},
        {"two high surrogates", "\\ud800\\ud800", r + r},
        {"lone low surrogate", "\\udc00x", r + "x"},
        {"valid pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"valid pair in capitals", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
        {"valid pair beside an invalid byte", "\\ud83d\\ude00\xFF", "\xF0\x9F\x98\x80" + r},
    };
    for (const auto& c : cases) {
        // The value sits between healthy members, and another name carries a lone surrogate, so
        // damage that spreads beyond its own string would be noticed.
        const std::string text =
            "{\"answerKey\":\"1\",\"a\":\"" + c.value + "\",\"b\\ud800\":\"2\",\"FILE\":\"0AFF\"}";
        PaddedText padded(text);
        JsonAnswer answer;
        ASSERT_TRUE(answer.Parse(padded.View(), padded.Spare())) << c.name;
        const JsonValue& root = *answer.Root();
        EXPECT_EQ(root.Get("answerKey")->Text(), "1") << c.name;
        EXPECT_EQ(root.Get("a")->Text(), c.expected) << c.name;
        EXPECT_EQ(root.Get("b" + r)->Text(), "2") << c.name;  // in a name too
        EXPECT_EQ(root.Get("FILE")->Text(), "0AFF") << c.name;
    }
}

// A text the parser cannot index is no empty answer: the reader says why.
TEST(JsonAnswer, TextLongerThanTheParserReadsIsRefusedWithItsSize) {
    // This is a reference to the limit itself, which belongs to no single JsonAnswer. A lowered
    // value would affect later parses elsewhere, so the old one is saved here and put back at the
    // end.
    std::uint64_t& max = JsonAnswer::MaxTextBytes();
    EXPECT_EQ(max, 0xFFFFFFFFu);
    const std::uint64_t saved = max;
    // The frame around the 100 zeros takes 9 characters before and 2 after, which makes the 111
    // bytes the message names.
    const std::string text = "{\"FILE\":\"" + std::string(100, '0') + "\"}";
    // A text of exactly the limit is still read; one byte less room and it is refused.
    max = text.size();
    JsonAnswer answer;
    EXPECT_TRUE(answer.Parse(text));
    max = text.size() - 1;
    try {
        answer.Parse(text);
        ADD_FAILURE() << "no error";
    } catch (const AnswerError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "the answer of 111 bytes is larger than the 110 bytes the client reads");
    }
    // The earlier parse of this same object succeeded, so its tree must have been dropped when the
    // later one threw.
    EXPECT_EQ(answer.Root(), nullptr);
    // Mending bad UTF-8 makes a text longer; the longer text is held to the same limit.
    const std::string invalid = "{\"a\":\"\xFF\xFF\"}";
    // The text has 10 bytes, within the limit of 12. Each bad byte becomes the three bytes of
    // U+FFFD, which makes 14, so it is the mended text that must be refused.
    max = invalid.size() + 2;
    EXPECT_THROW(answer.Parse(invalid), AnswerError);
    max = saved;
}

TEST(JsonAnswer, FirstOfDuplicateNamesWins) {
    JsonAnswer answer;
    ASSERT_TRUE(answer.Parse("{\"a\":\"first\",\"b\":0,\"a\":\"second\"}"));
    EXPECT_EQ(answer.Root()->Get("a")->Text(), "first");
    // Later duplicates are not removed: they stay in Members, and only Get passes over them.
    EXPECT_EQ(answer.Root()->Members().size(), 3u);
}

// Short unescaped strings live in their value's small-string buffer, which moves whenever the
// vector holding the value grows or the value is copied.
TEST(JsonAnswer, EscapedStringsSurviveMovesAndCopies) {
    auto text = [](char letter) {
        std::string t = "[";
        for (int i = 0; i < 100; ++i) {
            char element[32];
            std::snprintf(element, sizeof element, "%s\"\\u%04X%d\"", i ? "," : "", letter, i);
            t += element;
        }
        return t + "]";
    };
    JsonAnswer answer;
    ASSERT_TRUE(answer.Parse(text('A')));
    // This refers to the tree held by the answer and must not be used after the next Parse.
    const auto& elements = answer.Root()->Elements();
    ASSERT_EQ(elements.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(elements[i].Text(), "A" + std::to_string(i));

    // The copies are taken before the second parse replaces the tree, so they read correctly
    // afterwards only if they own their text.
    const std::vector<JsonValue> copies = elements;
    ASSERT_TRUE(answer.Parse(text('B')));
    EXPECT_EQ(answer.Root()->Elements()[7].Text(), "B7");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(copies[i].Text(), "A" + std::to_string(i));
}

TEST(JsonAnswer, PaddedTextIsNotCopied) {
    PaddedText padded("{\"answerKey\":\"3\",\"FILE\":\"0AFF10\"}");
    JsonAnswer answer;
    ASSERT_TRUE(answer.Parse(padded.View(), padded.Spare()));
    const std::string_view file = answer.Root()->Get("FILE")->Text();
    EXPECT_EQ(file, "0AFF10");
    // The value's characters lie within the caller's buffer, which shows that the text was neither
    // moved nor copied.
    EXPECT_GE(file.data(), padded.buffer.data());
    EXPECT_LE(file.data() + file.size(), padded.buffer.data() + padded.size);
}

TEST(JsonAnswer, UnpaddedTextIsParsedFromItsOwnCopy) {
    std::string text = "{\"FILE\":\"0AFF10\"}";
    JsonAnswer answer;
    // One byte less than the required padding is already too little to parse in place.
    ASSERT_TRUE(answer.Parse(text, JsonAnswer::RequiredPadding() - 1));
    // Overwrites the caller's text at the same length. A value still pointing there would now read
    // as x's.
    text.assign(text.size(), 'x');
    EXPECT_EQ(answer.Root()->Get("FILE")->Text(), "0AFF10");
}

TEST(JsonAnswer, DeepNestingIsRefusedWithoutCrashing) {
    const int depth = 10000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Each round opens one more object as the value of "a"; the number 1 and all the closing
    // braces follow after the loop.
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    JsonAnswer answer;
    // Too deep a nesting is an ordinary refusal, false and not an exception, while the 100 levels
    // tried below must still be read.
    EXPECT_FALSE(answer.Parse(arrays));
    EXPECT_FALSE(answer.Parse(objects));
    EXPECT_EQ(answer.Root(), nullptr);

    const std::string usual = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(answer.Parse(usual));
}

TEST(JsonAnswer, ReparsingReplacesThePreviousResult) {
    JsonAnswer answer;
    ASSERT_TRUE(answer.Parse("{\"a\":\"1\"}"));
    // A failed parse clears the earlier result too, so a caller cannot take old values for the new
    // answer.
    EXPECT_FALSE(answer.Parse("{\"b\":"));
    EXPECT_EQ(answer.Root(), nullptr);
    ASSERT_TRUE(answer.Parse("{\"b\":\"2\"}"));
    EXPECT_EQ(answer.Root()->Get("a"), nullptr);
    EXPECT_EQ(answer.Root()->Get("b")->Text(), "2");
}

}  // namespace
