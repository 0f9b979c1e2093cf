/*
 * Checks the comparison of installed files with what the journal says was installed, both directly
 * through VerifyInstallation and through the commands that turn the findings into an exit code,
 * text and JSON. Each test writes journal lines with the fixture's helpers and puts files on disk
 * separately, so the two can agree or differ as the case needs. A file counts only when the
 * version it came with was recorded and not rolled back, so the order in which the lines are
 * appended is part of each scenario.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "audit/AuditCommands.h"
#include "audit/Journal.h"
#include "audit/Verify.h"
#include "install/Installer.h"
#include "signing/Manifest.h"
#include "support/RunAs.h"
#include "unit/install/TempDirectory.h"

using namespace talvik;

namespace {

// Takes the raw bytes, so that two readings can show that a file was left untouched.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An output stream does not create missing folders, so they are made first. The stream is closed
// when the statement ends, before anything reads the file.
void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Members are initialized in the order declared: the paths need dir, and the journal needs
// settings. Neither the settings file nor the install folder exists until a test makes it.
class VerifyTest : public ::testing::Test {
  protected:
    // Journals an installation without performing one: contents only supplies the sum and the
    // size. A test that wants the file in place calls Write as well.
    void InstalledLine(const std::string& nameApp, int to, const std::string& contents,
                       const std::string& result = "Успешно обновлено") {
        journal.Append(JournalLine("file")
                           .Text("nameApp", nameApp)
                           .Text("result", result)
                           .Text("sha256", Sha256OfBytes(contents))
                           .Number("size", static_cast<long long>(contents.size()))
                           .Number("to", to));
    }
    // Makes the file lines of version `to` count. For 42 it says from 41 to 42.
    void RecordLine(int to) {
        journal.Append(JournalLine("record").Number("from", to - 1).Number("to", to));
    }
    // The argument is the version being undone: 42 gives from 42 to 41.
    void RollbackLine(int from, const std::string& result) {
        journal.Append(JournalLine("rollback")
                           .Text("result", result)
                           .Number("from", from)
                           .Number("to", from - 1));
    }

    TempDirectory dir;
    std::filesystem::path install = dir / "install";
    std::filesystem::path settings = dir / "settingUpdateClient.ini";
    Journal journal{JournalBeside(settings.string())};
};

// What counts as installed: the newest line that installed a file of a recorded version, unless
// a later completed rollback undid that version.
TEST_F(VerifyTest, RolledBackVersionsAndFailedStepsDoNotCount) {
    // Three files remain to be checked. For a.txt version 42 was rolled back, 43 failed and 44 was
    // never recorded, which leaves 41; keep.txt comes from 41 and b.txt from 43, whose rollback
    // did not complete. Neither new.txt nor c.txt counts, so their absence from the disk is no
    // difference.
    InstalledLine("a.txt", 41, "a41");
    // A file found already up to date counts as installed just like one that was replaced.
    InstalledLine("dir\\keep.txt", 41, "keep", "Уже обновлено");
    RecordLine(41);
    InstalledLine("a.txt", 42, "a42");
    InstalledLine("new.txt", 42, "new");
    RecordLine(42);
    RollbackLine(42, "выполнен");                            // a.txt back to 41, new.txt removed
    InstalledLine("a.txt", 43, "a43", "Ошибка обновления");  // the 41 file stayed in place
    InstalledLine("b.txt", 43, "b43");
    RecordLine(43);
    RollbackLine(43, "не выполнен");  // b.txt stays
    // Journaled before a commit that then failed and was undone: never in place.
    InstalledLine("a.txt", 44, "a44");
    InstalledLine("c.txt", 44, "c44");
    Write(install / "a.txt", "a41");
    // The journal names this file with a backslash, the disk with a slash; the check has to
    // translate between them.
    Write(install / "dir/keep.txt", "keep");
    Write(install / "b.txt", "b43");

    const Verification verification = VerifyInstallation(journal.Path(), install.string());
    EXPECT_EQ(verification.checked, 3u);
    // The message is evaluated only on failure, so differences[0] is not touched while the list is
    // empty.
    EXPECT_TRUE(verification.differences.empty())
        << verification.differences[0].nameApp << " " << verification.differences[0].why;
    EXPECT_EQ(verification.journalError, "");
    // The verification journals itself: the last line is now its own, with the count as text.
    EXPECT_EQ(ReadJournal(journal.Path()).entries.back().Get("checked"), "3");
}

TEST_F(VerifyTest, NamesOutsideTheInstallationAreNotRead) {
    // Sits next to the install folder, where the first name would lead if it were followed.
    Write(dir / "secret.txt", "x");
    // In turn: a step up, an absolute path, a step up hidden behind a folder, a name that ends in
    // a separator and an empty name.
    for (const char* nameApp :
         {"..\\secret.txt", "\\etc\\passwd", "dir\\..\\..\\secret.txt", "dir\\", ""}) {
        SCOPED_TRACE(nameApp);
        EXPECT_EQ(InstalledPath(install.string(), nameApp), std::nullopt);
    }
    // Two dots inside a name are harmless; only a whole ".." component leads upwards.
    EXPECT_EQ(InstalledPath("/opt/t", "bin\\a..b.dll"), "/opt/t/bin/a..b.dll");
}

TEST_F(VerifyTest, CommandsThatCannotRunSaySoWithExitTwo) {
    EXPECT_EQ(VerifyCommand(settings.string()).exitCode, kCommandCannotRun);  // no settings file
    // With settings in place the command gets one step further and stops at the missing journal.
    Write(settings, "[Main]\npathUpdating=" + install.string() + "\n");
    const CommandOutcome noJournal = VerifyCommand(settings.string());
    EXPECT_EQ(noJournal.exitCode, kCommandCannotRun);
    EXPECT_EQ(noJournal.output, "cannot run: no journal " + journal.Path() + "\n");
    EXPECT_EQ(CheckJournalCommand(settings.string()).exitCode, kCommandCannotRun);

    // Something now exists at the journal's path but cannot be read as a file, which must not pass
    // for an empty journal.
    std::filesystem::create_directory(journal.Path());
    const CommandOutcome unreadable = VerifyCommand(settings.string());
    EXPECT_EQ(unreadable.exitCode, kCommandCannotRun);
    EXPECT_EQ(CheckJournalCommand(settings.string()).exitCode, kCommandCannotRun);
}

// A damaged line (a torn write, garbage) costs the lines it held, not the verification: the rest
// of the record is still compared, and the damage is reported as a break of the journal.
TEST_F(VerifyTest, ADamagedLineIsPassedOverAndReported) {
    Write(settings, "[Main]\npathUpdating=" + install.string() + "\n");
    InstalledLine("a.txt", 41, "a41");
    RecordLine(41);
    std::ofstream(journal.Path(), std::ios::binary | std::ios::app) << "{\"event\":\"fi\n";
    InstalledLine("b.txt", 42, "b42");
    RecordLine(42);
    Write(install / "a.txt", "a41");
    // Seven bytes where the journal says three ("b42"), so the size alone shows the change.
    Write(install / "b.txt", "changed");
    std::ofstream(journal.Path(), std::ios::binary | std::ios::app) << "{\"event\":\"verify\"}";

    const CommandOutcome outcome = VerifyCommand(settings.string());
    EXPECT_EQ(outcome.exitCode, kCommandFoundDifferences);
    // The break names the first bad line only, while the skipped lines below are listed one by
    // one.
    EXPECT_NE(outcome.output.find("journal broken at line 3 of 6: no JSON object\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("skipped line 3 of the journal: no JSON object\n"
                                  "skipped line 6 of the journal: the last line is cut off\n"
                                  "changed b.txt: size 7 bytes, installed 3\n"
                                  "checked 2 files: 0 missing, 1 changed\n"),
              std::string::npos)
        << outcome.output;
}

// An account that may only read, as a monitoring system's: its verification is answered, and it
// says that it was not journaled. The JSON object carries the same findings.
TEST_F(VerifyTest, AnAccountThatMayOnlyReadIsAnsweredWithoutAJournalLine) {
    if (!CanSwitchUser()) GTEST_SKIP() << "root cannot be refused a write";
    Write(settings, "[Main]\npathUpdating=" + install.string() + "\n");
    InstalledLine("a.txt", 41, "a41");
    // Journaled but not written to disk, so it must be reported as missing.
    InstalledLine("b.txt", 41, "b41");
    RecordLine(41);
    Write(install / "a.txt", "a41");
    // The other account needs read and execute on the folder to reach the files in it; write is
    // left out, which is what keeps it from journaling.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
        std::filesystem::perm_options::add);
    const std::string before = ReadWhole(journal.Path());
    EXPECT_TRUE(RunAs(kNobody, kNogroup, [&] {
        // All findings are folded into one bool, the result that the surrounding EXPECT_TRUE
        // judges.
        const CommandOutcome outcome = VerifyCommand(settings.string());
        return outcome.exitCode == kCommandFoundDifferences &&
               outcome.output.find("missing b.txt\n") != std::string::npos &&
               outcome.output.ends_with(
                   "note: the verification is not journaled: this account "
                   "may not write the journal\n") &&
               outcome.json.starts_with(
                   "{\"checked\":2,\"missing\":1,\"changed\":0,"
                   "\"differences\":[{\"nameApp\":\"b.txt\",\"missing\":"
                   "true,\"why\":\"\"}],\"journalBroken\":false") &&
               outcome.json.find("\"journaled\":false") != std::string::npos;
    }));
    // Not a byte was added, whatever the command answered.
    EXPECT_EQ(ReadWhole(journal.Path()), before);
}

}  // namespace
