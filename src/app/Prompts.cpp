/*
 * Builds and runs the modal dialogs and keeps the pointer that decides which Prompts object
 * answers. A message box passes from MakeMessageBox, which gives it the icon, buttons and default
 * of its kind, to Exec, which runs and destroys it; the question methods then reduce the pressed
 * button to a bool. The file and folder dialogs live on the stack instead and return a path, or an
 * empty text when nothing was chosen. Code that takes its prompts from CurrentPrompts() gets one
 * shared DialogPrompts unless SetPrompts() has put in another object.
 */
#include "Prompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <utility>

namespace {

Prompts* gPrompts = nullptr;

// Takes ownership of a heap-allocated box. The guard turns null if the box is destroyed during
// exec(), so the delete then does nothing instead of freeing it twice. In that case exec() returns
// 0, which is neither Yes nor Retry, so a question counts as declined.
int Exec(QMessageBox* box) {
    // The box may go with its parent while a nested loop runs (a quit during the question).
    QPointer<QMessageBox> guard(box);
    const int result = box->exec();
    delete guard.data();
    return result;
}

}  // namespace

QMessageBox* MakeMessageBox(Prompts::Kind kind, QWidget* parent, const QString& caption,
                            const QString& text) {
    auto* box = new QMessageBox(parent);
    box->setWindowTitle(caption);
    box->setText(text);
    switch (kind) {
        case Prompts::Kind::Error:
            box->setIcon(QMessageBox::Critical);
            box->setStandardButtons(QMessageBox::Ok);
            break;
        case Prompts::Kind::YesNo:
            box->setIcon(QMessageBox::Information);
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            // The default is looked up among the box's buttons, so it has to follow
            // setStandardButtons().
            box->setDefaultButton(QMessageBox::Yes);
            break;
        case Prompts::Kind::ScheduledInstallQuestion:
            // Has effect only if set before the box is shown; everything else is shared with the
            // unscheduled question.
            box->setAttribute(Qt::WA_ShowWithoutActivating);
            [[fallthrough]];
        case Prompts::Kind::InstallQuestion:
            box->setIcon(QMessageBox::Information);
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->setDefaultButton(QMessageBox::No);
            break;
        case Prompts::Kind::YesNoWarning:
            box->setIcon(QMessageBox::Warning);
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->setDefaultButton(QMessageBox::No);
            break;
        case Prompts::Kind::RetryCancel:
            box->setIcon(QMessageBox::Information);
            box->setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
            box->setDefaultButton(QMessageBox::Retry);
            break;
    }
    // The texts of the operator's system, whether or not Qt's own translations are installed.
    const std::pair<QMessageBox::StandardButton, const char*> texts[] = {
        {QMessageBox::Ok, "OK"},        {QMessageBox::Yes, "Да"},        {QMessageBox::No, "Нет"},
        {QMessageBox::Retry, "Повтор"}, {QMessageBox::Cancel, "Отмена"},
    };
    // Runs after the switch because button() finds only buttons already added and gives null for
    // the rest. Changing the text leaves the button's identity alone, so exec() still returns
    // QMessageBox::Yes for "Да".
    for (const auto& [button, text] : texts) {
        if (QAbstractButton* b = box->button(button)) b->setText(QString::fromUtf8(text));
    }
    return box;
}

void DialogPrompts::Error(QWidget* parent, const QString& caption, const QString& text) {
    Exec(MakeMessageBox(Kind::Error, parent, caption, text));
}

bool DialogPrompts::YesNo(QWidget* parent, const QString& caption, const QString& text) {
    return Exec(MakeMessageBox(Kind::YesNo, parent, caption, text)) == QMessageBox::Yes;
}

bool DialogPrompts::RetryCancel(QWidget* parent, const QString& caption, const QString& text) {
    return Exec(MakeMessageBox(Kind::RetryCancel, parent, caption, text)) == QMessageBox::Retry;
}

bool DialogPrompts::InstallQuestion(QWidget* parent, const QString& caption, const QString& text,
                                    bool scheduled) {
    // The zero timer below cannot fire before Exec() starts the event loop, by which time the box
    // is visible. With the box as its context, the callback is dropped if the box is destroyed
    // first.
    QMessageBox* box = MakeMessageBox(
        scheduled ? Kind::ScheduledInstallQuestion : Kind::InstallQuestion, parent, caption, text);
    // The box's own taskbar entry flashes once it is shown.
    if (scheduled) QTimer::singleShot(0, box, [box] { QApplication::alert(box); });
    return Exec(box) == QMessageBox::Yes;
}

bool DialogPrompts::YesNoWarning(QWidget* parent, const QString& caption, const QString& text) {
    return Exec(MakeMessageBox(Kind::YesNoWarning, parent, caption, text)) == QMessageBox::Yes;
}

// No caller supplies a parent here: without an active window it is null and the box stands alone.
void DialogPrompts::ShowException(const QString& text) {
    Exec(MakeMessageBox(Kind::Error, QApplication::activeWindow(),
                        QCoreApplication::applicationName(), text));
}

QString FolderBrowserStartDirectory() {
    // A start folder that does not exist would be typed in as the name to choose, with the choice
    // greyed out.
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // An empty location, or a plain file in the folder's place, fails isDir() too and leads to the
    // home folder.
    return QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
}

QString DialogPrompts::ChooseFolder(QWidget* parent, const QString& title) {
    // Starts at the desktop rather than at the current path: nothing is preselected.
    QFileDialog dialog(parent, title, FolderBrowserStartDirectory());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    // Normalises the path as text: "/srv/a/../b/" becomes "/srv/b".
    return QDir::cleanPath(dialog.selectedFiles().constFirst());
}

QString DialogPrompts::ChooseSaveFile(QWidget* parent, const QString& filter,
                                      const QString& proposedName) {
    QFileDialog dialog(parent, QStringLiteral("Сохранить как"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    // A name typed without an extension is used as typed, and an existing file is replaced.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
}

void DialogPrompts::RunModal(QDialog& dialog) { dialog.exec(); }

void DialogPrompts::Beep() { QApplication::beep(); }

// The fallback is built on the first call and lives until the program ends. The pointer is read on
// each call, so a reference kept from earlier does not follow a later SetPrompts().
Prompts& CurrentPrompts() {
    static DialogPrompts real;
    return gPrompts ? *gPrompts : real;
}

// The object is not owned: it must stay alive until it is replaced or null is set.
void SetPrompts(Prompts* prompts) { gPrompts = prompts; }

QFont WindowFont() {
    QFont font(QStringList{QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    return font;
}
