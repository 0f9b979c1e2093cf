#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "Application.h"
#include "CommandLine.h"
#include "MainForm.h"
#include "Prompts.h"
#include "TerminationSignals.h"
#include "audit/AuditCommands.h"
#include "platform/Files.h"
#include "platform/Privileges.h"
#include "settings/Settings.h"
#include "strategies/ClientFiles.h"

namespace {

// Root's commands (a cron job's rollback, say) act on state the station's operators can write:
// run as root they would write wherever a forged backup or setting led them. So they become the
// station's own account first; where there is none, they refuse state that others can change.
// Empty when the command may go on, else why not.
std::string BecomeTheStationsAccount() {
    if (::geteuid() != 0) return {};
    std::string why;
    if (::getpwnam(talvik::kStationUser) != nullptr) {
        if (talvik::DropRootTo(talvik::kStationUser, talvik::kStationGroup, why)) return {};
        return "cannot run: " + why + "\n";
    }
    const std::string settingsFile = talvik::SettingFilePath();
    std::vector<std::string> state = talvik::StatePathsBeside(settingsFile);
    state.insert(state.begin(), std::filesystem::path(settingsFile).parent_path().string());
    const std::string writable = talvik::WritableByOthersThanRoot(state);
    if (writable.empty()) return {};
    return "cannot run as root: " + writable +
           " can be changed by accounts other than root, and there is no account " +
           talvik::kStationUser + " to run as; run the command as an operator of the station\n";
}

// The commands of unattended stations: no window, so no display either.
int RunWithoutWindow(int argc, char** argv) {
    if (const std::string refused = BecomeTheStationsAccount(); !refused.empty()) {
        std::fwrite(refused.data(), 1, refused.size(), stderr);
        return talvik::kCommandCannotRun;
    }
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
