#pragma once

#include <QObject>

class QSocketNotifier;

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
