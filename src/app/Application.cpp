#include "Application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTranslator>
#include <cerrno>
#include <exception>

#include "Prompts.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTerminationSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TalvikApplication::TalvikApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TalvikApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        CurrentPrompts().ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        CurrentPrompts().ShowException(QString());
    }
    return false;
}

bool InstallRussianQtTranslations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ru"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

bool ApplyTalvikTheme(QApplication& app, QString* error) {
    QFile file(QStringLiteral(":/TalvikTheme.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error) {
            *error = QStringLiteral("Не удалось загрузить стиль \"TalvikTheme\": %1")
                         .arg(file.errorString());
        }
        return false;
    }
    app.setStyleSheet(QString::fromUtf8(file.readAll()));
    return true;
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
    ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::ReadPipe);
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    delete notifier;
    for (int& fd : gSignalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::ReadPipe() {
    unsigned char byte = 0;
    if (::read(gSignalPipe[0], &byte, 1) == 1) emit terminationRequested(byte);
}
