#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/MainWindowPort.h"
#include "platform/MainThread.h"

namespace talvik {

// A main window that records what it is shown and answers questions from a script. Its calls
// arrive on the test thread, which plays the main thread by draining the call queue.
class FakeWindowPort : public MainWindowPort {
  public:
    struct Question {
        std::string kind;  // "YesNo", "RetryCancel" or "YesNoWarning"
        std::string caption;
        std::string text;
        bool scheduled = false;
    };

    std::vector<std::string> log;  // top line first, as the list shows it
    std::vector<int> progress;     // every position set, in order
    // Every file progress shown, in order; nothing where the line was cleared.
    std::vector<std::optional<FileProgress>> fileProgress;
    std::string heading = "Для получения информации о последнем обновлении выполните запрос";
    bool headingBold = false;
    std::string details;
    bool trayVisible = false;
    std::string balloonText;
    std::vector<std::pair<std::string, int>> balloonsShown;
    std::vector<Question> questions;
    std::deque<bool> answers;  // next answers; an empty script answers No / Cancel
    std::vector<std::vector<InfoUpdate>> dialogs;
    std::vector<std::pair<TDateTime, std::string>> checks;  // every last check reported
    // Runs while the dialog is "open", on the main thread, before it closes.
    std::function<void()> whileDialogOpen;
    // Runs when a question is asked, before it is answered.
    std::function<void(const Question&)> onQuestion;

    void InsertLogLine(const std::string& line) override { log.insert(log.begin(), line); }
    void SetProgressPosition(int position) override { progress.push_back(position); }
    void SetFileProgress(const std::optional<FileProgress>& shown) override {
        fileProgress.push_back(shown);
    }
    std::string HeadingText() const override { return heading; }
    void SetHeading(const std::string& text, bool bold) override {
        heading = text;
        headingBold = bold;
    }
    void SetDetails(const std::string& text) override { details = text; }
    bool IsTrayIconVisible() const override { return trayVisible; }
    void SetBalloonText(const std::string& text) override { balloonText = text; }
    void ShowBalloon(const std::string& text, int timeoutMs) override {
        balloonText = text;
        balloonsShown.emplace_back(text, timeoutMs);
    }
    bool AskYesNo(const std::string& caption, const std::string& text, bool scheduled) override {
        return Answer("YesNo", caption, text, scheduled);
    }
    bool AskRetryCancel(const std::string& caption, const std::string& text) override {
        return Answer("RetryCancel", caption, text);
    }
    bool AskYesNoWarning(const std::string& caption, const std::string& text) override {
        return Answer("YesNoWarning", caption, text);
    }
    void SetLastCheck(TDateTime time, const std::string& summary) override {
        checks.emplace_back(time, summary);
    }
    void ShowAvailableUpdatesDialog(const std::vector<InfoUpdate>* list) override {
        dialogs.push_back(list ? *list : std::vector<InfoUpdate>{});
        if (whileDialogOpen) whileDialogOpen();
    }

    // The log's texts without their time stamps, oldest first.
    std::vector<std::string> LogTexts() const {
        std::vector<std::string> texts;
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            const auto pos = it->find("  ");
            texts.push_back(pos == std::string::npos ? *it : it->substr(pos + 2));
        }
        return texts;
    }
    std::size_t CountLinesStartingWith(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& t : LogTexts()) n += t.rfind(prefix, 0) == 0;
        return n;
    }

  private:
    bool Answer(const char* kind, const std::string& caption, const std::string& text,
                bool scheduled = false) {
        questions.push_back({kind, caption, text, scheduled});
        if (onQuestion) onQuestion(questions.back());
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Plays the main thread until `done` holds; false when `timeout` passes first. Conditions that no
// main-thread call changes (a server's counters) are looked at again every few milliseconds.
inline bool DrainUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (MainThread::WaitUntil(done, std::chrono::milliseconds(5))) return true;
    }
    return done();
}

}  // namespace talvik
