#pragma once

#include <httplib.h>

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DemoRepository.h"
#include "Prompts.h"
#include "Repository.h"
#include "RequestHandler.h"
#include "support/PacedAnswers.h"
#include "support/TestServer.h"

namespace talvik {

// The child of `root` named `name`, of type T. A missing one fails the test at the line that asked
// for it; QtTest cannot go on with a test function after that, so the run stops there instead of
// using a null pointer.
template <class T>
T* Find(const QObject* root, const char* name,
        std::source_location where = std::source_location::current()) {
    if (T* found = root->findChild<T*>(QLatin1String(name))) return found;
    const QByteArray message =
        QByteArray("no ") + T::staticMetaObject.className() + " named \"" + name + '"';
    QTest::qFail(message.constData(), where.file_name(), static_cast<int>(where.line()));
    throw std::logic_error(message.toStdString());
}

// Answers the window's questions and dialogs from a script and records what was asked.
class ScriptedPrompts : public Prompts {
  public:
    struct Asked {
        Kind kind;
        QString caption;
        QString text;
    };

    std::vector<Asked> asked;
    QStringList exceptions;
    std::deque<bool> answers;  // next answers to questions; an empty script answers No / Cancel
    std::function<void(const Asked&)> onQuestion;
    QString folderAnswer;  // empty: cancelled
    QStringList folderTitles;
    QString saveAnswer;  // empty: cancelled
    QStringList saveFilters, saveProposals;
    std::function<void(QDialog&)> onModal;
    int modalsShown = 0;
    int beeps = 0;

    void Error(QWidget*, const QString& caption, const QString& text) override {
        asked.push_back({Kind::Error, caption, text});
    }
    bool YesNo(QWidget*, const QString& caption, const QString& text) override {
        return Answer(Kind::YesNo, caption, text);
    }
    bool RetryCancel(QWidget*, const QString& caption, const QString& text) override {
        return Answer(Kind::RetryCancel, caption, text);
    }
    bool YesNoWarning(QWidget*, const QString& caption, const QString& text) override {
        return Answer(Kind::YesNoWarning, caption, text);
    }
    bool InstallQuestion(QWidget*, const QString& caption, const QString& text,
                         bool scheduled) override {
        return Answer(scheduled ? Kind::ScheduledInstallQuestion : Kind::InstallQuestion, caption,
                      text);
    }
    void ShowException(const QString& text) override { exceptions << text; }
    QString ChooseFolder(QWidget*, const QString& title) override {
        folderTitles << title;
        return folderAnswer;
    }
    QString ChooseSaveFile(QWidget*, const QString& filter, const QString& proposed) override {
        saveFilters << filter;
        saveProposals << proposed;
        return saveAnswer;
    }
    void RunModal(QDialog& dialog) override {
        ++modalsShown;
        if (onModal) onModal(dialog);
    }
    void Beep() override { ++beeps; }

  private:
    bool Answer(Kind kind, const QString& caption, const QString& text) {
        asked.push_back({kind, caption, text});
        if (onQuestion) onQuestion(asked.back());
        if (answers.empty()) return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// Puts `prompts` in place for the life of the guard.
class PromptsInUse {
  public:
    explicit PromptsInUse(Prompts& prompts) { SetPrompts(&prompts); }
    ~PromptsInUse() { SetPrompts(nullptr); }
    PromptsInUse(const PromptsInUse&) = delete;
    PromptsInUse& operator=(const PromptsInUse&) = delete;
};

inline QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// The reference server's request handler over the demo repository, on 127.0.0.1. A gate, when
// set, holds every answer until it returns true (checked from the server's thread).
class ReferenceServer {
  public:
    // `extend` adds to the demo repository before it is read.
    explicit ReferenceServer(const std::filesystem::path& repository,
                             const std::function<void(const std::filesystem::path&)>& extend = {}) {
        WriteDemoRepository(repository);
        if (extend) extend(repository);
        handler_ = std::make_unique<RequestHandler>(Repository::Scan(repository),
                                                    "%d.%m.%Y %H:%M:%S", std::size_t{16} << 20);
        server_ = std::make_unique<TestServer>([this](const auto& req, auto& res) {
            if (gate) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!gate() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            Answer answer = handler_->Handle(req.body);
            res.status = answer.status;
            std::string text = answer.text;
            if (answer.file) text += answer.file->hex;
            text += answer.tail;
            if (paced && paced(answer)) {
                pacer.Send(res, text, true);
                return;
            }
            TestServer::Json(res, text);
        });
    }
    ~ReferenceServer() { pacer.ReleaseAll(); }
    int port() const { return server_->port(); }
    std::size_t received() const { return server_->received().size(); }

    std::function<bool()> gate;
    // The answers it picks go out piece by piece, with their length, as the pacer lets them.
    std::function<bool(const Answer&)> paced;
    PacedAnswers pacer{6};

  private:
    std::unique_ptr<RequestHandler> handler_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace talvik
