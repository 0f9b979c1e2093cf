#include <sys/stat.h>

#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <memory>

#include "Application.h"
#include "CommandLine.h"
#include "MainForm.h"
#include "Prompts.h"
#include "TerminationSignals.h"
#include "audit/AuditCommands.h"
#include "platform/Files.h"
#include "settings/Settings.h"

namespace {

// The commands of unattended stations: no window, so no display either.
int RunWithoutWindow(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talvik-update-client"));
    QCoreApplication::setApplicationVersion(ApplicationVersion());
    CommandLineRun run;
    try {
        run = RunCommandLine(QCoreApplication::arguments(), talvik::SettingFilePath());
    } catch (const std::exception& e) {
        run = {talvik::kCommandCannotRun, {}, std::string("cannot run: ") + e.what() + "\n"};
    }
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    std::fwrite(run.errors.data(), 1, run.errors.size(), stderr);
    return run.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument makes a command line, and only the parser says whether it is a good one: a
    // typo must get the usage, not a window, which on a station without a display aborts. So the
    // window takes no options of Qt's own either (-platform, -style); their environment variables
    // serve instead.
    talvik::RaiseOpenFileLimit();
    // Every operator of the station's group works on the same state and installation: what one
    // creates, the next must be able to replace.
    ::umask(002);
    if (argc > 1) return RunWithoutWindow(argc, argv);

    TalvikApplication app(argc, argv);
    try {
        QApplication::setApplicationName(QStringLiteral("talvik-update-client"));
        QApplication::setApplicationVersion(ApplicationVersion());
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/app.svg")));
        // The window decides when the client ends: hiding it in the tray or closing a dialog
        // while it is hidden must not end the application.
        QApplication::setQuitOnLastWindowClosed(false);
        QApplication::setFont(WindowFont());
        InstallRussianQtTranslations(app);
        QString themeError;
        if (!ApplyTalvikTheme(app, &themeError)) {
            QMessageBox::critical(nullptr, QApplication::applicationName(), themeError);
        }

        TerminationSignals termination;
        auto form = std::make_unique<TFormMain>();
        QObject::connect(form.get(), &TFormMain::quitRequested, &app, &QApplication::quit);
        QObject::connect(&termination, &TerminationSignals::terminationRequested, &app, [&] {
            // Questions open at this moment are answered No and their loops end with the main one.
            form->PrepareForShutdown();
            QApplication::exit(0);
        });
        form->show();
        app.exec();
        // Stops the reader thread; the hand-overs it still makes are served meanwhile.
        form.reset();
    } catch (const std::exception& e) {
        CurrentPrompts().ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        CurrentPrompts().ShowException(QString());
    }
    return 0;
}
