/*
 * Checks the messages exchanged with the update station: the exact JSON text of each request, and
 * what an answer leaves in the records its message points at. MakeMessage builds a message of a
 * given kind over a Records, CheckAnswer or the file reader feeds it an answer, and the test then
 * looks at the records, the completion handler and, for files, a collected archive. The records
 * are prefilled in many tests, so a field that was kept, cleared or replaced can be told apart.
 * Version and list tests run under pinned Russian formats because their dates are converted with
 * the user's settings.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <memory>
#include <string>

#include "platform/ConvertError.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "platform/HttpClient.h"
#include "protocol/FileAnswer.h"
#include "protocol/HexPayload.h"
#include "protocol/Messages.h"
#include "support/CollectedArchive.h"

using namespace talvik;

namespace {

// Records a strategy would own, so a message of any kind can be made from a number.
struct Records {
    // The version, full version and range messages (kinds 1, 4 and 7) all write through a pointer
    // to this one record, so a test that checks a field must know what it held before the answer.
    structVersionData version;
    std::vector<InfoUpdate> list;
    FreshnessMembers listFreshness;
    structResponse response;
};

// The message keeps pointers into r, so r must outlive it. The kinds are the protocol's request
// keys, and 2 is not among them: such a number gives nullptr, which callers dereference without a
// check, so pass just the numbers listed here.
std::unique_ptr<RequestAnswerJsonData> MakeMessage(int kind, Records& r) {
    switch (kind) {
        case 1:
            return std::make_unique<RequestAnswerVersionJsonData>(&r.version);
        case 3:
            return std::make_unique<RequestAnswerFileIdxJsonData>(12, 2, &r.response);
        case 4:
            return std::make_unique<RequestAnswerFullVersionJsonData>(&r.version);
        case 5:
            // The two ends an int field has to carry: -1 must appear with its sign, and INT32_MAX
            // must come out as 2147483647, both as quoted strings in the request body.
            return std::make_unique<RequestAnswerAllFileIdxJsonData>(-1, INT32_MAX, &r.response);
        case 6:
            return std::make_unique<RequestAnswerAvailableVersionsJsonData>(&r.list,
                                                                            &r.listFreshness);
        case 7:
            return std::make_unique<RequestAnswerDiapasonVersionJsonData>(&r.version);
        case 8:
            return std::make_unique<RequestAnswerDiapasonFileIdxJsonData>(10, 14, 3, &r.response);
    }
    return nullptr;
}

// Records how a message completed. The failed flag starts as true, so a test that expects false
// passes only if the handler really ran and reported success. The handler captures this object's
// address, so it must stay in place for as long as the message may complete.
struct Completion {
    int calls = 0;
    bool failed = true;
    void Attach(RequestAnswerJsonData& message) {
        message.OnComplete = [this](bool f) {
            ++calls;
            failed = f;
        };
    }
};

// Returns the text of the conversion error that CheckAnswer lets out, or "no error", which matches
// none of the expected texts and so fails the comparison. An exception of an unrelated type is not
// caught here and fails the test by itself.
std::string ConversionError(RequestAnswerJsonData& message, const std::string& answer) {
    try {
        CheckAnswer(message, answer);
    } catch (const EConvertError& e) {
        return e.what();
    }
    return "no error";
}

class FormatsPinned : public ::testing::Test {
  protected:
    // GoogleTest runs this after the constructors of the derived fixtures, so those constructors
    // must not convert dates. TearDown puts the saved settings back even after a failed assertion,
    // which keeps the change from reaching later tests.
    void SetUp() override {
        saved_ = UserFormatSettings();
        SetUserFormatSettings(FormatSettings::Russian());
    }
    void TearDown() override { SetUserFormatSettings(saved_); }

  private:
    FormatSettings saved_;
};

// --- requests ---------------------------------------------------------------------------------

TEST(RequestBody, EveryKindByteForByte) {
    // The numbers come from MakeMessage: kind 3 is built from (12, 2) and kind 8 from (10, 14, 3).
    // Kind 7 has no numbers of its own, so its two -1 values are what a fresh version record
    // holds. The order of the pairs is part of the comparison, as are the spellings of the keys.
    const struct {
        int kind;
        std::string body;
    } cases[] = {
        {1, R"({"requestKey":"1","GetLastVersion":"1"})"},
        {3, R"({"requestKey":"3","idVersion":"12","IndexFile":"2"})"},
        {4, R"({"requestKey":"4","GetLastVersion":"1"})"},
        {5, R"({"requestKey":"5","idVersion":"-1","IndexFile":"2147483647"})"},
        {6, R"({"requestKey":"6","GetAvalableVersions":"1"})"},
        {7, R"({"requestKey":"7","StartVersion":"-1","EndVersion":"-1"})"},
        {8, R"({"requestKey":"8","StartVersion":"10","EndVersion":"14","IndexFile":"3"})"},
    };
    for (const auto& c : cases) {
        Records records;
        EXPECT_EQ(BuildRequestBody(*MakeMessage(c.kind, records)), c.body) << "kind " << c.kind;
    }
    Records records;
    // Counts the bytes independently of the literal above: 17 for the brace and the first pair, 1
    // for the comma, 25 for the second pair and 1 for the closing brace make 44.
    EXPECT_EQ(BuildRequestBody(*MakeMessage(6, records)).size(), 44u);
}

TEST(RequestBody, RangeComesFromTheVersionRecord) {
    Records records;
    records.version.StartVersion = 10;
    // EndVersion is taken from idVersion, not from a field of its own name. With StartVersion 10
    // and idVersion 14 the request asks for 10 to 14.
    records.version.idVersion = 14;
    EXPECT_EQ(BuildRequestBody(*MakeMessage(7, records)),
              R"({"requestKey":"7","StartVersion":"10","EndVersion":"14"})");
}

TEST(RequestBody, NoRequestObjectAddsNothing) {
    for (int kind : {1, 3, 4, 5, 6, 7, 8}) {
        Records records;
        // FillRequest reports false for a null request instead of dereferencing it, and each kind
        // has to keep to this in its own override.
        EXPECT_FALSE(MakeMessage(kind, records)->FillRequest(nullptr)) << "kind " << kind;
    }
}

TEST(RequestBody, NamesAndValuesAreEscaped) {
    JsonRequestObject request;
    request.AddPair("a\"b", "c\\d\n\x01");
    EXPECT_EQ(request.ToString(), R"({"a\"b":"c\\d\n\u0001"})");
    EXPECT_EQ(JsonRequestObject().ToString(), "{}");
}

// --- envelope ---------------------------------------------------------------------------------

TEST(CheckAnswer, ReadsOnlyAMatchingAnswer) {
    // The accepted rows show that the key may be a number or a string, that its place among the
    // members does not matter, and that the first of two equal names wins: "1" then "4" is
    // accepted as 1, while "4" then "1" is refused. Names are compared with their case, and text
    // after the closing brace spoils the whole answer unless it is white space.
    const struct {
        std::string answer;
        int idVersion;  // 7 when nothing was read
    } cases[] = {
        {R"({"answerKey":1,"idVersion":"12"})", 12},
        {R"({"answerKey":"1","idVersion":12})", 12},
        {R"({"idVersion":12,"answerKey":"1"})", 12},
        {" \t{\"answerKey\":\"1\",\"idVersion\":12}\r\n ", 12},
        {R"({"answerKey":"1","answerKey":"4","idVersion":12})", 12},
        {R"({"answerKey":"4","answerKey":"1","idVersion":12})", 7},
        {R"({"answerKey":"1","idVersion":12,"idVersion":13})", 12},
        {R"({"answerKey":4,"idVersion":12})", 7},
        {R"({"idVersion":12})", 7},
        {R"({"ANSWERKEY":1,"idVersion":12})", 7},
        {"", 7},
        {R"([{"answerKey":1,"idVersion":12}])", 7},
        {R"("answerKey")", 7},
        {R"({"answerKey":1,"idVersion":12)", 7},
        {R"({"answerKey":1,"idVersion":12} x)", 7},
        {R"({"answerKey":1,"idVersion":12}{})", 7},
    };
    // An answer that is no JSON or not the one asked for is refused whole: nothing is read, and
    // the caller completes the request as failed.
    for (const auto& c : cases) {
        Records records;
        // The value 7 marks an untouched record and also selects the branch below, so no accepted
        // row may carry idVersion 7.
        records.version.idVersion = 7;
        auto message = MakeMessage(1, records);
        Completion completion;
        completion.Attach(*message);
        if (c.idVersion == 7) {
            EXPECT_THROW(CheckAnswer(*message, c.answer), AnswerError) << c.answer;
            // CheckAnswer throws without calling the handler. Whoever catches AnswerError has to
            // complete the request as failed, or its waiter hears nothing.
            EXPECT_EQ(completion.calls, 0) << c.answer;
        } else {
            CheckAnswer(*message, c.answer);
            EXPECT_EQ(completion.calls, 1) << c.answer;
            EXPECT_FALSE(completion.failed) << c.answer;
        }
        EXPECT_EQ(records.version.idVersion, c.idVersion) << c.answer;
    }
}

TEST(CheckAnswer, EachKindReadsItsOwnAnswer) {
    const struct {
        int kind;
        std::string answer;
    } cases[] = {
        {1, R"({"answerKey":1,"idVersion":12})"},
        {4, R"({"answerKey":"4","idVersion":12})"},
        {7, R"({"answerKey":"7","idVersion":12})"},
        {3, R"({"answerKey":3,"nameApp":"a.dll"})"},
        {3, R"({"answerKey":"3","nameApp":"a.dll"})"},
        {5, R"({"answerKey":"5","nameApp":"a.dll"})"},
        {8, R"({"answerKey":"8","nameApp":"a.dll"})"},
        {6, R"({"answerKey":"6","updates":[{"idVersion":"12"}]})"},
    };
    for (const auto& c : cases) {
        Records records;
        auto message = MakeMessage(c.kind, records);
        CheckAnswer(*message, c.answer);
        // The records are new for each row, so any one of these three values can only have come
        // from the answer. The test asks whether the kind read something at all; the fields in
        // detail are left to the tests further down.
        const bool read = records.version.idVersion == 12 || records.response.nameApp == "a.dll" ||
                          records.list.size() == 1;
        EXPECT_TRUE(read) << c.answer;
    }
}

TEST(CheckAnswer, CompletesWithoutAHandler) {
    Records records;
    auto message = MakeMessage(1, records);
    // OnComplete was never set here. CheckAnswer has to test for a handler before calling it,
    // since calling an empty std::function throws.
    CheckAnswer(*message, R"({"answerKey":1,"idVersion":12})");
    EXPECT_EQ(records.version.idVersion, 12);
}

TEST(CheckAnswer, NonIntegerAnswerKeyEscapesWithoutCompleting) {
    // A key that cannot be converted is a different failure from a key of another kind: it leaves
    // as EConvertError, not AnswerError, so a caller must be ready for both. Objects and arrays
    // are quoted in the error as their source text, inner spaces included.
    const struct {
        std::string answerKey;
        std::string error;
    } cases[] = {
        {R"("abc")", "'abc' is not a valid integer value"},
        {R"("")", "'' is not a valid integer value"},
        {"1.5", "'1.5' is not a valid integer value"},
        {"true", "'true' is not a valid integer value"},
        {"null", "'null' is not a valid integer value"},
        {R"({"k": 1})", R"('{"k": 1}' is not a valid integer value)"},
        {"[1, 2]", "'[1, 2]' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        Records records;
        records.version.idVersion = 7;
        auto message = MakeMessage(1, records);
        Completion completion;
        completion.Attach(*message);
        // Here idVersion stands before answerKey in the text, yet it must stay 7 below: the key is
        // converted and compared before any other member is stored.
        const std::string answer = R"({"idVersion":12,"answerKey":)" + c.answerKey + "}";
        EXPECT_EQ(ConversionError(*message, answer), c.error);
        EXPECT_EQ(completion.calls, 0) << answer;
        EXPECT_EQ(records.version.idVersion, 7) << answer;
    }
}

// --- version ----------------------------------------------------------------------------------

class VersionAnswer : public FormatsPinned {
  protected:
    VersionAnswer() {
        // The values are matched to the fields by position: description, date, idVersion 5,
        // StartVersion 2, CountFiles 9, IndexFile 3, then the manifest and its signatures, then
        // the roots and timestamp. Reordering the integers in the structure would still compile
        // and would quietly change what these tests check.
        records.version = {"old",
                           1.0,
                           5,
                           2,
                           9,
                           3,
                           "old manifest",
                           "old signature",
                           {"old sigs"},
                           {{{"old root", {"s"}}}, "old timestamp", {"t"}}};
        message = MakeMessage(1, records);
    }
    // The members are pasted in right after the key, so the text must start with a comma or be
    // empty.
    void Check(const std::string& members) {
        CheckAnswer(*message, R"({"answerKey":"1")" + members + "}");
    }

    // Declared before the message so that it is built first and destroyed last, because the
    // message holds a pointer into it.
    Records records;
    std::unique_ptr<RequestAnswerJsonData> message;
};

TEST_F(VersionAnswer, ReadsAllFourMembers) {
    Check(R"(,"idVersion":"12","Description":"Версия 12","CountFiles":4,)"
          R"("DateTime":"01.03.2017 10:30:00")");
    const structVersionData& v = records.version;
    EXPECT_EQ(v.idVersion, 12);
    EXPECT_EQ(v.Description, "Версия 12");
    EXPECT_EQ(v.CountFiles, 4);
    EXPECT_DOUBLE_EQ(v.DateTime, EncodeDateTime(2017, 3, 1, 10, 30, 0));
    // The answer has no say over StartVersion and IndexFile, so they keep the constructor's 2 and
    // 3.
    EXPECT_EQ(v.StartVersion, 2);
    EXPECT_EQ(v.IndexFile, 3);
}

TEST_F(VersionAnswer, MissingMembersKeepTheirFields) {
    // Ordinary fields are overwritten one by one when their member is present. There is no reset
    // beforehand, so a reused record can mix new and earlier values, unlike the signature fields
    // tested next.
    Check(R"(,"idVersion":12)");
    const structVersionData& v = records.version;
    EXPECT_EQ(v.idVersion, 12);
    EXPECT_EQ(v.Description, "old");
    EXPECT_EQ(v.CountFiles, 9);
    EXPECT_DOUBLE_EQ(v.DateTime, 1.0);
}

// A signature left from an earlier answer must not vouch for one that came without any.
TEST_F(VersionAnswer, SignatureMembersAreReadAndNeverKeptFromAnEarlierAnswer) {
    Check(R"(,"idVersion":12,"MANIFEST":"talvik-manifest 2\nproduct talvik\nversion 12\n",)"
          R"("MANIFEST_SIG":"untrusted comment: x\nRUQ=\n")");
    EXPECT_EQ(records.version.MANIFEST, "talvik-manifest 2\nproduct talvik\nversion 12\n");
    EXPECT_EQ(records.version.MANIFEST_SIG, "untrusted comment: x\nRUQ=\n");
    // The same message reads a second answer into the same record. The empty strings below prove
    // that the signature fields are reset on each read, not merely overwritten when present.
    Check(R"(,"idVersion":13)");
    EXPECT_EQ(records.version.MANIFEST, "");
    EXPECT_EQ(records.version.MANIFEST_SIG, "");
}

// The members of a station with a root: read as sent, and what an earlier answer had is never
// taken for what this one lacks. A member of the wrong kind is no member; an element that is no
// string is its JSON text, which no signature or root reader takes.
TEST_F(VersionAnswer, RootsTimestampAndReleaseSignaturesAreReadAndNeverKept) {
    Check(R"(,"idVersion":12,"MANIFEST_SIGS":["a\n","b\n"],"ROOTS":[{"root":"r2\n",)"
          R"("signatures":["x\n","y\n"]},{"signatures":[1]},"r4"],"TIMESTAMP":"t\n",)"
          R"("TIMESTAMP_SIGS":["u\n",{"v":1}])");
    const structVersionData& v = records.version;
    EXPECT_EQ(v.MANIFEST_SIGS, (std::vector<std::string>{"a\n", "b\n"}));
    // Three elements give three entries: a root element that is no object still takes its place,
    // as an empty entry, so positions match what was sent. The list of updates behaves differently
    // and skips such elements.
    ASSERT_EQ(v.freshness.ROOTS.size(), 3u);
    EXPECT_EQ(v.freshness.ROOTS[0].root, "r2\n");
    EXPECT_EQ(v.freshness.ROOTS[0].signatures, (std::vector<std::string>{"x\n", "y\n"}));
    EXPECT_EQ(v.freshness.ROOTS[1].root, "");
    EXPECT_EQ(v.freshness.ROOTS[1].signatures, std::vector<std::string>{"1"});
    EXPECT_EQ(v.freshness.ROOTS[2].root, "");
    EXPECT_TRUE(v.freshness.ROOTS[2].signatures.empty());
    EXPECT_EQ(v.freshness.TIMESTAMP, "t\n");
    EXPECT_EQ(v.freshness.TIMESTAMP_SIGS, (std::vector<std::string>{"u\n", R"({"v":1})"}));

    // Each member here has the right name but the wrong shape, a string or an object where an
    // array is expected, and TIMESTAMP is absent. All four fields must end up empty, and a lone
    // string must not be taken as an array of one.
    Check(
        R"(,"idVersion":13,"MANIFEST_SIGS":"a\n","ROOTS":{"root":"r2\n"},"TIMESTAMP_SIGS":"u\n")");
    EXPECT_TRUE(v.MANIFEST_SIGS.empty());
    EXPECT_TRUE(v.freshness.ROOTS.empty());
    EXPECT_EQ(v.freshness.TIMESTAMP, "");
    EXPECT_TRUE(v.freshness.TIMESTAMP_SIGS.empty());
}

TEST(FileAnswer, SignatureMembersAreReadAndClearedWithTheRecord) {
    Records records;
    CheckAnswer(*MakeMessage(3, records),
                R"({"answerKey":"3","nameApp":"a.dll","MANIFEST":"m\n","MANIFEST_SIG":"s\n",)"
                R"("MANIFEST_SIGS":["s\n","t\n"]})");
    EXPECT_EQ(records.response.MANIFEST, "m\n");
    EXPECT_EQ(records.response.MANIFEST_SIG, "s\n");
    EXPECT_EQ(records.response.MANIFEST_SIGS, (std::vector<std::string>{"s\n", "t\n"}));
    records.response.Clear();
    EXPECT_EQ(records.response.MANIFEST, "");
    EXPECT_EQ(records.response.MANIFEST_SIG, "");
    EXPECT_TRUE(records.response.MANIFEST_SIGS.empty());
}

TEST_F(VersionAnswer, DescriptionIsUnescaped) {
    Check(R"(,"Description":"say \"hi\" \u0436\/")");
    EXPECT_EQ(records.version.Description, "say \"hi\" ж/");
}

TEST_F(VersionAnswer, BadDateTimeStopsAfterTheEarlierMembers) {
    Completion completion;
    completion.Attach(*message);
    // DateTime comes first in the text and idVersion last, yet the other three fields are already
    // stored when the date fails. The reader therefore follows its own order, with the date at the
    // end, and a failure leaves the record half updated and the handler uncalled.
    EXPECT_EQ(ConversionError(*message, R"({"answerKey":"1","DateTime":"2017-03-01 10:30",)"
                                        R"("CountFiles":"4","Description":"new","idVersion":12})"),
              "'2017-03-01 10:30' is not a valid date and time");
    EXPECT_EQ(records.version.idVersion, 12);
    EXPECT_EQ(records.version.Description, "new");
    EXPECT_EQ(records.version.CountFiles, 4);
    EXPECT_DOUBLE_EQ(records.version.DateTime, 1.0);
    EXPECT_EQ(completion.calls, 0);
}

TEST_F(VersionAnswer, BadCountFilesStopsBeforeTheDate) {
    // Together with the test above this fixes the order of conversion: idVersion is stored as 12,
    // CountFiles fails and keeps 9, and the valid date after it is never reached.
    EXPECT_EQ(ConversionError(*message, R"({"answerKey":"1","idVersion":12,"CountFiles":"four",)"
                                        R"("DateTime":"01.03.2017 10:30:00"})"),
              "'four' is not a valid integer value");
    EXPECT_EQ(records.version.idVersion, 12);
    EXPECT_EQ(records.version.CountFiles, 9);
    EXPECT_DOUBLE_EQ(records.version.DateTime, 1.0);
}

// --- list -------------------------------------------------------------------------------------

class ListAnswer : public FormatsPinned {
  protected:
    ListAnswer() {
        // A leftover entry makes it visible that an answer replaces the list instead of adding to
        // it: 99 would show up in Ids() otherwise.
        records.list.push_back({99, 2.0, "stale"});
        message = MakeMessage(6, records);
    }
    void Check(const std::string& members) {
        CheckAnswer(*message, R"({"answerKey":"6")" + members + "}");
    }
    std::vector<int> Ids() const {
        std::vector<int> ids;
        for (const auto& entry : records.list) ids.push_back(entry.idVersion);
        return ids;
    }

    Records records;
    std::unique_ptr<RequestAnswerJsonData> message;
};

TEST_F(ListAnswer, RootsAndTimestampAreReadBesideTheList) {
    records.listFreshness.TIMESTAMP = "old";
    Check(R"(,"updates":[{"idVersion":"1"}],"ROOTS":[{"root":"r\n",)"
          R"("signatures":["s\n"]}],"TIMESTAMP":"t\n","TIMESTAMP_SIGS":["u\n"])");
    ASSERT_EQ(records.list.size(), 1u);
    ASSERT_EQ(records.listFreshness.ROOTS.size(), 1u);
    EXPECT_EQ(records.listFreshness.ROOTS[0].root, "r\n");
    EXPECT_EQ(records.listFreshness.TIMESTAMP, "t\n");
    EXPECT_EQ(records.listFreshness.TIMESTAMP_SIGS, std::vector<std::string>{"u\n"});
    // An answer without these members clears the roots and the timestamp, the same rule as for the
    // version record, although here they live in a structure separate from the list.
    Check("");
    EXPECT_TRUE(records.listFreshness.ROOTS.empty());
    EXPECT_EQ(records.listFreshness.TIMESTAMP, "");
}

TEST_F(ListAnswer, ReadsEveryObjectInOrder) {
    Check(R"(,"countUpdates":"5","updates":[)"
          R"({"idVersion":"10","DateTime":"01.03.2017","Description":"десять"},)"
          R"({"Description":"eleven","idVersion":11},)"
          R"({"idVersion":"12","DateTime":"02.03.2017 08:00:00"}])");
    // The answer announced 5 updates and sent 3. The announced count neither limits nor pads the
    // list; the array alone decides its length.
    ASSERT_EQ(Ids(), (std::vector<int>{10, 11, 12}));
    EXPECT_DOUBLE_EQ(records.list[0].DateTime, EncodeDate(2017, 3, 1));
    EXPECT_EQ(records.list[0].Description, "десять");
    // An entry lacking a member has that field's initial value, here 0 for the date, and takes
    // nothing over from the entry before it.
    EXPECT_DOUBLE_EQ(records.list[1].DateTime, 0);
    EXPECT_EQ(records.list[1].Description, "eleven");
    EXPECT_DOUBLE_EQ(records.list[2].DateTime, EncodeDateTime(2017, 3, 2, 8, 0, 0));
    EXPECT_EQ(records.list[2].Description, "");
}

TEST_F(ListAnswer, NoArrayGivesAnEmptyList) {
    for (const char* members : {"", R"(,"updates":{"idVersion":1})", R"(,"updates":"[]")"}) {
        // Puts one entry back in each round, so that an empty list afterwards is the work of this
        // answer and not of the previous round.
        records.list.assign(1, InfoUpdate{});
        Check(members);
        EXPECT_TRUE(records.list.empty()) << members;
    }
}

TEST_F(ListAnswer, EmptyObjectGivesInitialEntry) {
    Check(R"(,"updates":[{}])");
    ASSERT_EQ(records.list.size(), 1u);
    EXPECT_EQ(records.list[0].idVersion, -1);
    EXPECT_DOUBLE_EQ(records.list[0].DateTime, 0);
    EXPECT_EQ(records.list[0].Description, "");
}

TEST_F(ListAnswer, NonObjectElementsAreSkipped) {
    // The nested array holds a well-formed update with id 5, which must not be found: the reader
    // looks at the elements of the outer array and does not descend.
    Check(R"(,"updates":[{"idVersion":1},"x",2,null,[{"idVersion":5}],{"idVersion":3}])");
    EXPECT_EQ(Ids(), (std::vector<int>{1, 3}));
}

TEST_F(ListAnswer, BadElementKeepsTheEntriesBeforeIt) {
    EXPECT_EQ(ConversionError(*message, R"({"answerKey":"6","updates":[{"idVersion":1},)"
                                        R"({"idVersion":"2x"},{"idVersion":3}]})"),
              "'2x' is not a valid integer value");
    // Entries are stored as they are converted, so the one before the bad element stays and the
    // good one after it is never read. The leftover 99 is gone as well, since the list is emptied
    // first.
    EXPECT_EQ(Ids(), (std::vector<int>{1}));
}

TEST_F(ListAnswer, BadCountStopsBeforeTheEntries) {
    EXPECT_EQ(ConversionError(*message, R"({"answerKey":"6","countUpdates":"many",)"
                                        R"("updates":[{"idVersion":1}]})"),
              "'many' is not a valid integer value");
    // The list is emptied before countUpdates is converted, and the entries come after it. A bad
    // count therefore loses the old list without bringing a new one.
    EXPECT_TRUE(records.list.empty());
}

// --- file -------------------------------------------------------------------------------------

std::string Hex(std::size_t bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        // Multiplying by 7 runs through all 256 byte values, and adding i / 256 shifts each
        // further block by one. Byte 0 is 00 and byte 256 is 1792 + 1, cut to 01, so a block that
        // was lost, repeated or swapped changes the result. Decoded must use the same formula.
        const unsigned b = static_cast<unsigned>((i * 7 + i / 256) & 0xFF);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

Bytes Decoded(std::size_t bytes) {
    Bytes out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 256));
    return out;
}

// The sum belongs to the hexadecimal text of "FILE", not to the bytes it decodes to, so callers
// pass Md5OfText of the same text. The name is sent with '^' between its parts, which the reader
// turns into backslashes.
std::string FileAnswer(int kind, const std::string& sum, const std::string& hex) {
    return R"({"answerKey":")" + std::to_string(kind) +
           R"(","nameApp":"bin^plugins^a.dll","MD5":"0123abcd","MD5_PACK":")" + sum +
           R"(","FILE":")" + hex + R"("})";
}

void ReadFileAnswer(RequestAnswerJsonData& message, std::string_view answer,
                    CollectedArchive& archive) {
    auto* fileMessage = dynamic_cast<RequestAnswerFileIdxJsonData*>(&message);
    // The assertion leaves this helper but not the calling test, which goes on to its own checks
    // with an untouched archive.
    ASSERT_NE(fileMessage, nullptr);
    CheckFileAnswer(*fileMessage, answer, archive);
}

TEST(FileAnswer, EveryFileKindReadsAllMembers) {
    const std::string hex = Hex(300);
    for (int kind : {3, 5, 8}) {
        Records records;
        CollectedArchive archive;
        bool completed = false;
        auto message = MakeMessage(kind, records);
        // The state of the archive is sampled inside the handler, because a look at it after the
        // call could not tell whether it had ended before the completion or after.
        message->OnComplete = [&](bool failed) { completed = !failed && archive.ended == 1; };
        ReadFileAnswer(*message, FileAnswer(kind, Md5OfText(hex), hex), archive);
        const structResponse& r = records.response;
        EXPECT_EQ(r.nameApp, "bin\\plugins\\a.dll");
        EXPECT_EQ(r.MD5, "0123abcd");
        EXPECT_EQ(r.MD5_PACK, Md5OfText(hex));
        EXPECT_TRUE(r.packVerified) << "kind " << kind;
        EXPECT_EQ(r.fileBytes, 300u);
        EXPECT_EQ(archive.bytes, Decoded(300));
        // The archive is begun with what came before "FILE" and ended before the message
        // completes, so its handler finds it staged.
        EXPECT_EQ(archive.nameApp, "bin\\plugins\\a.dll");
        EXPECT_EQ(archive.md5, "0123abcd");
        EXPECT_TRUE(completed);
    }
}

TEST(FileAnswer, MembersAfterTheFileAreReadButUnknownWhenTheArchiveBegins) {
    const std::string hex = Hex(300);
    Records records;
    CollectedArchive archive;
    ReadFileAnswer(*MakeMessage(3, records),
                   R"({"answerKey":"3","FILE":")" + hex + R"(","nameApp":"a.dll","MD5":"0f",)" +
                       R"("MD5_PACK":")" + Md5OfText(hex) + R"("})",
                   archive);
    // The archive is begun once, at the moment "FILE" starts, with the name and sum known by then.
    // Later members still reach the record, and MD5_PACK is still compared, since that comparison
    // needs the whole text anyway.
    EXPECT_EQ(archive.begun, 1);
    EXPECT_EQ(archive.nameApp, "");
    EXPECT_EQ(archive.md5, "");
    EXPECT_EQ(archive.bytes, Decoded(300));
    EXPECT_EQ(records.response.nameApp, "a.dll");
    EXPECT_EQ(records.response.MD5, "0f");
    EXPECT_TRUE(records.response.packVerified);
}

TEST(FileAnswer, AnswerWithoutFileKeepsTheEarlierArchive) {
    const std::string hex = Hex(300);
    Records records;
    CollectedArchive archive;
    ReadFileAnswer(*MakeMessage(3, records), FileAnswer(3, Md5OfText(hex), hex), archive);
    ASSERT_TRUE(records.response.packVerified);
    CollectedArchive none;
    ReadFileAnswer(*MakeMessage(3, records),
                   R"({"answerKey":"3","nameApp":"b.dll","MD5_PACK":"00"})", none);
    EXPECT_EQ(records.response.nameApp, "b.dll");
    EXPECT_EQ(records.response.MD5_PACK, "00");
    // The verdict and the size change only along with a "FILE" text. After this answer they still
    // describe the 300 bytes received earlier, not the new name or the "00" stored beside them.
    EXPECT_TRUE(records.response.packVerified);
    EXPECT_EQ(records.response.fileBytes, 300u);
    EXPECT_EQ(none.begun, 0);
}

// What an answer's "FILE" and "MD5_PACK" make of the record: whether the text verified, and the
// archive's bytes, which replace what an earlier answer left whatever their size.
TEST(FileAnswer, TheTextIsVerifiedAndDecoded) {
    const std::string hex = Hex(300);
    std::string lower = Md5OfText(hex);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A sum made of digits alone would be the same in both cases, and the row with the lowercase
    // sum would then prove nothing.
    ASSERT_NE(lower, Md5OfText(hex)) << "the sum must contain letters";
    // Comes to 5242883 bytes, or 10485766 digits of text. The odd tail of 3 keeps the size from
    // being a multiple of a power-of-two buffer.
    const std::size_t large = (5u << 20) + 3;
    const std::string largeHex = Hex(large);
    // Places the value without quotes and gives the correct sum of its text, so a false verdict
    // comes from "FILE" being no string and not from a sum that differs.
    const auto noString = [](const std::string& value) {
        return R"({"answerKey":"3","nameApp":"a.dll","MD5_PACK":")" + Md5OfText(value) +
               R"(","FILE":)" + value + "}";
    };
    const struct {
        const char* name;
        std::string answer;
        bool verified;
        Bytes bytes;
        std::size_t bytesBefore = 0;  // of the archive an earlier answer brought
    } cases[] = {
        {"its sum", FileAnswer(3, Md5OfText(hex), hex), true, Decoded(300)},
        {"a lowercase sum", FileAnswer(3, lower, hex), false, Decoded(300)},
        {"no sum, after a larger archive",
         FileAnswer(3, "", "0aFF10"),
         false,
         {0x0A, 0xFF, 0x10},
         1000},
        {"a large archive", FileAnswer(3, Md5OfText(largeHex), largeHex), true, Decoded(large)},
        {"a large archive with another text's sum",
         FileAnswer(3, Md5OfText(largeHex + "00"), largeHex), false, Decoded(large)},
        // "FILE" that is no string carries no archive: it reads as an answer without one.
        {"a number", noString("1234"), false, {}},
        {"an array", noString("[\"ab\"]"), false, {}},
        {"null", noString("null"), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        records.response.fileBytes = c.bytesBefore;
        CollectedArchive archive;
        ReadFileAnswer(*MakeMessage(3, records), c.answer, archive);
        EXPECT_EQ(records.response.packVerified, c.verified);
        EXPECT_TRUE(archive.bytes == c.bytes);
        EXPECT_EQ(records.response.fileBytes, c.bytes.size());
        // An empty expectation stands for an answer without an archive, in which case the archive
        // must not even be begun. It does not stand for an archive of zero length.
        EXPECT_EQ(archive.begun, c.bytes.empty() ? 0 : 1);
    }
}

TEST(FileAnswer, EscapedTextIsDecodedAfterUnescaping) {
    Records records;
    CollectedArchive archive;
    ReadFileAnswer(*MakeMessage(3, records),
                   R"({"answerKey":"3","nameApp":"a\u005Eb","FILE":"0\u0041ff"})", archive);
    EXPECT_EQ(records.response.nameApp, "a\\b");
    EXPECT_EQ(archive.nameApp, "a\\b");
    EXPECT_EQ(archive.bytes, (Bytes{0x0A, 0xFF}));
}

// An answer whose other members outgrow what is kept of them is refused while it arrives.
TEST(FileAnswer, OversizedOtherMembersAreRefusedAsTheyArrive) {
    Records records;
    CollectedArchive archive;
    auto message = MakeMessage(3, records);
    FileAnswerReading reading(dynamic_cast<RequestAnswerFileIdxJsonData&>(*message), archive);
    // The padding alone fills the limit, so the braces, names and quotes around it push the answer
    // over, without any "FILE" in it.
    const std::string padding(FileMemberScanner::kDefaultRestLimit, ' ');
    EXPECT_FALSE(reading.Feed(R"({"answerKey":"3","Description":")" + padding + "\"}"));
    EXPECT_NE(reading.Refusal().find("FILE"), std::string::npos) << reading.Refusal();
}

// With a signed run's expectations the members before "FILE" decide, as its content begins,
// whether any of it is taken: a refused answer hands the archive nothing, and its message is
// completed with the reason, the name and the sum.
TEST(FileAnswer, ASignedRunsAnswerIsCheckedBeforeItsContent) {
    const std::string manifest = "talvik-manifest 2\nversion 4\n";
    // In this raw literal \n is two characters of JSON that the reader unescapes, whereas the
    // manifest above holds real newlines. The two are equal only after unescaping, and it is the
    // unescaped text that has to match the expectation.
    const std::string signedMembers = R"(,"MANIFEST":"talvik-manifest 2\nversion 4\n")";
    const std::string signature = R"(,"MANIFEST_SIG":"sig")";
    const std::string hex = Hex(300);
    const struct {
        const char* name;
        std::string before;  // the members between nameApp and "FILE"
        std::string after;   // those after "FILE"
        std::string refusal;
    } cases[] = {
        {"everything first", signedMembers + signature, "", ""},
        {"signatures as an array", signedMembers + R"(,"MANIFEST_SIGS":["s1","s2"])", "", ""},
        {"manifest after the file", signature, signedMembers,
         "манифест, подпись и имя файла не пришли до его содержимого"},
        {"no signature", signedMembers, "",
         "манифест, подпись и имя файла не пришли до его содержимого"},
        {"another manifest", R"(,"MANIFEST":"talvik-manifest 2\nversion 3\n")" + signature, "",
         "манифест не тот, что проверен для обновления 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Records records;
        CollectedArchive archive;
        bool completed = false;
        auto message = MakeMessage(3, records);
        auto& file = dynamic_cast<RequestAnswerFileIdxJsonData&>(*message);
        auto expectations = std::make_shared<FileExpectations>();
        expectations->version = 4;
        expectations->manifest = manifest;
        // The name is listed as it is sent, with '^', although the record shows it with
        // backslashes. The size counts decoded bytes, 300 here for 600 digits, and is what
        // SignedSize returns once the answer is accepted.
        expectations->signedSizes = {{"bin^plugins^a.dll", 300}};
        file.expectations = expectations;
        message->OnComplete = [&](bool failed) { completed = !failed; };
        FileAnswerReading reading(file, archive);
        const std::string answer =
            R"({"answerKey":"3","nameApp":"bin^plugins^a.dll","MD5":"0123abcd","MD5_PACK":")" +
            Md5OfText(hex) + "\"" + c.before + R"(,"FILE":")" + hex + "\"" + c.after + "}";
        // The content's first byte comes in a piece of its own: nothing of it may be taken.
        const std::size_t content = answer.find(R"("FILE":")") + 8;
        const bool took =
            reading.Feed(answer.substr(0, content + 1)) && reading.Feed(answer.substr(content + 1));
        // A refused answer must still be finished: that is what calls the handler, and it reports
        // no failure. The handler learns of the refusal from the record's refusal text, so testing
        // its argument alone is not enough.
        reading.Finish({});
        EXPECT_TRUE(completed);
        EXPECT_EQ(records.response.refusal, c.refusal);
        EXPECT_EQ(records.response.nameApp, "bin\\plugins\\a.dll");
        EXPECT_EQ(records.response.MD5, "0123abcd");
        if (c.refusal.empty()) {
            EXPECT_TRUE(took);
            EXPECT_EQ(reading.SignedSize(), 300u);
            EXPECT_EQ(archive.bytes, Decoded(300));
        } else {
            EXPECT_FALSE(took);
            EXPECT_TRUE(reading.Refused());
            EXPECT_EQ(archive.begun, 0);
            EXPECT_TRUE(archive.bytes.empty());
        }
    }
}

// A name the run's manifest does not list is refused the same way.
TEST(FileAnswer, ASignedRunRefusesAFileItsManifestDoesNotList) {
    Records records;
    CollectedArchive archive;
    auto message = MakeMessage(3, records);
    auto& file = dynamic_cast<RequestAnswerFileIdxJsonData&>(*message);
    auto expectations = std::make_shared<FileExpectations>();
    expectations->version = 4;
    expectations->manifest = "m";
    expectations->signedSizes = {{"a.dll", 3}};
    file.expectations = expectations;
    FileAnswerReading reading(file, archive);
    // The manifest matches and a signature is present, so the unlisted name is the one thing left
    // to refuse. The text stops inside "FILE", which shows that the decision does not wait for the
    // end of the answer.
    EXPECT_FALSE(reading.Feed(
        R"({"answerKey":"3","nameApp":"evil.dll","MANIFEST":"m","MANIFEST_SIG":"s","FILE":"00)"));
    reading.Finish({});
    // The text says that it is not part of update 4 and leaves the file unnamed; the name has to
    // be taken from nameApp, which is filled in despite the refusal.
    EXPECT_EQ(records.response.refusal, "не входит в обновление 4");
    EXPECT_EQ(records.response.nameApp, "evil.dll");
    EXPECT_EQ(archive.begun, 0);
}

}  // namespace
