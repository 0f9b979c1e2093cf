#include <QIcon>
#include <QMessageBox>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>

#include "Application.h"
#include "MainForm.h"
#include "Prompts.h"
#include "RollbackCommand.h"
#include "TerminationSignals.h"

int main(int argc, char** argv) {
    // Unattended stations have no display: their commands run before any window would.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--rollback")
            return RunRollbackCommand(std::cout, std::cerr);
    }
    TalvikApplication app(argc, argv);
    try {
        QApplication::setApplicationName(QStringLiteral("talvik-update-client"));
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
