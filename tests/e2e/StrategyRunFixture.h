// The reader thread with the real strategies against the reference server's request handler,
// served on 127.0.0.1, with a temporary repository, installation directory and settings file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RequestHandler.h"
#include "engine/UpdateReadThread.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "strategies/Strategies.h"
#include "support/FakeWindowPort.h"
#include "support/TestServer.h"

namespace talvik {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

enum Catalogue { kLastVersionInfo = 0, kAvailable = 1, kFull = 2, kLastUpdate = 3, kRange = 4 };

class StrategyRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Parameterised tests are named "Name/0".
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '-');
        root =
            fs::temp_directory_path() / ("talvik-e2e-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(root);
        fs::create_directories(install());
        fs::create_directories(repo());
        SetUserFormatSettings(FormatSettings::Russian());
        clock = EncodeDateTime(2026, 12, 15, 10, 0, 0);
        SetClockForTesting([this] { return clock.load(); });
        SetSettingFilePathForTesting(ini().string());
        settings.ip = "127.0.0.1";
        settings.pathUpdating = install().string();
        settings.typeUpdate = 0;
        FormMain = &window;
    }
    void TearDown() override {
        thread.reset();
        server.reset();
        for (CreatorStrategy* c : strategyCatalogue) DropStrategy(*c);
        FormMain = nullptr;
        SetClockForTesting(nullptr);
        SetSettingFilePathForTesting("");
        fs::remove_all(root);
    }

    fs::path repo() const { return root / "repo"; }
    fs::path install() const { return root / "install"; }
    fs::path ini() const { return root / "settingUpdateClient.ini"; }

    void AddUpdate(int number, const std::map<std::string, std::string>& files,
                   const std::string& description = "Обновление") {
        const fs::path folder = repo() / std::to_string(number);
        WriteFile(folder / "meta", "date=2017-03-01 10:30:00\ndescription=" + description + "\n");
        fs::create_directories(folder / "files");
        for (const auto& [path, contents] : files) WriteFile(folder / "files" / path, contents);
    }
    // Files "f01.txt" ... in update `number`.
    void AddUpdateWithFiles(int number, int count) {
        std::map<std::string, std::string> files;
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "dir/f%03d.txt", i);
            files[name] = "update " + std::to_string(number) + " file " + std::to_string(i);
        }
        AddUpdate(number, files);
    }
    void SetInstalledVersion(int version) { WriteIdVersion(ini().string(), version); }
    int InstalledVersion() const { return ReadIdVersion(ini().string()); }

    // Serves the repository; `tamper` may change an answer before it goes out.
    void StartServer(std::function<void(const std::string& body, Answer&)> tamper = {},
                     int port = 0) {
        handler = std::make_unique<RequestHandler>(Repository::Scan(repo()), "%d.%m.%Y %H:%M:%S",
                                                   std::size_t{64} << 20);
        server = std::make_unique<TestServer>(
            [this, tamper](const auto& req, auto& res) {
                Answer answer = handler->Handle(req.body);
                if (tamper) tamper(req.body, answer);
                res.status = answer.status;
                std::string text = answer.text;
                if (answer.file) text += answer.file->hex;
                text += answer.tail;
                if (sendAnswer && sendAnswer(answer, text, res)) return;
                if (cutAnswer && cutAnswer(answer)) {
                    // Half of the announced bytes, then the connection goes.
                    res.set_content_provider(
                        text.size(), "application/json; charset=utf-8",
                        [text](std::size_t, std::size_t, httplib::DataSink& sink) {
                            sink.write(text.data(), text.size() / 2);
                            return false;
                        });
                    return;
                }
                TestServer::Json(res, text);
            },
            port);
        settings.port = server->port();
    }
    // Cuts the connection in the middle of the answer to the requests it picks.
    std::function<bool(const Answer&)> cutAnswer;
    // Sends the answers it picks (returns true for) its own way; `text` is the whole answer.
    std::function<bool(const Answer&, const std::string& text, httplib::Response&)> sendAnswer;

    void StartThread() {
        thread = std::make_unique<UpdateReadThread>(false, &window, settings, scheduledRun);
    }
    void Run(Catalogue entry) { StartRun(*strategyCatalogue[entry], *thread); }
    bool WaitIdle(CreatorStrategy& creator) {
        return DrainUntil([&] { return creator.strategy && creator.strategy->IsIdle(); });
    }
    // Starts a run and waits until its end line has reached the window's log.
    bool RunToEnd(Catalogue entry) {
        const std::size_t ended = TextsStartingWith("Запрос завершён: ").size();
        Run(entry);
        return DrainUntil([&] { return TextsStartingWith("Запрос завершён: ").size() > ended; });
    }
    // Waits until the reader thread has made a pass (and so has its next scheduled time).
    void WaitForThreadRunning() {
        ASSERT_TRUE(DrainUntil(
            [&] { return !TextsStartingWith("Старт запроса по расписанию: ").empty(); }));
        ASSERT_TRUE(RunToEnd(kAvailable));
    }
    // Sets the clock, then waits until the reader thread has made a whole pass that read it, so
    // what that pass did not do does not happen at that time, however slow the machine.
    void PassAt(TDateTime time) {
        clock = time;
        // The pass under way may have read the clock before it changed; the next one cannot.
        const std::uint64_t sleeps = thread->SleepsBegun();
        ASSERT_TRUE(DrainUntil([&] { return thread->SleepsBegun() >= sleeps + 2; }));
    }
    std::vector<std::string> Bodies() const { return server->bodies(); }
    std::vector<std::string> TextsStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& t : window.LogTexts()) {
            if (t.rfind(prefix, 0) == 0) out.push_back(t);
        }
        return out;
    }

    fs::path root;
    std::atomic<double> clock{0};
    FakeWindowPort window;
    updateSettingStruct settings;
    std::unique_ptr<RequestHandler> handler;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<UpdateReadThread> thread;
};

inline std::string FileRequest(int kind, int version, int index) {
    return R"({"requestKey":")" + std::to_string(kind) + R"(","idVersion":")" +
           std::to_string(version) + R"(","IndexFile":")" + std::to_string(index) + R"("})";
}

}  // namespace talvik
