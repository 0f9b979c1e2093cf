#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "audit/Journal.h"
#include "signing/Manifest.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class JournalTest : public ::testing::Test {
  protected:
    void AppendThree() {
        const Journal journal(path.string());
        journal.Append(JournalLine("run").Text("strategy", "Загрузить последнее обновление"));
        journal.Append(JournalLine("file").Text("nameApp", "bin\\a.dll").Number("size", 3));
        journal.Append(JournalLine("record").Number("from", 41).Number("to", 42));
    }
    void Rewrite(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    TempDirectory dir;
    std::filesystem::path path = dir / kJournalFileName;
};

TEST_F(JournalTest, LinesAreChainedAndReadBack) {
    AppendThree();
    const std::string text = ReadText(path);
    const std::vector<JournalEntry> entries = ReadJournal(path.string());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Event(), "run");
    EXPECT_EQ(entries[0].Get("prev"), "");
    EXPECT_EQ(entries[0].Get("strategy"), "Загрузить последнее обновление");
    EXPECT_EQ(entries[1].Get("nameApp"), "bin\\a.dll");
    EXPECT_EQ(entries[1].Get("size"), "3");
    EXPECT_EQ(entries[2].Get("to"), "42");
    EXPECT_EQ(entries[1].Get("prev"), Sha256OfBytes(text.substr(0, text.find('\n'))));
    EXPECT_EQ(entries[2].Get("user"), CurrentUserName());
    EXPECT_TRUE(std::regex_match(*entries[2].Get("time"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    const JournalCheck check = CheckJournal(path.string());
    EXPECT_TRUE(check.intact) << check.reason;
    EXPECT_EQ(check.lines, 3u);
}

TEST_F(JournalTest, AnEditedDeletedOrCutLineBreaksTheChain) {
    AppendThree();
    const std::string text = ReadText(path);
    const std::size_t second = text.find('\n') + 1;
    const std::size_t third = text.find('\n', second) + 1;
    struct Case {
        const char* name;
        std::string text;
        std::size_t firstBadLine;
    };
    std::string edited = text;
    edited.replace(edited.find("\"size\":3"), 8, "\"size\":4");
    const Case cases[] = {
        {"a number edited", edited, 3},
        {"a line deleted", text.substr(0, second) + text.substr(third), 2},
        {"the first line deleted", text.substr(second), 1},
        {"garbage inserted", text.substr(0, second) + "x\n" + text.substr(second), 2},
        {"the last line cut", text.substr(0, text.size() - 5), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite(c.text);
        const JournalCheck check = CheckJournal(path.string());
        EXPECT_FALSE(check.intact);
        EXPECT_EQ(check.firstBadLine, c.firstBadLine) << check.reason;
    }
    EXPECT_TRUE(CheckJournal((dir / "none.jsonl").string()).intact);
}

// A line cut by a crash stays broken where it is; the lines after it chain on from it.
TEST_F(JournalTest, AppendAfterACutLineStartsALineOfItsOwn) {
    AppendThree();
    const std::string text = ReadText(path);
    Rewrite(text.substr(0, text.size() - 5));
    Journal(path.string()).Append(JournalLine("verify").Number("checked", 1));
    const JournalCheck check = CheckJournal(path.string());
    EXPECT_EQ(check.firstBadLine, 3u);
    EXPECT_EQ(check.lines, 4u);
    EXPECT_THROW(ReadJournal(path.string()), JournalError);
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenThrows) {
    std::filesystem::create_directory(path);  // a folder where the file should be
    EXPECT_THROW(Journal(path.string()).Append(JournalLine("run")), JournalError);
}

}  // namespace
