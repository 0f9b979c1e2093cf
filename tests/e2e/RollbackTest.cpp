// Installations made by the real reader thread and strategies, undone by rollbacks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FaultFixture.h"
#include "StrategyRunFixture.h"
#include "audit/Backup.h"
#include "audit/InterruptedCommit.h"
#include "audit/Journal.h"
#include "audit/Rollback.h"
#include "install/Installer.h"
#include "install/RunCommit.h"
#include "install/ZipArchive.h"

using namespace talvik;

namespace {

class RollbackTest : public StrategyRunTest {
  protected:
    // Installs the newest update of the repository as it is now, with a thread of its own.
    void InstallLatest() {
        StartServer();
        StartThread();
        ASSERT_TRUE(RunToEnd(kLastUpdate));
        thread.reset();
        server.reset();
    }
    // Version 41 installed as a.txt and bin/b.dll; 42 replaces both and adds new.txt.
    void OldFilesWith42Waiting() {
        WriteFile(install() / "a.txt", oldA);
        WriteFile(install() / "bin/b.dll", oldB);
        SetInstalledVersion(41);
        AddUpdate(42, {{"a.txt", "A42"}, {"bin/b.dll", "B42"}, {"new.txt", "N42"}});
    }
    RollbackOutcome RollBack() const {
        return RollBackLastInstallation(ini().string(), install().string());
    }
    std::vector<JournalEntry> RollbackLines() const {
        std::vector<JournalEntry> lines;
        for (JournalEntry& entry : ReadJournal(JournalBeside(ini().string())).entries) {
            if (entry.Event() == "rollback") lines.push_back(std::move(entry));
        }
        return lines;
    }
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(install())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(kTempFilePrefix)) found.push_back(entry.path().string());
        }
        return found;
    }

    // Bytes a text comparison would stumble over.
    const std::string oldA = std::string("old a\0\xff\r\n", 9);
    const std::string oldB = "old b";
};

TEST_F(RollbackTest, RestoresOldBytesAndVersionRemovesAddedFilesAndGoesOneVersionFurther) {
    WriteFile(install() / "a.txt", oldA);
    WriteFile(install() / "bin/b.dll", oldB);
    SetInstalledVersion(41);
    AddUpdate(41, {{"a.txt", "unused"}});
    AddUpdate(42, {{"a.txt", "A42"}, {"bin/b.dll", "B42"}, {"added/new.txt", "N42"}});
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 42);
    ASSERT_EQ(ReadFile(install() / "added/new.txt"), "N42");
    AddUpdate(43, {{"a.txt", "A43"}, {"bin/c.dll", "C43"}});
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 43);

    RollbackOutcome first = RollBack();
    ASSERT_EQ(first.result, RollbackOutcome::Done) << first.reason;
    EXPECT_EQ(first.undone.from, 42);
    EXPECT_EQ(first.undone.to, 43);
    EXPECT_EQ(first.restored, 1u);
    EXPECT_EQ(first.removed, 1u);
    EXPECT_EQ(InstalledVersion(), 42);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A42");
    EXPECT_FALSE(fs::exists(install() / "bin/c.dll"));
    EXPECT_EQ(ReadFile(install() / "added/new.txt"), "N42");
    EXPECT_FALSE(fs::exists(BackupDirectoryBeside(ini().string()) + "/43"));

    RollbackOutcome second = RollBack();
    ASSERT_EQ(second.result, RollbackOutcome::Done) << second.reason;
    EXPECT_EQ(second.undone.from, 41);
    EXPECT_EQ(second.undone.to, 42);
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
    EXPECT_EQ(ReadFile(install() / "bin/b.dll"), oldB);
    EXPECT_FALSE(fs::exists(install() / "added/new.txt"));
    EXPECT_TRUE(Temporaries().empty());

    const RollbackOutcome third = RollBack();
    EXPECT_EQ(third.result, RollbackOutcome::Nothing);
    EXPECT_EQ(third.reason, "нет записанных обновлений");
    EXPECT_EQ(InstalledVersion(), 41);

    const std::vector<JournalEntry> lines = RollbackLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Get("from"), "43");
    EXPECT_EQ(lines[0].Get("to"), "42");
    EXPECT_EQ(lines[0].Get("result"), "выполнен");
    EXPECT_EQ(lines[0].Get("restored"), "1");
    EXPECT_EQ(lines[0].Get("removed"), "1");
    EXPECT_EQ(lines[1].Get("from"), "42");
    EXPECT_EQ(lines[1].Get("to"), "41");
    EXPECT_TRUE(CheckJournal(JournalBeside(ini().string())).intact);
}

// A version whose files were all in place already replaced nothing; its rollback only takes
// the version back.
TEST_F(RollbackTest, AVersionThatReplacedNothingIsRolledBackToItsVersion) {
    WriteFile(install() / "a.txt", "A42");
    SetInstalledVersion(41);
    AddUpdate(42, {{"a.txt", "A42"}});
    InstallLatest();
    ASSERT_EQ(TextsStartingWith("Файл"), std::vector<std::string>{"Файл: a.txt Уже обновлено."});
    ASSERT_EQ(InstalledVersion(), 42);

    const RollbackOutcome outcome = RollBack();
    ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
    EXPECT_EQ(outcome.restored + outcome.removed, 0u);
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A42");
}

// The state before a version is the one kept: a second attempt at the same version, after a
// first that replaced a file and failed, keeps what the first kept.
// An attempt that fails replaces nothing and so keeps nothing: the rollback of the attempt that
// succeeds restores what was there just before it.
TEST_F(RollbackTest, AFailedAttemptChangesNothingAndTheNextIsRolledBackToTheStateBeforeIt) {
    WriteFile(install() / "a.txt", oldA);
    SetInstalledVersion(41);
    AddUpdate(42, {{"a.txt", "A42"}, {"b.txt", "B42"}});
    // b.txt fails on a folder where the file should be, after a.txt was staged.
    fs::create_directories(install() / "b.txt");
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
    EXPECT_FALSE(fs::exists(BackupDirectoryBeside(ini().string()) + "/42"));
    fs::remove(install() / "b.txt");
    WriteFile(install() / "a.txt", "changed");
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 42);

    const RollbackOutcome outcome = RollBack();
    ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
    EXPECT_EQ(ReadFile(install() / "a.txt"), "changed");
    EXPECT_FALSE(fs::exists(install() / "b.txt"));
}

// Folders the version made go with it, unless something else has come into them since.
TEST_F(RollbackTest, FoldersTheVersionMadeAreRemovedWhenNothingElseIsInThem) {
    WriteFile(install() / "a.txt", oldA);
    SetInstalledVersion(41);
    AddUpdate(42, {{"a.txt", "A42"},
                   {"made/deep/x.txt", "X42"},
                   {"kept/y.txt", "Y42"},
                   {"gone/z.txt", "Z42"}});
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 42);
    WriteFile(install() / "kept/own.txt", "the operator's");
    fs::remove_all(install() / "gone");

    const RollbackOutcome outcome = RollBack();
    ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
    EXPECT_EQ(outcome.removed, 2u);
    EXPECT_FALSE(fs::exists(install() / "made"));
    EXPECT_FALSE(fs::exists(install() / "kept/y.txt"));
    EXPECT_EQ(ReadFile(install() / "kept/own.txt"), "the operator's");
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
}

TEST_F(RollbackTest, BackupsOfTheLastThreeVersionsAreKeptAndRollbacksReachAsFarAsThey) {
    WriteFile(install() / "a.txt", "41");
    SetInstalledVersion(41);
    for (int version = 42; version <= 45; ++version) {
        AddUpdate(version, {{"a.txt", std::to_string(version)}});
        InstallLatest();
        ASSERT_EQ(InstalledVersion(), version);
    }
    const std::string backups = BackupDirectoryBeside(ini().string());
    EXPECT_FALSE(fs::exists(backups + "/42"));
    EXPECT_TRUE(fs::exists(backups + "/43"));

    for (int version = 45; version >= 43; --version) {
        const RollbackOutcome outcome = RollBack();
        ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
        EXPECT_EQ(ReadFile(install() / "a.txt"), std::to_string(version - 1));
    }
    const RollbackOutcome beyond = RollBack();
    EXPECT_EQ(beyond.result, RollbackOutcome::Nothing);
    EXPECT_EQ(beyond.reason, "нет резервной копии обновления 42");
    EXPECT_EQ(InstalledVersion(), 42);
}

std::atomic<int> renamesBeforeKill{0};

int RenameThenDie(int fromDirectory, const char* from, int toDirectory, const char* to) {
    if (renamesBeforeKill-- == 0) ::raise(SIGKILL);
    return ::renameat(fromDirectory, from, toDirectory, to);
}

std::vector<std::string> renamedFrom;

int RenameAndNote(int fromDirectory, const char* from, int toDirectory, const char* to) {
    renamedFrom.emplace_back(from);
    return ::renameat(fromDirectory, from, toDirectory, to);
}

TEST_F(RollbackTest, ARollbackKilledWhileRestoringIsFinishedByTheNext) {
    OldFilesWith42Waiting();
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 42);
    // This thread has named temporaries before the fork, as a long-running process has: names
    // drawn from state that the child inherits would then repeat in both.
    NewTemporaryName();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        renamesBeforeKill = 1;
        ZipArchive::FileSystemCallsForTesting().rename = RenameThenDie;
        RollBack();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Killed between the two files: one is old again, the other still new.
    const int restored =
        (ReadFile(install() / "a.txt") == oldA) + (ReadFile(install() / "bin/b.dll") == oldB);
    ASSERT_EQ(restored, 1);
    ASSERT_EQ(InstalledVersion(), 42);
    ASSERT_TRUE(RollbackLines().empty());
    const std::string record = TemporaryRecordBeside(ini().string());
    std::vector<std::string> childNames;
    std::istringstream recorded(ReadFile(record));
    for (std::string line; std::getline(recorded, line);) childNames.push_back(line);
    ASSERT_EQ(childNames.size(), 2u);

    renamedFrom.clear();
    const auto rename = ZipArchive::FileSystemCallsForTesting().rename;
    ZipArchive::FileSystemCallsForTesting().rename = RenameAndNote;
    const RollbackOutcome outcome = RollBack();
    ZipArchive::FileSystemCallsForTesting().rename = rename;
    ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
    // The next rollback stages under names of its own, so that what it leaves cannot be taken for
    // the killed one's leftovers, nor theirs for its own.
    ASSERT_EQ(renamedFrom.size(), 2u);
    for (const std::string& name : renamedFrom) {
        EXPECT_EQ(std::count(childNames.begin(), childNames.end(), name), 0) << name;
    }
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
    EXPECT_EQ(ReadFile(install() / "bin/b.dll"), oldB);
    EXPECT_FALSE(fs::exists(install() / "new.txt"));
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(RollbackLines().size(), 1u);
    // What the killed one staged and never put in place is named for the start-up clean-up.
    ZipArchive::RemoveRecordedTemporaries(record, install());
    EXPECT_TRUE(Temporaries().empty());
}

// A kill between the first and the last rename of a run's commit leaves a mix of old and new
// files; the next start finishes the commit from its record, so the plant runs the whole new
// version, recorded and journaled.
TEST_F(RollbackTest, ARunKilledInsideItsCommitIsFinishedByTheNextStart) {
    for (int renamesDone = 0; renamesDone < 3; ++renamesDone) {
        SCOPED_TRACE(renamesDone);
        fs::remove_all(root);
        fs::create_directories(install());
        OldFilesWith42Waiting();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            renamesBeforeKill = renamesDone;
            ZipArchive::FileSystemCallsForTesting().rename = RenameThenDie;
            InstallLatest();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const int renewed = (ReadFile(install() / "a.txt") == "A42") +
                            (ReadFile(install() / "bin/b.dll") == "B42") +
                            fs::exists(install() / "new.txt");
        ASSERT_EQ(renewed, renamesDone);
        ASSERT_EQ(InstalledVersion(), 41);

        window.log.clear();
        StartServer();
        StartThread();
        ASSERT_TRUE(DrainUntil([&] { return !TextsStartingWith("Прерванная").empty(); }));
        thread.reset();
        // A child forked with a server's object but not its thread could not end it.
        server.reset();
        EXPECT_EQ(TextsStartingWith("Прерванная"),
                  (std::vector<std::string>{
                      "Прерванная установка обновления 42 завершена: поставлено файлов " +
                      std::to_string(3 - renamesDone)}));
        EXPECT_EQ(ReadFile(install() / "a.txt"), "A42");
        EXPECT_EQ(ReadFile(install() / "bin/b.dll"), "B42");
        EXPECT_EQ(ReadFile(install() / "new.txt"), "N42");
        EXPECT_EQ(InstalledVersion(), 42);
        EXPECT_TRUE(Temporaries().empty());
        EXPECT_FALSE(fs::exists(ini().string() + ".commit"));
        std::vector<JournalEntry> journal = ReadJournal(JournalBeside(ini().string())).entries;
        std::erase_if(journal, [](const JournalEntry& e) { return e.Event() == "run"; });
        ASSERT_GE(journal.size(), 2u);
        EXPECT_EQ(journal[journal.size() - 2].Event(), "commit");
        EXPECT_EQ(journal.back().Event(), "record");
        EXPECT_EQ(journal.back().Get("to"), "42");
        // And the version so finished rolls back like any other.
        const RollbackOutcome outcome = RollBack();
        ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
        EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
        EXPECT_FALSE(fs::exists(install() / "new.txt"));
    }
}

// The commit record lies where others than the installer may write: a move that is not a staged
// file of ours beside its destination below the installation moves nothing, and the record stays.
TEST_F(RollbackTest, ACommitRecordThatIsNotOursMovesNothing) {
    WriteFile(install() / "a.txt", oldA);
    WriteFile(root / "outside" / ".talvik-tmp-AAAAAAAAAAAA", "planted");
    WriteFile(install() / "plain.txt", "planted");
    WriteFile(install() / ".talvik-tmp-BBBBBBBBBBBB", "planted");
    const struct {
        const char* name;
        fs::path from, to;
    } moves[] = {
        {"from outside", root / "outside" / ".talvik-tmp-AAAAAAAAAAAA", install() / "a.txt"},
        {"not a temporary", install() / "plain.txt", install() / "a.txt"},
        {"to outside", install() / ".talvik-tmp-BBBBBBBBBBBB", root / "outside" / "x"},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        const std::string record = CommitRecordBeside(ini().string());
        WriteFile(record, "talvik-commit 1\nfrom 41\nto 42\nmove " + move.from.string() +
                              "\ninto " + move.to.string() + "\n");
        const std::optional<InterruptedCommit> outcome =
            FinishInterruptedCommit(ini().string(), install().string());
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->finished);
        EXPECT_NE(outcome->report.find("не перемещение этой установки"), std::string::npos)
            << outcome->report;
        EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
        EXPECT_TRUE(fs::exists(move.from));
        EXPECT_TRUE(fs::exists(record));
        EXPECT_NE(InstalledVersion(), 42);
    }
}

int failingRename = 0;

int RenameFailingOnce(int fromDirectory, const char* from, int toDirectory, const char* to) {
    if (--failingRename == 0) {
        errno = EIO;
        return -1;
    }
    return ::renameat(fromDirectory, from, toDirectory, to);
}

// A rename that fails inside the commit: what was already replaced gets its old content back, so
// the installation is as it was, every file.
TEST_F(RollbackTest, ARenameThatFailsInsideTheCommitLeavesTheInstallationAsItWas) {
    OldFilesWith42Waiting();
    const auto before = Snapshot(install());
    failingRename = 2;
    const auto rename = ZipArchive::FileSystemCallsForTesting().rename;
    ZipArchive::FileSystemCallsForTesting().rename = RenameFailingOnce;
    InstallLatest();
    ZipArchive::FileSystemCallsForTesting().rename = rename;
    EXPECT_EQ(Snapshot(install()), before);
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_FALSE(fs::exists(ini().string() + ".commit"));
    EXPECT_EQ(TextsStartingWith("Обновление 42 не установлено: файлы не поставлены на место: "
                                "cannot put in place ")
                  .size(),
              1u)
        << ::testing::PrintToString(window.LogTexts());
}

// A rollback that cannot stage an old content changes nothing and says which file failed.
TEST_F(RollbackTest, AFailedRollbackChangesNothingAndNamesTheFile) {
    OldFilesWith42Waiting();
    InstallLatest();
    // The kept content of bin/b.dll is gone.
    const std::string folder = BackupDirectoryBeside(ini().string()) + "/42";
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != "index" && ReadFile(entry.path()) == oldB) {
            fs::remove(entry.path());
        }
    }

    const RollbackOutcome outcome = RollBack();
    EXPECT_EQ(outcome.result, RollbackOutcome::Failed);
    EXPECT_NE(outcome.reason.find("bin/b.dll"), std::string::npos) << outcome.reason;
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A42");
    EXPECT_EQ(ReadFile(install() / "new.txt"), "N42");
    EXPECT_EQ(InstalledVersion(), 42);
    EXPECT_TRUE(Temporaries().empty());
    const std::vector<JournalEntry> lines = RollbackLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Get("result"), "не выполнен");
    EXPECT_EQ(lines[0].Get("reason"), outcome.reason);
    // A failed rollback undid nothing: the installation is still the one to undo.
    EXPECT_EQ(LastInstallation(JournalBeside(ini().string()))->to, 42);
}

// A torn line in the journal, in the middle or at its end as a crash leaves it, costs only what it
// said: the rollback reads past it and names the lines it passed over.
TEST_F(RollbackTest, DamagedJournalLinesArePassedOver) {
    OldFilesWith42Waiting();
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 42);
    const std::string journal = JournalBeside(ini().string());
    const std::string text = ReadFile(journal);
    const std::size_t second = text.find('\n') + 1;
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    WriteFile(journal, text.substr(0, second) + text.substr(second, 30) + "\n" +
                           text.substr(second) + text.substr(0, 30));

    const RollbackOutcome outcome = RollBack();
    ASSERT_EQ(outcome.result, RollbackOutcome::Done) << outcome.reason;
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
    ASSERT_EQ(outcome.skipped.size(), 2u);
    EXPECT_EQ(outcome.skipped[0].lineNumber, 2u);
    EXPECT_EQ(outcome.skipped[1].lineNumber, lines + 2);
    EXPECT_EQ(SkippedLineText(outcome.skipped[0]), "Строка 2 журнала повреждена и пропущена");
}

// The backups lie beside the settings, where others may write: a rollback touches nothing
// outside the installation directory, whatever an index names.
TEST_F(RollbackTest, NothingOutsideTheInstallationIsTouched) {
    const fs::path victim = root / "victim.txt";
    WriteFile(victim, "victim");
    WriteFile(install() / "a.txt", "A42");
    VersionBackup(BackupDirectoryBeside(ini().string()), 42)
        .Keep({{(install() / "a.txt").string(), false}, {victim.string(), false}});
    Journal(JournalBeside(ini().string()))
        .Append(JournalLine("record").Number("from", 41).Number("to", 42));
    SetInstalledVersion(42);

    const RollbackOutcome outcome = RollBack();
    EXPECT_EQ(outcome.result, RollbackOutcome::Failed);
    EXPECT_EQ(outcome.reason, "файл вне директории обновления: " + victim.string());
    EXPECT_EQ(ReadFile(victim), "victim");
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A42");
    EXPECT_EQ(InstalledVersion(), 42);
}

// A version the operator rolled back stays out: the schedule passes it by, the operator's own
// request asks first (No by default) and journals the release, and a newer version installs.
TEST_F(RollbackTest, ARolledBackVersionIsHeldUntilTheOperatorReleasesIt) {
    WriteFile(install() / "a.txt", oldA);
    SetInstalledVersion(41);
    AddUpdate(42, {{"a.txt", "A42"}});
    InstallLatest();
    ASSERT_EQ(RollBack().result, RollbackOutcome::Done);
    ASSERT_EQ(InstalledVersion(), 41);
    // The journal's events but the runs' start and end lines, which every run writes.
    const auto journalEvents = [&] {
        std::vector<std::string> events;
        for (const JournalEntry& entry : ReadJournal(JournalBeside(ini().string())).entries) {
            if (entry.Event() != "run" && entry.Event() != "outcome") {
                events.push_back(entry.Event());
            }
        }
        return events;
    };
    const auto outcomes = [&] {
        std::vector<std::string> results;
        for (const JournalEntry& entry : ReadJournal(JournalBeside(ini().string())).entries) {
            if (entry.Event() == "outcome") results.push_back(entry.Get("result").value_or(""));
        }
        return results;
    };
    const std::size_t linesBefore = journalEvents().size();

    // A new thread whose scheduled run comes due on `day` and ends.
    const auto scheduledToEnd = [&](int day) {
        const std::string name = "Вычитать недостающие обновления до текущего";
        const std::size_t started =
            TextsStartingWith("Старт запроса по расписанию: " + name).size();
        const std::size_t ended = TextsStartingWith("Запрос завершён: " + name).size();
        clock = EncodeDateTime(2026, 12, day, 14, 0, 0);
        StartServer();
        StartThread();
        if (!DrainUntil([&] {
                return TextsStartingWith("Старт запроса по расписанию: " + name).size() > started;
            })) {
            return false;
        }
        // A whole pass before the time comes, so the run is due today and not tomorrow.
        PassAt(EncodeDateTime(2026, 12, day, 14, 30, 0));
        clock = EncodeDateTime(2026, 12, day, 15, 0, 1);
        return DrainUntil(
            [&] { return TextsStartingWith("Запрос завершён: " + name).size() > ended; });
    };
    ASSERT_TRUE(scheduledToEnd(15));
    EXPECT_EQ(TextsStartingWith("Обновление 42 пропущено: откачено оператором").size(), 1u);
    EXPECT_EQ(outcomes().back(), "Обновление 42 пропущено: откачено оператором");
    EXPECT_TRUE(window.questions.empty());

    // The operator's own request, answered as the default answers: No.
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_EQ(window.questions[0].kind, "YesNoWarning");
    EXPECT_EQ(window.questions[0].text, "Обновление 42 было откачено. Установить его снова?");
    EXPECT_EQ(TextsStartingWith("Отменить обновление 42").size(), 1u);
    EXPECT_EQ(outcomes().back(), "Обновление 42 не установлено: отменено оператором");
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
    EXPECT_EQ(InstalledVersion(), 41);
    // No release, no file and no record.
    EXPECT_EQ(journalEvents().size(), linesBefore);

    window.answers = {true};
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A42");
    EXPECT_EQ(InstalledVersion(), 42);
    const std::vector<std::string> events = journalEvents();
    EXPECT_EQ(std::vector<std::string>(events.begin() + linesBefore, events.end()),
              (std::vector<std::string>{"release", "file", "record"}));
    EXPECT_EQ(outcomes().back(), "Обновление 42 установлено");

    // Rolled back again, and then a newer version: the schedule installs that as usual, with
    // the question any run over more than one version asks.
    thread.reset();
    ASSERT_EQ(RollBack().result, RollbackOutcome::Done);
    AddUpdate(43, {{"a.txt", "A43"}});
    window.answers = {true};
    ASSERT_TRUE(scheduledToEnd(16));
    ASSERT_EQ(window.questions.size(), 3u);
    EXPECT_EQ(window.questions[2].kind, "YesNo");
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A43");
    EXPECT_EQ(InstalledVersion(), 43);
}

// The window's question named one version; if the journal's last installation is another by the
// time the operator answers, nothing is undone.
TEST_F(RollbackTest, ARollbackOfAVersionNoLongerLastDoesNothing) {
    WriteFile(install() / "a.txt", oldA);
    SetInstalledVersion(41);
    AddUpdate(42, {{"a.txt", "A42"}});
    InstallLatest();
    AddUpdate(43, {{"a.txt", "A43"}});
    InstallLatest();
    const RollbackOutcome outcome =
        RollBackLastInstallation(ini().string(), install().string(), RecordedInstallation{41, 42});
    EXPECT_EQ(outcome.result, RollbackOutcome::Stale);
    EXPECT_EQ(RollbackReport(outcome),
              "Откат обновления 42 не выполнен: последнее записанное обновление теперь 42 → 43");
    // The same version reached from another one is another installation too.
    EXPECT_EQ(
        RollBackLastInstallation(ini().string(), install().string(), RecordedInstallation{41, 43})
            .result,
        RollbackOutcome::Stale);
    EXPECT_EQ(ReadFile(install() / "a.txt"), "A43");
    EXPECT_EQ(InstalledVersion(), 43);
    EXPECT_TRUE(RollbackLines().empty());
}

// A Yes to the held version's question and a No to the next one installs nothing, and the
// version stays held.
TEST_F(RollbackTest, AReleaseAnsweredNoAfterwardsKeepsTheVersionHeld) {
    WriteFile(install() / "a.txt", oldA);
    SetInstalledVersion(40);
    AddUpdate(41, {{"b.txt", "B41"}});
    AddUpdate(42, {{"a.txt", "A42"}});
    window.answers = {true};  // the question of a run over more than one version
    InstallLatest();
    ASSERT_EQ(InstalledVersion(), 42);
    ASSERT_EQ(RollBack().result, RollbackOutcome::Done);

    StartServer();
    StartThread();
    window.answers = {true, false};
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    ASSERT_EQ(window.questions.size(), 3u);
    EXPECT_EQ(window.questions[1].kind, "YesNoWarning");
    EXPECT_EQ(window.questions[2].kind, "YesNo");
    EXPECT_EQ(ReadFile(install() / "a.txt"), oldA);
    EXPECT_EQ(InstalledVersion(), 40);
    EXPECT_TRUE(ReadVersionHistory(JournalBeside(ini().string())).held.contains(42));
}

}  // namespace
