/*
 * Checks an append-only journal whose lines are JSON objects, each carrying in prev the SHA-256 of
 * the line before it. Tests append through Journal, then read the file back through ReadJournal,
 * CheckJournal or as raw bytes, often after rewriting those bytes to imitate a torn write or a
 * later edit. A fake system journal collects what is sent for each line, and replaced flush calls
 * or a file size limit bring on disk failures. Those replacements change state of the whole
 * process, so they live in scopes that restore it before the next step.
 */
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
#include "install/ZipArchive.h"
#include "signing/Manifest.h"
#include "unit/audit/FakeSystemJournal.h"
#include "unit/audit/FileSizeLimit.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

// Binary mode keeps the bytes exactly as they are on disk, since the tests cut at byte offsets and
// hash what they read. A file that cannot be opened gives an empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The account as the system's own tool names it.
std::string AccountOfThisProcess() {
    // Stays empty if the command cannot be started, and the comparison with the journaled user
    // then fails instead of passing by accident.
    std::string name;
    if (FILE* id = ::popen("id -un", "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, id) != nullptr) name += buffer;
        ::pclose(id);
    }
    // The tool ends its output with a newline, which is not part of the account name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Each test gets a fixture, and so a folder, of its own. The path is built from dir, so dir has to
// be declared first.
class JournalTest : public ::testing::Test {
  protected:
    // Leaves three whole lines, the starting point the damage tests cut and edit. The Cyrillic
    // text and the backslash make the round trip cover characters that JSON or the encoding could
    // spoil.
    void AppendThree() {
        const Journal journal(path.string());
        journal.Append(JournalLine("run").Text("strategy", "Загрузить последнее обновление"));
        journal.Append(JournalLine("file").Text("nameApp", "bin\\a.dll").Number("size", 3));
        journal.Append(JournalLine("record").Number("from", 41).Number("to", 42));
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so a
    // check on the next line sees all of the text.
    void Rewrite(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    TempDirectory dir;
    std::filesystem::path path = dir / kJournalFileName;
};

TEST_F(JournalTest, LinesAreChainedAndReadBack) {
    AppendThree();
    const std::string text = ReadText(path);
    const std::vector<JournalEntry> entries = ReadJournal(path.string()).entries;
    // The indexing below needs all three entries, so a wrong count has to end the test here.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Event(), "run");
    // The first line has no line before it: its prev is the empty string.
    EXPECT_EQ(entries[0].Get("prev"), "");
    EXPECT_EQ(entries[0].Get("strategy"), "Загрузить последнее обновление");
    EXPECT_EQ(entries[1].Get("nameApp"), "bin\\a.dll");
    EXPECT_EQ(entries[1].Get("size"), "3");
    EXPECT_EQ(entries[2].Get("to"), "42");
    // The sum covers the line without its newline. Hashing the newline as well would break the
    // chain for every reader that follows this rule.
    EXPECT_EQ(entries[1].Get("prev"), Sha256OfBytes(text.substr(0, text.find('\n'))));
    EXPECT_EQ(entries[2].Get("user"), AccountOfThisProcess());
    // The time carries a numeric offset with a colon, as in 2026-01-02T03:04:05+03:00; a trailing
    // Z would not match.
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
    // The searched text is 8 characters long and so is its replacement, so only the number changes
    // and the line stays valid JSON.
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
        // Cases without a reason are judged by the line number only.
        if (!c.reason.empty()) {
            EXPECT_EQ(check.reason, c.reason);
        }
    }
    // A journal that does not exist yet counts as intact, not as broken.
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
    // Four lines: two whole ones, the remnant and the appended line. A merged remnant would give
    // three.
    EXPECT_EQ(check.lines, 4u);
}

// A damaged line is named and passed over: the lines around it still count.
TEST_F(JournalTest, ReadersPassOverADamagedLine) {
    AppendThree();
    const std::string text = ReadText(path);
    const std::size_t second = text.find('\n') + 1;
    const std::size_t third = text.find('\n', second) + 1;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> events;  // of the lines read
        std::size_t damagedLine;
        std::string reason;
    };
    const Case cases[] = {
        {"a line cut in the middle",
         text.substr(0, second + 20) + "\n" + text.substr(second),
         {"run", "file", "record"},
         2,
         "no JSON object"},
        {"the last line cut",
         text.substr(0, text.size() - 5),
         {"run", "file"},
         3,
         "no JSON object"},
        {"the last line without its end",
         text.substr(0, text.size() - 1),
         {"run", "file"},
         3,
         "the last line is cut off"},
        {"the second line garbage",
         text.substr(0, second) + "\x01\n" + text.substr(third),
         {"run", "record"},
         2,
         "no JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite(c.text);
        const JournalRead read = ReadJournal(path.string());
        std::vector<std::string> events;
        for (const JournalEntry& entry : read.entries) events.push_back(entry.Event());
        EXPECT_EQ(events, c.events);
        // Exactly one damaged line is expected, and element 0 is read next.
        ASSERT_EQ(read.damaged.size(), 1u);
        EXPECT_EQ(read.damaged[0].lineNumber, c.damagedLine);
        EXPECT_EQ(read.damaged[0].reason, c.reason);
    }
}

// Two processes appending at once (the window's run and a command line's verification) must not
// interleave: each line chains on from the one written before it.
TEST_F(JournalTest, TwoProcessesAppendingAtOnceKeepTheChain) {
    constexpr int kLinesEach = 300;
    // A pipe used as a starting gate: the children block reading start[0] until the parent writes
    // to start[1].
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        // The child works on a copy of the whole test process. It leaves through _exit, so neither
        // the fixture's destructors, which own the folder still in use, nor the rest of the test
        // run happen in it.
        if (child == 0) {
            ::close(start[1]);
            // Closing its own copy of the write end lets the read return 0 if the parent goes away
            // without writing; the child then appends nothing and exits with 1.
            char go = 0;
            // Both wait until the parent lets them go together.
            const bool started = ::read(start[0], &go, 1) == 1;
            // Each child opens its own Journal after the gate, so the two share nothing but the
            // file.
            const Journal journal(path.string());
            for (int i = 0; started && i < kLinesEach; ++i) {
                journal.Append(JournalLine("verify").Number("line", i));
            }
            ::_exit(started ? 0 : 1);
        }
    }
    ::close(start[0]);
    // One byte for each child, as each reads exactly one.
    const char go[2] = {1, 1};
    ASSERT_EQ(::write(start[1], go, 2), 2);
    ::close(start[1]);
    // Both children must have ended before the file is checked, or the count could be taken in the
    // middle of the writing.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const JournalCheck check = CheckJournal(path.string());
    EXPECT_TRUE(check.intact) << "line " << check.firstBadLine << ": " << check.reason;
    // 2 × 300 = 600 lines: an overwritten or merged line would show in the count even if the rest
    // chained.
    EXPECT_EQ(check.lines, 2u * kLinesEach);
}

// Every line goes to the system journal as it is appended: where it stands in which journal, its
// own SHA-256, and a priority an operator can filter on.
TEST_F(JournalTest, EachLineIsSentWithItsPlaceAndPriority) {
    FakeSystemJournal system;
    const Journal journal(path.string(), system);
    // Lower numbers go with worse results: a changed file gives 3, a refusal or failure 4. The
    // event alone does not decide: three outcome texts contain "установлено", yet they expect 5, 6
    // and 4.
    const std::pair<JournalLine, int> lines[] = {
        {JournalLine("run").Number("from", 41), 6},
        {JournalLine("file").Text("result", "Успешно обновлено").Text("sha256", "ab"), 6},
        {JournalLine("file").Text("result", "Уже обновлено"), 6},
        {JournalLine("file").Text("result", "отклонён").Text("reason", "подпись"), 4},
        {JournalLine("file").Text("result", "Ошибка обновления"), 4},
        {JournalLine("record").Text("strategy", "S").Number("from", 41).Number("to", 42), 5},
        {JournalLine("commit").Number("to", 42).Text("result", "завершена после перезапуска"), 5},
        {JournalLine("outcome").Number("to", 42).Text("result", "Обновление 42 установлено"), 5},
        {JournalLine("outcome").Number("to", 42).Text("result", "Обновление 42 уже установлено"),
         6},
        {JournalLine("outcome").Number("to", 42).Text(
             "result", "Обновление 42 не установлено: файл a.txt отклонён: подпись"),
         4},
        {JournalLine("outcome").Number("to", 42).Text("result",
                                                      "Обновление отклонено: журнал не читается"),
         4},
        {JournalLine("outcome").Number("to", -1).Text("result", "Нет доступных обновлений"), 6},
        {JournalLine("rollback").Text("result", "выполнен"), 5},
        {JournalLine("rollback").Text("result", "не выполнен"), 4},
        {JournalLine("verify").Number("checked", 2).Number("missing", 0).Number("changed", 0), 5},
        {JournalLine("verify").Number("checked", 2).Number("missing", 0).Number("changed", 1), 3},
        {JournalLine("release").Number("version", 42), 6},
    };
    for (const auto& [line, priority] : lines) journal.Append(line);

    const std::string text = ReadText(path);
    std::vector<std::string> written;
    // Splits at newlines and keeps each line without its own, the form the sums are taken over.
    // The step past the newline relies on the text ending with one.
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        written.push_back(text.substr(at, text.find('\n', at) - at));
    }
    // Both counts are checked first because the loop indexes sent, written and lines with the same
    // i.
    ASSERT_EQ(system.sent.size(), std::size(lines));
    ASSERT_EQ(written.size(), std::size(lines));
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i]);
        const AnchorMessage& sent = system.sent[i];
        // The sum of the first line names the journal, so it is the same in all messages about
        // this file.
        EXPECT_EQ(sent.entry.journal, Sha256OfBytes(written[0]));
        EXPECT_EQ(sent.entry.path, std::filesystem::canonical(path).string());
        // Line numbers start at 1, the index at 0.
        EXPECT_EQ(sent.entry.line, i + 1);
        EXPECT_EQ(sent.entry.sha256, Sha256OfBytes(written[i]));
        EXPECT_EQ(sent.event, lines[i].first.event);
        EXPECT_EQ(sent.priority, lines[i].second);
    }
    // The message is the event followed by the fields as key=value in the order they were added,
    // without prev, user or time.
    EXPECT_EQ(system.sent[5].message, "record strategy=S from=41 to=42");
    // The sums are for the check, not for a person reading the system journal.
    EXPECT_EQ(system.sent[1].message, "file result=Успешно обновлено");
}

// The calls by which the journal flushes its file and its folder, replaced for a test.
class ReplacedFlush {
  public:
    // Copies the whole set of calls before replacing flush alone. The parameter is a plain
    // function pointer, so only a function or a lambda without captures fits.
    explicit ReplacedFlush(int (*flush)(int)) : saved_(ZipArchive::FileSystemCallsForTesting()) {
        ZipArchive::FileSystemCallsForTesting().flush = flush;
    }
    // A copy would restore the saved calls a second time, possibly over a replacement still in
    // use.
    ReplacedFlush(const ReplacedFlush&) = delete;
    ReplacedFlush& operator=(const ReplacedFlush&) = delete;
    ~ReplacedFlush() { ZipArchive::FileSystemCallsForTesting() = saved_; }

  private:
    ZipArchive::FileSystemCalls saved_;
};

// A plain function pointer cannot carry state, so the noted paths live in a static. It outlasts a
// test, hence the clearing before each measurement.
std::vector<std::string>& Flushed() {
    static std::vector<std::string> flushed;
    return flushed;
}

// Notes which file the descriptor stands for and then flushes it for real, so the journal gets the
// true result.
int NoteFlush(int fd) {
    // On Linux this link leads to the open file's resolved path, which is why the expected paths
    // are made canonical.
    Flushed().push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
    return ::fsync(fd);
}

// A line that is not on the disk whole (a full disk, a failed flush) is taken off again: the next
// line chains on from the last whole one, and nothing was sent for it.
TEST_F(JournalTest, ALineThatCannotBeWrittenWholeLeavesNothingOfIt) {
    FakeSystemJournal system;
    const Journal journal(path.string(), system);
    journal.Append(JournalLine("run").Number("from", 41));
    const std::string before = ReadText(path);
    {
        // Room for 10 bytes more, fewer than the line needs, so the write stops part way. The
        // scope lifts the limit before anything else is written.
        const FileSizeLimit full(before.size() + 10);
        EXPECT_THROW(journal.Append(JournalLine("file").Text("nameApp", "a.txt")), JournalError);
    }
    EXPECT_EQ(ReadText(path), before);
    {
        // Here the write itself succeeds and only the flush fails, so a whole line has to be taken
        // off again.
        const ReplacedFlush failing([](int) {
            errno = EIO;
            return -1;
        });
        EXPECT_THROW(journal.Append(JournalLine("file").Text("nameApp", "a.txt")), JournalError);
    }
    EXPECT_EQ(ReadText(path), before);
    // Only the first line was sent: a line is announced after it is safely on the disk.
    EXPECT_EQ(system.sent.size(), 1u);

    journal.Append(JournalLine("record").Number("from", 41).Number("to", 42));
    const JournalCheck check = CheckJournal(path.string());
    EXPECT_TRUE(check.intact) << "line " << check.firstBadLine << ": " << check.reason;
    EXPECT_EQ(check.lines, 2u);
}

// The file's name must outlast a crash of the system as its first line does.
TEST_F(JournalTest, TheFolderIsFlushedWhenTheJournalIsMade) {
    FakeSystemJournal system;
    const Journal journal(path.string(), system);
    // Installed after the Journal was constructed, so only the flushes made by Append are noted.
    const ReplacedFlush noting(NoteFlush);
    Flushed().clear();
    journal.Append(JournalLine("run"));
    const std::string file = std::filesystem::canonical(path).string();
    // The file is flushed before the folder that names it.
    EXPECT_EQ(Flushed(),
              (std::vector<std::string>{file, std::filesystem::canonical(dir.path()).string()}));
    // The name is already on the disk by now, so a second line flushes the file alone.
    Flushed().clear();
    journal.Append(JournalLine("record"));
    EXPECT_EQ(Flushed(), std::vector<std::string>{file});
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenThrows) {
    // A folder cannot be opened for writing even by root, so the test does not depend on the
    // account it runs under.
    std::filesystem::create_directory(path);  // a folder where the file should be
    EXPECT_THROW(Journal(path.string()).Append(JournalLine("run")), JournalError);
}

}  // namespace
