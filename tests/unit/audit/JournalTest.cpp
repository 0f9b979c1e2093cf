#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// The account as the system's own tool names it.
std::string AccountOfThisProcess() {
    std::string name;
    if (FILE* id = ::popen("id -un", "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, id) != nullptr) name += buffer;
        ::pclose(id);
    }
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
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
    EXPECT_EQ(entries[2].Get("user"), AccountOfThisProcess());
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
        std::string reason = {};  // when it matters which check found it
    };
    std::string edited = text;
    edited.replace(edited.find("\"size\":3"), 8, "\"size\":4");
    const Case cases[] = {
        {"a number edited", edited, 3},
        {"a line deleted", text.substr(0, second) + text.substr(third), 2},
        {"the first line deleted", text.substr(second), 1},
        {"garbage inserted", text.substr(0, second) + "x\n" + text.substr(second), 2},
        {"the last line cut", text.substr(0, text.size() - 5), 3, "no JSON object"},
        // What is left of the line is a whole JSON object that chains on: only its missing end
        // tells that the write did not finish.
        {"the last line end cut", text.substr(0, text.size() - 1), 3, "the last line is cut off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite(c.text);
        const JournalCheck check = CheckJournal(path.string());
        EXPECT_FALSE(check.intact);
        EXPECT_EQ(check.firstBadLine, c.firstBadLine) << check.reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(check.reason, c.reason);
        }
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

// Two processes appending at once (the window's run and a command line's verification) must not
// interleave: each line chains on from the one written before it.
TEST_F(JournalTest, TwoProcessesAppendingAtOnceKeepTheChain) {
    constexpr int kLinesEach = 300;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char go = 0;
            // Both wait until the parent lets them go together.
            const bool started = ::read(start[0], &go, 1) == 1;
            const Journal journal(path.string());
            for (int i = 0; started && i < kLinesEach; ++i) {
                journal.Append(JournalLine("verify").Number("line", i));
            }
            ::_exit(started ? 0 : 1);
        }
    }
    ::close(start[0]);
    const char go[2] = {1, 1};
    ASSERT_EQ(::write(start[1], go, 2), 2);
    ::close(start[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const JournalCheck check = CheckJournal(path.string());
    EXPECT_TRUE(check.intact) << "line " << check.firstBadLine << ": " << check.reason;
    EXPECT_EQ(check.lines, 2u * kLinesEach);
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenThrows) {
    std::filesystem::create_directory(path);  // a folder where the file should be
    EXPECT_THROW(Journal(path.string()).Append(JournalLine("run")), JournalError);
}

}  // namespace
