// The journal as the real reader thread and strategies write it, and the commands that read it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "StrategyRunFixture.h"
#include "audit/AuditCommands.h"
#include "audit/Journal.h"
#include "platform/Md5.h"
#include "signing/Manifest.h"
#include "unit/audit/FakeSystemJournal.h"

using namespace talvik;

namespace {

class JournalRunTest : public StrategyRunTest {
  protected:
    static constexpr const char* kScheduledName = "Вычитать недостающие обновления до текущего";

    fs::path journal() const { return JournalBeside(ini().string()); }
    // What the runs send to the system journal, for the commands to compare with.
    FakeStationJournal station;
    // Once the thread's scheduled run, which journals its start too, has started and waits.
    void StartThreadAndSchedule() {
        StartThread();
        ASSERT_TRUE(DrainUntil(
            [&] { return !TextsStartingWith("Старт запроса по расписанию: ").empty(); }));
    }
    // The lines of the runs from the catalogue's last-update entry.
    std::vector<JournalEntry> LastUpdateLines() const {
        std::vector<JournalEntry> lines = ReadJournal(journal()).entries;
        std::erase_if(
            lines, [](const JournalEntry& line) { return line.Get("strategy") == kScheduledName; });
        return lines;
    }
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        for (const JournalEntry& entry : LastUpdateLines()) events.push_back(entry.Event());
        return events;
    }
    // Installs update 42 over 41 through the catalogue's last-update entry.
    void InstallUpdate42(const std::map<std::string, std::string>& files) {
        AddUpdateWithFiles(41, 1);
        AddUpdate(42, files);
        SetInstalledVersion(41);
        StartServer();
        ASSERT_NO_FATAL_FAILURE(StartThreadAndSchedule());
        ASSERT_TRUE(RunToEnd(kLastUpdate));
    }
};

std::string Md5(const std::string& bytes) { return Md5OfBytes(bytes.data(), bytes.size()); }

TEST_F(JournalRunTest, EachFileAndTheRecordAreJournaledWithWhatIsInPlace) {
    InstallUpdate42({{"bin/a.dll", "A"}, {"bin/plugins/b.dll", "BB"}, {"readme.txt", "RRR"}});
    ASSERT_EQ(InstalledVersion(), 42);

    const std::vector<JournalEntry> all = ReadJournal(journal()).entries;
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].Event(), "run");
    EXPECT_EQ(all[0].Get("strategy"), kScheduledName);
    EXPECT_EQ(all[0].Get("from"), "41");
    const std::vector<JournalEntry> lines = LastUpdateLines();
    ASSERT_EQ(Events(),
              (std::vector<std::string>{"run", "file", "file", "file", "record", "outcome"}));
    const std::string strategy = "Загрузить последнее обновление";
    EXPECT_EQ(lines[0].Get("strategy"), strategy);
    EXPECT_EQ(lines[0].Get("from"), "41");

    const std::vector<std::pair<std::string, std::string>> files = {
        {"bin\\a.dll", "A"}, {"bin\\plugins\\b.dll", "BB"}, {"readme.txt", "RRR"}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [nameApp, contents] = files[i];
        const JournalEntry& line = lines[i + 1];
        SCOPED_TRACE(nameApp);
        EXPECT_EQ(line.Get("strategy"), strategy);
        EXPECT_EQ(line.Get("to"), "42");
        EXPECT_EQ(line.Get("nameApp"), nameApp);
        EXPECT_EQ(line.Get("md5"), Md5(contents));
        EXPECT_EQ(line.Get("result"), "Успешно обновлено");
        EXPECT_EQ(line.Get("size"), std::to_string(contents.size()));
        EXPECT_EQ(line.Get("sha256"), Sha256OfBytes(contents));
        EXPECT_EQ(line.Get("reason"), std::nullopt);
        EXPECT_EQ(line.Get("key"), std::nullopt);
    }
    EXPECT_EQ(lines[4].Get("strategy"), strategy);
    EXPECT_EQ(lines[4].Get("from"), "41");
    EXPECT_EQ(lines[4].Get("to"), "42");
    EXPECT_EQ(lines[5].Get("to"), "42");
    EXPECT_EQ(lines[5].Get("result"), "Обновление 42 установлено");
    EXPECT_TRUE(CheckJournal(journal()).intact);
}

TEST_F(JournalRunTest, AFileThatIsNotInstalledIsJournaledAndNothingIsRecorded) {
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    StartServer([](const std::string& body, Answer& answer) {
        if (body != FileRequest(3, 42, 2)) return;
        const auto pos = answer.text.find("\"MD5_PACK\":\"");
        answer.text[pos + 12] = answer.text[pos + 12] == '0' ? '1' : '0';
    });
    ASSERT_NO_FATAL_FAILURE(StartThreadAndSchedule());
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    const std::vector<JournalEntry> lines = LastUpdateLines();
    // The good first file was staged, never put in place: no line claims it.
    ASSERT_EQ(Events(), (std::vector<std::string>{"run", "file", "outcome"}));
    EXPECT_EQ(lines[2].Get("result"),
              "Обновление 42 не установлено: файл dir\\f002.txt имеет ошибочный MD5");
    EXPECT_EQ(lines[1].Get("nameApp"), "dir\\f002.txt");
    EXPECT_EQ(lines[1].Get("result"), "имеет ошибочный MD5");
    EXPECT_EQ(lines[1].Get("size"), std::nullopt);  // nothing in its place
    EXPECT_FALSE(fs::exists(install() / "dir"));
    EXPECT_EQ(InstalledVersion(), 41);
}

// A journal that cannot be written, from the start or from the second file on: what the journal
// cannot name is not put in place, and the version is not recorded.
class UnwritableJournalTest : public JournalRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnwritableJournalTest, KeepsTheInstallationAndTheVersionAsTheyWere) {
    const bool fromTheStart = GetParam();
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    const auto blockJournal = [this] {
        fs::remove(journal());
        fs::create_directories(journal() / "blocker");
    };
    StartServer([&](const std::string& body, Answer&) {
        if (!fromTheStart && body == FileRequest(3, 42, 2)) blockJournal();
    });
    ASSERT_NO_FATAL_FAILURE(StartThreadAndSchedule());
    // After the thread's start, which refuses every update when it cannot read the journal for
    // signed installations.
    if (fromTheStart) blockJournal();
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    EXPECT_TRUE(TextsStartingWith("Файл").empty());
    EXPECT_FALSE(fs::exists(install() / "dir"));
    // The run's "run" line and its outcome, or the two files' lines before the commit and the
    // outcome; no "record" is tried after a failure.
    const std::vector<std::string> failed = TextsStartingWith("Журнал не записан: ");
    ASSERT_EQ(failed.size(), fromTheStart ? 2u : 3u);
    EXPECT_NE(failed[0].find(journal().string()), std::string::npos) << failed[0];
    EXPECT_EQ(TextsStartingWith("Версия не записана: "),
              (std::vector<std::string>{"Версия не записана: журнал не записан"}));
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(window.LogTexts().back(), "Запрос завершён: Загрузить последнее обновление");
}

INSTANTIATE_TEST_SUITE_P(FromTheStartOrAfterTheFirstFile, UnwritableJournalTest, ::testing::Bool());

TEST_F(JournalRunTest, VerificationFindsAChangedAndAMissingFile) {
    SaveSettings(settings, ini().string());
    InstallUpdate42({{"a.txt", "A"}, {"b.txt", "BB"}, {"dir/c.txt", "CCC"}, {"d.txt", "D"}});
    ASSERT_EQ(InstalledVersion(), 42);

    CommandOutcome outcome = VerifyCommand(ini().string());
    EXPECT_EQ(outcome.output, "checked 4 files: 0 missing, 0 changed\n");
    EXPECT_EQ(outcome.exitCode, 0);

    WriteFile(install() / "a.txt", "X");     // same size, other bytes
    WriteFile(install() / "b.txt", "BBBB");  // other size
    fs::remove(install() / "dir/c.txt");     // gone
    fs::create_directories(install() / "d.txt.tmp");
    fs::remove(install() / "d.txt");
    fs::rename(install() / "d.txt.tmp", install() / "d.txt");  // no regular file
    outcome = VerifyCommand(ini().string());
    EXPECT_EQ(outcome.output,
              "changed a.txt: SHA-256 differs from the installed file's\n"
              "changed b.txt: size 4 bytes, installed 2\n"
              "missing d.txt\n"
              "missing dir\\c.txt\n"
              "checked 4 files: 2 missing, 2 changed\n");
    EXPECT_EQ(outcome.exitCode, 1);

    const std::vector<JournalEntry> lines = ReadJournal(journal()).entries;
    ASSERT_EQ(lines.back().Event(), "verify");
    EXPECT_EQ(lines.back().Get("checked"), "4");
    EXPECT_EQ(lines.back().Get("missing"), "2");
    EXPECT_EQ(lines.back().Get("changed"), "2");
    EXPECT_TRUE(CheckJournal(journal()).intact);
}

TEST_F(JournalRunTest, AnEditedLineBreaksTheJournalCheck) {
    InstallUpdate42({{"a.txt", "A"}, {"b.txt", "B"}});
    CommandOutcome outcome = CheckJournalCommand(ini().string());
    // Every line a real run appends reaches the system journal, in its order.
    EXPECT_EQ(outcome.output, "journal intact: 6 lines, anchored in the system journal\n");
    EXPECT_EQ(outcome.exitCode, 0);

    // Someone hides that b.txt came with update 42.
    std::string text = ReadFile(journal());
    const std::size_t b = text.find("\"nameApp\":\"b.txt\"");
    ASSERT_NE(b, std::string::npos);
    text.replace(b, 17, "\"nameApp\":\"c.txt\"");
    WriteFile(journal(), text);
    outcome = CheckJournalCommand(ini().string());
    // The chain shows the edit at the next line, the system journal at the line itself.
    EXPECT_EQ(outcome.output,
              "journal broken at line 5 of 6: \"prev\" is not the SHA-256 of the line before it\n"
              "journal broken at line 4 of 6: it is not the line the system journal holds (SHA-256 "
              "differs)\n");
    EXPECT_EQ(outcome.exitCode, 1);
}

}  // namespace
