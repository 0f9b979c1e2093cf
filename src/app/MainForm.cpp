#include "MainForm.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <exception>
#include <filesystem>
#include <optional>

#include "Application.h"
#include "AvailableUpdates.h"
#include "LogExport.h"
#include "Prompts.h"
#include "SpinEdit.h"
#include "audit/Backup.h"
#include "audit/Journal.h"
#include "audit/Rollback.h"
#include "audit/StationLock.h"
#include "engine/UpdateReadThread.h"
#include "platform/ConvertError.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"
#include "platform/IntegerText.h"
#include "platform/MainThread.h"
#include "platform/ShownText.h"
#include "settings/Settings.h"
#include "strategies/Strategy.h"

using talvik::CreatorStrategy;
using talvik::DateTimeParts;
using talvik::DateTimeToStr;
using talvik::DecodeDateTime;
using talvik::DropStrategy;
using talvik::EConvertError;
using talvik::EncodeTime;
using talvik::FormMain;
using talvik::InfoUpdate;
using talvik::JournalBeside;
using talvik::JournalError;
using talvik::LoadSettings;
using talvik::ReadVersionHistory;
using talvik::RecordedInstallation;
using talvik::RollBackLastInstallation;
using talvik::RollbackOutcome;
using talvik::RollbackReport;
using talvik::SkippedLineText;
using talvik::VersionHistory;
namespace MainThread = talvik::MainThread;
using talvik::kCatalogueSize;
using talvik::Now;
using talvik::SaveSettings;
using talvik::scheduledRun;
using talvik::SettingFilePath;
using talvik::StartRun;
using talvik::strategyCatalogue;
using talvik::StrToInt;
using talvik::TDateTime;
using talvik::TimeOf;
using talvik::TryStrToInt;
using talvik::UpdateReadThread;
using talvik::updateSettingStruct;

namespace {

const QString kBalloonTitle = QStringLiteral("Клиет обновлений \"Тальвик\"");
const QString kErrorCaption = QStringLiteral("Ошибка!");
const QString kCloseQuestion = QStringLiteral("Вы уверены, что хотите закрыть приложение?");
const QString kTrayToolTip = QStringLiteral("Клиент обновлений \"Тальвик\"");
const QString kQuestionWaits = QStringLiteral("Ждёт ответа вопрос об установке обновления");

QString Q(const std::string& text) { return QString::fromStdString(text); }

void SelectOrFirst(QComboBox* box, int index) {
    box->setCurrentIndex(index >= 0 && index < box->count() ? index : 0);
}

// dd.mm.yyyy hh:mm, whatever the locale: the status lines read the same on every station.
QString ToMinute(TDateTime value) {
    const DateTimeParts t = DecodeDateTime(value);
    return QString::asprintf("%02d.%02d.%04d %02d:%02d", t.day, t.month, t.year, t.hour, t.minute);
}

// The version the settings file records; a file that cannot be read shows as none, and loading
// it says why.
std::int32_t InstalledVersion() {
    try {
        return talvik::ReadIdVersion(SettingFilePath());
    } catch (const std::exception&) {
        return -1;
    }
}

bool DirectoryExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

TFormMain::TFormMain(QWidget* parent) : QWidget(parent), prompts(CurrentPrompts()) {
    setObjectName(QStringLiteral("FormMain"));
    FormMain = this;
    // Calls handed over by the reader thread run on the next turn of the event loop.
    MainThread::SetWakeHandler([] {
        if (qApp) {
            QMetaObject::invokeMethod(
                qApp, [] { MainThread::ProcessPending(); }, Qt::QueuedConnection);
        }
    });
    BuildControls();
    FormCreate();
    UpdateStatusLines();
}

TFormMain::~TFormMain() {
    shuttingDown = true;
    TimerUpdateToolbars->stop();
    if (readThread) StopReaderThread();
    readThread.reset();
    // A run whose thread is gone can never end; a later window must find its kind free.
    DropCatalogueStrategies();
    if (FormMain == this) FormMain = nullptr;
}

void TFormMain::FormCreate() {
    // What root's window creates belongs to root: the operators who come after may be unable to
    // replace it.
    if (::geteuid() == 0) {
        LogLine("Клиент обновлений запущен от имени root: созданные им файлы принадлежат root");
    }
    try {
        LoadSettings(storedSettings);
    } catch (const std::exception& e) {
        prompts.ShowException(QString::fromUtf8(e.what()));
        return;
    }
    ActionSave->setEnabled(false);
    if (!DirectoryExists(storedSettings.pathUpdating)) {
        prompts.Error(this, kErrorCaption,
                      QStringLiteral("Дирректории для обновления не существует: ") +
                          Q(storedSettings.pathUpdating));
        return;
    }
    FillSettingsPage();
    if (storedSettings.autoStart) CreateReaderThread();
}

void TFormMain::FillSettingsPage() {
    SelectOrFirst(ComboBox_TypeUpdate, storedSettings.typeUpdate);
    SelectOrFirst(ComboBox_WhenUpdate, storedSettings.WhenUpdate);
    const DateTimeParts time = DecodeDateTime(TimeOf(storedSettings.WhenUpdateTime));
    DateTimePicker_WhenUpdateTime->setTime(QTime(time.hour, time.minute, time.second));
    Edit_IP->setText(Q(storedSettings.ip));
    spinEdit_port->SetValue(storedSettings.port);
    Edit_updatePath->setText(Q(storedSettings.pathUpdating));
    CheckBox_AutoStart->setChecked(storedSettings.autoStart);
}

// ---- The reader thread --------------------------------------------------------------------

bool TFormMain::ReaderThreadRunning() const { return readThread && !readThread->Finished(); }

void TFormMain::CreateReaderThread() {
    readThread = std::make_unique<UpdateReadThread>(false, this, storedSettings, scheduledRun);
}

void TFormMain::StopReaderThread() {
    // While we wait, a hand-over of the thread may open a modal question whose event loop would
    // let these commands run again inside the wait.
    waitingForThread = true;
    ActionStart->setEnabled(false);
    ActionStop->setEnabled(false);
    ActionRollback->setEnabled(false);
    ActionRequest->setEnabled(false);
    ComboBox_ActionRequest->setEnabled(false);
    readThread->Terminate();
    readThread->WaitFor();
    waitingForThread = false;
}

void TFormMain::DropCatalogueStrategies() {
    for (CreatorStrategy* creator : strategyCatalogue) DropStrategy(*creator);
}

void TFormMain::ToolButton_StartUpdateClick() {
    if (waitingForThread) return;
    if (readThread) {
        StopReaderThread();
        readThread.reset();
    }
    // Runs started on the old thread ended with it, unfinished; their kinds must be free again.
    DropCatalogueStrategies();
    CreateReaderThread();
    TimerUpdateToolbarsTimer();
}

void TFormMain::ToolButton_StopUpdateClick() {
    if (waitingForThread || !readThread) return;
    StopReaderThread();
    DropCatalogueStrategies();
    TimerUpdateToolbarsTimer();
}

void TFormMain::Button_ActionRequestClick() {
    StartRequest(ComboBox_ActionRequest->currentIndex());
}

void TFormMain::StartRequest(int index) {
    if (waitingForThread) return;
    if (index < 0 || index >= static_cast<int>(kCatalogueSize)) return;
    if (readThread && readThread->Finished()) {
        // A request queued on an ended thread would never be sent and would keep its kind busy
        // for good; it gets a new thread like a window that has none.
        readThread.reset();
        DropCatalogueStrategies();
    }
    if (!readThread) CreateReaderThread();
    StartRun(*strategyCatalogue[index], *readThread);
    // The thread hands its lines over between exchanges; one that waits on a silent server
    // would hold the operator's own request back until it gives up.
    readThread->FlushLog();
    TimerUpdateToolbarsTimer();
}

void TFormMain::TimerUpdateToolbarsTimer() {
    if (waitingForThread) return;
    const bool running = ReaderThreadRunning();
    ActionStart->setEnabled(!running);
    ActionStop->setEnabled(running);
    // A rollback beside a run could undo files the run is putting in place.
    ActionRollback->setEnabled(!running);
    ComboBox_ActionRequest->setEnabled(ActionStop->isEnabled());
    ActionRequest->setEnabled(ActionStop->isEnabled());
    N3->setEnabled(ActionRequest->isEnabled());
    UpdateStatusLines();
}

void TFormMain::UpdateStatusLines() {
    const std::int32_t installed = InstalledVersion();
    const QString version = installed == -1
                                ? QStringLiteral("Версия не установлена")
                                : QStringLiteral("Установлена версия %1").arg(installed);
    const QString last =
        QStringLiteral("Последняя проверка: ") +
        (lastCheckTime ? ToMinute(*lastCheckTime) + QStringLiteral(" — ") + lastCheckSummary
                       : QStringLiteral("не выполнялась"));
    const QString next = ReaderThreadRunning() ? QStringLiteral("Следующая проверка: ") +
                                                     ToMinute(readThread->NextCheck())
                                               : QStringLiteral("Расписание выключено");
    ShowText(Label_InstalledVersion, version);
    ShowText(Label_LastCheck, last);
    ShowText(Label_NextCheck, next);
    TrayIcon1->setToolTip(kTrayToolTip + u'\n' + version + u'\n' + last + u'\n' + next +
                          (questionWaiting ? u'\n' + kQuestionWaits : QString()));
}

void TFormMain::ToolButton_RollbackClick() {
    if (waitingForThread || ReaderThreadRunning()) {
        prompts.Error(this, kErrorCaption,
                      QStringLiteral("Для отката обновления необходимо \nостановить поток "
                                     "вычитки обновлений"));
        return;
    }
    const std::string settingsFile = SettingFilePath();
    std::optional<RecordedInstallation> last;
    try {
        const VersionHistory history = ReadVersionHistory(JournalBeside(settingsFile));
        for (const auto& line : history.damaged) LogLine(SkippedLineText(line));
        if (!history.recorded.empty()) last = history.recorded.back();
    } catch (const JournalError& e) {
        LogLine(std::string("Откат не выполнен: ") + e.what());
        return;
    }
    if (!last) {
        LogLine("Откатывать нечего: нет записанных обновлений");
        return;
    }
    // What the backup will give back, so that the operator knows the size of the step.
    std::string counts;
    try {
        const talvik::VersionBackup backup(talvik::BackupDirectoryBeside(settingsFile), last->to);
        if (backup.Exists()) {
            std::size_t restored = 0;
            std::size_t removed = 0;
            for (const talvik::BackedUpFile& file : backup.Read()) {
                if (file.folder) continue;
                ++(file.existed ? restored : removed);
            }
            counts = "\nБудет восстановлено файлов " + std::to_string(restored) + ", удалено " +
                     std::to_string(removed) + ".";
        }
    } catch (const std::exception&) {
        // The rollback itself says what is wrong with the backup.
    }
    const std::string question =
        "Откатить обновление " + std::to_string(last->to) +
        (last->from == -1 ? std::string("? Версии до него не было.")
                          : " и вернуть версию " + std::to_string(last->from) + "?") +
        counts + "\nПосле отката " + talvik::HeldText(last->to) + ".";
    if (!AskYesNoWarning("Внимание!", question)) return;
    std::string busy;
    const std::optional<talvik::StationLock> lock = talvik::StationLock::Take(
        settingsFile, talvik::kRollingBackStep, std::chrono::seconds(0), busy);
    if (!lock) {
        LogLine("Откат не выполнен: " + busy);
        prompts.Error(this, kErrorCaption, Q("Откат не выполнен: " + busy));
        return;
    }
    // The journal is read again under the answer: another process may have changed it meanwhile.
    const RollbackOutcome outcome =
        RollBackLastInstallation(settingsFile, storedSettings.pathUpdating, last);
    LogLine(RollbackReport(outcome));
    UpdateStatusLines();
    if (outcome.result == RollbackOutcome::Stale) {
        prompts.Error(this, kErrorCaption, Q(RollbackReport(outcome)));
    }
}

void TFormMain::LogLine(const std::string& text) {
    InsertLogLine(DateTimeToStr(Now()) + "  " + text);
}

// ---- The settings page ----------------------------------------------------------------------

TDateTime TFormMain::PickerTimeToMinute() const {
    const QTime time = DateTimePicker_WhenUpdateTime->time();
    return EncodeTime(time.hour(), time.minute(), 0);
}

void TFormMain::ReadSettingsPage(int port, updateSettingStruct& into) const {
    into.port = port;
    into.ip = Edit_IP->text().toStdString();
    into.typeUpdate = ComboBox_TypeUpdate->currentIndex();
    into.WhenUpdate = ComboBox_WhenUpdate->currentIndex();
    into.WhenUpdateTime = PickerTimeToMinute();
    into.autoStart = CheckBox_AutoStart->isChecked();
    into.pathUpdating = Edit_updatePath->text().toStdString();
}

void TFormMain::Edit_updateChange() {
    int port = 0;
    const QString portText = spinEdit_port->Text();
    if (!TryStrToInt(portText.toStdString(), port)) {
        Label_SettingsProblem->setText(QStringLiteral("Настройки не сохранить: ") +
                                       (portText.trimmed().isEmpty()
                                            ? QStringLiteral("поле «Порт» пустое")
                                            : QStringLiteral("в поле «Порт» не число")) +
                                       QStringLiteral(" — введите число от 1 до 65535"));
        Label_SettingsProblem->show();
        return;
    }
    Label_SettingsProblem->hide();
    ReadSettingsPage(port, editedSettings);
    ActionSave->setEnabled(!(editedSettings == storedSettings));
}

void TFormMain::ToolButton_SaveSettingClick() {
    // A running thread keeps the settings it was created with; new ones would not reach it.
    // The toolbar's picture of the thread is up to a second old, so the thread itself is asked too.
    if (!ToolButton_StartUpdate->isEnabled() || ReaderThreadRunning()) {
        prompts.Error(this, kErrorCaption,
                      QStringLiteral("Для сохранения настроек необходимо \nостановить поток "
                                     "вычитки обновлений"));
        return;
    }
    int port = 0;
    try {
        port = StrToInt(spinEdit_port->Text().toStdString());
    } catch (const EConvertError& e) {
        prompts.Error(this, kErrorCaption, QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        prompts.Error(this, kErrorCaption,
                      QStringLiteral("Введите значение поля \"port\" правильно"));
        return;
    }
    if (port < 1 || port > 65535) {
        prompts.Error(this, kErrorCaption,
                      QStringLiteral("Значение поля \"port\" должно быть 1-65535"));
        return;
    }
    ReadSettingsPage(port, storedSettings);
    SaveSettings(storedSettings, SettingFilePath());
    editedSettings = storedSettings;
    ActionSave->setEnabled(false);
}

void TFormMain::Button_selectPathClick() {
    const QString folder = prompts.ChooseFolder(this, QStringLiteral("default path Updates"));
    if (!folder.isEmpty()) Edit_updatePath->setText(folder);
}

// ---- The log ------------------------------------------------------------------------------

QStringList TFormMain::LogLines() const {
    QStringList lines;
    lines.reserve(ListBoxLog->count());
    for (int i = 0; i < ListBoxLog->count(); ++i) lines << ListBoxLog->item(i)->text();
    return lines;
}

void TFormMain::itemClearLogClick() { ListBoxLog->clear(); }

void TFormMain::itemCopyLogClick() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(LogClipboardText(LogLines()));
}

void TFormMain::itemSaveLogClick() {
    const QString path = prompts.ChooseSaveFile(this, QStringLiteral("Текстовые файлы(*.txt)"),
                                                QStringLiteral("Log.txt"));
    if (path.isEmpty()) return;
    WriteWholeFile(path, LogFileBytes(LogLines()));
}

// ---- Closing, the tray and the link ------------------------------------------------------

void TFormMain::PrepareForShutdown() { shuttingDown = true; }

void TFormMain::closeEvent(QCloseEvent* event) {
    if (shuttingDown) {
        event->accept();
        return;
    }
    if (!prompts.YesNo(this, QStringLiteral("Внимание"), kCloseQuestion)) {
        event->ignore();
        return;
    }
    event->accept();
    emit quitRequested();
}

bool TFormMain::SystemTrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TFormMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && SystemTrayAvailable()) {
        // Hiding inside the state change confuses some window managers; do it right after.
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) ApplicationEvents1Minimize();
        });
    }
}

void TFormMain::ApplicationEvents1Minimize() {
    TrayIcon1->setVisible(true);
    hide();
}

void TFormMain::TrayIcon1DblClick() {
    TrayIcon1->showMessage(kBalloonTitle, balloonText, QSystemTrayIcon::Information);
    setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
    TrayIcon1->setVisible(false);
}

void TFormMain::N1Click() { TrayIcon1DblClick(); }

void TFormMain::N3Click() { StartRequest(0); }

void TFormMain::N2Click() {
    if (!prompts.YesNo(this, QStringLiteral("Внимание"), kCloseQuestion)) return;
    emit quitRequested();
}

void TFormMain::LinkLabel1Click() { QDesktopServices::openUrl(QUrl(QLatin1String(kMakerSite))); }

QString TFormMain::BalloonTitle() const { return kBalloonTitle; }

// ---- The window port ----------------------------------------------------------------------

void TFormMain::ShowText(QLabel* label, const QString& text) {
    // A screen reader announces each change; lines refreshed every second must not repeat.
    if (label->text() == text) return;
    label->setText(text);
    label->setAccessibleDescription(text);
}

// Lines carry names and texts from the server's answers: one of them must not be able to show
// as lines of its own, in the panel or in the saved log.
void TFormMain::InsertLogLine(const std::string& line) {
    auto* item = new QListWidgetItem(Q(talvik::ShownText(line)));
    if (ReportsFailure(item->text())) item->setForeground(TalvikErrorColour());
    ListBoxLog->insertItem(0, item);
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
    // A line wider than the panel shows whole where the pointer rests on it.
    if (watched == ListBoxLog->viewport() && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QListWidgetItem* item = ListBoxLog->itemAt(help->pos());
        // The style's margins around an item's text are a few pixels; 8 covers them.
        const bool cut = item != nullptr &&
                         (ListBoxLog->visualItemRect(item).left() < 0 ||
                          ListBoxLog->visualItemRect(item).left() +
                                  ListBoxLog->fontMetrics().horizontalAdvance(item->text()) + 8 >
                              ListBoxLog->viewport()->width());
        if (cut) {
            QToolTip::showText(help->globalPos(), item->text(), ListBoxLog->viewport());
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TFormMain::SetProgressPosition(int position) { ProgressBarUpdPr->setValue(position); }

void TFormMain::SetFileProgress(const std::optional<talvik::FileProgress>& progress) {
    if (!progress) {
        ShowText(Label_FileProgress, QString());
        return;
    }
    ProgressBarUpdPr->setValue(talvik::ProgressBarValue(*progress));
    ShowText(Label_FileProgress, Q(talvik::FileProgressText(*progress)));
}

std::string TFormMain::HeadingText() const { return Label3->text().toStdString(); }

void TFormMain::SetHeading(const std::string& text, bool bold) {
    ShowText(Label3, Q(text));
    QFont font = Label3->font();
    font.setBold(bold);
    Label3->setFont(font);
}

void TFormMain::SetDetails(const std::string& text) { ShowText(Label_AvalibleUpdate, Q(text)); }

bool TFormMain::IsTrayIconVisible() const { return TrayIcon1->isVisible(); }

void TFormMain::SetBalloonText(const std::string& text) { balloonText = Q(text); }

void TFormMain::ShowBalloon(const std::string& text, int timeoutMs) {
    balloonText = Q(text);
    TrayIcon1->showMessage(kBalloonTitle, balloonText, QSystemTrayIcon::Information, timeoutMs);
}

bool TFormMain::AskYesNo(const std::string& caption, const std::string& text, bool scheduled) {
    // A client that is closing answers for the operator: nothing more is downloaded.
    if (shuttingDown) return false;
    if (!scheduled) return prompts.InstallQuestion(this, Q(caption), Q(text), false);
    // The schedule asks while the operator works in the plant's own screens: the question waits
    // beside them, and the taskbar entry and the tray icon point to it.
    questionWaiting = true;
    UpdateStatusLines();
    TrayIcon1->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    if (TrayIcon1->isVisible()) {
        balloonText += (balloonText.isEmpty() ? QString() : QStringLiteral("\n")) + kQuestionWaits;
        TrayIcon1->showMessage(kBalloonTitle, balloonText, QSystemTrayIcon::Information);
    }
    QApplication::alert(this);
    const bool yes = prompts.InstallQuestion(this, Q(caption), Q(text), true);
    questionWaiting = false;
    TrayIcon1->setIcon(windowIcon());
    UpdateStatusLines();
    return yes;
}

void TFormMain::SetLastCheck(TDateTime time, const std::string& summary) {
    lastCheckTime = time;
    lastCheckSummary = Q(talvik::ShownText(summary));
    if (!lastCheckSummary.isEmpty()) lastCheckSummary[0] = lastCheckSummary[0].toLower();
    UpdateStatusLines();
}

bool TFormMain::AskYesNoWarning(const std::string& caption, const std::string& text) {
    if (shuttingDown) return false;
    return prompts.YesNoWarning(this, Q(caption), Q(text));
}

bool TFormMain::AskRetryCancel(const std::string& caption, const std::string& text) {
    if (shuttingDown) return false;
    return prompts.RetryCancel(this, Q(caption), Q(text));
}

void TFormMain::ShowAvailableUpdatesDialog(const std::vector<InfoUpdate>* list) {
    if (shuttingDown) return;
    TFormAvailableUpdates dialog(nullptr, list, InstalledVersion());
    prompts.RunModal(dialog);
}

void TFormMain::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        prompts.ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
        prompts.ShowException(QString());
    }
}
