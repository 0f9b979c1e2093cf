#pragma once

#include <QApplication>
#include <QColor>
#include <QObject>
#include <QString>

// The application object: an exception that leaves an event handler is shown by the standard
// error display and the application goes on.
class TalvikApplication : public QApplication {
    Q_OBJECT
  public:
    TalvikApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Loads Qt's own Russian texts (the buttons of message boxes and dialogs). False when missing.
bool InstallRussianQtTranslations(QCoreApplication& app);

// The theme's colour for what went wrong, readable on its white and slate surfaces.
QColor TalvikErrorColour();

// Applies the style sheet "TalvikTheme" carried in the resources. On failure returns false and
// puts the reason into `error`; the default look stays.
bool ApplyTalvikTheme(QApplication& app, QString* error);
