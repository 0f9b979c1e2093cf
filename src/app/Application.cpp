/*
 * Guards Qt's event dispatch against escaping exceptions and dresses an already created
 * application object with Qt's Russian texts and the style sheet.
 */
#include "Application.h"

#include <QFile>
#include <QLibraryInfo>
#include <QTranslator>
#include <exception>

#include "Prompts.h"

TalvikApplication::TalvikApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TalvikApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        CurrentPrompts().ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        CurrentPrompts().ShowException(QString());
    }
    // Reached only after an exception: the event counts as not handled.
    return false;
}

bool InstallRussianQtTranslations(QCoreApplication& app) {
    // Installing a translator does not pass ownership, so the application is made its parent and
    // keeps it alive while it is in use.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ru"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

QColor TalvikErrorColour() { return QColor(0xb3, 0x26, 0x1e); }

bool ApplyTalvikTheme(QApplication& app, QString* error) {
    QFile file(QStringLiteral(":/TalvikTheme.qss"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Callers that need no reason may pass null.
        if (error) {
            *error = QStringLiteral("Не удалось загрузить стиль \"TalvikTheme\": %1")
                         .arg(file.errorString());
        }
        return false;
    }
    app.setStyleSheet(QString::fromUtf8(file.readAll()));
    return true;
}
