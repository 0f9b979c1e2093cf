// The reader thread with the real strategies against the reference server's request handler.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StrategyRunFixture.h"
#include "support/Md5sumTool.h"

using namespace talvik;

namespace {

// Keeps a server's handler waiting until Release() or the gate's end, so that even a failing
// test can stop its server.
class Gate {
  public:
    // Locals are destroyed as soon as the test body returns, also when an ASSERT leaves it early,
    // so a handler that is still waiting is let go before the fixture shuts the server down.
    ~Gate() { Release(); }
    void Release() {
        // exchange() lets the first caller alone reach set_value. A second set_value on the same
        // promise throws std::future_error, and out of the destructor that would end the process.
        if (!open_.exchange(true)) promise_.set_value();
    }
    // For the handler: a copy that outlives the gate.
    std::shared_future<void> Opened() const { return opened_; }

  private:
    std::promise<void> promise_;
    // promise_ has to stay declared above this member, since members are initialised in
    // declaration order and this initialiser uses it. get_future() may be called once per promise,
    // so the shared future is taken here once and Opened() hands out copies.
    std::shared_future<void> opened_ = promise_.get_future().share();
    std::atomic<bool> open_{false};
};

// Installed 41 and offered 42 leave no gap, so the run goes from the version request straight to
// the files without a question.
TEST_F(StrategyRunTest, LastUpdateInstallsEveryFileAndRecordsTheVersion) {
    AddUpdate(41, {{"old.txt", "old"}});
    AddUpdate(42, {{"bin/a.dll", "A"}, {"bin/plugins/b.dll", "B"}, {"readme.txt", "R"}});
    SetInstalledVersion(41);
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));

    // One request with key 1 learns the version, then one request with key 3 goes out for each
    // file, with file indexes counted from 1.
    EXPECT_EQ(Bodies(), (std::vector<std::string>{R"({"requestKey":"1","GetLastVersion":"1"})",
                                                  FileRequest(3, 42, 1), FileRequest(3, 42, 2),
                                                  FileRequest(3, 42, 3)}));
    // The files were added with forward slashes; the log names them with backslashes.
    EXPECT_EQ(TextsStartingWith("Файл"),
              (std::vector<std::string>{"Файл: bin\\a.dll Успешно обновлено.",
                                        "Файл: bin\\plugins\\b.dll Успешно обновлено.",
                                        "Файл: readme.txt Успешно обновлено."}));
    EXPECT_TRUE(window.questions.empty());
    EXPECT_EQ(ReadFile(install() / "bin/plugins/b.dll"), "B");
    EXPECT_EQ(InstalledVersion(), 42);
    // 0 at the start, a step after each file, 0 again when the run's name is taken at its end.
    std::vector<int> steps;
    for (int p : window.progress) {
        if (p != 0) steps.push_back(p);
    }
    // 10000 stands for the whole run and each step is cut down, not rounded: 10000 * 1 / 3 = 3333
    // and 10000 * 2 / 3 = 6666. Adding a fixed 3333 per file would end at 9999 and fail here.
    EXPECT_EQ(steps, (std::vector<int>{3333, 6666, 10000}));
    EXPECT_EQ(window.progress.back(), 0);
    const auto texts = window.LogTexts();
    EXPECT_EQ(texts.back(), "Запрос завершён: Загрузить последнее обновление");
    EXPECT_EQ(TextsStartingWith("Старт запроса: "),
              (std::vector<std::string>{"Старт запроса: Загрузить последнее обновление"}));
}

// The sums in the answers come from the md5sum tool instead of our own code: the client takes
// the transport sum as right, and on a second run knows the installed files by their sums.
TEST_F(StrategyRunTest, SumsOfAnIndependentToolPassTheTransportAndMarkInstalledFiles) {
    AddUpdateWithFiles(41, 1);
    AddUpdate(42, {{"a.txt", "A"}, {"bin/b.dll", "B"}});
    SetInstalledVersion(41);
    // The keys are spelled as nameApp has them in the answer, with '^' between directory and file,
    // so bin/b.dll is looked up as bin^b.dll. A file added above without an entry here makes at()
    // throw in the handler.
    const std::map<std::string, std::string> installedSums = {
        {"a.txt", "7fc56270e7a70fa81a5935b72eacbe29"},      // md5sum of "A"
        {"bin^b.dll", "9d5ed678fe57bcca610140957afab571"},  // md5sum of "B"
    };
    // Overwrites the 32 hex digits of one member in place, so the answer keeps its length. The
    // closing quote is part of the search text, which keeps "MD5" from matching inside "MD5_PACK".
    const auto replaceSum = [](std::string& text, const std::string& member,
                               const std::string& sum) {
        const std::size_t at = text.find("\"" + member + "\":\"");
        ASSERT_NE(at, std::string::npos);
        // The value starts after the opening quote, the member's name and the three characters ":"
        // with their quotes: size + 4, which is 12 for MD5_PACK and 7 for MD5.
        text.replace(at + member.size() + 4, 32, sum);
    };
    StartServer([&](const std::string&, Answer& answer) {
        // The answer to the version request carries no file and has no sums to replace.
        if (!answer.file) return;
        // 11 is the length of the searched text "nameApp":" including its quotes, so name points
        // at the first character of the value.
        const std::size_t name = answer.text.find(R"("nameApp":")") + 11;
        const std::string nameApp = answer.text.substr(name, answer.text.find('"', name) - name);
        // The two sums cover different bytes: MD5_PACK is taken over the file's hex text as the
        // answer holds it, MD5 over the contents that end up installed.
        replaceSum(answer.text, "MD5_PACK", Md5sumToolUpper(answer.file->hex));
        replaceSum(answer.text, "MD5", installedSums.at(nameApp));
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    // Puts the version back while the installed files stay. Otherwise the second run would find
    // equal versions and stop before it compares any file.
    SetInstalledVersion(41);
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_EQ(TextsStartingWith("Файл"),
              (std::vector<std::string>{
                  "Файл: a.txt Успешно обновлено.", "Файл: bin\\b.dll Успешно обновлено.",
                  "Файл: a.txt Уже обновлено.", "Файл: bin\\b.dll Уже обновлено."}));
    // The second run replaced no file, yet it records 42 again: files already in place count as
    // updated.
    EXPECT_EQ(InstalledVersion(), 42);
}

// From 40 to 42 one version is skipped, and that gap is what brings up the question; a step from
// 41 to 42 asks nothing.
TEST_F(StrategyRunTest, GapAsksAndNoEndsTheRunWithoutInstalling) {
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(40);
    StartServer();
    StartThread();
    // Answers are set before the run starts, because the question comes up while RunToEnd is still
    // waiting.
    window.answers = {false};
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_EQ(window.questions[0].caption, "Внимание!");
    EXPECT_EQ(window.questions[0].text,
              "Доступно обновление №42\n01.03.2017 10:30:00\n Обновление\nКоличество файлов для "
              "обновления 2.\nТекущая версия 40.\nДля корректной работы обновляемых приложений "
              "необходимо произвести полное обновление.\nОбновить только текущее обновление?");
    EXPECT_TRUE(window.balloonsShown.empty());  // the window is not in the tray
    EXPECT_EQ(TextsStartingWith("Отменить обновление "),
              (std::vector<std::string>{"Отменить обновление 42"}));
    // The version request is the single one sent: the question comes before the first file is
    // fetched, so a No costs no download.
    EXPECT_EQ(Bodies().size(), 1u);
    EXPECT_EQ(InstalledVersion(), 40);
}

TEST_F(StrategyRunTest, NoInstalledVersionAsksOnlyWhenTheServerIsBeyondVersionOne) {
    AddUpdateWithFiles(2, 1);
    StartServer();
    StartThread();
    window.answers = {true};
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    ASSERT_EQ(window.questions.size(), 1u);
    // With no version set, the current version counts as -1 and is shown that way in the question.
    // Against version 2 that is a gap.
    EXPECT_NE(window.questions[0].text.find("\nТекущая версия -1."), std::string::npos);
    EXPECT_EQ(TextsStartingWith("Начать обновление "),
              (std::vector<std::string>{"Начать обновление 2"}));
    EXPECT_EQ(InstalledVersion(), 2);
}

TEST_F(StrategyRunTest, EqualVersionsFetchNothing) {
    AddUpdateWithFiles(42, 3);
    SetInstalledVersion(42);
    StartServer();
    StartThread();
    // Both entries compare versions right after their first request, so two runs leave two log
    // lines and two requests in total.
    for (Catalogue entry : {kLastUpdate, kFull}) {
        ASSERT_TRUE(RunToEnd(entry));
    }
    EXPECT_EQ(TextsStartingWith("Текущая версия совпадает с вычитываемой.").size(), 2u);
    EXPECT_EQ(Bodies().size(), 2u);
    EXPECT_TRUE(window.questions.empty());
}

// A version installs whole or not at all: the good files around the bad one stay out too.
TEST_F(StrategyRunTest, WrongMd5SkipsTheFileGoesOnAndInstallsNothingOfTheVersion) {
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 3);
    SetInstalledVersion(41);
    StartServer([](const std::string& body, Answer& answer) {
        if (body == FileRequest(3, 42, 2)) {
            // The lowercase form of a sum with letters does not verify.
            const auto pos = answer.text.find("\"MD5_PACK\":\"");
            // The searched text "MD5_PACK":" is 12 characters long and an MD5 sum has 32 hex
            // digits, so the value fills pos + 12 up to, but not including, pos + 44. Digits pass
            // through tolower unchanged; the letters are what spoils the sum.
            for (std::size_t i = pos + 12; i < pos + 44; ++i) {
                answer.text[i] = static_cast<char>(std::tolower(answer.text[i]));
            }
        }
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    // The prefix stops before the colon because this message has its space in front of it, and
    // "Файл: " would miss it. The good first and third files get no line, since success is logged
    // for files put in place and none were.
    EXPECT_EQ(TextsStartingWith("Файл"),
              (std::vector<std::string>{"Файл :dir\\f002.txt имеет ошибочный MD5."}));
    EXPECT_EQ(Bodies().size(), 4u);  // the version, then every file
    EXPECT_FALSE(fs::exists(install() / "dir"));
    EXPECT_EQ(TextsStartingWith("Версия не записана: не все файлы обновлены").size(), 1u);
    EXPECT_EQ(
        TextsStartingWith("Обновление 42 не установлено: файл dir\\f002.txt имеет ошибочный MD5")
            .size(),
        1u);
    EXPECT_EQ(InstalledVersion(), 41);
    EXPECT_EQ(window.LogTexts().back(), "Запрос завершён: Загрузить последнее обновление");
}

TEST_F(StrategyRunTest, FileAnswerWithoutAFileNeverInstallsThePreviousArchiveAgain) {
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    StartServer([](const std::string& body, Answer& answer) {
        // The first file has just been fetched when this answer arrives without name, sums or
        // file. A run that kept the earlier archive or name would install the first file a second
        // time under the second request.
        if (body == FileRequest(3, 42, 2)) {
            answer.text = R"({"answerKey":"3"})";
            answer.file.reset();
            answer.tail.clear();
        }
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    // The name between the colon and the message is empty because the answer had none; the first
    // file's name must not show up here.
    EXPECT_EQ(TextsStartingWith("Файл"), (std::vector<std::string>{"Файл : имеет ошибочный MD5."}));
    EXPECT_FALSE(fs::exists(install() / "dir"));
    EXPECT_EQ(InstalledVersion(), 41);
}

TEST_F(StrategyRunTest, MissingInstallationDirectoryIsLoggedAndTheVersionNotRecorded) {
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    // The path is changed before the thread starts, so the run sees the absent directory from its
    // beginning.
    settings.pathUpdating = (root / "absent").string();
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kRange));
    // A missing directory does not stop the run at the first file: both files are reported.
    EXPECT_EQ(TextsStartingWith("Файл: ").size(), 2u);
    EXPECT_EQ(TextsStartingWith("Файл: dir\\f001.txt Ошибка обновления; директория не существует.")
                  .size(),
              1u);
    // The run must not create the missing installation directory itself, or a mistyped path would
    // turn into a new, partial installation.
    EXPECT_FALSE(fs::exists(root / "absent"));
    EXPECT_EQ(InstalledVersion(), 41);
}

TEST_F(StrategyRunTest, RetryRepeatsTheInstallationOfTheSameFile) {
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    // A directory where the first file must go makes its installation fail until it is removed.
    fs::create_directories(install() / "dir/f001.txt/blocker");
    window.answers = {true, true};
    // The current question is already in window.questions when this callback runs. At the first
    // one the obstacle stays, so the first retry fails too; at the second it is removed before the
    // answer takes effect, and the third attempt succeeds.
    window.onQuestion = [&](const FakeWindowPort::Question&) {
        if (window.questions.size() == 2) fs::remove_all(install() / "dir/f001.txt");
    };
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    ASSERT_EQ(window.questions.size(), 2u);
    EXPECT_EQ(window.questions[0].kind, "RetryCancel");
    EXPECT_EQ(window.questions[0].caption, "Внимание");
    EXPECT_EQ(window.questions[0].text,
              "Пожалуйста, закройте приложения SCADA \"Тальвик\" и нажмите Повторить или Отмена.");
    EXPECT_EQ(
        TextsStartingWith("Файл"),
        (std::vector<std::string>{
            "Файл: dir\\f001.txt Ошибка обновления.", "Файл: dir\\f001.txt Ошибка обновления.",
            "Файл: dir\\f001.txt Успешно обновлено.", "Файл: dir\\f002.txt Успешно обновлено."}));
    // The archive went with the failed staging, so each retry fetched the file again.
    const std::vector<std::string> bodies = Bodies();
    // Five requests: the version, the first file three times (the first attempt and two retries)
    // and the second file once.
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(bodies[1], bodies[2]);
    EXPECT_EQ(bodies[1], bodies[3]);
    EXPECT_EQ(InstalledVersion(), 42);
}

TEST_F(StrategyRunTest, CancelAfterAFailedInstallationEndsTheRun) {
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    fs::create_directories(install() / "dir/f001.txt/blocker");
    StartServer();
    StartThread();
    // No answer is prepared this time, and the run ends after its one question instead of trying
    // again.
    ASSERT_TRUE(RunToEnd(kLastUpdate));
    EXPECT_EQ(window.questions.size(), 1u);
    // The version and the first file; the second file is not requested after the cancel.
    EXPECT_EQ(Bodies().size(), 2u);
    EXPECT_EQ(InstalledVersion(), 41);
}

TEST_F(StrategyRunTest, FullVersionFailingOnFileSevenInstallsNoneOfItsFiles) {
    AddUpdateWithFiles(40, 100);
    AddUpdateWithFiles(42, 120);
    SetInstalledVersion(40);
    // Atomic because the handler counts on the server's side while the test waits in its own
    // thread.
    std::atomic<int> fileRequests{0};
    StartServer([&](const std::string& body, Answer& answer) {
        if (body == FileRequest(5, 42, 7)) answer.status = 500;
        // Full runs ask for the version with key 4 and for files with key 5, so the quoted 5 picks
        // out the file requests. Index 5 contains it as well, but each body is counted once.
        if (body.find("\"5\"") != std::string::npos) ++fileRequests;
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(kFull));
    // From 40 to 42 is a gap, yet the full run does not ask: it fetches the complete set of files,
    // so no skipped version matters.
    EXPECT_TRUE(window.questions.empty());
    // The run stops at the failed exchange, with no eighth request. A wrong MD5 is handled
    // differently: there the run goes on to the remaining files.
    EXPECT_EQ(fileRequests.load(), 7);
    EXPECT_EQ(TextsStartingWith("Файл: ").size(), 0u);
    EXPECT_FALSE(fs::exists(install() / "dir"));
    EXPECT_EQ(TextsStartingWith("Обновление 42 не установлено: обмен с сервером не удался").size(),
              1u);
    EXPECT_EQ(TextsStartingWith("Ошибка запроса: сервер ответил ошибкой HTTP 500 — ").size(), 1u);
    EXPECT_EQ(TextsStartingWith("Запрос завершён: ").size(), 1u);
    EXPECT_EQ(InstalledVersion(), 40);
}

TEST_F(StrategyRunTest, FullVersionFetchesEveryFileOfTheVersionInOrder) {
    AddUpdate(1, {{"a.txt", "a1"}, {"b.txt", "b1"}});
    AddUpdate(2, {{"b.txt", "b2"}, {"c.txt", "c2"}});
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kFull));
    // Update 2 itself has two files, but version 2 as a whole has three: a.txt from update 1, then
    // b.txt and c.txt from update 2. b.txt is in both updates and is fetched once.
    EXPECT_EQ(Bodies(), (std::vector<std::string>{R"({"requestKey":"4","GetLastVersion":"1"})",
                                                  FileRequest(5, 2, 1), FileRequest(5, 2, 2),
                                                  FileRequest(5, 2, 3)}));
    // Of a file present in several updates the newest contents win.
    EXPECT_EQ(ReadFile(install() / "b.txt"), "b2");
    EXPECT_EQ(InstalledVersion(), 2);
}

TEST_F(StrategyRunTest, RangeFromTheCatalogueAsksOnlyOnAGap) {
    AddUpdate(40, {{"a.txt", "a40"}});
    AddUpdate(41, {{"a.txt", "a41"}});
    AddUpdate(42, {{"a.txt", "a42"}, {"b.txt", "b42"}});
    SetInstalledVersion(41);
    settings.typeUpdate = 1;  // the asking mode asks only scheduled runs without a gap
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kRange));
    EXPECT_TRUE(window.questions.empty());
    // The first request leaves the end open with -1; once the answer has named 42, the file
    // requests carry that number, so all files belong to the same range. The start is the
    // installed version.
    EXPECT_EQ(Bodies(),
              (std::vector<std::string>{
                  R"({"requestKey":"7","StartVersion":"41","EndVersion":"-1"})",
                  R"({"requestKey":"8","StartVersion":"41","EndVersion":"42","IndexFile":"1"})",
                  R"({"requestKey":"8","StartVersion":"41","EndVersion":"42","IndexFile":"2"})"}));
    EXPECT_EQ(InstalledVersion(), 42);

    // Now from 38 (no such update needed): the gap asks, in every mode.
    SetInstalledVersion(38);
    window.answers = {false};
    ASSERT_TRUE(RunToEnd(kRange));
    ASSERT_EQ(window.questions.size(), 1u);
    // The count is of distinct files in the range: a.txt is in updates 40, 41 and 42 but counts
    // once, which with b.txt makes 2.
    EXPECT_EQ(window.questions[0].text,
              "Доступны обновления до №42\n01.03.2017 10:30:00\n Обновление\nКоличество файлов "
              "для обновления 2.\nТекущая версия 38.\nОбновить до версии 42?");
    EXPECT_EQ(InstalledVersion(), 38);
}

TEST_F(StrategyRunTest, RangeWithNothingToFetchEndsWithoutTheEqualVersionsLine) {
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(42);
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kRange));
    // The range request is sent even when the installed version is the newest. The empty range
    // ends the run, without the log line that the last-update and full entries write for equal
    // versions.
    EXPECT_EQ(Bodies().size(), 1u);
    EXPECT_TRUE(TextsStartingWith("Текущая версия совпадает").empty());
    EXPECT_EQ(TextsStartingWith("Запрос завершён: ").size(), 1u);
}

TEST_F(StrategyRunTest, SameCatalogueEntryTwiceStartsOneRun) {
    AddUpdateWithFiles(42, 1);
    StartServer();
    StartThread();
    Run(kLastVersionInfo);
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));  // ignored: the first run is still in progress
    EXPECT_EQ(TextsStartingWith("Старт запроса: ").size(), 1u);
    EXPECT_EQ(Bodies().size(), 1u);
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));  // free again once the first has ended
    // The log and the request list keep growing through the test, so these totals include the
    // first run.
    EXPECT_EQ(TextsStartingWith("Старт запроса: ").size(), 2u);
    EXPECT_EQ(Bodies().size(), 2u);
    // Three calls, two finished runs: the ignored one leaves no closing line either.
    EXPECT_EQ(TextsStartingWith("Запрос завершён: Информация о последнем обновлении").size(), 2u);
}

TEST_F(StrategyRunTest, LastVersionInfoShowsTheHeadingAndDetails) {
    AddUpdate(57, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "Исправления");
    // A plain bool is enough because it is switched between runs, after RunToEnd has returned and
    // no request is under way.
    bool fail = false;
    StartServer([&](const std::string&, Answer& answer) {
        if (fail) answer.status = 500;
    });
    StartThread();
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));
    EXPECT_EQ(window.heading, "Доступно обновление:");
    EXPECT_TRUE(window.headingBold);
    EXPECT_EQ(window.details,
              "Обновление №57\n от 01.03.2017 10:30:00\n \"Исправления\"\nКоличество файлов для "
              "обновления 3");

    // A failed exchange is a check not done, not an answer that there is nothing: the details
    // say why.
    fail = true;
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));
    EXPECT_EQ(window.heading, "Проверка не выполнена");
    EXPECT_TRUE(window.headingBold);
    const std::vector<std::string> failure =
        TextsStartingWith("Ошибка запроса: сервер ответил ошибкой HTTP 500 — ");
    ASSERT_EQ(failure.size(), 1u);
    // The window shows the very line that went to the log, so the two cannot tell the user
    // different reasons.
    EXPECT_EQ(window.details, failure[0]);

    // An answer that there is none says so; the run clears the details at its start.
    fail = false;
    fs::remove_all(repo() / "57");
    // The handler works from a repository scanned earlier, so deleting the directory is not
    // enough; a new handler is built from a fresh scan. This happens between two runs, when no
    // request is being answered.
    handler = std::make_unique<RequestHandler>(Repository::Scan(repo()), "%d.%m.%Y %H:%M:%S",
                                               std::size_t{64} << 20);
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));
    EXPECT_EQ(window.heading, "Нет доступных обновлений");
    EXPECT_EQ(window.details, "");
}

TEST_F(StrategyRunTest, AvailableUpdatesDialogHoldsTheQueueUntilItCloses) {
    AddUpdateWithFiles(1, 1);
    AddUpdateWithFiles(2, 1);
    AddUpdateWithFiles(3, 1);
    StartServer();
    StartThread();
    // Starts as true so that the test also fails if the dialog never opens and the callback below
    // is not run.
    bool postedWhileOpen = true;
    // Posts a second entry while the dialog is open and then watches for 200 ms: the list's own
    // request is already counted, so any count above 1 would mean the queued run got past the
    // dialog.
    window.whileDialogOpen = [&] {
        Run(kLastVersionInfo);
        // The reader thread waits in the dialog's hand-over, so nothing more goes out.
        postedWhileOpen =
            DrainUntil([&] { return Bodies().size() > 1; }, std::chrono::milliseconds(200));
    };
    ASSERT_TRUE(RunToEnd(kAvailable));
    EXPECT_FALSE(postedWhileOpen);
    ASSERT_EQ(window.dialogs.size(), 1u);
    ASSERT_EQ(window.dialogs[0].size(), 3u);
    EXPECT_EQ(window.dialogs[0][2].idVersion, 3);
    // RunToEnd above waited for the dialog's entry alone; the queued one starts after the dialog
    // closes and needs its own wait before its request is counted.
    ASSERT_TRUE(WaitIdle(*strategyCatalogue[kLastVersionInfo]));
    EXPECT_EQ(Bodies().size(), 2u);
}

TEST_F(StrategyRunTest, ClosingTheDialogClearsANoUpdatesHeading) {
    AddUpdateWithFiles(1, 1);
    AddUpdateWithFiles(2, 1);
    StartServer();
    StartThread();
    // Puts the heading of an earlier check in place first. The list now holds two updates, so that
    // heading would be untrue once the dialog has closed.
    window.SetHeading("Нет доступных обновлений", true);
    ASSERT_TRUE(RunToEnd(kAvailable));
    ASSERT_EQ(window.dialogs.size(), 1u);
    EXPECT_EQ(window.dialogs[0].size(), 2u);
    EXPECT_EQ(window.heading, "Для получения информации о последнем обновлении выполните запрос");
    EXPECT_FALSE(window.headingBold);
}

TEST_F(StrategyRunTest, EmptyListShowsNoDialog) {
    StartServer();
    StartThread();
    ASSERT_TRUE(RunToEnd(kAvailable));
    EXPECT_TRUE(window.dialogs.empty());
    EXPECT_EQ(window.heading, "Нет доступных обновлений");
    EXPECT_TRUE(window.headingBold);
}

// --- The schedule ---

TEST_F(StrategyRunTest, ScheduledRunWaitsForItsTimeThenInstallsAndPreparesTheNext) {
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    // An hour before the scheduled time of 15:00.
    clock = EncodeDateTime(2026, 12, 15, 14, 0, 0);
    StartServer();
    StartThread();
    const std::string scheduledStart =
        "Старт запроса по расписанию: Вычитать недостающие обновления до текущего";
    // This line is logged when the scheduled run is prepared, not when it becomes due. The count
    // therefore runs one ahead: a second line means the first run has ended and the next is
    // waiting.
    ASSERT_TRUE(DrainUntil([&] { return TextsStartingWith(scheduledStart).size() == 1; }));
    // A user's request goes past the waiting scheduled one.
    ASSERT_TRUE(RunToEnd(kLastVersionInfo));
    EXPECT_EQ(Bodies(), (std::vector<std::string>{R"({"requestKey":"1","GetLastVersion":"1"})"}));

    // The due time has to be passed, not just reached: at 15:00:00 nothing is sent, at 15:00:01
    // the run goes. The macro is needed because a failed ASSERT inside PassAt returns from PassAt
    // alone.
    ASSERT_NO_FATAL_FAILURE(PassAt(EncodeDateTime(2026, 12, 15, 15, 0, 0)));  // not yet due
    EXPECT_EQ(Bodies().size(), 1u);
    clock = EncodeDateTime(2026, 12, 15, 15, 0, 1);
    ASSERT_TRUE(DrainUntil([&] { return TextsStartingWith(scheduledStart).size() == 2; }));
    EXPECT_EQ(TextsStartingWith("Файл: ").size(), 2u);
    EXPECT_TRUE(window.questions.empty());
    EXPECT_EQ(InstalledVersion(), 42);
    // One request from the user's run and three from the scheduled one: the range, then two files.
    EXPECT_EQ(Bodies().size(), 4u);

    // The next run waits for tomorrow, even though this pass was due.
    ASSERT_NO_FATAL_FAILURE(PassAt(EncodeDateTime(2026, 12, 15, 23, 59, 59)));
    EXPECT_EQ(Bodies().size(), 4u);
    clock = EncodeDateTime(2026, 12, 16, 15, 0, 1);
    ASSERT_TRUE(DrainUntil([&] { return TextsStartingWith(scheduledStart).size() == 3; }));
    // The next run starts from 42, the version the first one recorded. With nothing newer on the
    // server this range request is its last.
    EXPECT_EQ(Bodies().back(), R"({"requestKey":"7","StartVersion":"42","EndVersion":"-1"})");
}

TEST_F(StrategyRunTest, ScheduledRunInTheAskingModeAsksWithABalloonWhileInTheTray) {
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 2);
    SetInstalledVersion(41);
    settings.typeUpdate = 1;
    window.trayVisible = true;
    clock = EncodeDateTime(2026, 12, 15, 16, 0, 0);  // after today's time: due tomorrow
    StartServer();
    StartThread();
    // The clock may move only once the thread runs. A thread that first saw the 16th at 15:00:01
    // would already be past that day's time and would wait for the 17th.
    WaitForThreadRunning();
    clock = EncodeDateTime(2026, 12, 16, 15, 0, 1);
    ASSERT_TRUE(DrainUntil([&] { return window.questions.size() == 1; }));
    // The question is counted before its answer has been acted on. The next prepared run shows
    // that this one has ended, so the checks below see its final state.
    ASSERT_TRUE(
        DrainUntil([&] { return TextsStartingWith("Старт запроса по расписанию: ").size() == 2; }));
    const std::string info =
        "Доступны обновления до №42\n01.03.2017 10:30:00\n Обновление\nКоличество файлов для "
        "обновления 2.";
    ASSERT_EQ(window.balloonsShown.size(), 1u);
    EXPECT_EQ(window.balloonsShown[0], std::make_pair(info, 10000));
    // The balloon holds the information alone; the question repeats it and adds the line that
    // asks.
    EXPECT_EQ(window.questions[0].text, info + "\nОбновить до версии 42?");
    // The balloon's text is cleared again once the question has been dealt with.
    EXPECT_EQ(window.balloonText, "");
    EXPECT_EQ(TextsStartingWith("Отменить обновление 42").size(), 1u);
    EXPECT_EQ(InstalledVersion(), 41);
}

TEST_F(StrategyRunTest, ScheduledRunInTheAskingModeWithTheWindowShownAsksWithoutABalloon) {
    AddUpdateWithFiles(42, 1);
    SetInstalledVersion(42);
    settings.typeUpdate = 1;
    clock = EncodeDateTime(2026, 12, 15, 16, 0, 0);
    window.answers = {true};
    StartServer();
    StartThread();
    WaitForThreadRunning();
    clock = EncodeDateTime(2026, 12, 16, 15, 0, 1);
    ASSERT_TRUE(
        DrainUntil([&] { return TextsStartingWith("Старт запроса по расписанию: ").size() == 2; }));
    EXPECT_EQ(window.questions.size(), 1u);
    // trayVisible is left unset here, and that alone decides about the balloon: the question is
    // asked either way.
    EXPECT_TRUE(window.balloonsShown.empty());
    // Asked although the versions are equal; nothing to fetch for an equal version.
    EXPECT_EQ(TextsStartingWith("Начать обновление 42").size(), 1u);
}

TEST_F(StrategyRunTest, WeekdayScheduleWaitsForThatDay) {
    AddUpdateWithFiles(42, 1);
    settings.WhenUpdate = 3;  // Wednesday; 2026-12-15 is a Tuesday
    clock = EncodeDateTime(2026, 12, 15, 16, 0, 0);
    StartServer();
    StartThread();
    WaitForThreadRunning();
    // The right day but a minute too early: the weekday and the time of day both have to be met.
    ASSERT_NO_FATAL_FAILURE(PassAt(EncodeDateTime(2026, 12, 16, 14, 59, 0)));
    // The scheduled run shows itself by taking the count above this 1, which is what the wait
    // below looks for.
    EXPECT_EQ(Bodies().size(), 1u);
    clock = EncodeDateTime(2026, 12, 16, 15, 0, 1);
    ASSERT_TRUE(DrainUntil([&] { return Bodies().size() > 1; }));
}

// Stop while a file of a run is on its way: the exchange ends at once, the run ends without
// recording its version and asks for nothing more; a fresh thread then starts afresh.
TEST_F(StrategyRunTest, StopWithARunInProgressThenAFreshThreadStartsAFreshScheduledRun) {
    AddUpdateWithFiles(41, 1);
    AddUpdateWithFiles(42, 3);
    SetInstalledVersion(41);
    // The second file's answer waits until the test lets it go.
    Gate gate;
    // Shared with the handler instead of captured by reference, because the server keeps the
    // handler beyond the life of this test's locals.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    StartServer([opened = gate.Opened(), reached](const std::string& body, Answer&) {
        if (body != FileRequest(3, 42, 2)) return;
        *reached = true;
        opened.wait();
    });
    StartThread();
    ASSERT_TRUE(DrainUntil([&] { return scheduledCreator.strategy != nullptr; }));
    // A weak pointer, so that the test can later see the strategy destroyed without keeping it
    // alive itself.
    auto firstScheduled = std::weak_ptr<Strategy>(scheduledCreator.strategy);

    Run(kLastUpdate);
    // Terminate must come while the second file's exchange is open; before this point the run
    // could be stopped between two requests and the test would show something else.
    ASSERT_TRUE(DrainUntil([&] { return reached->load(); }));
    CreatorStrategy& lastUpdate = *strategyCatalogue[kLastUpdate];
    ASSERT_FALSE(lastUpdate.strategy->IsIdle());
    thread->Terminate();
    // Finished while the answer is still held: the exchange did not wait for it.
    ASSERT_TRUE(DrainUntil([&] { return thread->Finished(); }));
    thread->WaitFor();
    // Released after the thread has finished. Any earlier, the held answer could still arrive and
    // the exchange would end normally instead of being cut off.
    gate.Release();

    EXPECT_TRUE(lastUpdate.strategy->IsIdle());
    // The third file is not requested after the stop.
    EXPECT_EQ(Bodies(), (std::vector<std::string>{R"({"requestKey":"1","GetLastVersion":"1"})",
                                                  FileRequest(3, 42, 1), FileRequest(3, 42, 2)}));
    const auto texts = window.LogTexts();
    // Fatal on purpose: with fewer than four lines the unsigned size() - 4 below would wrap round
    // and index far out of range.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[texts.size() - 4], "Обновление 42 не установлено: обмен с сервером не удался");
    EXPECT_EQ(texts[texts.size() - 3], "Запрос завершён: Загрузить последнее обновление");
    EXPECT_EQ(texts[texts.size() - 2], "Запрос прерван оператором");
    EXPECT_EQ(texts.back(), "Остановка потока вычитки обновлений");
    EXPECT_FALSE(fs::exists(install() / "dir"));
    EXPECT_EQ(InstalledVersion(), 41);

    // The catalogue's strategies are dropped before the thread object goes, so the next thread
    // starts without any state of the interrupted run.
    for (CreatorStrategy* c : strategyCatalogue) DropStrategy(*c);
    thread.reset();
    EXPECT_EQ(scheduledCreator.strategy, nullptr);
    // Nothing else held on to the old scheduled strategy: it is gone, not just unlinked from its
    // creator.
    EXPECT_TRUE(firstScheduled.expired());

    StartThread();
    // One line from each thread: the second shows that the fresh thread prepared a scheduled run
    // of its own.
    ASSERT_TRUE(
        DrainUntil([&] { return TextsStartingWith("Старт запроса по расписанию: ").size() == 2; }));
    EXPECT_NE(scheduledCreator.strategy, nullptr);
    ASSERT_TRUE(RunToEnd(kLastUpdate));  // every entry can be used again
    // The third file is the one the stopped run did not reach. The version was still 41, so this
    // run fetched update 42 from its first file.
    EXPECT_EQ(ReadFile(install() / "dir/f003.txt"), "update 42 file 3");
    EXPECT_EQ(InstalledVersion(), 42);
}

}  // namespace
