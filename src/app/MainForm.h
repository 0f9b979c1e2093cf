#pragma once

#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/MainWindowPort.h"
#include "settings/Settings.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QSystemTrayIcon;
class QTabWidget;
class QTimeEdit;
class QTimer;
class QToolBar;
class QToolButton;
class QLineEdit;
class TSpinEdit;
namespace talvik {
class UpdateReadThread;
}  // namespace talvik
class Prompts;

// The maker's site, on the domain of the default update server.
inline constexpr const char* kMakerSite = "https://talvik-scada.ru";

// The main window: the operations page with the request list and the log, the settings page,
// the toolbar, the tray icon, and the owner of the settings and of at most one reader thread.
class TFormMain : public QWidget, public talvik::MainWindowPort {
    Q_OBJECT
  public:
    // Builds the window and runs FormCreate: loads the settings, fills the settings page and
    // starts the reader thread when the settings ask for it.
    explicit TFormMain(QWidget* parent = nullptr);
    ~TFormMain() override;

    // MainWindowPort
    void InsertLogLine(const std::string& line) override;
    void SetProgressPosition(int position) override;
    void SetFileProgress(const std::optional<talvik::FileProgress>& progress) override;
    std::string HeadingText() const override;
    void SetHeading(const std::string& text, bool bold) override;
    void SetDetails(const std::string& text) override;
    bool IsTrayIconVisible() const override;
    void SetBalloonText(const std::string& text) override;
    void ShowBalloon(const std::string& text, int timeoutMs) override;
    bool AskYesNo(const std::string& caption, const std::string& text, bool scheduled) override;
    bool AskYesNoWarning(const std::string& caption, const std::string& text) override;
    bool AskRetryCancel(const std::string& caption, const std::string& text) override;
    void SetLastCheck(talvik::TDateTime time, const std::string& summary) override;
    void ShowAvailableUpdatesDialog(const std::vector<talvik::InfoUpdate>* list) override;

    // The process is ending: no more questions (they are answered No / Cancel), no close question.
    void PrepareForShutdown();

    talvik::UpdateReadThread* ReaderThread() const { return readThread.get(); }
    bool ReaderThreadRunning() const;
    // True while the main thread waits for the reader thread to end (readable from any thread).
    bool WaitingForThread() const { return waitingForThread.load(); }
    const talvik::updateSettingStruct& StoredSettings() const { return storedSettings; }
    const talvik::updateSettingStruct& EditedSettings() const { return editedSettings; }
    QString BalloonTitle() const;
    QString BalloonText() const { return balloonText; }

  public slots:
    void ToolButton_StartUpdateClick();
    void ToolButton_StopUpdateClick();
    void Button_ActionRequestClick();
    void TimerUpdateToolbarsTimer();
    void Edit_updateChange();
    void ToolButton_SaveSettingClick();
    void ToolButton_RollbackClick();
    void Button_selectPathClick();
    void itemClearLogClick();
    void itemCopyLogClick();
    void itemSaveLogClick();
    void ApplicationEvents1Minimize();
    void TrayIcon1DblClick();
    void N1Click();
    void N2Click();
    void N3Click();
    void LinkLabel1Click();

  signals:
    // The operator confirmed leaving the client; the application ends its event loop.
    void quitRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether minimising hides the window in the tray; without a tray it would vanish for good.
    virtual bool SystemTrayAvailable() const;

  private:
    void BuildControls();
    QWidget* BuildOperationsPage();
    QWidget* BuildSettingsPage();
    void FormCreate();
    void FillSettingsPage();
    // Terminates the reader thread and waits for it with the thread commands locked.
    void StopReaderThread();
    void CreateReaderThread();
    void DropCatalogueStrategies();
    // Runs a handler; an error it does not catch goes to the standard error display.
    void Guarded(const std::function<void()>& handler);
    talvik::TDateTime PickerTimeToMinute() const;
    // The page's fields into a settings record; the port is read by the caller, which decides
    // what a port that is not a number means.
    void ReadSettingsPage(int port, talvik::updateSettingStruct& into) const;
    // A label with a fixed accessible name that tells a screen reader what it currently shows.
    static void ShowText(QLabel* label, const QString& text);
    QStringList LogLines() const;
    // A line of the window's log written by the window itself, stamped as the thread's are.
    void LogLine(const std::string& text);
    // Queues request `index` of the catalogue on the reader thread, making one when there is none.
    void StartRequest(int index);
    // Where the station stands: the installed version, the last and the next check, on the page
    // and in the tray icon's tooltip.
    void UpdateStatusLines();

    Prompts& prompts;
    talvik::updateSettingStruct storedSettings;
    talvik::updateSettingStruct editedSettings;
    std::unique_ptr<talvik::UpdateReadThread> readThread;
    std::atomic<bool> waitingForThread{false};
    bool shuttingDown = false;
    QString balloonText;
    std::optional<talvik::TDateTime> lastCheckTime;
    QString lastCheckSummary;
    // A question of the schedule is open: the tray icon says so until it is answered.
    bool questionWaiting = false;

    // Controls, by their names in the window; tests find them by these object names.
    QToolBar* ToolBar1 = nullptr;
    QToolButton* ToolButton_StartUpdate = nullptr;
    QToolButton* ToolButton_StopUpdate = nullptr;
    QToolButton* ToolButton_SaveSetting = nullptr;
    QToolButton* ToolButton_Rollback = nullptr;
    QAction* ActionStart = nullptr;
    QAction* ActionStop = nullptr;
    QAction* ActionSave = nullptr;
    QAction* ActionRollback = nullptr;
    QAction* ActionRequest = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QComboBox* ComboBox_ActionRequest = nullptr;
    QToolButton* Button_ActionRequest = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label_AvalibleUpdate = nullptr;
    QLabel* Label_SettingsProblem = nullptr;
    QLabel* Label_InstalledVersion = nullptr;
    QLabel* Label_LastCheck = nullptr;
    QLabel* Label_NextCheck = nullptr;
    QProgressBar* ProgressBarUpdPr = nullptr;
    QLabel* Label_FileProgress = nullptr;
    QListWidget* ListBoxLog = nullptr;
    QMenu* PopupMenuLog = nullptr;
    QAction* itemClearLog = nullptr;
    QAction* itemCopyLog = nullptr;
    QAction* itemSaveLog = nullptr;
    QLineEdit* Edit_IP = nullptr;
    TSpinEdit* spinEdit_port = nullptr;
    QLineEdit* Edit_updatePath = nullptr;
    QToolButton* Button_selectPath = nullptr;
    QComboBox* ComboBox_TypeUpdate = nullptr;
    QComboBox* ComboBox_WhenUpdate = nullptr;
    QTimeEdit* DateTimePicker_WhenUpdateTime = nullptr;
    QCheckBox* CheckBox_AutoStart = nullptr;
    QLabel* LinkLabel1 = nullptr;
    QLabel* Label9 = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QMenu* TrayPopupMenu = nullptr;
    QAction* N1 = nullptr;
    QAction* N2 = nullptr;
    QAction* N3 = nullptr;
    QTimer* TimerUpdateToolbars = nullptr;
};
