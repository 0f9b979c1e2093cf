#pragma once

#include <QString>

class QDialog;
class QFont;
class QMessageBox;
class QWidget;

// Every modal exchange with the operator goes through here: message boxes, the file and folder
// dialogs and modal forms, and the beep that refuses a key. The window never opens one itself,
// so tests answer them from a script.
class Prompts {
  public:
    enum class Kind {
        Error,
        YesNo,
        RetryCancel,
        YesNoWarning,
        InstallQuestion,
        // Asked by the schedule: shown without taking the keyboard from another application.
        ScheduledInstallQuestion
    };

    virtual ~Prompts() = default;

    // An operator's mistake or a refused command: error icon, OK button.
    virtual void Error(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Questions with the information icon; true for Yes / Retry.
    virtual bool YesNo(QWidget* parent, const QString& caption, const QString& text) = 0;
    virtual bool RetryCancel(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A question whose Yes undoes what the operator did before: the warning icon, and No as its
    // default, so that a stray Enter changes nothing.
    virtual bool YesNoWarning(QWidget* parent, const QString& caption, const QString& text) = 0;
    // Whether to install: the information icon, and No as its default, so that an Enter meant
    // for another window installs nothing. The schedule's question (`scheduled`) also leaves the
    // keyboard where it is until the operator clicks it, and asks the taskbar for attention.
    virtual bool InstallQuestion(QWidget* parent, const QString& caption, const QString& text,
                                 bool scheduled) = 0;
    // The application's standard error display for errors no handler caught.
    virtual void ShowException(const QString& text) = 0;
    // A folder chosen by the operator, or an empty text when cancelled.
    virtual QString ChooseFolder(QWidget* parent, const QString& title) = 0;
    // A file name to save to, or an empty text when cancelled.
    virtual QString ChooseSaveFile(QWidget* parent, const QString& filter,
                                   const QString& proposedName) = 0;
    // Shows a modal form until the operator closes it.
    virtual void RunModal(QDialog& dialog) = 0;
    // The system's warning sound, for a key a field refuses.
    virtual void Beep() = 0;
};

// The real dialogs.
class DialogPrompts : public Prompts {
  public:
    void Error(QWidget* parent, const QString& caption, const QString& text) override;
    bool YesNo(QWidget* parent, const QString& caption, const QString& text) override;
    bool RetryCancel(QWidget* parent, const QString& caption, const QString& text) override;
    bool YesNoWarning(QWidget* parent, const QString& caption, const QString& text) override;
    bool InstallQuestion(QWidget* parent, const QString& caption, const QString& text,
                         bool scheduled) override;
    void ShowException(const QString& text) override;
    QString ChooseFolder(QWidget* parent, const QString& title) override;
    QString ChooseSaveFile(QWidget* parent, const QString& filter,
                           const QString& proposedName) override;
    void RunModal(QDialog& dialog) override;
    void Beep() override;
};

// The message box the real prompts show for `kind`, built but not shown.
QMessageBox* MakeMessageBox(Prompts::Kind kind, QWidget* parent, const QString& caption,
                            const QString& text);

// Where the folder browser opens: the desktop folder, or the home folder where there is none.
QString FolderBrowserStartDirectory();

// The prompts in use; DialogPrompts unless a test has put others in place (null restores them).
Prompts& CurrentPrompts();
void SetPrompts(Prompts* prompts);

// The font of the client's windows: Tahoma where it is installed, else a face with the same
// Cyrillic coverage.
QFont WindowFont();
