/*
 * Drives the thread that posts queued requests to the update server, reads the answers and starts
 * scheduled runs, against a real HTTP server on the loopback address. The test thread plays the
 * main thread: DrainUntil serves the calls queued for it until a condition holds, so tests wait
 * with it and do not simply block. Requests report through OnComplete, and the log reaches the
 * fake window. Clock, settings path, limits and pass interval are global, so they are set before a
 * thread starts and restored after it ends. A last test checks the computation of the next run
 * time without running a thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "engine/UpdateReadThread.h"
#include "install/Installer.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"
#include "protocol/JsonAnswer.h"
#include "support/FakeWindowPort.h"
#include "support/TestServer.h"

using namespace talvik;

namespace {

// Taken before any test changes the interval, so TearDown can put the original value back.
const std::chrono::milliseconds kPassInterval = UpdateReadThread::PassInterval();
// Numbers travel as strings; read back they give version 42 and 3 files. One test also uses the
// exact length of this text as a size limit.
const std::string kVersionAnswer =
    R"({"answerKey":"1","idVersion":"42","Description":"x","CountFiles":"3"})";

// The schedule's runs as the thread sees them: each start leaves a line in the log, and the last
// run has ended when the test says so.
class FakeScheduledRun : public ScheduledRun {
  public:
    // Called on the reader thread. The hook runs before the line is logged, so a test can look at
    // the state of things at the very moment of the start.
    void StartUnlessBusy(UpdateReadThread& thread) override {
        const int n = ++starts;
        // Calling an empty std::function would throw, and most tests leave the hook unset.
        if (onStart) onStart();
        thread.AddLog(Now(), "scheduled run " + std::to_string(n));
    }
    // False unless a test says otherwise, so a due schedule alone does not start a second run.
    bool LastRunEnded() const override { return ended; }
    void Drop() override { ++drops; }

    // The reader thread changes the counters while the test thread reads them, hence atomics.
    std::atomic<int> starts{0};
    std::atomic<int> drops{0};
    std::atomic<bool> ended{false};
    // It has no lock of its own, so it is assigned before the thread is created.
    std::function<void()> onStart;  // runs on the reader thread
};

// The thread refers to the window and the scheduled run, which are declared before it and so
// outlive it. The server is declared last and would be destroyed first, so TearDown ends the
// thread explicitly before the server.
class ReaderThreadTest : public ::testing::Test {
  protected:
    // Fixes whatever a result could depend on: the date format of log stamps, the time of day, the
    // place of the settings file and the server address. Only the port is left to each test.
    void SetUp() override {
        SetUserFormatSettings(FormatSettings::Russian());
        // Morning, with the scheduled run at 15:00: the schedule is never due here.
        SetClockForTesting([] { return EncodeDateTime(2026, 12, 15, 10, 0, 0); });
        SetSettingFilePathForTesting(::testing::TempDir() + "/engine-test.ini");
        settings.ip = "127.0.0.1";
        FormMain = &window;
    }
    // The thread goes first, since it uses the server, the window and the globals reset below;
    // restoring those earlier would change them under a running thread.
    void TearDown() override {
        thread.reset();  // waits for the thread while this test thread serves its calls
        server.reset();  // after the client, whose kept-alive connection would hold it open
        FormMain = nullptr;
        HttpClient::DefaultLimits() = HttpLimits{};
        UpdateReadThread::PassInterval() = kPassInterval;
        SetClockForTesting(nullptr);
        SetSettingFilePathForTesting("");
    }

    // With port 0 the caller asks the returned server for the port it got. The handler runs while
    // the test goes on, so what it captures must stay alive until the server is gone.
    TestServer& Serve(TestServer::Handler handler, int port = 0) {
        server = std::make_unique<TestServer>(std::move(handler), port);
        return *server;
    }
    // The port must be set before the thread is made, because the thread keeps the settings it was
    // created with. The first argument false lets it run at once; with true it stays suspended
    // until Start.
    void StartThread(int port) {
        settings.port = port;
        thread = std::make_unique<UpdateReadThread>(false, &window, settings, scheduled);
    }
    // Once this returns the thread has written its last line, so tests that compare the whole log
    // call it first.
    void Stop() {
        thread->Terminate();
        thread->WaitFor();
    }

    // A version message whose completion is recorded.
    std::unique_ptr<RequestAnswerJsonData> VersionMessage(structVersionData* record,
                                                          std::vector<bool>* completions) {
        // The message only borrows both pointers: record and completions have to stay alive until
        // it is completed or discarded.
        auto m = std::make_unique<RequestAnswerVersionJsonData>(record);
        m->OnComplete = [completions](bool failed) { completions->push_back(failed); };
        return m;
    }

    FakeWindowPort window;
    updateSettingStruct settings;
    FakeScheduledRun scheduled;
    std::unique_ptr<UpdateReadThread> thread;
    std::unique_ptr<TestServer> server;
};

// The plain path from request to record, with the exact bytes and headers sent and the complete
// log of an undisturbed thread.
TEST_F(ReaderThreadTest, PostsTheRequestAndReadsTheAnswer) {
    TestServer& server =
        Serve([](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); });
    structVersionData record;
    std::vector<bool> completions;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&record, &completions));
    // Wait for completion before looking at the record: it is filled on the way to OnComplete.
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 1; }));
    EXPECT_EQ(completions[0], false);
    EXPECT_EQ(record.idVersion, 42);
    EXPECT_EQ(record.CountFiles, 3);

    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, R"({"requestKey":"1","GetLastVersion":"1"})");
    EXPECT_EQ(got[0].version, "HTTP/1.1");
    // Header names are looked up in lower case in the received requests.
    EXPECT_EQ(got[0].headers.at("accept"),
              "text/html,application/xhtml+xml,application/xml,application/json,q=0.9,*/*;q=0.8");
    EXPECT_EQ(got[0].headers.at("content-type"), "application/json; charset=utf-8");
    // The log below ends with the stop line, which is written only when the thread ends.
    Stop();
    EXPECT_EQ(
        window.LogTexts(),
        (std::vector<std::string>{"Запуск потока вычитки обновлений",
                                  "Подпись обновлений не проверяется: нет файла доверенных ключей",
                                  "scheduled run 1", "Остановка потока вычитки обновлений"}));
}

TEST_F(ReaderThreadTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
    // Nothing is expected to listen there, so a client that followed the variable would fail. It
    // is set before the thread starts because changing the environment while another thread reads
    // it is not safe.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    TestServer& server =
        Serve([](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); });
    structVersionData record;
    std::vector<bool> completions;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&record, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 1; }));
    unsetenv("http_proxy");
    // The answer came from the test's server, so the request went there directly.
    EXPECT_EQ(record.idVersion, 42);
}

TEST_F(ReaderThreadTest, ScheduledEntriesWaitWhileLaterUnscheduledOnesArePosted) {
    TestServer& server = Serve([](const auto& req, auto& res) {
        // Tells the requests apart by their key: "6" gets an answer of its kind, anything else the
        // version answer.
        TestServer::Json(res, req.body.find("\"6\"") != std::string::npos ? R"({"answerKey":"6"})"
                                                                          : kVersionAnswer);
    });
    std::vector<bool> completions;
    structVersionData a, b, c;
    std::vector<InfoUpdate> list;
    settings.port = server.port();
    // Created suspended, so that all four entries are queued before the first pass and their order
    // is certain.
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    thread->AddRequest(true, VersionMessage(&a, &completions));
    thread->AddRequest(false, std::make_unique<RequestAnswerAvailableVersionsJsonData>(&list));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    thread->AddRequest(true, VersionMessage(&c, &completions));
    thread->Start();
    // Two answers for four entries: the unscheduled ones overtake the scheduled entry queued
    // before them.
    ASSERT_TRUE(DrainUntil([&] { return server.answered() == 2; }));
    // What stays queued are the two scheduled entries, as the clock stands at 10:00 and the run is
    // at 15:00.
    ASSERT_TRUE(DrainUntil([&] { return thread->QueuedRequests() == 2; }));
    // The unscheduled entries keep their order among themselves.
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{R"({"requestKey":"6","GetAvalableVersions":"1"})",
                                        R"({"requestKey":"1","GetLastVersion":"1"})"}));
    Stop();
    // Destroying the thread discards its queue, and the checks below show what that does to the
    // waiting messages.
    thread.reset();
    // Discarded messages are never completed.
    EXPECT_EQ(completions.size(), 1u);
    // Still the initial value: no answer was read into the record.
    EXPECT_EQ(a.idVersion, -1);
    EXPECT_EQ(c.idVersion, -1);
}

TEST_F(ReaderThreadTest, RefusedConnectionFailsOneRequestAndTheOthersGoInTheNextPass) {
    // Keeps a port on which connections are refused until a server of this test takes it over.
    const ReservedPort reserved;
    const int port = reserved.port();
    std::vector<bool> completions;
    structVersionData a, b, c;
    settings.port = port;
    // Suspended at first: all three requests must be waiting when the first connection is refused.
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    auto first = std::make_unique<RequestAnswerVersionJsonData>(&a);
    // Runs on the reader thread right after the failure and brings the server up on the same port.
    // A thread that failed its whole queue on one refusal would show true for the others as well.
    first->OnComplete = [&](bool failed) {
        completions.push_back(failed);
        thread->AddLog(Now(), "Запрос завершён: first");
        // From now on the server answers, so only this request meets the refused connection.
        Serve([](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); }, port);
    };
    thread->AddRequest(false, std::move(first));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    thread->AddRequest(false, VersionMessage(&c, &completions));
    thread->Start();
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 3; }));
    // Only the first failed; the other two were kept and answered later.
    EXPECT_EQ(completions, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(b.idVersion, 42);
    EXPECT_EQ(c.idVersion, 42);
    Stop();
    const auto texts = window.LogTexts();
    // Exactly one match is required because the search below relies on finding one.
    ASSERT_EQ(window.CountLinesStartingWith("Ошибка запроса: "), 1u);
    const auto failed = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Ошибка запроса: ", 0) == 0;
    });
    // The line before it is read next, so the failure must not be the first line.
    ASSERT_NE(failed, texts.begin());
    EXPECT_EQ(*(failed - 1), "Запрос завершён: first");  // the strategy's line comes first
    // Why in Russian, naming the server; libcurl's own words in parentheses after it.
    const std::string why = "Ошибка запроса: сервер 127.0.0.1:" + std::to_string(port) +
                            " не принимает соединение — проверьте, что сервер обновлений "
                            "запущен, порт и доступность сети (";
    // A search from the end that may only match at position 0 tests for a prefix.
    EXPECT_EQ(failed->rfind(why, 0), 0u) << *failed;
    // Beyond the prefix there must be more than the closing parenthesis, so the technical reason
    // is not empty.
    EXPECT_GT(failed->size(), why.size() + 1) << *failed;
    EXPECT_EQ(failed->back(), ')') << *failed;
}

// The failure of one exchange must leave its record untouched and the connection usable for the
// next request.
TEST_F(ReaderThreadTest, HttpErrorStatusIsNamedAndTheNextRequestFollows) {
    std::atomic<int> calls{0};
    TestServer& server = Serve([&](const auto&, auto& res) {
        // The first call gets the error, later ones a good answer.
        if (calls++ == 0) {
            res.status = 500;
            res.set_content("oops", "text/plain");
        } else {
            TestServer::Json(res, kVersionAnswer);
        }
    });
    std::vector<bool> completions;
    structVersionData a, b;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions, (std::vector<bool>{true, false}));
    EXPECT_EQ(a.idVersion, -1);
    EXPECT_EQ(b.idVersion, 42);
    // The error line may still be on its way when the completion is seen; after Stop it is in the
    // window.
    Stop();
    const std::vector<std::string> texts = window.LogTexts();
    // Compares the whole line, and once only, so a failure logged twice is caught too.
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Ошибка запроса: сервер ответил ошибкой HTTP 500 — проверьте адрес, порт "
                         "и журнал сервера обновлений (HTTP status 500)"),
              1)
        << ::testing::PrintToString(texts);
}

// An empty answer says nothing: the check failed, and the thread says why.
TEST_F(ReaderThreadTest, EmptyAnswerIsAFailedCheck) {
    // The status is fine and the body empty, so only the reading of the answer can turn this into
    // a failure.
    TestServer& server =
        Serve([](const auto&, auto& res) { res.set_content("", "application/json"); });
    std::vector<bool> completions;
    structVersionData a;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 1; }));
    EXPECT_EQ(completions[0], true);
    EXPECT_EQ(a.idVersion, -1);
    // Checks only the beginning, up to the dash; the advice and the technical reason after it are
    // left open.
    EXPECT_EQ(thread->LastFailure().rfind("Ошибка запроса: ответ сервера не читается — ", 0), 0u)
        << thread->LastFailure();
}

// A server may answer in another charset than UTF-8; the answer is read in the one it declares.
TEST_F(ReaderThreadTest, AnswerIsReadInTheCharsetItDeclares) {
    std::atomic<int> calls{0};
    TestServer& server = Serve([&](const auto&, auto& res) {
        // The first answer holds Cyrillic as single bytes of windows-1251, which are not valid
        // UTF-8, so it can be read only by honoring the declared charset.
        if (calls++ == 0) {
            // {"answerKey":"1","idVersion":"42","Description":"Исправлен журнал","CountFiles":"3"}
            res.set_content(
                "{\"answerKey\":\"1\",\"idVersion\":\"42\",\"Description\":"
                "\"\xC8\xF1\xEF\xF0\xE0\xE2\xEB\xE5\xED \xE6\xF3\xF0\xED\xE0\xEB\","
                "\"CountFiles\":\"3\"}",
                "application/json; charset=windows-1251");
        } else {
            // The body is a good answer; the unknown charset is the only thing wrong with it.
            res.set_content(kVersionAnswer, "application/json; charset=x-martian");
        }
    });
    std::vector<bool> completions;
    structVersionData a, b;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 2; }));
    // The order matters: the good one was first, and the undecodable one fails without harming it.
    EXPECT_EQ(completions, (std::vector<bool>{false, true}));
    EXPECT_EQ(a.idVersion, 42);
    // The text in UTF-8, converted from the bytes sent.
    EXPECT_EQ(a.Description, "Исправлен журнал");
    EXPECT_EQ(a.CountFiles, 3);
    // A charset the client cannot decode fails the exchange, and says which.
    EXPECT_EQ(b.idVersion, -1);
    Stop();
    EXPECT_EQ(window.CountLinesStartingWith(
                  "Ошибка запроса: ответ сервера не читается — проверьте, что по этому адресу "
                  "работает сервер обновлений подходящей версии (the answer is in the charset "
                  "\"x-martian\", which the client cannot decode)"),
              1u);
}

// The transport takes no answer the parser cannot read: one that would be read as empty is refused
// while it arrives, and the log says why.
TEST_F(ReaderThreadTest, TheTransportCapIsWhatTheParserReads) {
    // The default limits must agree: a larger transport limit would let through answers the parser
    // then treats as empty.
    EXPECT_EQ(HttpLimits{}.maxAnswerBytes, JsonAnswer::MaxTextBytes());
    // TearDown does not restore this global, so the test has to.
    const std::uint64_t saved = JsonAnswer::MaxTextBytes();
    // Set to the exact length of the good answer, which makes both sides of the boundary visible:
    // that length passes, one byte more is refused.
    JsonAnswer::MaxTextBytes() = kVersionAnswer.size();
    std::atomic<int> calls{0};
    TestServer& server = Serve([&](const auto&, auto& res) {
        // A trailing space keeps the JSON valid, so the first answer can fail by its length only.
        TestServer::Json(res, calls++ == 0 ? kVersionAnswer + " " : kVersionAnswer);
    });
    std::vector<bool> completions;
    structVersionData a, b;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    const bool done = DrainUntil([&] { return completions.size() == 2; });
    // Restored before the assertion, which would leave the test at once on failure and pass the
    // small limit on to later tests.
    JsonAnswer::MaxTextBytes() = saved;
    ASSERT_TRUE(done);
    EXPECT_EQ(completions, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.idVersion, 42);
    Stop();
    // The log names the announced size and the limit, here one apart.
    const std::string size = std::to_string(kVersionAnswer.size() + 1);
    const std::string max = std::to_string(kVersionAnswer.size());
    EXPECT_EQ(window.CountLinesStartingWith(
                  "Ошибка запроса: ответ сервера больше, чем клиент может принять — проверьте, "
                  "что по этому адресу работает сервер обновлений, и размер файлов обновления "
                  "(the answer announces " +
                  size + " bytes, more than the " + max + " the client reads)"),
              1u);
}

// One large answer, or a large error page, must not keep its memory for the thread's life.
TEST_F(ReaderThreadTest, AnswerMemoryAboveTheKeptSizeIsGivenBack) {
    // 1 MiB; the large answer carries 3 MiB of text, well above it.
    constexpr std::size_t kKept = std::size_t{1} << 20;
    HttpClient::DefaultLimits().keptAnswerBytes = kKept;
    const std::string large = R"({"answerKey":"1","idVersion":"41","Description":")" +
                              std::string(3 << 20, 'x') + R"("})";
    // Once as a good answer and once as an error page, since the two leave the exchange by
    // different paths.
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        std::atomic<int> calls{0};
        TestServer& server = Serve([&](const auto&, auto& res) {
            TestServer::Json(res, calls++ == 0 ? large : kVersionAnswer);
            // By now calls counts this request too, so 1 means the first one. The second is
            // answered normally in both rounds.
            if (calls == 1) res.status = status;
        });
        std::vector<std::size_t> buffers, parsers;
        structVersionData a, b;
        StartThread(server.port());
        for (structVersionData* record : {&a, &b}) {
            auto m = std::make_unique<RequestAnswerVersionJsonData>(record);
            // Completion handlers run on the reader thread, while its answer is still held.
            m->OnComplete = [&](bool) {
                // Measured inside the handler because the buffer belongs to the reader thread and
                // still holds the answer there.
                buffers.push_back(thread->AnswerBufferCapacity());
                parsers.push_back(JsonAnswer::ParserCapacity());
            };
            thread->AddRequest(false, std::move(m));
        }
        ASSERT_TRUE(DrainUntil([&] { return buffers.size() == 2; }));
        EXPECT_EQ(b.idVersion, 42);
        // Shows that the large answer really filled both buffers; without this the checks below
        // could pass without any memory having been given back.
        if (status == 200) {
            // A failed exchange gives its memory back before its completion runs.
            EXPECT_GT(buffers[0], large.size());
            EXPECT_GE(parsers[0], large.size());
        }
        // While the second, small answer is held, the capacity must be back within the kept size.
        EXPECT_LE(buffers[1], kKept);
        EXPECT_LE(parsers[1], kKept);
        Stop();
        // The handlers refer to vectors and records of this round, so the thread must be gone
        // before they are. It also goes before the server, as in TearDown.
        thread.reset();
        // The local reference named server hides the member, hence this->.
        this->server.reset();
    }
}

TEST_F(ReaderThreadTest, HangingServerEndsWithTheLowSpeedTimeOut) {
    // One second keeps the test short. It is set before the thread starts, so that its client
    // works with it.
    HttpClient::DefaultLimits().lowSpeedTimeS = 1;
    // Shared with the handler, which may still be looping after this test's body has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    TestServer& server = Serve([release](const auto&, auto& res) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        TestServer::Json(res, kVersionAnswer);
    });
    std::vector<bool> completions;
    structVersionData a;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    // Kept in a variable so that the handler is released first; asserting at once could leave it
    // looping while TearDown waits for the server.
    const bool ended = DrainUntil([&] { return completions.size() == 1; });
    *release = true;
    ASSERT_TRUE(ended);
    EXPECT_EQ(completions[0], true);
    Stop();
    EXPECT_EQ(window.CountLinesStartingWith("Ошибка запроса: "), 1u);
}

TEST_F(ReaderThreadTest, AnswerThatCannotBeReadIsLoggedAndTheThreadGoesOn) {
    std::atomic<int> calls{0};
    TestServer& server = Serve([&](const auto&, auto& res) {
        // Well-formed JSON whose key is not a number, so the exchange succeeds and the failure
        // comes when the answer is processed. That is why the log line begins differently from a
        // failed request.
        TestServer::Json(res, calls++ == 0 ? R"({"answerKey":"abc"})" : kVersionAnswer);
    });
    std::vector<bool> completions;
    structVersionData a, b;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions, (std::vector<bool>{true, false}));
    EXPECT_EQ(b.idVersion, 42);
    // Checked before Stop, while only an error could have ended the thread.
    EXPECT_FALSE(thread->Finished());
    Stop();
    EXPECT_EQ(window.CountLinesStartingWith(
                  "Ошибка обработки ответа: ответ сервера не читается — проверьте, что по этому "
                  "адресу работает сервер обновлений подходящей версии ('abc' is not a valid "
                  "integer value)"),
              1u);
    EXPECT_EQ(window.LogTexts().back(), "Остановка потока вычитки обновлений");
}

TEST_F(ReaderThreadTest, HandlerThatThrowsDoesNotEndTheThread) {
    TestServer& server =
        Serve([](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); });
    structVersionData a;
    std::vector<bool> completions;
    StartThread(server.port());
    auto m = std::make_unique<RequestAnswerVersionJsonData>(&a);
    // Called twice for one message: first with false for the answer read, then with true because
    // that call threw. The second call must not throw again, hence the condition.
    m->OnComplete = [&](bool failed) {
        // Noted before the throw, or the first call would leave no trace.
        completions.push_back(failed);
        if (!failed) throw std::runtime_error("Unable to write to /x/settingUpdateClient.ini");
    };
    thread->AddRequest(false, std::move(m));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 2; }));
    EXPECT_EQ(completions, (std::vector<bool>{false, true}));
    EXPECT_FALSE(thread->Finished());
    Stop();
    // The exception's own text ends up in parentheses behind the general advice.
    EXPECT_EQ(window.CountLinesStartingWith(
                  "Ошибка обработки ответа: непредвиденная ошибка — передайте журнал в службу "
                  "поддержки (Unable to write to /x/settingUpdateClient.ini)"),
              1u);
}

TEST_F(ReaderThreadTest, CookiesAreSentBack) {
    TestServer& server = Serve([](const auto& req, auto& res) {
        // A cookie is handed out only to a request that brought none, so the second request can
        // have it only from the first answer.
        if (!req.has_header("Cookie")) res.set_header("Set-Cookie", "session=abc123; Path=/");
        TestServer::Json(res, kVersionAnswer);
    });
    std::vector<bool> completions;
    structVersionData a, b;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&a, &completions));
    thread->AddRequest(false, VersionMessage(&b, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 2; }));
    const auto got = server.received();
    EXPECT_EQ(got[0].headers.count("cookie"), 0u);
    // Only name and value are sent back; the Path attribute is for the client.
    EXPECT_EQ(got[1].headers.at("cookie"), "session=abc123");
}

TEST_F(ReaderThreadTest, RequestsQueuedByTwoThreadsAtOnceAreEachQueuedOnce) {
    // Never started, so nothing takes entries out and the queue length shows exactly what was
    // added.
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    structVersionData record;
    constexpr int kPerThread = 500;
    auto add = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            thread->AddRequest(true, std::make_unique<RequestAnswerVersionJsonData>(&record));
        }
    };
    std::thread t1(add), t2(add);
    t1.join();
    t2.join();
    // A null message is ignored, so it must not raise the count of 2 × 500 = 1000.
    thread->AddRequest(false, nullptr);
    EXPECT_EQ(thread->QueuedRequests(), 2u * kPerThread);
}

TEST_F(ReaderThreadTest, FlushPutsTheNewestLineOnTopAndFormatsTheStamp) {
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    window.log = {"older"};
    // One time for all three lines, so their order in the window can come only from the order in
    // which they were added.
    const TDateTime at = EncodeDateTime(2017, 12, 14, 15, 0, 5);
    thread->AddLog(at, "A");
    thread->AddLog(at, "B");
    thread->AddLog(at, "Неизвестная ошибка");
    thread->FlushLog();
    EXPECT_EQ(window.log, (std::vector<std::string>{"14.12.2017 15:00:05  Неизвестная ошибка",
                                                    "14.12.2017 15:00:05  B",
                                                    "14.12.2017 15:00:05  A", "older"}));
    // The first flush emptied the buffer; a second one must not show the lines again.
    thread->FlushLog();
    EXPECT_EQ(window.log.size(), 4u);
}

TEST_F(ReaderThreadTest, WithoutAWindowLinesStayBufferedAndProgressIsNotShown) {
    // Gets no window, although the fixture's window is set as FormMain. Checking that one shows
    // the thread does not fall back on it.
    UpdateReadThread headless(true, nullptr, settings, scheduled);
    headless.AddLog(Now(), "kept");
    headless.FlushLog();
    headless.SetProgress(1, 2);
    EXPECT_TRUE(window.log.empty());
    EXPECT_TRUE(window.progress.empty());
}

TEST_F(ReaderThreadTest, ProgressIsTruncatedToTheBarsSteps) {
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    // The bar has 10000 steps: 1 of 3 gives 3333, and 3 of 7 gives 4285.7, cut to 4285. A total of
    // 0 gives 0, with no division.
    const std::pair<int, int> cases[] = {{1, 3}, {3, 3}, {0, 100}, {3, 7}, {5, 0}, {120, 120}};
    for (auto [done, total] : cases) thread->SetProgress(done, total);
    EXPECT_EQ(window.progress, (std::vector<int>{3333, 10000, 0, 4285, 0, 10000}));
}

TEST_F(ReaderThreadTest, FirstThreadFillsTheResultTexts) {
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    ASSERT_EQ(resultMessages.size(), 4u);
    EXPECT_EQ(resultMessages[resultNoDirectory], "Ошибка обновления; директория не существует");
    // A marked text shows whether the second thread fills the table again.
    resultMessages[resultError] = "changed";
    UpdateReadThread second(true, &window, settings, scheduled);
    EXPECT_EQ(resultMessages[resultError], "changed");
    // The table is global, so the text is put back for the tests that follow.
    resultMessages[resultError] = "Ошибка обновления";
}

// With a rest between passes far beyond what the test waits, only the wake-ups of AddRequest and
// Terminate can end it in time.
TEST_F(ReaderThreadTest, AddRequestAndTerminateWakeTheRestingThread) {
    // Set before the thread is made, so that its very first rest is already a long one.
    UpdateReadThread::PassInterval() = std::chrono::seconds(60);
    TestServer& server =
        Serve([](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); });
    StartThread(server.port());
    // The request must meet a resting thread; added earlier, it could be picked up by the running
    // pass and prove nothing about waking.
    ASSERT_TRUE(DrainUntil([&] { return thread->Sleeping(); }));

    structVersionData record;
    std::vector<bool> completions;
    thread->AddRequest(false, VersionMessage(&record, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 1; }));
    EXPECT_EQ(record.idVersion, 42);

    // Back at rest again, so that this time only Terminate can be what wakes it.
    ASSERT_TRUE(DrainUntil([&] { return thread->Sleeping(); }));
    thread->Terminate();
    EXPECT_TRUE(DrainUntil([&] { return thread->Finished(); }));
    EXPECT_EQ(window.LogTexts().back(), "Остановка потока вычитки обновлений");
}

// The start line comes first, then the first scheduled run, then the clean-up of what an
// interrupted installation left.
TEST_F(ReaderThreadTest, FirstScheduledRunStartsAfterTheStartLineAndBeforeTheCleanUp) {
    const std::string record = TemporaryRecordBeside(SettingFilePath());
    // Opening the stream creates the empty file, which stands for the remains of an interrupted
    // installation.
    std::ofstream(record) << "";
    settings.pathUpdating = ::testing::TempDir();
    // Written on the reader thread and read here.
    std::atomic<bool> recordThereAtStart{false};
    // If the clean-up came first, the file would already be gone at this moment.
    scheduled.onStart = [&] { recordThereAtStart = std::filesystem::exists(record); };
    thread = std::make_unique<UpdateReadThread>(false, &window, settings, scheduled);
    const bool cleaned = DrainUntil([&] { return !std::filesystem::exists(record); });
    Stop();
    // Done before the assertion, so that a failed test leaves no file for the next one. Removing a
    // file that is already gone is no error.
    std::filesystem::remove(record);
    ASSERT_TRUE(cleaned);
    EXPECT_TRUE(recordThereAtStart);
    EXPECT_EQ(
        window.LogTexts(),
        (std::vector<std::string>{"Запуск потока вычитки обновлений",
                                  "Подпись обновлений не проверяется: нет файла доверенных ключей",
                                  "scheduled run 1", "Остановка потока вычитки обновлений"}));
}

// A due schedule starts the next run only once the last one has ended, and the run after it
// waits for the next scheduled time.
TEST_F(ReaderThreadTest, NextScheduledRunStartsWhenDueAndTheLastOneHasEnded) {
    // Short rests, since the test waits for several passes.
    UpdateReadThread::PassInterval() = std::chrono::milliseconds(10);
    // Shared with the clock, which the thread may still read if an assertion ends the test early.
    auto clock = std::make_shared<std::atomic<double>>(EncodeDateTime(2026, 12, 15, 10, 0, 0));
    SetClockForTesting([clock] { return clock->load(); });
    // With the last run ended, only the time decides whether the next one starts.
    scheduled.ended = true;
    thread = std::make_unique<UpdateReadThread>(false, &window, settings, scheduled);
    // Sets the clock and waits for a whole pass that read it.
    const auto passAt = [&](TDateTime time) {
        *clock = time;
        // The pass under way may have read the old time already. If 5 sleeps have begun, the 6th
        // may end that pass; the 7th begins only after a whole pass with the new time.
        const std::uint64_t sleeps = thread->SleepsBegun();
        return DrainUntil([&] { return thread->SleepsBegun() >= sleeps + 2; });
    };
    // Daily at 15:00.
    ASSERT_TRUE(passAt(EncodeDateTime(2026, 12, 15, 14, 59, 0)));
    // The one start is the run each thread begins with; at 14:59 the schedule is not due.
    EXPECT_EQ(scheduled.starts, 1);
    scheduled.ended = false;
    ASSERT_TRUE(passAt(EncodeDateTime(2026, 12, 15, 15, 0, 1)));
    // The time has come, but the last run is still going, so the start is held back and not lost:
    // it follows as soon as the run ends.
    EXPECT_EQ(scheduled.starts, 1);
    scheduled.ended = true;
    ASSERT_TRUE(DrainUntil([&] { return scheduled.starts == 2; }));
    ASSERT_TRUE(passAt(EncodeDateTime(2026, 12, 16, 14, 59, 0)));
    // After the run of the 15th the next is due on the 16th at 15:00, so a minute earlier nothing
    // more may have started.
    EXPECT_EQ(scheduled.starts, 2);
    ASSERT_TRUE(passAt(EncodeDateTime(2026, 12, 16, 15, 0, 1)));
    EXPECT_EQ(scheduled.starts, 3);
    // Nothing is dropped while the thread lives.
    EXPECT_EQ(scheduled.drops, 0);
}

// The next thread must start a fresh scheduled run; a thread that never ran leaves it be.
TEST_F(ReaderThreadTest, OnlyAThreadThatRanDropsTheScheduledRun) {
    { UpdateReadThread neverStarted(true, &window, settings, scheduled); }
    EXPECT_EQ(scheduled.drops, 0);
    thread = std::make_unique<UpdateReadThread>(false, &window, settings, scheduled);
    // Resting means it has been through a pass, so it counts as a thread that ran.
    ASSERT_TRUE(DrainUntil([&] { return thread->Sleeping(); }));
    thread.reset();
    EXPECT_EQ(scheduled.drops, 1);
}

// The thread works with the settings it was created with, whatever becomes of the caller's.
TEST_F(ReaderThreadTest, ThreadKeepsTheSettingsItWasCreatedWith) {
    TestServer& server =
        Serve([](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); });
    // A port that refuses connections: were the later change to reach the thread, the request
    // would fail.
    const ReservedPort refused;
    settings.port = server.port();
    thread = std::make_unique<UpdateReadThread>(true, &window, settings, scheduled);
    // Changed between creation and start, which also catches a thread that reads the caller's
    // settings only when it begins to run.
    settings.port = refused.port();
    thread->Start();
    structVersionData record;
    std::vector<bool> completions;
    thread->AddRequest(false, VersionMessage(&record, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 1; }));
    EXPECT_EQ(completions[0], false);
    EXPECT_EQ(record.idVersion, 42);
}

// The port stays refused and kept from other sockets until the test's own server takes it.
TEST_F(ReaderThreadTest, ReservedPortIsRefusedHeldAndServedByTheTestsServer) {
    const ReservedPort reserved;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(reserved.port()));
    // Tries a fresh socket each time, either to connect to the port or to bind it, and returns 0
    // or the error.
    const auto attempt = [&](bool connect) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int result = connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                                   : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Read before close, which may overwrite errno.
        const int error = result == 0 ? 0 : errno;
        ::close(fd);
        return error;
    };
    // Nobody listens on the port, yet it is taken: a client is refused at once and no other socket
    // can bind it.
    EXPECT_EQ(attempt(true), ECONNREFUSED);
    EXPECT_EQ(attempt(false), EADDRINUSE);

    // The reservation is still held here, so the server has to be able to take the port in spite
    // of it.
    TestServer& server = Serve(
        [](const auto&, auto& res) { TestServer::Json(res, kVersionAnswer); }, reserved.port());
    EXPECT_EQ(server.port(), reserved.port());
    structVersionData record;
    std::vector<bool> completions;
    StartThread(server.port());
    thread->AddRequest(false, VersionMessage(&record, &completions));
    ASSERT_TRUE(DrainUntil([&] { return completions.size() == 1; }));
    EXPECT_EQ(record.idVersion, 42);
}

}  // namespace

namespace {

// Computes the next run from a fixed now. An exact match with the set time still belongs to today,
// and a weekday whose time has passed moves on by a full week: Tuesday the 15th at 16:00 gives the
// 22nd.
TEST(NextRunTime, DailyAndWeekdaySchedules) {
    updateSettingStruct settings;
    FakeScheduledRun scheduled;
    // 2026-12-15 is a Tuesday.
    const struct {
        // 0 means daily and 1 to 7 mean Monday to Sunday; the rows with 9 and -1 expect to be
        // treated as daily.
        int whenUpdate;
        int hour, minute, second;  // now, on 2026-12-15
        int timeHour, timeMinute;  // WhenUpdateTime
        int day, hour2, minute2;   // expected, in December 2026
    } cases[] = {
        {0, 14, 0, 0, 15, 0, 15, 15, 0},   // before today's time: today
        {0, 15, 0, 0, 15, 0, 15, 15, 0},   // exactly the time: still today (not due yet)
        {0, 15, 30, 0, 15, 0, 16, 15, 0},  // after it: tomorrow
        {0, 0, 0, 1, 0, 0, 16, 0, 0},      // midnight schedule just after midnight: the next one
        {2, 14, 0, 0, 15, 0, 15, 15, 0},   // Tuesday, today, time ahead: today
        {2, 16, 0, 0, 15, 0, 22, 15, 0},   // Tuesday, time passed: next Tuesday
        {3, 16, 0, 0, 15, 0, 16, 15, 0},   // Wednesday: tomorrow
        {1, 10, 0, 0, 15, 0, 21, 15, 0},   // Monday: next Monday
        {7, 10, 0, 0, 9, 30, 20, 9, 30},   // Sunday
        {9, 15, 30, 0, 15, 0, 16, 15, 0},  // out of range: daily
        {-1, 14, 0, 0, 15, 0, 15, 15, 0},  // out of range: daily
    };
    for (const auto& c : cases) {
        settings.WhenUpdate = c.whenUpdate;
        settings.WhenUpdateTime = EncodeTime(c.timeHour, c.timeMinute, 0);
        // Suspended and without a window: only its computation is used, and the settings must be
        // complete before it is created.
        const UpdateReadThread thread(true, nullptr, settings, scheduled);
        SetClockForTesting(
            [&] { return EncodeDateTime(2026, 12, 15, c.hour, c.minute, c.second); });
        // Compared as text to the second, because the times are floating-point numbers and might
        // differ in their last digits.
        EXPECT_EQ(DateTimeToStr(thread.NextRunTime(), FormatSettings::Russian()),
                  DateTimeToStr(EncodeDateTime(2026, 12, c.day, c.hour2, c.minute2, 0),
                                FormatSettings::Russian()))
            << "WhenUpdate " << c.whenUpdate << " at " << c.hour << ":" << c.minute;
    }
    // There is no fixture here to restore the clock, and the lambda refers to a loop variable that
    // no longer exists.
    SetClockForTesting(nullptr);
}

}  // namespace
