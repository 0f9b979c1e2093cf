#pragma once

#include <QApplication>
#include <QObject>
#include <QString>

class QSocketNotifier;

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

// Applies the style sheet "TalvikTheme" carried in the resources. On failure returns false and
// puts the reason into `error`; the default look stays.
bool ApplyTalvikTheme(QApplication& app, QString* error);

// Turns SIGTERM and SIGINT into a queued signal on the main thread (a self-pipe watched by a
// socket notifier), so the client can close in order instead of dying mid-write.
class TerminationSignals : public QObject {
    Q_OBJECT
  public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

  signals:
    void terminationRequested(int signalNumber);

  private:
    void ReadPipe();
    QSocketNotifier* notifier = nullptr;
};
