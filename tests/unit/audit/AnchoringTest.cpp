/*
 * Checks that a journal file whose lines are chained by hashes is also compared with the entries a
 * system journal holds for it. The fixture appends four lines through a Journal bound to an
 * in-memory system journal and keeps a copy of the file. The tests then cut, edit or re-chain the
 * file while the sent entries stay as they were, and look at the state, the first bad line and the
 * commands' exit codes and output. The last test does the same against the station's real system
 * journal and is skipped where that cannot be read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audit/AuditCommands.h"
#include "audit/Journal.h"
#include "audit/SystemJournal.h"
#include "signing/Manifest.h"
#include "unit/audit/FakeSystemJournal.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the lines without their newlines; empty text gives none. The text must end in a newline,
// since the next start is the position after one: for "a\nb\n" the starts are 0 and 2, and 4 ends
// the loop.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        lines.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return lines;
}

// The lines with each "prev" made right again, as someone who knows how the chain is made would.
std::string Rechained(std::vector<std::string> lines) {
    std::string text;
    std::string previous;
    for (std::string& line : lines) {
        // The 8 is the length of the searched key with its colon and opening quote, so this is the
        // first character of the hash. The search runs from the end of the line.
        const std::size_t value = line.rfind("\"prev\":\"") + 8;
        // The first line has no predecessor and gets an empty value; each later one gets the
        // SHA-256 of the line before it, without its newline.
        line.replace(value, line.find('"', value) - value,
                     previous.empty() ? "" : Sha256OfBytes(previous));
        // Taken after the replacement, because the next hash must cover the line as it is written.
        // That way one edit changes the hash in every line after it.
        previous = line;
        text += line + "\n";
    }
    return text;
}

class AnchoringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // before anything reads them.
        std::ofstream(settings) << "[Main]\npathUpdating=" << (dir / "install").string() << "\n";
        const Journal journal(path.string(), system);
        journal.Append(JournalLine("run").Number("from", 41));
        journal.Append(JournalLine("file").Text("nameApp", "a.txt").Number("size", 3));
        journal.Append(JournalLine("record").Number("from", 41).Number("to", 42));
        journal.Append(JournalLine("outcome").Text("result", "Обновление 42 установлено"));
        // These copies are what the tests build their altered files from; the text keeps the
        // newlines, the lines do not.
        text = ReadText(path);
        lines = SplitLines(text);
    }
    // Replaces the whole file and closes it at once, without sending anything to the system
    // journal.
    void Rewrite(const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

    // The order of these members matters: the settings path is made from the directory, and the
    // journal path from the settings path.
    TempDirectory dir;
    std::filesystem::path settings = dir / "settingUpdateClient.ini";
    std::filesystem::path path = JournalBeside(settings.string());
    FakeSystemJournal system;
    std::string text;
    std::vector<std::string> lines;
};

// What the chain alone lets pass, the system journal's entries do not.
TEST_F(AnchoringTest, AFileThatIsNotWhatWasSentIsBroken) {
    // Only the size changes, and its hash in the chain is made right by Rechained, so nothing in
    // the file itself gives the edit away.
    std::string edited = lines[1];
    edited.replace(edited.find("\"size\":3"), 8, "\"size\":4");
    // A copy of the fourth line under another event name; its "prev" is stale until Rechained sets
    // it.
    std::string forged = lines[3];
    forged.replace(forged.find("\"outcome\""), 9, "\"release\"");
    struct Case {
        const char* name;
        std::string contents;
        // Left empty when the case sends nothing beyond what SetUp sent.
        std::function<void(FakeSystemJournal&)> alsoSent;
        AnchorCheck::State state;
        std::size_t firstBadLine;
        std::string reason;  // the start of it
    };
    const Case cases[] = {
        {"intact", text, {}, AnchorCheck::Anchored, 0, ""},
        {"a line appended, chained on",
         Rechained({lines[0], lines[1], lines[2], lines[3], forged}),
         {},
         AnchorCheck::Broken,
         5,
         "the system journal holds no entry for it"},
        {"the history re-chained after an edit",
         Rechained({lines[0], edited, lines[2], lines[3]}),
         {},
         AnchorCheck::Broken,
         2,
         "it is not the line the system journal holds (SHA-256 differs)"},
        {"the last lines removed",
         Rechained({lines[0], lines[1]}),
         {},
         AnchorCheck::Broken,
         3,
         "lines 3 to 4 are gone: the system journal holds them"},
        {"the last line removed",
         Rechained({lines[0], lines[1], lines[2]}),
         {},
         AnchorCheck::Broken,
         4,
         "line 4 is gone"},
        {"the file emptied",
         "",
         {},
         AnchorCheck::Broken,
         1,
         "lines 1 to 4 of the journal whose first line's SHA-256 is " + Sha256OfBytes(lines[0]) +
             " are gone: the file holds nothing"},
        {"two lines swapped",
         Rechained({lines[0], lines[2], lines[1], lines[3]}),
         {},
         AnchorCheck::Broken,
         2,
         "it is not the line the system journal holds"},
        {"the first line changed",
         Rechained({forged, lines[1], lines[2], lines[3]}),
         {},
         AnchorCheck::Broken,
         1,
         "lines 1 to 4 of the journal whose first line's SHA-256 is"},
        // Whoever may write the file may send entries too, but journald names the sender.
        {"a forged line sent by another account",
         Rechained({lines[0], lines[1], lines[2], lines[3], forged}),
         [&](FakeSystemJournal& journal) {
             AnchorMessage message = journal.sent.back();
             message.entry.line = 5;
             // Index 4 is the fifth line as it stands in the file, after re-chaining. Line number
             // and hash therefore both match, and only the account is left to differ.
             message.entry.sha256 = Sha256OfBytes(
                 SplitLines(Rechained({lines[0], lines[1], lines[2], lines[3], forged}))[4]);
             journal.sent.push_back(message);
             journal.sent.back().entry.uid = ::getuid() + 1;
         },
         AnchorCheck::Broken, 5,
         "the system journal has it from the account " + UserName(::getuid() + 1) +
             ", the line names " + CurrentUserName()},
    };
    // Cases may add entries of their own, so each one starts again from what SetUp sent.
    const FakeSystemJournal asSent = system;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rewrite(c.contents);
        system = asSent;
        if (c.alsoSent) c.alsoSent(system);
        // Shows that the chain accepts every one of these files, the empty one included, so a
        // Broken state below comes from the system journal's entries alone.
        const JournalCheck chain = CheckJournal(path.string());
        EXPECT_TRUE(chain.intact) << "the chain alone would find it at line " << chain.firstBadLine;
        const AnchorCheck anchor = CheckAnchoring(path.string(), system);
        EXPECT_EQ(anchor.state, c.state) << anchor.reason;
        EXPECT_EQ(anchor.firstBadLine, c.firstBadLine) << anchor.reason;
        // Only the start is compared, as some reasons go on with hashes or other detail. An empty
        // expected reason matches anything.
        EXPECT_TRUE(anchor.reason.starts_with(c.reason)) << anchor.reason;
    }
}

TEST_F(AnchoringTest, CheckJournalTellsAnchoredBrokenAndNotAnchoredApart) {
    CommandOutcome outcome = CheckJournalCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandAllGood);
    EXPECT_EQ(outcome.output, "journal intact: 4 lines, anchored in the system journal\n");

    // With this set the fake refuses reads. The chain can still be checked, so the outcome is "not
    // anchored" with its own exit code, not "broken".
    system.whyNot = "no system journal runs on this station";
    outcome = CheckJournalCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandNotAnchored);
    EXPECT_EQ(outcome.output,
              "journal intact: 4 lines\njournal not anchored: no system journal "
              "runs on this station\n");
    system.whyNot.clear();

    Rewrite(text.substr(0, text.find('\n') + 1));
    outcome = CheckJournalCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandFoundDifferences);
    EXPECT_EQ(outcome.output,
              "journal broken at line 2 of 1: lines 2 to 4 are gone: the system "
              "journal holds them\n");

    // A removed file is lines removed too, where the system journal knew it.
    std::filesystem::remove(path);
    // The fake matches entries by path as well as by journal, so they can be found without a first
    // line to identify the journal.
    outcome = CheckJournalCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandFoundDifferences);
    EXPECT_TRUE(outcome.output.starts_with("no journal " + path.string() +
                                           "\njournal broken at line 1 of 0: lines 1 to 4 of"))
        << outcome.output;
    // With no entries either, nothing shows that a journal ever existed, so the command cannot run
    // instead of reporting a loss.
    system.sent.clear();
    outcome = CheckJournalCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandCannotRun);
    EXPECT_EQ(outcome.output, "cannot run: no journal " + path.string() + "\n");
}

// --verify checks the record before it compares with it: a broken record is a finding even when
// every file matches it; a station without a system journal is only told so.
TEST_F(AnchoringTest, VerifyChecksTheRecordFirst) {
    CommandOutcome outcome = VerifyCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandAllGood) << outcome.output;
    EXPECT_EQ(outcome.output, "checked 0 files: 0 missing, 0 changed\n");

    // Unlike the journal check, verifying still ends with the all-good exit code when the system
    // journal cannot be read; it only adds a line of output.
    system.whyNot = "no system journal runs on this station";
    outcome = VerifyCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandAllGood) << outcome.output;
    EXPECT_EQ(outcome.output,
              "journal not anchored: no system journal runs on this station\n"
              "checked 0 files: 0 missing, 0 changed\n");
    system.whyNot.clear();

    // Cut back to the first two lines, without the "verify" lines those runs added.
    Rewrite(Rechained({lines[0], lines[1]}));
    // The fake holds six entries: four from SetUp and one from each earlier verify run, since it
    // accepts sends even while reads are refused. With two lines left in the file, 3 to 6 are
    // missing. The file comparison still runs and finds nothing, yet the exit code reports
    // differences.
    outcome = VerifyCommand(settings.string(), system);
    EXPECT_EQ(outcome.exitCode, kCommandFoundDifferences);
    EXPECT_EQ(outcome.output,
              "journal broken at line 3 of 2: lines 3 to 6 are gone: the system "
              "journal holds them\nchecked 0 files: 0 missing, 0 changed\n");
}

// Where a system journal runs and its entries can be read, what this process appends is found
// there.
TEST(StationSystemJournalTest, AppendedLinesAreAnchoredInTheRealSystemJournal) {
    TempDirectory dir;
    const std::string path = (dir / kJournalFileName).string();
    SystemJournal& station = StationSystemJournal();
    // Asks before anything is appended, so a station whose system journal cannot be read skips the
    // test instead of failing it.
    const SystemJournalReading probe = station.Read("", AnchoredPath(path));
    if (!probe.readable) GTEST_SKIP() << "no system journal to read: " << probe.whyNot;

    const Journal journal(path);
    journal.Append(JournalLine("run").Number("from", 1));
    journal.Append(JournalLine("verify").Number("missing", 0).Number("changed", 0));
    // journald takes datagrams in its own time: wait, within a bound, until both are there.
    AnchorCheck check;
    // At most 200 tries 50 ms apart, so about ten seconds, and it stops at the first anchored
    // result.
    for (int attempt = 0; attempt < 200; ++attempt) {
        check = CheckAnchoring(path, station);
        if (check.state == AnchorCheck::Anchored) break;
        ::usleep(50'000);
    }
    // Ends the test here if the wait ran out, because the check after the cut means nothing unless
    // both entries had arrived.
    ASSERT_EQ(check.state, AnchorCheck::Anchored) << check.reason;
    const std::string text = ReadText(path);
    std::ofstream(path, std::ios::binary) << text.substr(0, text.find('\n') + 1);
    check = CheckAnchoring(path, station);
    EXPECT_EQ(check.state, AnchorCheck::Broken);
    EXPECT_EQ(check.firstBadLine, 2u) << check.reason;
}

}  // namespace
