/*
 * Tests a scanner that takes a JSON answer in pieces, hands the decoded bytes of the top-level
 * "FILE" string to a sink in blocks, and keeps the remaining text as a small "rest" to be parsed
 * afterwards. The main check is by comparison: ScanInPieces runs the scanner, and
 * ExpectAsWholeAnswer reads the same answer in one go with JsonAnswer, DecodeHexPayload and
 * Md5OfText and demands equal results. Other tests cover broken answers, where either the scanner
 * or the parser of the rest must refuse, and the size limit on the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/FileMemberScanner.h"
#include "protocol/HexPayload.h"
#include "protocol/JsonAnswer.h"

using namespace talvik;

namespace {

using Kind = FileMemberScanner::FileKind;
using Failure = FileMemberScanner::Failure;

// Stands for feeding the answer in a single piece; ScanInPieces replaces it with the answer's
// length, as a step of 0 would never advance.
constexpr std::size_t kWhole = 0;

// Everything one scan produced. The flag fed turns false at the first refused piece, while
// finished holds what the scanner said at the end, so a scan succeeded only if both are true.
struct Scan {
    bool fed = true;
    bool finished = false;
    Failure failure = Failure::None;
    Kind kind = Kind::Absent;
    std::vector<std::uint8_t> decoded;
    std::uint64_t decodedCount = 0;
    std::uint64_t textBytes = 0;
    std::string md5;
    std::string rest;
    std::size_t largestBlock = 0;
};

// Ends the answer and takes what the scanner made of it.
void Finish(FileMemberScanner& scanner, Scan& scan) {
    // Finish comes before the getters because an answer cut short, such as one ending inside
    // "FILE", can only be recognised once the end is announced. The values read below are
    // therefore final.
    scan.finished = scanner.Finish();
    scan.failure = scanner.GetFailure();
    scan.kind = scanner.File();
    scan.decodedCount = scanner.DecodedBytes();
    scan.textBytes = scanner.TextBytes();
    scan.md5 = scanner.TextMd5();
    scan.rest = scanner.TakeRest();
}

// The small default block of 5 bytes makes block ends fall inside the content often: 150 decoded
// bytes need at least 30 calls of the sink.
Scan ScanInPieces(std::string_view answer, std::size_t piece, std::size_t blockBytes = 5,
                  std::size_t restLimit = FileMemberScanner::kDefaultRestLimit) {
    Scan scan;
    FileMemberScanner scanner(
        [&](const std::uint8_t* data, std::size_t size) {
            // The sink must not be called with an empty block.
            EXPECT_GT(size, 0u);
            scan.largestBlock = std::max(scan.largestBlock, size);
            scan.decoded.insert(scan.decoded.end(), data, data + size);
        },
        blockBytes, restLimit);
    // The floor of 1 keeps the step above zero for an empty answer too.
    if (piece == kWhole) piece = std::max<std::size_t>(answer.size(), 1);
    // Feeding stops at the first refusal, so the failure read later belongs to that piece. The
    // last piece may be shorter, since substr clips it at the end.
    for (std::size_t at = 0; at < answer.size() && scan.fed; at += piece) {
        scan.fed = scanner.Feed(answer.substr(at, piece));
    }
    Finish(scanner, scan);
    return scan;
}

std::vector<std::uint8_t> ToVector(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The members of the parsed rest are those of the whole answer, in order and with the same text,
// but for the streamed "FILE", which is left as an empty string.
void ExpectSameMembers(const JsonValue& whole, const JsonValue& rest, bool fileStreamed) {
    // The sizes must agree before the loop indexes both lists by the same position; ASSERT leaves
    // this helper if they do not.
    ASSERT_EQ(whole.Members().size(), rest.Members().size());
    bool fileSeen = false;
    for (std::size_t i = 0; i < whole.Members().size(); ++i) {
        const auto& [name, value] = whole.Members()[i];
        const auto& [restName, restValue] = rest.Members()[i];
        EXPECT_EQ(name, restName);
        EXPECT_EQ(value.type, restValue.type) << name;
        if (fileStreamed && !fileSeen && name == "FILE") {
            fileSeen = true;
            EXPECT_TRUE(restValue.IsString());
            EXPECT_EQ(restValue.Text(), "");
        } else {
            EXPECT_EQ(value.Text(), restValue.Text()) << name;
        }
    }
}

// Compares the scan with what the whole-answer reading makes of the same answer: JsonAnswer on
// the whole text, then DecodeHexPayload and Md5OfText on the "FILE" string it finds.
void ExpectAsWholeAnswer(std::string_view answer, const Scan& scan) {
    JsonAnswer whole;
    ASSERT_TRUE(whole.Parse(answer)) << "the table's valid answers must parse";
    ASSERT_TRUE(scan.fed);
    ASSERT_TRUE(scan.finished);
    EXPECT_EQ(scan.failure, Failure::None);
    // Get returns the first member of that name at the top level, which is the one the scanner
    // must have picked. A "FILE" nested deeper or repeated later has no say.
    const JsonValue* file = whole.Root()->Get("FILE");
    if (file == nullptr) {
        EXPECT_EQ(scan.kind, Kind::Absent);
    } else if (file->IsString()) {
        EXPECT_EQ(scan.kind, Kind::String);
        EXPECT_EQ(scan.decoded, ToVector(DecodeHexPayload(file->Text())));
        EXPECT_EQ(scan.decodedCount, scan.decoded.size());
        EXPECT_EQ(scan.textBytes, file->Text().size());
        EXPECT_EQ(scan.md5, Md5OfText(file->Text()));
    } else {
        EXPECT_EQ(scan.kind, Kind::Other);
    }
    // A "FILE" that is absent or not a string must send nothing to the sink, as its value stays in
    // the rest.
    if (scan.kind != Kind::String) {
        EXPECT_TRUE(scan.decoded.empty());
    }

    JsonAnswer rest;
    ASSERT_TRUE(rest.Parse(scan.rest)) << scan.rest;
    // With a root that is not an object there is nothing to stream, so the rest must equal the
    // answer byte for byte.
    if (whole.Root()->IsObject()) {
        ExpectSameMembers(*whole.Root(), *rest.Root(), scan.kind == Kind::String);
    } else {
        EXPECT_EQ(scan.rest, answer);
    }
}

// Makes two hex digits per byte, the first in either case and the second in lowercase. The fixed
// seed gives the same text on every run, so a failure can be repeated.
std::string LongHex(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        text += "0123456789abcdefABCDEF"[random() % 22];
        text += "0123456789abcdef"[random() % 16];
    }
    return text;
}

struct AnswerCase {
    const char* name;
    std::string answer;
};

std::vector<AnswerCase> ValidAnswers() {
    const std::string longHex = LongHex(150, 1);
    std::string stopped = longHex;
    // Index 171 is 2 * 85 + 1, the second digit of pair 85. The 85 pairs before it decode as
    // usual, and the other 65 of the 150 bytes must come out as zeros.
    stopped[171] = 'x';
    return {
        {"FILE first", R"({"FILE":"0aFF10","answerKey":3,"MD5_PACK":"abc"})"},
        {"FILE last", R"({"answerKey":3,"NameApp":"a/b.exe","FILE":"DEADbeef"})"},
        {"FILE in the middle, blanks around",
         " {\n \"a\" : 1 ,\t\"FILE\" \r\n:  \"00ff7f\" , \"b\":[1,2,{\"c\":null}] }\n"},
        {"nested FILE ignored",
         R"({"x":{"FILE":"AA","y":[{"FILE":"BB"}]},"arr":[{"FILE":"BB"},"FILE"],"FILE":"CC"})"},
        {"FILE only nested", R"({"x":{"FILE":"AA"},"arr":[["FILE",{"FILE":"BB"}]]})"},
        {"FILE in string values ignored",
         R"({"note":"\"FILE\":\"AA\"","v":"FILE","w":"{\"FILE\":\"11\"}","FILE":"DD"})"},
        {"duplicated FILE, the first counts", R"({"FILE":"0102","k":1,"FILE":"0304"})"},
        {"escaped name", R"({"\u0046I\u004c\u0045":"ab","FILE":"cd"})"},
        {"names that only look like FILE",
         R"({"\u0066ILE":"11","FILE\u0000":"22","FIL":"33","FILEE":"44","\\FILE":"55",)"
         R"("FILE":"66"})"},
        {"odd last digit", R"({"FILE":"0aF"})"},
        {"non-hex pair stops decoding", R"({"FILE":"0aZZ10","answerKey":3})"},
        {"odd non-hex digit after a stop", R"({"FILE":"0aZZ1"})"},
        {"long text with a stop in the middle", "{\"FILE\":\"" + stopped + "\",\"n\":1}"},
        {"long text", "{\"a\":\"b\",\"FILE\":\"" + longHex + "\"}"},
        {"empty FILE", R"({"FILE":"","answerKey":3})"},
        {"missing FILE", R"({"answerKey":3,"MD5_PACK":"x","list":[1,2]})"},
        {"empty object", "{}"},
        {"FILE as a number", R"({"FILE":1234,"answerKey":3})"},
        {"FILE as an object", R"({"FILE":{"FILE":"00"},"after":"x"})"},
        {"FILE as an array, then a string FILE", R"({"FILE":["AB"],"FILE":"CD"})"},
        {"FILE as null", R"({"FILE":null})"},
        {"FILE as true", R"({"FILE" : true })"},
        {"escapes in the content", R"({"FILE":"0\u0061\/F\"F\\1\n2\t","k":1})"},
        {"escaped digits only", R"({"FILE":"\u0030\u0041\u0066\u0066"})"},
        {"surrogate pair", R"({"FILE":"0a\ud83d\ude00ff"})"},
        {"lone high surrogate", R"({"FILE":"0a\uD800ff"})"},
        {"lone high surrogate at the end", R"({"FILE":"0a\uD800"})"},
        {"high surrogate before another escape", R"({"FILE":"0a\uD800\"ff"})"},
        {"two high surrogates then a low one", R"({"FILE":"\uD800\uD801\uDC00aa"})"},
        {"high surrogate before a non-surrogate", R"({"FILE":"\uD800\u0041B"})"},
        {"lone low surrogate", R"({"FILE":"\uDC00ab"})"},
        {"non-ASCII characters",
         "{\"FILE\":\"0a\xD0\x96\xE2\x82\xAC"
         "10\"}"},
        {"content that is not UTF-8",
         "{\"FILE\":\"0a\xC3\xC3\x80"
         "1\xE0\x80"
         "ff\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80"
         "\x80\xBF"
         "00\xF0\x9F\x98\"}"},
        {"character cut by an escape or the end", "{\"FILE\":\"0a\xE2\x82\\u0041\xC3\"}"},
        {"character after a high surrogate",
         "{\"FILE\":\"\\uD800\xC3\xA9"
         "00\"}"},
        {"not UTF-8 outside the content", "{\"n\xC3\":\"\xFF\",\"FILE\":\"0a\xC3\"}"},
        {"root is an array", R"([{"FILE":"00"}])"},
        {"root is a string", R"("FILE")"},
    };
}

TEST(FileMemberScanner, MatchesTheWholeAnswerReadingForAnyPieces) {
    for (const AnswerCase& c : ValidAnswers()) {
        // Pieces of one byte cut between every two bytes, hence inside each escape, surrogate pair
        // and multi-byte character. The other sizes shift the cuts, and a single piece is the case
        // without any.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, kWhole}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Scan scan = ScanInPieces(c.answer, piece);
            ExpectAsWholeAnswer(c.answer, scan);
            EXPECT_LE(scan.largestBlock, 5u);
        }
    }
}

TEST(FileMemberScanner, AnyCutInTwoGivesTheSameResult) {
    // One answer gathers the places where a cut could hurt: a nested "FILE", an escaped name, a
    // surrogate pair, a lone high surrogate before an escaped quote, a stop at "ZZ", an odd last
    // digit and a second "FILE".
    const std::string answer =
        R"({"n":[1,{"FILE":"00"}],"\u0046ILE":"0a\ud83d\ude00\uD800\"ff0aZZ1","FILE":"11"})";
    // The first and last cuts leave one of the two pieces empty, and Feed must accept that.
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Scan scan;
        FileMemberScanner scanner(
            [&](const std::uint8_t* data, std::size_t size) {
                scan.decoded.insert(scan.decoded.end(), data, data + size);
            },
            3);
        ASSERT_TRUE(scanner.Feed(std::string_view(answer).substr(0, cut)));
        ASSERT_TRUE(scanner.Feed(std::string_view(answer).substr(cut)));
        Finish(scanner, scan);
        ExpectAsWholeAnswer(answer, scan);
    }
}

TEST(FileMemberScanner, RestIsTheAnswerWithoutTheFileContent) {
    const std::string answer = R"( {"a":{"FILE":"1"}, "FILE" : "0a\"bZZ", "FILE":"22"} )";
    // Blanks, nested members and the later "FILE" stay exactly as they were; only the characters
    // between the quotes of the streamed string are gone.
    EXPECT_EQ(ScanInPieces(answer, 1).rest, R"( {"a":{"FILE":"1"}, "FILE" : "", "FILE":"22"} )");
    // A number is not streamed, so it remains in the rest.
    EXPECT_EQ(ScanInPieces(R"({"FILE":12})", 1).rest, R"({"FILE":12})");
}

TEST(FileMemberScanner, AnswersTheWholeReadingRefusesAreRefused) {
    const AnswerCase cases[] = {
        {"escape JSON does not have", R"({"FILE":"00\x11"})"},
        {"short unicode escape", R"({"FILE":"00\u12G4"})"},
        {"broken escape after a high surrogate", R"({"FILE":"\uD800\u12"})"},
        {"raw control character",
         "{\"FILE\":\"00\x01"
         "ff\"}"},
        {"raw line break after a high surrogate", "{\"FILE\":\"\\uD800\n\"}"},
        {"ended inside FILE", R"({"FILE":"00ff)"},
        {"ended inside an escape", R"({"FILE":"00\u00)"},
        {"ended after a high surrogate", R"({"FILE":"00\uD800)"},
        {"ended after FILE", R"({"FILE":"00ff")"},
        {"text after the root", R"({"FILE":"00"} x)"},
        {"no object at all", "FILE"},
    };
    for (const AnswerCase& c : cases) {
        JsonAnswer whole;
        // The whole-answer reader must refuse the text first, otherwise the row would prove
        // nothing about the scanner.
        ASSERT_FALSE(whole.Parse(c.answer)) << c.name;
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kWhole}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Scan scan = ScanInPieces(c.answer, piece);
            // The refusal may come from either side. A scan that finished is not yet a valid
            // answer, because the rest must parse too. Faults inside the content are the scanner's
            // to find, as that content is dropped from the rest and the later parser cannot see
            // it.
            if (scan.fed && scan.finished) {
                JsonAnswer rest;
                EXPECT_FALSE(rest.Parse(scan.rest));
            } else {
                EXPECT_EQ(scan.failure, Failure::NotJson);
            }
        }
    }
}

// The parser of the rest skips what it is not asked to read without checking it, so it takes
// some of these for objects whose members are not those the scanner saw.
TEST(FileMemberScanner, AnswersNotShapedAsJsonAreRefused) {
    // In the second row the first closing brace ends the root, so the "FILE" after it lies outside
    // any object.
    const AnswerCase cases[] = {
        {"value where a comma belongs", R"({"":"":,"FILE":}})"},
        {"closing bracket taken into a value", R"({"FILEE{":"IFL":"00"},"FILE":"11"})"},
    };
    for (const AnswerCase& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, kWhole}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const Scan scan = ScanInPieces(c.answer, piece);
            // Unlike in the test above, the scanner must refuse by itself here, without help from
            // the parser of the rest.
            EXPECT_FALSE(scan.fed && scan.finished);
            EXPECT_EQ(scan.failure, Failure::NotJson);
        }
    }
}

TEST(FileMemberScanner, OnlyTheRestCountsAgainstItsLimit) {
    // The content is 10000 digits, far over the limit of 64, but the rest is only
    // {"answerKey":3,"FILE":""}, 25 bytes. The 5000 decoded bytes fill one block of 4096 and leave
    // 904 for a second, so the largest block is a full one.
    const std::string hex = LongHex(5000, 2);
    const Scan large = ScanInPieces(R"({"answerKey":3,"FILE":")" + hex + "\"}", 100, 4096, 64);
    EXPECT_TRUE(large.fed && large.finished);
    EXPECT_EQ(large.decoded, ToVector(DecodeHexPayload(hex)));
    EXPECT_EQ(large.largestBlock, 4096u);

    const std::string longName(100, 'n');
    // The rest grows past 64 bytes in three ways: by another member's value, by blanks after the
    // root, and by a root that is not an object.
    for (const std::string& answer :
         {R"({"FILE":"00","name":")" + longName + "\"}", R"({"FILE":"00"})" + std::string(100, ' '),
          "[\"" + longName + "\"]"}) {
        SCOPED_TRACE(answer);
        FileMemberScanner scanner([](const std::uint8_t*, std::size_t) {}, 16, 64);
        EXPECT_FALSE(scanner.Feed(answer));
        EXPECT_EQ(scanner.GetFailure(), Failure::RestTooLarge);
        EXPECT_NE(scanner.Error().find("64 bytes"), std::string::npos) << scanner.Error();
        // The failure is lasting: further pieces and Finish are refused as well, and the kept text
        // stays within the limit.
        EXPECT_FALSE(scanner.Feed("}"));
        EXPECT_FALSE(scanner.Finish());
        EXPECT_LE(scanner.Rest().size(), 64u);
    }
}

}  // namespace
