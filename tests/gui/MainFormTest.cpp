/*
 * Drives the update client's main window from outside: it opens a real TFormMain, works its
 * controls and compares what the window shows, writes, logs and asks. WriteIni prepares the
 * settings file, Open builds the window that reads it, and Controls collects pointers to the
 * widgets of that window. Messages and questions go to a ScriptedPrompts object, which records
 * them and answers by script, while a local ReferenceServer plays the update server. The settings
 * path, the clock and the prompts are process-wide hooks, so init installs them before a window
 * exists and cleanup destroys the window before taking them away. Work done by the reader thread
 * reaches the window through the event loop, which is why many checks wait with QTRY macros.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "Application.h"
#include "AvailableUpdates.h"
#include "GuiTestSupport.h"
#include "MainForm.h"
#include "SpinEdit.h"
#include "audit/Backup.h"
#include "audit/Journal.h"
#include "engine/UpdateReadThread.h"
#include "platform/DateTime.h"
#include "platform/FormatSettings.h"
#include "platform/MainThread.h"
#include "settings/Settings.h"

using namespace talvik;

namespace {

// The directory follows the colon and space directly, so the full message for a bad path ends in
// "существует: /nonexistent/talvik". Messages are compared letter by letter, spelling included.
const QString kMissingDirectory = QStringLiteral("Дирректории для обновления не существует: ");
// The space before the line break is part of the text; the comparison is exact.
const QString kRefusedWhileRunning =
    QStringLiteral("Для сохранения настроек необходимо \nостановить поток вычитки обновлений");
// Shared by the rows of saveChecksThePort whose text is a number but lies outside 1-65535.
const QString kPortRange = QStringLiteral("Значение поля \"port\" должно быть 1-65535");
// Asked both when the window is closed and when the tray menu's N2 is triggered.
const QString kCloseQuestion = QStringLiteral("Вы уверены, что хотите закрыть приложение?");

// A window that believes a system tray exists, as on a desktop.
class TrayFormMain : public TFormMain {
  protected:
    // The base class decides through this virtual call whether minimising may hide the window, so
    // the override makes the tray behaviour testable on a machine without a tray.
    bool SystemTrayAvailable() const override { return true; }
};

// The window's controls, found by their object names as any test from outside would find them.
struct Controls {
    // Looks the controls up once, right after the window is built. The initialisers stand in the
    // order of the fields below, which is the order C++ runs them in whatever the list says.
    explicit Controls(const QObject* form)
        : ActionStart(Find<QAction>(form, "ActionStart")),
          ActionStop(Find<QAction>(form, "ActionStop")),
          ActionSave(Find<QAction>(form, "ActionSave")),
          ActionRequest(Find<QAction>(form, "ActionRequest")),
          ToolButton_StartUpdate(Find<QToolButton>(form, "ToolButton_StartUpdate")),
          ToolButton_StopUpdate(Find<QToolButton>(form, "ToolButton_StopUpdate")),
          ToolButton_SaveSetting(Find<QToolButton>(form, "ToolButton_SaveSetting")),
          PageControl1(Find<QTabWidget>(form, "PageControl1")),
          ComboBox_ActionRequest(Find<QComboBox>(form, "ComboBox_ActionRequest")),
          Button_ActionRequest(Find<QToolButton>(form, "Button_ActionRequest")),
          Label3(Find<QLabel>(form, "Label3")),
          Label_AvalibleUpdate(Find<QLabel>(form, "Label_AvalibleUpdate")),
          ProgressBarUpdPr(Find<QProgressBar>(form, "ProgressBarUpdPr")),
          ListBoxLog(Find<QListWidget>(form, "ListBoxLog")),
          itemClearLog(Find<QAction>(form, "itemClearLog")),
          itemCopyLog(Find<QAction>(form, "itemCopyLog")),
          itemSaveLog(Find<QAction>(form, "itemSaveLog")),
          Edit_IP(Find<QLineEdit>(form, "Edit_IP")),
          spinEdit_port(Find<TSpinEdit>(form, "spinEdit_port")),
          Edit_updatePath(Find<QLineEdit>(form, "Edit_updatePath")),
          Button_selectPath(Find<QToolButton>(form, "Button_selectPath")),
          ComboBox_TypeUpdate(Find<QComboBox>(form, "ComboBox_TypeUpdate")),
          ComboBox_WhenUpdate(Find<QComboBox>(form, "ComboBox_WhenUpdate")),
          DateTimePicker_WhenUpdateTime(Find<QTimeEdit>(form, "DateTimePicker_WhenUpdateTime")),
          CheckBox_AutoStart(Find<QCheckBox>(form, "CheckBox_AutoStart")),
          LinkLabel1(Find<QLabel>(form, "LinkLabel1")),
          TrayIcon1(Find<QSystemTrayIcon>(form, "TrayIcon1")),
          N1(Find<QAction>(form, "N1")),
          N2(Find<QAction>(form, "N2")),
          TimerUpdateToolbars(Find<QTimer>(form, "TimerUpdateToolbars")) {}

    // The pointers are borrowed from the window and dangle once it is destroyed. A test that opens
    // a second window has to look the controls up again.
    QAction* ActionStart;
    QAction* ActionStop;
    QAction* ActionSave;
    QAction* ActionRequest;
    QToolButton* ToolButton_StartUpdate;
    QToolButton* ToolButton_StopUpdate;
    QToolButton* ToolButton_SaveSetting;
    QTabWidget* PageControl1;
    QComboBox* ComboBox_ActionRequest;
    QToolButton* Button_ActionRequest;
    QLabel* Label3;
    QLabel* Label_AvalibleUpdate;
    QProgressBar* ProgressBarUpdPr;
    QListWidget* ListBoxLog;
    QAction* itemClearLog;
    QAction* itemCopyLog;
    QAction* itemSaveLog;
    QLineEdit* Edit_IP;
    TSpinEdit* spinEdit_port;
    QLineEdit* Edit_updatePath;
    QToolButton* Button_selectPath;
    QComboBox* ComboBox_TypeUpdate;
    QComboBox* ComboBox_WhenUpdate;
    QTimeEdit* DateTimePicker_WhenUpdateTime;
    QCheckBox* CheckBox_AutoStart;
    QLabel* LinkLabel1;
    QSystemTrayIcon* TrayIcon1;
    QAction* N1;
    QAction* N2;
    QTimer* TimerUpdateToolbars;
};

// Says whether the operator can act on a widget or read a value from it. Labels do not count, so
// callers that want them too test for QLabel themselves.
bool IsControl(const QWidget* w) {
    // The casts go to base classes on purpose: QAbstractButton takes in tool buttons and check
    // boxes, QAbstractSpinBox takes in QTimeEdit, and QAbstractItemView takes in lists and tables.
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QAbstractItemView*>(w) || qobject_cast<const QProgressBar*>(w);
}

// The editors Qt builds inside composite fields speak through their field.
bool InsideAField(const QWidget* w) {
    // Looks one level up and no further. A widget without a parent gives false, because
    // qobject_cast of a null pointer is null.
    const QWidget* parent = w->parentWidget();
    return qobject_cast<const QLineEdit*>(parent) ||
           qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent);
}

// Returns the log's messages without their time stamps, row 0 first. New lines are inserted at the
// top, so first() is the latest message.
QStringList LogTexts(const TFormMain& form) {
    QStringList texts;
    const QListWidget* log = Find<QListWidget>(&form, "ListBoxLog");
    for (int i = 0; i < log->count(); ++i) {
        const QString line = log->item(i)->text();
        // The stamp ends at the first double space. In "10.03.2026 10:00:00  первая" the gap is at
        // 19 and the text starts at 21; a later double space inside the message is kept.
        const int gap = line.indexOf(QStringLiteral("  "));
        // A line without a double space has no stamp to cut and is taken whole.
        texts << (gap < 0 ? line : line.mid(gap + 2));
    }
    return texts;
}

}  // namespace

// One fixture object serves the whole run: Qt Test calls init before a test function or data row
// and cleanup after it, also when the test failed. What a test leaves in the temporary directory
// stays there unless init or the test itself removes it.
class MainFormTest : public QObject {
    Q_OBJECT

  private:
    // Lives as long as the fixture, so the repositories made under it need different names or have
    // to bear being set up again in the same place.
    QTemporaryDir dir;
    // The installed hook is the address of this member. Assigning a fresh value to it in init
    // clears the records without moving the object.
    ScriptedPrompts prompts;
    // Owns the window of the running test. It is declared last and therefore destroyed first,
    // before the prompts and the directory that the window may still use.
    std::unique_ptr<TFormMain> form;

    // Built from the temporary directory on request, so it is the same path that init hands to the
    // program.
    QString Ini() const { return dir.filePath(QStringLiteral("settingUpdateClient.ini")); }
    QString Install() const { return dir.filePath(QStringLiteral("install")); }

    // An INI for the installation directory of the test; `extra` lines replace or add keys.
    void WriteIni(const QString& extra = {}, int port = 8080, bool autoStart = false) {
        // The basic text is complete and gives settings that the window shows unchanged, with Save
        // disabled. The keys stand in the order in which the client itself writes them.
        QString text = QStringLiteral(
                           "[Main]\nip=127.0.0.1\nport=%1\npathUpdating=%2\nuseUpdatePeriod=1\n"
                           "typeUpdate=1\nWhenUpdate=0\nautoStart=%3\nWhenUpdateTime=15:00:00\n")
                           .arg(port)
                           .arg(Install())
                           .arg(autoStart ? 1 : 0);
        // Empty parts are skipped, so an empty `extra` leaves the basic text as it is and a
        // trailing line break adds no blank line.
        for (const QString& line : extra.split(u'\n', Qt::SkipEmptyParts)) {
            // Keeping the equals sign in the key stops one name from matching the start of
            // another: "WhenUpdate=" does not find the line "WhenUpdateTime=15:00:00".
            const QString key = line.section(u'=', 0, 0) + u'=';
            // The line break in front ties the match to the start of a line. With "port=70000" it
            // finds "\nport=" and the whole line "port=8080" is replaced.
            const int at = text.indexOf(u'\n' + key);
            if (at >= 0) {
                // The basic lines and the appended ones end in a line break, so the search for the
                // end of a found line succeeds.
                const int end = text.indexOf(u'\n', at + 1);
                text.replace(at + 1, end - at - 1, line);
            } else {
                // A key that the basic text lacks, such as id_version, goes to the end.
                text += line + u'\n';
            }
        }
        WriteAll(Ini(), text.toUtf8());
    }
    TFormMain& Open() {
        // The new window is constructed before the assignment destroys the old one. A test that
        // opens a second window resets `form` first, so that two never exist together.
        form = std::make_unique<TFormMain>();
        return *form;
    }
    void TypeInto(QWidget* w, const QString& text) { QTest::keyClicks(w, text); }
    // The demo repository with update 4: a small file, then a large one of random bytes whose
    // answer the server lets out piece by piece; `answerBytes` receives that answer's length.
    std::unique_ptr<ReferenceServer> LargeFileServer(std::atomic<std::size_t>& answerBytes) {
        // Two and a half million bytes are enough for the answer to go out in several pieces with
        // a visible change in the bar between them.
        std::string big(2500000, '\0');
        // The fixed seed gives the same file content in every run.
        std::mt19937 random(11);
        for (char& c : big) c = static_cast<char>(random() & 0xFF);
        // The callback borrows `big` by reference, so it has to run before this function returns;
        // the repository must be complete by then.
        auto server = std::make_unique<ReferenceServer>(
            std::filesystem::path(dir.filePath(QStringLiteral("repo-progress")).toStdString()),
            [&](const std::filesystem::path& repo) {
                // create_directories makes the missing parents too, so files/a.txt can be written
                // into the same tree.
                std::filesystem::create_directories(repo / "4" / "files" / "bin");
                std::ofstream(repo / "4" / "meta")
                    << "date=2024-05-01 08:00:00\ndescription=Большой файл\n";
                // Each temporary stream closes its file at the end of its statement, so the
                // content is on disk before the next step.
                std::ofstream(repo / "4" / "files" / "a.txt") << "a4";
                std::ofstream(repo / "4" / "files" / "bin" / "big.bin", std::ios::binary) << big;
            });
        // Holds a reference to the caller's counter. Callers declare the counter before the
        // server, so that it is destroyed after it.
        server->paced = [&answerBytes](const Answer& answer) {
            // Answers without a file and the file a.txt go out at once; the answer whose file name
            // begins with "bin" is the one held back piece by piece.
            if (!answer.file || answer.text.find("\"nameApp\":\"bin") == std::string::npos) {
                return false;
            }
            // The length of the whole answer is stored, not that of big.bin, because the window's
            // total is compared with the answer.
            answerBytes = answer.Size();
            return true;
        };
        return server;
    }
    // Sets the text without pressing keys, so it can hold what the field refuses from the
    // keyboard, such as "80a". The window still notices the change and compares the settings
    // again. A window must be open.
    void SetPortText(const QString& text) {
        Find<TSpinEdit>(form.get(), "spinEdit_port")->SetText(text);
    }

  private slots:
    void init() {
        // A failed check returns from init, and Qt Test then skips the test itself.
        QVERIFY(dir.isValid());
        // Each test starts from an empty installation, whatever the one before installed.
        QDir(Install()).removeRecursively();
        QDir(dir.path()).mkpath(QStringLiteral("install"));
        QFile::remove(Ini());
        // The expected dates and times, such as 10.03.2026 15:00, are in this format and must not
        // depend on the machine's locale.
        SetUserFormatSettings(FormatSettings::Russian());
        // Far from the scheduled time, so no scheduled run fires during a test.
        SetClockForTesting([] { return EncodeDateTime(2026, 3, 10, 10, 0, 0); });
        SetSettingFilePathForTesting(Ini().toStdString());
        prompts = ScriptedPrompts();
        // Must come before the window is opened, since the constructor itself may already report
        // an error.
        SetPrompts(&prompts);
    }
    void cleanup() {
        // Goes first, while the scripted prompts, the test's settings path and its clock are still
        // in place for a window that is shutting down.
        form.reset();
        // The window registers itself in a global pointer; a leftover value here would reach into
        // the next test.
        QVERIFY(FormMain == nullptr);
        SetPrompts(nullptr);
        SetSettingFilePathForTesting("");
        SetClockForTesting(nullptr);
    }

    void missingDirectoryLeavesThePageEmptyAndStartsNoThread() {
        // Automatic start is switched on as well, to show that a bad directory outweighs it.
        WriteIni(QStringLiteral("pathUpdating=/nonexistent/talvik\nautoStart=1"));
        TFormMain& f = Open();
        const Controls ui(&f);
        // The message comes from the constructor: nothing has been clicked yet.
        QCOMPARE(prompts.asked.size(), 1u);
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::Error);
        QCOMPARE(prompts.asked[0].caption, QStringLiteral("Ошибка!"));
        QCOMPARE(prompts.asked[0].text, kMissingDirectory + QStringLiteral("/nonexistent/talvik"));
        QVERIFY(ui.Edit_IP->text().isEmpty());
        QVERIFY(ui.Edit_updatePath->text().isEmpty());
        // The port field holds a number even on an empty page, and that number is its lower limit.
        QCOMPARE(ui.spinEdit_port->Text(), QStringLiteral("1"));
        // Index -1 is Qt's sign for a combo box with nothing chosen.
        QCOMPARE(ui.ComboBox_TypeUpdate->currentIndex(), -1);
        QCOMPARE(ui.ComboBox_WhenUpdate->currentIndex(), -1);
        QCOMPARE(ui.DateTimePicker_WhenUpdateTime->time(), QTime(0, 0));
        // The box does follow the file although the fields above were left empty.
        QVERIFY(ui.CheckBox_AutoStart->isChecked());
        QVERIFY(f.ReaderThread() == nullptr);
        QVERIFY(!ui.ActionSave->isEnabled());

        // The operator corrects the page and saves with nothing chosen in the lists.
        TypeInto(ui.Edit_IP, QStringLiteral("10.0.0.5"));
        // The directory exists, made by init, so the check that failed at the start now passes.
        ui.Edit_updatePath->setText(Install());
        QVERIFY(ui.ActionSave->isEnabled());
        ui.ActionSave->trigger();
        // The count is still 1, the message from the start: the save itself complained about
        // nothing.
        QCOMPARE(prompts.asked.size(), 1u);
        const QByteArray ini = ReadAll(Ini());
        // An empty choice is written as it is, as -1, and not turned into the first entry. The
        // content of the file is printed if the check fails.
        QVERIFY2(ini.contains("typeUpdate=-1\n") && ini.contains("WhenUpdate=-1\n"), ini);
        QVERIFY(ini.contains("ip=10.0.0.5\n"));
        // The untouched field is saved with the 1 it showed.
        QVERIFY(ini.contains("port=1\n"));
        QVERIFY(!ui.ActionSave->isEnabled());
    }

    // Rows differ in what the file says and what the page can show. Where the two differ, Save is
    // enabled at once, because the page no longer equals the stored settings; the first row, where
    // they agree, leaves it disabled.
    void startFillsTheSettingsPage_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<int>("typeIndex");
        QTest::addColumn<int>("whenIndex");
        QTest::addColumn<QString>("portText");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<bool>("saveEnabled");
        QTest::newRow("as the client writes it")
            << "typeUpdate=0\nWhenUpdate=3\nWhenUpdateTime=09:05:00" << 0 << 3 << "8080"
            << QTime(9, 5) << false;
        // The list has two entries, so 7 has none and index 0 is shown; the page then says 0
        // against a stored 7.
        QTest::newRow("typeUpdate 7 shows the first mode")
            << "typeUpdate=7" << 0 << 0 << "8080" << QTime(15, 0) << true;
        QTest::newRow("WhenUpdate -1 shows the first day")
            << "WhenUpdate=-1" << 1 << 0 << "8080" << QTime(15, 0) << true;
        // The value is cut to the nearest limit: 70000 comes down to 65535, and in the next row 0
        // goes up to 1.
        QTest::newRow("port 70000 shows 65535")
            << "port=70000" << 1 << 0 << "65535" << QTime(15, 0) << true;
        QTest::newRow("port 0 shows 1") << "port=0" << 1 << 0 << "1" << QTime(15, 0) << true;
        // The page's time counts as different from 09:05:30, so Save is enabled although hour and
        // minute agree.
        QTest::newRow("a time with seconds")
            << "WhenUpdateTime=09:05:30" << 1 << 0 << "8080" << QTime(9, 5, 30) << true;
        // The fields compared by this test all match the file here; the difference that enables
        // Save lies in useUpdatePeriod alone.
        QTest::newRow("useUpdatePeriod 0")
            << "useUpdatePeriod=0" << 1 << 0 << "8080" << QTime(15, 0) << true;
    }
    void startFillsTheSettingsPage() {
        QFETCH(QString, ini);
        QFETCH(int, typeIndex);
        QFETCH(int, whenIndex);
        QFETCH(QString, portText);
        QFETCH(QTime, time);
        QFETCH(bool, saveEnabled);
        WriteIni(ini);
        // Taken before the window opens, so that the last check can prove that starting writes
        // nothing into an existing file.
        const QByteArray before = ReadAll(Ini());
        TFormMain& f = Open();
        const Controls ui(&f);
        QVERIFY(prompts.asked.empty());
        QCOMPARE(ui.ComboBox_TypeUpdate->currentIndex(), typeIndex);
        QCOMPARE(ui.ComboBox_WhenUpdate->currentIndex(), whenIndex);
        QCOMPARE(ui.spinEdit_port->Text(), portText);
        // Hour and minute are compared one by one because the row with seconds would not have to
        // match in its seconds.
        QCOMPARE(ui.DateTimePicker_WhenUpdateTime->time().hour(), time.hour());
        QCOMPARE(ui.DateTimePicker_WhenUpdateTime->time().minute(), time.minute());
        QCOMPARE(ui.Edit_IP->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(ui.Edit_updatePath->text(), Install());
        QVERIFY(!ui.CheckBox_AutoStart->isChecked());
        QCOMPARE(ui.ActionSave->isEnabled(), saveEnabled);
        // The record keeps what the file says; only the page shows it within its limits.
        const updateSettingStruct& stored = f.StoredSettings();
        // The row is recognised by its INI text, since the data table has no column for the stored
        // value.
        if (ini.startsWith(QStringLiteral("typeUpdate=7"))) QCOMPARE(stored.typeUpdate, 7);
        if (ini.startsWith(QStringLiteral("port=70000"))) QCOMPARE(stored.port, 70000);
        QVERIFY(f.ReaderThread() == nullptr);
        QCOMPARE(ReadAll(Ini()), before);
    }

    void autoStartStartsTheThread() {
        WriteIni({}, 8080, true);
        TFormMain& f = Open();
        // Holds as soon as the constructor returns, without a turn of the event loop; the log line
        // below has to be waited for.
        QVERIFY(f.ReaderThreadRunning());
        QTRY_VERIFY(LogTexts(f).contains(QStringLiteral("Запуск потока вычитки обновлений")));
    }

    void unwritableSettingsFileIsReportedAndNothingStarts() {
        // A settings path below a regular file can never be created, not even by root.
        WriteAll(dir.filePath(QStringLiteral("plain")), "x");
        const QString ini = dir.filePath(QStringLiteral("plain/settingUpdateClient.ini"));
        SetSettingFilePathForTesting(ini.toStdString());
        // No INI was written, so the window has to create one and fails at it.
        TFormMain& f = Open();
        const Controls ui(&f);
        // Comparing the whole list also proves that the failure was reported once.
        QCOMPARE(prompts.exceptions, QStringList{QStringLiteral("Unable to write to ") + ini});
        QVERIFY(ui.ActionSave->isEnabled());
        // A failed start of this kind leaves a usable window but no reader thread.
        QVERIFY(f.ReaderThread() == nullptr);
    }

    void undoneEditDisablesSave() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        QVERIFY(!ui.ActionSave->isEnabled());
        TypeInto(ui.Edit_IP, QStringLiteral("7"));
        QVERIFY(ui.ActionSave->isEnabled());
        QTest::keyClick(ui.Edit_IP, Qt::Key_Backspace);
        QVERIFY(!ui.ActionSave->isEnabled());

        ui.ComboBox_WhenUpdate->setCurrentIndex(5);
        QVERIFY(ui.ActionSave->isEnabled());
        // Going back to the stored index 0 has the same effect as undoing typed text.
        ui.ComboBox_WhenUpdate->setCurrentIndex(0);
        QVERIFY(!ui.ActionSave->isEnabled());

        // A port field without a number leaves the button as the last change left it.
        ui.CheckBox_AutoStart->setChecked(true);
        QVERIFY(ui.ActionSave->isEnabled());
        // An empty port gives no number, so there are no complete settings to compare and the
        // button keeps its state.
        SetPortText(QString());
        QVERIFY(ui.ActionSave->isEnabled());
        // The box is back at its stored value, yet the button stays enabled: the port is still
        // empty and the comparison is put off.
        ui.CheckBox_AutoStart->setChecked(false);
        QVERIFY(ui.ActionSave->isEnabled());
        // With a number in the field the comparison runs again, finds the page equal to the stored
        // settings and disables Save.
        SetPortText(QStringLiteral("8080"));
        QVERIFY(!ui.ActionSave->isEnabled());
    }

    // A server that takes the connection and never answers holds the exchange, not the log: the
    // request's start line is there at once.
    void aRequestIsLoggedAtOnceWhateverTheServerDoes() {
        // A bare socket is enough, because the kernel completes connections up to the backlog
        // although accept is not called here. The client connects and then waits in vain.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        // The port is left at zero, which asks the kernel for a free one; getsockname then tells
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        QCOMPARE(::listen(listener, 8), 0);
        // `length` goes in as the size of the buffer and comes back as the size of the address.
        QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // The port is held in network byte order and has to be turned round before it goes into
        // the INI.
        WriteIni({}, ntohs(address.sin_port));
        TFormMain& f = Open();
        const Controls ui(&f);
        ui.ComboBox_ActionRequest->setCurrentIndex(0);
        ui.Button_ActionRequest->click();
        // Read straight after the click, with no turn of the event loop between, so the line must
        // have been inserted by the click handler itself.
        const QStringList log = LogTexts(f);
        // The window goes before the socket is closed and before the check, so a failing check
        // leaves neither of them behind. The log was copied beforehand because the list dies with
        // the window.
        form.reset();
        ::close(listener);
        // Other lines may stand in the log as well, so the order and the rest of the text are left
        // open.
        QVERIFY2(std::any_of(log.begin(), log.end(),
                             [](const QString& line) {
                                 return line.startsWith(QStringLiteral("Старт запроса: "));
                             }),
                 qPrintable(log.join(u'\n')));
    }

    // With the server down, the heading says that the check was not done, and the details why.
    void aCheckThatGetsNoAnswerSaysSo() {
        // Binding without listening is a way to learn a port that is free at the moment; once the
        // socket is closed, a connection to it is refused.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QCOMPARE(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
        QCOMPARE(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ::close(probe);  // nobody listens there now
        WriteIni({}, ntohs(address.sin_port));
        TFormMain& f = Open();
        const Controls ui(&f);
        ui.ComboBox_ActionRequest->setCurrentIndex(0);
        ui.Button_ActionRequest->click();
        // The refusal comes back through the reader thread, so the heading is waited for.
        QTRY_COMPARE(QString::fromStdString(f.HeadingText()),
                     QStringLiteral("Проверка не выполнена"));
        QVERIFY(Find<QLabel>(&f, "Label3")->font().bold());
        // Why in Russian, with libcurl's own words after it; the same as the log says.
        const QString details = Find<QLabel>(&f, "Label_AvalibleUpdate")->text();
        // Ends in an open bracket. What libcurl writes after it depends on its version and is not
        // compared.
        const QString why = QStringLiteral(
                                "Ошибка запроса: сервер 127.0.0.1:%1 не принимает "
                                "соединение — проверьте, что сервер обновлений "
                                "запущен, порт и доступность сети (")
                                .arg(ntohs(address.sin_port));
        // The details must be longer than `why` by more than one character: one is the closing
        // bracket, so something has to stand between the brackets.
        QVERIFY2(
            details.startsWith(why) && details.size() > why.size() + 1 && details.endsWith(u')'),
            qPrintable(details));
        // The log gets the same sentence as the label, but may get it a little later, hence the
        // wait.
        QTRY_VERIFY2(LogTexts(f).contains(details), qPrintable(LogTexts(f).join(u'\n')));
    }

    // The page and the tray icon tell where the station stands: the installed version, the last
    // check with its result, and the next one while the schedule runs.
    void statusLinesTellWhereTheStationStands() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo-status")).toStdString()));
        // Version 2 is installed while the server offers 3, so the check has an update to report.
        WriteIni(QStringLiteral("id_version=2"), server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        auto* version = Find<QLabel>(&f, "Label_InstalledVersion");
        auto* last = Find<QLabel>(&f, "Label_LastCheck");
        auto* next = Find<QLabel>(&f, "Label_NextCheck");
        // Reads the labels anew at each call, which lets the same lambda be used inside a waiting
        // macro.
        const auto lines = [&] { return QStringList{version->text(), last->text(), next->text()}; };
        QCOMPARE(lines(), (QStringList{QStringLiteral("Установлена версия 2"),
                                       QStringLiteral("Последняя проверка: не выполнялась"),
                                       QStringLiteral("Расписание выключено")}));

        ui.ActionStart->trigger();
        // The clock says 10:00 and the schedule 15:00 on any day, so the next check falls on the
        // same date. The line changes within the click, without waiting for a timer.
        QCOMPARE(next->text(), QStringLiteral("Следующая проверка: 10.03.2026 15:00"));
        // The tray menu's check asks for the latest update, as the first request does.
        auto* checkNow = Find<QAction>(&f, "N3");
        QCOMPARE(checkNow->text(), QStringLiteral("Проверить сейчас"));
        checkNow->trigger();
        // The request goes over a real connection, so it gets 20 seconds instead of the default
        // five.
        QTRY_COMPARE_WITH_TIMEOUT(
            last->text(),
            QStringLiteral("Последняя проверка: 10.03.2026 10:00 — доступно обновление 3"), 20000);
        // A screen reader gets the description and not the visible text, so the two must change
        // together.
        for (QLabel* label : {version, last, next}) {
            QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Description),
                     label->text());
        }
        // The tooltip is the product's name followed by the three status lines, joined by line
        // breaks.
        QCOMPARE(
            ui.TrayIcon1->toolTip(),
            (QStringList{QStringLiteral("Клиент обновлений \"Тальвик\"")} + lines()).join(u'\n'));

        // Another process changed the installed version; the next tick shows it.
        WriteIdVersion(Ini().toStdString(), 3);
        ui.ActionStop->trigger();
        // The last check stays on display after the thread has stopped; only the version and the
        // schedule lines change.
        QTRY_COMPARE(lines(), (QStringList{QStringLiteral("Установлена версия 3"),
                                           QStringLiteral("Последняя проверка: 10.03.2026 10:00 — "
                                                          "доступно обновление 3"),
                                           QStringLiteral("Расписание выключено")}));
        QVERIFY(!checkNow->isEnabled());

        // A check that gets no answer says so in a few words; the details say why.
        WriteIdVersion(Ini().toStdString(), -1);
        // Takes a port on which no server is expected, so the request ends without an answer.
        WriteIni(QStringLiteral("port=1"));
        // The controls found above die here, and the second half of the test looks its own up
        // through `g`.
        form.reset();
        TFormMain& g = Open();
        // Another kind of request than before: the status line must report the failure whichever
        // request was made.
        Find<QComboBox>(&g, "ComboBox_ActionRequest")->setCurrentIndex(2);
        Find<QAction>(&g, "ActionRequest")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(
            Find<QLabel>(&g, "Label_LastCheck")->text(),
            QStringLiteral("Последняя проверка: 10.03.2026 10:00 — проверка не выполнена"), 20000);
        QCOMPARE(Find<QLabel>(&g, "Label_InstalledVersion")->text(),
                 QStringLiteral("Версия не установлена"));
    }

    // A question of the schedule waits beside the operator's work: it does not take the
    // keyboard, No is its default, and the tray icon says that it waits until it is answered.
    void aScheduledQuestionWaitsWithoutTakingTheKeyboard() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo-scheduled")).toStdString()));
        WriteIni({}, server.port());
        // Atomic, because the clock is read by the reader thread while the test moves it. It
        // starts one minute before the scheduled time.
        std::atomic<TDateTime> now{EncodeDateTime(2026, 3, 10, 14, 59, 0)};
        SetClockForTesting([&now] { return now.load(); });
        // Open would build a plain window; the tray variant is needed here to have an icon that
        // carries the notice.
        form = std::make_unique<TrayFormMain>();
        TFormMain& f = *form;
        const Controls ui(&f);
        // Called directly, since what is tested is the icon's text and not the way a window gets
        // minimised.
        f.ApplicationEvents1Minimize();
        QVERIFY(ui.TrayIcon1->isVisible());
        QString tipWhileAsked;
        QString balloonWhileAsked;
        // The notice exists only while the question is open, so both texts are copied inside the
        // callback and checked after it.
        prompts.onQuestion = [&](const ScriptedPrompts::Asked&) {
            tipWhileAsked = ui.TrayIcon1->toolTip();
            balloonWhileAsked = f.BalloonText();
        };
        ui.ActionStart->trigger();
        // The thread has read the schedule once it rests between passes.
        QTRY_VERIFY(f.ReaderThread()->Sleeping());
        // One second past 15:00:00, the time in the INI. Passing it is what makes the resting
        // thread ask.
        now = EncodeDateTime(2026, 3, 10, 15, 0, 1);
        QTRY_COMPARE_WITH_TIMEOUT(prompts.asked.size(), std::size_t{1}, 20000);
        // The schedule uses a kind of question of its own, different from the InstallQuestion that
        // follows an operator's request.
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::ScheduledInstallQuestion);
        const QString waits = QStringLiteral("Ждёт ответа вопрос об установке обновления");
        QVERIFY2(tipWhileAsked.endsWith(u'\n' + waits), qPrintable(tipWhileAsked));
        QVERIFY2(balloonWhileAsked.startsWith(QStringLiteral("Доступны обновления до №3")) &&
                     balloonWhileAsked.endsWith(u'\n' + waits),
                 qPrintable(balloonWhileAsked));
        // The script holds no answer, so the question counts as declined and the log names the
        // refused update.
        QTRY_VERIFY_WITH_TIMEOUT(LogTexts(f).contains(QStringLiteral("Отменить обновление 3")),
                                 20000);
        QVERIFY(!ui.TrayIcon1->toolTip().contains(waits));
        // Ends the thread while `now` still exists, since the installed clock reads that local
        // variable by reference.
        f.ToolButton_StopUpdateClick();
    }

    // Lines that report a failure stand out in the error colour, their text unchanged; a line
    // wider than the panel shows whole in its tooltip.
    void failuresStandOutInTheLog() {
        WriteIni();
        TFormMain& f = Open();
        // Narrow enough that the long line below does not fit, and wide enough for the last short
        // one.
        f.resize(500, 400);
        f.show();
        // Rows have a usable position only after the window has been laid out and shown.
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        const QListWidget* log = Find<QListWidget>(&f, "ListBoxLog");
        // Pairs of a message and whether it reports a failure. The last four are there to show
        // that success, a start, an interruption by the operator and the absence of updates keep
        // the ordinary colour.
        const std::pair<const char*, bool> lines[] = {
            {"Ошибка запроса: сервер не отвечает", true},
            {"Файл: bin\\opc.dll отклонён: не входит в обновление 4", true},
            {"Обновление 4 не установлено: не получены файлы: a.dll", true},
            {"Причина: нет места на диске", true},
            {"Откат не выполнен: журнал повреждён", true},
            {"Файл :a.dll имеет ошибочный MD5.", true},
            {"Обновление отклонено: метка свежести просрочена", true},
            {"Старт запроса: Загрузить последнее обновление", false},
            {"Файл: bin\\opc.dll Успешно обновлено.", false},
            {"Запрос прерван оператором", false},
            {"Нет доступных обновлений", false},
        };
        for (const auto& [line, failure] : lines) {
            f.InsertLogLine(line);
            // Row 0 holds the line just inserted, because the log grows at the top.
            const QListWidgetItem* item = log->item(0);
            QCOMPARE(item->text(), QString::fromUtf8(line));
            // An ordinary line has no foreground set at all, so it follows the palette; a valid
            // value in this role means that a colour was given.
            QVERIFY2(item->data(Qt::ForegroundRole).isValid() == failure, line);
            if (failure) QCOMPARE(item->foreground().color(), TalvikErrorColour());
        }

        // Returns the tooltip of a row, or an empty string if none appears. It sends the help
        // event itself instead of hovering, which would depend on the pointer and on a delay.
        const auto tipOver = [&](int row) {
            QToolTip::hideText();
            const QRect rect = log->visualItemRect(log->item(row));
            // A point a few pixels into the row at half its height, where the text is, given in
            // the viewport's coordinates.
            const QPoint at = rect.topLeft() + QPoint(4, rect.height() / 2);
            QHelpEvent help(QEvent::ToolTip, at, log->viewport()->mapToGlobal(at));
            // Item views take their tooltip events on the viewport, not on the list widget.
            QApplication::sendEvent(log->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        // The last line of the table fits into the panel, so it needs no tooltip.
        QCOMPARE(tipOver(0), QString());
        // Twelve repeats of a 25-character name make more than 300 characters, far beyond a panel
        // in a window 500 pixels wide.
        const QString wide = QStringLiteral("Обновление 4 не установлено: не получены файлы: ") +
                             QStringLiteral("bin\\plugins\\reports.dll, ").repeated(12);
        f.InsertLogLine(wide.toStdString());
        QCOMPARE(tipOver(0), wide);
    }

    // Every command has its key, named in its tooltip; the toolbar's buttons take the focus.
    void theKeyboardReachesEveryCommand() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo-keys")).toStdString()));
        WriteIni({}, server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        f.show();
        // Shortcuts go to the active window, so being merely visible is not enough.
        QVERIFY(QTest::qWaitForWindowActive(&f));
        // The key is written at the end of the tooltip in brackets, which is what the loop below
        // compares.
        const std::pair<QAction*, QString> keys[] = {
            {ui.ActionStart, QStringLiteral("(F5)")},
            {ui.ActionStop, QStringLiteral("(Shift+F5)")},
            {ui.ActionSave, QStringLiteral("(Ctrl+S)")},
            {Find<QAction>(&f, "ActionRollback"), QStringLiteral("(Ctrl+Z)")},
            {ui.ActionRequest, QStringLiteral("(Enter в списке запросов)")},
        };
        for (const auto& [action, key] : keys) {
            QVERIFY2(action->toolTip().endsWith(u' ' + key), qPrintable(action->toolTip()));
        }

        QTest::keyClick(&f, Qt::Key_F5);
        QVERIFY(f.ReaderThreadRunning());
        ui.ComboBox_ActionRequest->setCurrentIndex(0);
        ui.ComboBox_ActionRequest->setFocus();
        // Enter in the list sends the chosen request, here to the thread that F5 has just started.
        QTest::keyClick(ui.ComboBox_ActionRequest, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(LogTexts(f).contains(QStringLiteral(
                                     "Запрос завершён: Информация о последнем обновлении")),
                                 20000);
        QTest::keyClick(&f, Qt::Key_F5, Qt::ShiftModifier);
        // The stop is complete when the key press returns, so no waiting is needed.
        QVERIFY(!f.ReaderThreadRunning());
        // Calls the tick directly instead of waiting up to a second for it, so that the commands
        // take their state for a stopped thread.
        f.TimerUpdateToolbarsTimer();

        // The rollback's key asks nothing when there is nothing to undo, and says so.
        QTest::keyClick(&f, Qt::Key_Z, Qt::ControlModifier);
        // Newest first: the answer to Ctrl+Z is the line on top.
        QCOMPARE(LogTexts(f).first(),
                 QStringLiteral("Откатывать нечего: нет записанных обновлений"));
        QVERIFY(prompts.asked.empty());

        ui.PageControl1->setCurrentIndex(1);
        ui.Edit_IP->setText(QStringLiteral("10.0.0.7"));
        // Works because the thread was stopped above; while it runs a save is refused.
        QTest::keyClick(&f, Qt::Key_S, Qt::ControlModifier);
        QVERIFY2(ReadAll(Ini()).contains("ip=10.0.0.7"), ReadAll(Ini()).constData());

        // Tab goes round the window through the toolbar's enabled buttons.
        ui.PageControl1->setCurrentIndex(0);
        QSet<QWidget*> reached;
        // Forty steps leave room for a full round; the set takes a widget visited twice as one.
        for (int i = 0; i < 40; ++i) {
            // The key has to go to the widget that holds the focus now, which changes with each
            // step.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached.insert(QApplication::focusWidget());
        }
        QVERIFY(reached.contains(ui.ToolButton_StartUpdate));
        QVERIFY(reached.contains(Find<QToolButton>(&f, "ToolButton_Rollback")));
    }

    // The window fits the screen (800x600 logical pixels, at scale 1 and, in the suite's second
    // run, at QT_SCALE_FACTOR=2) and clips no control on either page, at its smallest and at the
    // whole screen.
    void theWindowFitsTheScreenAndClipsNothing() {
        WriteIni(QStringLiteral("id_version=12"));
        TFormMain& f = Open();
        // The labels and the log are given long texts first, because a layout that fits empty
        // labels proves little.
        f.SetHeading("Доступно обновление:", true);
        f.SetDetails(
            "Обновление №13\n от 20.04.2024 11:00:00\n \"Новый модуль отчётов\"\n"
            "Количество файлов для обновления 3");
        f.InsertLogLine("18.12.2026 10:00:00  Старт запроса: Загрузить последнее обновление");
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Records in the test's output which screen and scale this run really had.
        qInfo("screen %dx%d at scale %g", screen.width(), screen.height(),
              QGuiApplication::primaryScreen()->devicePixelRatio());
        QVERIFY2(f.minimumSize().width() <= screen.width() &&
                     f.minimumSize().height() <= screen.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(f.minimumWidth()).arg(f.minimumHeight())));
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        auto* pages = Find<QTabWidget>(&f, "PageControl1");
        // The smallest size shows what the layout squeezes, the full screen what it stretches
        // wrongly or moves out.
        for (const QSize size : {f.minimumSize(), screen.size()}) {
            f.resize(size);
            for (int page = 0; page < pages->count(); ++page) {
                pages->setCurrentIndex(page);
                // Switching the page and resizing take effect through events; without this the old
                // geometry would be measured.
                QApplication::processEvents();
                QStringList clipped;
                for (QWidget* w : f.findChildren<QWidget*>()) {
                    // Widgets on the page not shown are invisible and are measured in their own
                    // turn of the loop.
                    if (!w->isVisible() || InsideAField(w) ||
                        !(IsControl(w) || qobject_cast<QLabel*>(w))) {
                        continue;
                    }
                    // A list scrolls what it cannot show; only its own minimum counts.
                    const QSize hint = qobject_cast<QAbstractScrollArea*>(w) ? w->minimumSize()
                                                                             : w->minimumSizeHint();
                    // A widget without a minimum hint returns an invalid size of -1 by -1. It then
                    // counts as neither narrow nor low and is checked for its position alone.
                    const bool narrow = hint.isValid() && w->width() < hint.width();
                    // A label that wraps needs more height the narrower it is, so its need is
                    // worked out for the width it really has.
                    const int needed =
                        w->hasHeightForWidth() ? w->heightForWidth(w->width()) : hint.height();
                    const bool low = needed > 0 && w->height() < needed;
                    // Brings the widget's rectangle into the window's coordinates, as its own
                    // position is relative to its parent.
                    const QRect inWindow(w->mapTo(&f, QPoint(0, 0)), w->size());
                    const bool outside = !f.rect().contains(inWindow);
                    if (narrow || low || outside) {
                        // Collects the offenders of a page with their size and need before
                        // failing, so one run names them together.
                        clipped << QStringLiteral("%1 %2x%3 needs %4x%5%6")
                                       .arg(w->objectName())
                                       .arg(w->width())
                                       .arg(w->height())
                                       .arg(hint.width())
                                       .arg(needed)
                                       .arg(outside ? QStringLiteral(" outside") : QString());
                    }
                }
                QVERIFY2(clipped.isEmpty(), qPrintable(QStringLiteral("%1x%2 page %3: ")
                                                           .arg(size.width())
                                                           .arg(size.height())
                                                           .arg(page) +
                                                       clipped.join(QStringLiteral(", "))));
            }
        }
    }

    // A port that cannot be saved is named under the settings, and the line goes once it can.
    void aPortThatCannotBeSavedIsNamed() {
        WriteIni();
        TFormMain& f = Open();
        QLabel* problem = Find<QLabel>(&f, "Label_SettingsProblem");
        // isHidden asks whether the label itself was hidden. The window is not shown in this test,
        // so isVisible would be false in either case.
        QVERIFY(problem->isHidden());
        // The cases build on each other: the last one must take away the line that the one before
        // put up.
        const struct {
            QString text;
            QString said;  // empty: no line
        } cases[] = {
            {QString(), QStringLiteral("Настройки не сохранить: поле «Порт» пустое — введите "
                                       "число от 1 до 65535")},
            {QStringLiteral("80a"), QStringLiteral("Настройки не сохранить: в поле «Порт» не "
                                                   "число — введите число от 1 до 65535")},
            {QStringLiteral("8081"), QString()},
        };
        for (const auto& c : cases) {
            SetPortText(c.text);
            // 8081 differs from the stored 8080, yet no line appears: the line is about what
            // cannot be saved, not about what has changed.
            QCOMPARE(problem->isHidden(), c.said.isEmpty());
            if (!c.said.isEmpty()) QCOMPARE(problem->text(), c.said);
        }
    }

    void rollbackIsDisabledWhileTheThreadRunsAndAsksBeforeUndoing() {
        const std::string ini = Ini().toStdString();
        const QString file = Install() + QStringLiteral("/a.txt");
        WriteAll(file, "old");
        // Keeps the file's present content as the state before update 42; the rollback below takes
        // "old" from there.
        VersionBackup(BackupDirectoryBeside(ini), 42).Keep({{file.toStdString(), true}});
        // The file is removed first, so "new" goes into a fresh file and not over the one that was
        // backed up.
        QFile::remove(file);
        WriteAll(file, "new");
        // The journal entry tells the rollback where to return to: from 42 back to 41.
        Journal(JournalBeside(ini))
            .Append(JournalLine("record").Number("from", 41).Number("to", 42));
        WriteIni({}, 8080, true);
        // Must follow WriteIni, whose text holds no id_version.
        WriteIdVersion(ini, 42);

        TFormMain& f = Open();
        auto* rollback = Find<QAction>(&f, "ActionRollback");
        QVERIFY(f.ReaderThreadRunning());
        // The toolbar follows the thread on its timer.
        QTRY_VERIFY(!rollback->isEnabled());
        f.TimerUpdateToolbarsTimer();
        QVERIFY(!rollback->isEnabled());
        // The toolbar's picture may be late: the click itself asks the thread.
        f.ToolButton_RollbackClick();
        QCOMPARE(prompts.asked.size(), 1u);
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::Error);
        QCOMPARE(prompts.asked[0].text,
                 QStringLiteral("Для отката обновления необходимо \nостановить поток вычитки "
                                "обновлений"));
        Find<QAction>(&f, "ActionStop")->trigger();
        // Holds right after the stop, without waiting for the next tick.
        QVERIFY(rollback->isEnabled());

        // One file is kept in the backup and none was added by the update, which gives the counts
        // 1 and 0 in the question.
        const QString question = QStringLiteral(
            "Откатить обновление 42 и вернуть версию 41?\nБудет восстановлено файлов 1, "
            "удалено 0.\nПосле отката обновление 42 не будет установлено снова, пока оператор не "
            "запросит его сам.");
        // First a refusal: the question is asked, but the file and the version number stay as they
        // were.
        prompts.answers = {false};
        rollback->trigger();
        QCOMPARE(prompts.asked.size(), 2u);
        QCOMPARE(prompts.asked[1].kind, Prompts::Kind::YesNoWarning);
        QCOMPARE(prompts.asked[1].text, question);
        QCOMPARE(ReadAll(file), QByteArray("new"));
        QCOMPARE(ReadIdVersion(ini), 42);

        // The same question again, now confirmed: the content returns to "old" and the version to
        // 41.
        prompts.answers = {true};
        rollback->trigger();
        QCOMPARE(prompts.asked.size(), 3u);
        QCOMPARE(prompts.asked[2].text, question);
        QCOMPARE(ReadAll(file), QByteArray("old"));
        QCOMPARE(ReadIdVersion(ini), 41);
        QVERIFY(LogTexts(f).contains(
            QStringLiteral("Откат обновления 42 выполнен: версия 41, восстановлено файлов 1, "
                           "удалено 0; обновление 42 не будет установлено снова, пока оператор не "
                           "запросит его сам")));

        // The only recorded update is undone by now, so a third attempt writes a log line and asks
        // nothing: the count stays at 3.
        rollback->trigger();
        QCOMPARE(prompts.asked.size(), 3u);
        QVERIFY(
            LogTexts(f).contains(QStringLiteral("Откатывать нечего: нет записанных обновлений")));

        // The tests share the folder.
        QFile::remove(file);
        // A journal left behind would give later tests an update to undo, where they expect that
        // there is none.
        QFile::remove(QString::fromStdString(JournalBeside(ini)));
        QDir(QString::fromStdString(BackupDirectoryBeside(ini))).removeRecursively();
    }

    void saveIsRefusedWhileTheThreadRuns() {
        WriteIni({}, 8080, true);
        TFormMain& f = Open();
        const Controls ui(&f);
        // Read after the window has opened, so a later difference could only come from the save.
        const QByteArray before = ReadAll(Ini());
        TypeInto(ui.Edit_IP, QStringLiteral("9"));
        SetPortText(QStringLiteral("0"));  // the thread check comes before the port check
        // Save stays clickable while the thread runs; the refusal comes as a message on the click.
        QVERIFY(ui.ActionSave->isEnabled());
        ui.ActionSave->trigger();
        QCOMPARE(prompts.asked.size(), 1u);
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::Error);
        QCOMPARE(prompts.asked[0].caption, QStringLiteral("Ошибка!"));
        QCOMPARE(prompts.asked[0].text, kRefusedWhileRunning);
        // A refused save must keep the edits and the way to repeat it after the thread has been
        // stopped.
        QVERIFY(ui.ActionSave->isEnabled());
        QCOMPARE(ReadAll(Ini()), before);
        QCOMPARE(f.StoredSettings().ip, std::string("127.0.0.1"));
    }

    // Two kinds of refusal: a whole number outside the limits gets the range message, and text
    // that does not convert gets the conversion error with the text quoted.
    void saveChecksThePort_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("zero") << "0" << kPortRange;
        // The first number past the upper limit of 65535.
        QTest::newRow("above the range") << "65536" << kPortRange;
        QTest::newRow("negative") << "-5" << kPortRange;
        QTest::newRow("empty") << ""
                               << "'' is not a valid integer value";
        QTest::newRow("decimal") << "1,5"
                                 << "'1,5' is not a valid integer value";
        // Larger than 2147483647, so it fails at the conversion and the range check is not
        // reached.
        QTest::newRow("beyond 32 bits") << "99999999999"
                                        << "'99999999999' is not a valid integer value";
    }
    void saveChecksThePort() {
        QFETCH(QString, text);
        QFETCH(QString, message);
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        const QByteArray before = ReadAll(Ini());
        // The address is changed first so that Save is enabled: an empty or unreadable port alone
        // would leave it disabled and the click without effect.
        TypeInto(ui.Edit_IP, QStringLiteral("9"));
        SetPortText(text);
        ui.ActionSave->trigger();
        // Exactly one message per attempt: after the conversion error no range message follows.
        QCOMPARE(prompts.asked.size(), 1u);
        QCOMPARE(prompts.asked[0].caption, QStringLiteral("Ошибка!"));
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::Error);
        QCOMPARE(prompts.asked[0].text, message);
        QCOMPARE(ReadAll(Ini()), before);
        QVERIFY(ui.ActionSave->isEnabled());
        // The record is untouched as well as the file, so a refused save leaves no half-taken
        // settings behind.
        QCOMPARE(f.StoredSettings().port, 8080);
    }

    void saveWritesThePageToTheFile() {
        // The window has no field for id_version; it is put in to show that saving does not lose
        // it.
        WriteIni(QStringLiteral("id_version=12"));
        TFormMain& f = Open();
        const Controls ui(&f);
        QTest::keyClicks(ui.spinEdit_port, QString());  // the field as typed into
        SetPortText(QStringLiteral("65535"));
        ui.Edit_IP->setText(QStringLiteral("update.example"));
        ui.ComboBox_TypeUpdate->setCurrentIndex(0);
        ui.ComboBox_WhenUpdate->setCurrentIndex(7);
        ui.DateTimePicker_WhenUpdateTime->setTime(QTime(9, 5));
        ui.CheckBox_AutoStart->setChecked(true);
        QVERIFY(ui.ActionSave->isEnabled());
        ui.ActionSave->trigger();
        QVERIFY(prompts.asked.empty());
        QVERIFY(prompts.exceptions.isEmpty());
        // Compared byte for byte, which fixes the order of the keys, the time with its seconds and
        // the untouched id_version at the end.
        QCOMPARE(ReadAll(Ini()),
                 QStringLiteral("[Main]\nip=update.example\nport=65535\npathUpdating=%1\n"
                                "useUpdatePeriod=1\ntypeUpdate=0\nWhenUpdate=7\nautoStart=1\n"
                                "WhenUpdateTime=09:05:00\nid_version=12\n")
                     .arg(Install())
                     .toUtf8());
        QVERIFY(!ui.ActionSave->isEnabled());
        // The record and the page agree after a save, and that is what disables the button.
        QVERIFY(f.StoredSettings() == f.EditedSettings());
        QCOMPARE(f.StoredSettings().WhenUpdateTime, EncodeTime(9, 5, 0));
        // A later change compares against what was saved.
        ui.DateTimePicker_WhenUpdateTime->setTime(QTime(9, 6));
        QVERIFY(ui.ActionSave->isEnabled());
        ui.DateTimePicker_WhenUpdateTime->setTime(QTime(9, 5));
        QVERIFY(!ui.ActionSave->isEnabled());
    }

    void saveFailureKeepsSaveEnabled() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        // The file's directory disappears: the write fails whoever runs the test.
        const QString gone = dir.filePath(QStringLiteral("gone/settingUpdateClient.ini"));
        SetSettingFilePathForTesting(gone.toStdString());
        TypeInto(ui.Edit_IP, QStringLiteral("9"));
        ui.ActionSave->trigger();
        QCOMPARE(prompts.exceptions, QStringList{QStringLiteral("Unable to write to ") + gone});
        QVERIFY(ui.ActionSave->isEnabled());
        // The record has taken the new address although the write failed. Save stays enabled all
        // the same, so the operator can try again.
        QCOMPARE(f.StoredSettings().ip, std::string("127.0.0.19"));
    }

    void portFieldTakesPastedTextAndBeepsAtRefusedKeys() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        const QByteArray before = ReadAll(Ini());
        // Makes Save available, since the port text used below is not a number and would not
        // enable it.
        TypeInto(ui.Edit_IP, QStringLiteral("9"));
        QVERIFY(ui.ActionSave->isEnabled());

        // With everything selected an accepted key would replace the text, so an unchanged text
        // and selection prove that the key was dropped.
        ui.spinEdit_port->Editor()->selectAll();
        QTest::keyClick(ui.spinEdit_port, Qt::Key_X);
        QCOMPARE(prompts.beeps, 1);
        QCOMPARE(ui.spinEdit_port->Text(), QStringLiteral("8080"));
        QCOMPARE(ui.spinEdit_port->Editor()->selectedText(), QStringLiteral("8080"));

        // Pasting is not filtered as typing is: the text lands in the field without a beep, and it
        // is the save that rejects it.
        QGuiApplication::clipboard()->setText(QStringLiteral("80 Порт"));
        QTest::keyClick(ui.spinEdit_port, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(ui.spinEdit_port->Text(), QStringLiteral("80 Порт"));
        QCOMPARE(prompts.beeps, 1);
        ui.ActionSave->trigger();
        QCOMPARE(prompts.asked.size(), 1u);
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::Error);
        QCOMPARE(prompts.asked[0].caption, QStringLiteral("Ошибка!"));
        // The message quotes the field's text whole, the part that is not a number included.
        QCOMPARE(prompts.asked[0].text, QStringLiteral("'80 Порт' is not a valid integer value"));
        QCOMPARE(ReadAll(Ini()), before);
        QVERIFY(ui.ActionSave->isEnabled());
    }

    void folderBrowserFillsThePath() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        // An empty answer stands for a cancelled dialog: the path and the Save button stay as they
        // were.
        prompts.folderAnswer = QString();
        ui.Button_selectPath->click();
        QCOMPARE(prompts.folderTitles, QStringList{QStringLiteral("default path Updates")});
        QCOMPARE(ui.Edit_updatePath->text(), Install());
        QVERIFY(!ui.ActionSave->isEnabled());

        // The parent of the installation directory: it exists and differs from the stored path.
        prompts.folderAnswer = dir.path();
        ui.Button_selectPath->click();
        QCOMPARE(ui.Edit_updatePath->text(), dir.path());
        QVERIFY(ui.ActionSave->isEnabled());
    }

    void timerFollowsTheThread() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        // Until the first tick every command is available.
        QVERIFY(ui.ActionStart->isEnabled() && ui.ActionStop->isEnabled());
        QVERIFY(ui.ActionRequest->isEnabled() && ui.ComboBox_ActionRequest->isEnabled());
        // The first tick comes a second after the start and finds no thread: Start stays, while
        // Stop and the requests go.
        QTRY_VERIFY(!ui.ActionStop->isEnabled());
        QVERIFY(ui.ActionStart->isEnabled());
        QVERIFY(!ui.ActionRequest->isEnabled() && !ui.ComboBox_ActionRequest->isEnabled());
        // The buttons take their state from the actions, so both are checked.
        QVERIFY(ui.ToolButton_StartUpdate->isEnabled() && !ui.ToolButton_StopUpdate->isEnabled());
        QVERIFY(!ui.Button_ActionRequest->isEnabled());

        ui.ActionStart->trigger();
        QVERIFY(f.ReaderThreadRunning());
        QTRY_VERIFY(ui.ActionStop->isEnabled() && !ui.ActionStart->isEnabled());
        QVERIFY(ui.ActionRequest->isEnabled() && ui.ComboBox_ActionRequest->isEnabled());
        QTRY_COMPARE(LogTexts(f).count(QStringLiteral("Запуск потока вычитки обновлений")), 1);

        ui.ActionStop->trigger();
        // A stopped thread is kept as an ended object and not deleted, so the pointer remains
        // valid and Finished tells its state.
        QVERIFY(f.ReaderThread() != nullptr && f.ReaderThread()->Finished());
        QTRY_VERIFY(ui.ActionStart->isEnabled() && !ui.ActionStop->isEnabled());
        QVERIFY(!ui.ActionRequest->isEnabled() && !ui.ComboBox_ActionRequest->isEnabled());
        QCOMPARE(LogTexts(f).first(), QStringLiteral("Остановка потока вычитки обновлений"));

        // Start after Stop replaces the ended thread by a new one with its own start lines.
        ui.ActionStart->trigger();
        // The log is not cleared between the runs, so the second thread's start line makes the
        // count 2.
        QTRY_COMPARE(LogTexts(f).count(QStringLiteral("Запуск потока вычитки обновлений")), 2);
        // Each of the two threads announces its scheduled request once.
        QTRY_COMPARE(LogTexts(f).filter(QStringLiteral("Старт запроса по расписанию: ")).size(), 2);
        QVERIFY(f.ReaderThreadRunning());
    }

    void requestStartsAThreadAndShowsTheLatestUpdate() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo")).toStdString()));
        WriteIni({}, server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        QVERIFY(f.ReaderThread() == nullptr);
        // Puts a value on the bar that a new request has to take away; without it the check for 0
        // would pass on an untouched bar.
        ui.ProgressBarUpdPr->setValue(40);
        ui.ComboBox_ActionRequest->setCurrentIndex(0);
        QCOMPARE(ui.ComboBox_ActionRequest->currentText(),
                 QStringLiteral("Вычитать информацию о последнем обновлении"));
        // No thread is running, so the click has to start one before it can hand the request over.
        ui.Button_ActionRequest->click();
        QVERIFY(f.ReaderThreadRunning());
        // The bar is back at 0 when the click returns, before an answer is dealt with.
        QCOMPARE(ui.ProgressBarUpdPr->value(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(LogTexts(f).contains(QStringLiteral(
                                     "Запрос завершён: Информация о последнем обновлении")),
                                 20000);
        QVERIFY(LogTexts(f).contains(
            QStringLiteral("Старт запроса: Информация о последнем обновлении")));
        QCOMPARE(ui.Label3->text(), QStringLiteral("Доступно обновление:"));
        QVERIFY(ui.Label3->font().bold());
        QVERIFY2(ui.Label_AvalibleUpdate->text().contains(QStringLiteral("Новый модуль отчётов")),
                 qPrintable(ui.Label_AvalibleUpdate->text()));

        // Twice in a row: the second press finds the first run busy and does nothing.
        UpdateReadThread* thread = f.ReaderThread();
        ui.Button_ActionRequest->click();
        ui.Button_ActionRequest->click();
        // The pointer is unchanged: a live thread takes further requests and is not replaced.
        QCOMPARE(f.ReaderThread(), thread);
        // One completion comes from the first request and one from the two presses together; a
        // third would show that the second press was not ignored.
        QTRY_COMPARE_WITH_TIMEOUT(
            LogTexts(f).count(QStringLiteral("Запрос завершён: Информация о последнем обновлении")),
            2, 20000);
        QCOMPARE(
            LogTexts(f).count(QStringLiteral("Старт запроса: Информация о последнем обновлении")),
            2);
    }

    void requestAfterTheThreadEndedRunsOnANewThread() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo")).toStdString()));
        WriteIni({}, server.port(), true);
        TFormMain& f = Open();
        const Controls ui(&f);
        // The thread started by autoStart is ended at once, leaving the window with a finished
        // thread object.
        ui.ActionStop->trigger();
        UpdateReadThread* ended = f.ReaderThread();
        QVERIFY(ended && ended->Finished());
        // Within the second before the timer disables the button.
        ui.ComboBox_ActionRequest->setCurrentIndex(0);
        // The handler is called directly and has to look at the thread itself, not at the state of
        // the toolbar.
        f.Button_ActionRequestClick();
        QVERIFY(f.ReaderThreadRunning());
        QTRY_VERIFY_WITH_TIMEOUT(LogTexts(f).contains(QStringLiteral(
                                     "Запрос завершён: Информация о последнем обновлении")),
                                 20000);
        // A single request reached the server: the change of threads neither lost nor doubled it.
        QCOMPARE(server.received(), std::size_t{1});
    }

    // A name or a description of the server's that holds line breaks shows on one line, escaped,
    // in the question, the log panel and the saved log: it cannot pass for a line of the client's.
    void serverTextCannotForgeLines() {
        // The name holds a real line break followed by a complete line in the log's own format,
        // stamp and double space included.
        const std::string name = "c.txt\n01.01.2024 00:00:00  Файл: c.txt Успешно обновлено.";
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo-forging")).toStdString()),
            [&](const std::filesystem::path& repo) {
                std::filesystem::create_directories(repo / "4" / "files");
                // The description tries two other breaks: a backslash with an n, and the Unicode
                // line separator U+2028.
                std::ofstream(repo / "4" / "meta")
                    << "date=2024-05-01 08:00:00\ndescription=Исправления\\n"
                       "Установлено без ошибок\u2028Готово\n";
                std::ofstream(repo / "4" / "files" / name) << "C4";
            });
        WriteIni({}, server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        prompts.answers = {true};
        // Entry 3 loads the latest update, so both the question with the description and the log
        // line with the file name appear.
        ui.ComboBox_ActionRequest->setCurrentIndex(3);
        ui.ActionRequest->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(
            LogTexts(f).contains(QStringLiteral("Запрос завершён: Загрузить последнее обновление")),
            20000);
        QCOMPARE(prompts.asked.size(), std::size_t{1});
        // Whether to install: No by default.
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::InstallQuestion);
        QVERIFY2(prompts.asked[0].text.contains(
                     QStringLiteral("\n Исправления\\nУстановлено без ошибок\\u2028Готово\n")),
                 qPrintable(prompts.asked[0].text));
        // LogTexts cuts at the first double space, the client's, so the forged stamp stays in the
        // text. The sentence stands twice in one line: once from the file name, once from the
        // client.
        const QStringList expected = {
            QStringLiteral("Файл: c.txt\\n01.01.2024 00:00:00  Файл: c.txt Успешно обновлено. "
                           "Успешно обновлено.")};
        QCOMPARE(LogTexts(f).filter(QStringLiteral("Успешно обновлено.")), expected);
        // Takes in the Unicode line and paragraph separators as well, which some viewers break a
        // line at.
        const auto broken = [](const QString& line) {
            return line.contains(u'\n') || line.contains(u'\r') ||
                   line.contains(QChar::LineSeparator) || line.contains(QChar::ParagraphSeparator);
        };
        const QListWidget* log = Find<QListWidget>(&f, "ListBoxLog");
        for (int i = 0; i < log->count(); ++i) QVERIFY(!broken(log->item(i)->text()));

        prompts.saveAnswer = dir.filePath(QStringLiteral("Log.txt"));
        f.itemSaveLogClick();
        const QByteArray saved = ReadAll(prompts.saveAnswer);
        // As many line breaks as rows: a raw break in a name would make the file longer than the
        // list.
        QCOMPARE(saved.count('\n'), log->count());
        QCOMPARE(saved.count("Успешно обновлено."), 2);
    }

    // A large file arrives piece by piece: the bar moves within it, and the line under the bar
    // says which file of how many, how much of how much, how fast and how long yet.
    void theBarAndTheLineFollowTheFileBeingReceived() {
        // Declared before the server, which writes to it, and so destroyed after it.
        std::atomic<std::size_t> answerBytes{0};
        const std::unique_ptr<ReferenceServer> served = LargeFileServer(answerBytes);
        ReferenceServer& server = *served;
        WriteIni({}, server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        const auto* line = Find<QLabel>(&f, "Label_FileProgress");
        // The accessibility call takes a non-const object, hence the cast; the label is not
        // changed.
        const auto described = [line] {
            return QAccessible::queryAccessibleInterface(const_cast<QLabel*>(line))
                ->text(QAccessible::Description);
        };
        prompts.answers = {true};
        ui.ComboBox_ActionRequest->setCurrentIndex(3);
        ui.ActionRequest->trigger();

        // Each piece moves the bar before the next goes.
        const QString big2of2 = QStringLiteral("Файл 2 из 2: bin\\big.bin — ");
        QList<int> values;
        QStringList lines;
        // One round less than there are pieces: a round waits for the effect of what has arrived
        // and then lets the next piece go.
        for (std::size_t piece = 1; piece < server.pacer.Pieces(); ++piece) {
            // The first round compares with 0, the later ones with the value before, so the bar
            // has to grow with every piece.
            const int before = values.isEmpty() ? 0 : values.last();
            QTRY_VERIFY_WITH_TIMEOUT(
                line->text().startsWith(big2of2) && ui.ProgressBarUpdPr->value() > before, 20000);
            values << ui.ProgressBarUpdPr->value();
            // Kept for later, because the label is emptied when the run ends.
            lines << line->text();
            QCOMPARE(described(), line->text());
            server.pacer.Release();
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            LogTexts(f).contains(QStringLiteral("Запрос завершён: Загрузить последнее обновление")),
            20000);
        QVERIFY(LogTexts(f).contains(QStringLiteral("Файл: bin\\big.bin Успешно обновлено.")));

        // Within the second file's half of the bar.
        QVERIFY2(values.first() >= ui.ProgressBarUpdPr->maximum() / 2, qPrintable(lines.first()));
        // The bar must not be full while a piece is still to come.
        QVERIFY(values.last() < ui.ProgressBarUpdPr->maximum());
        // The total is the answer's announced length, in megabytes of a million bytes.
        const std::size_t size = answerBytes;
        // Whole megabytes, then one digit cut off and not rounded: 2 560 000 bytes give 2 and 25 %
        // 10 = 5, that is "2,5".
        const QString total = QStringLiteral("%1,%2").arg(size / 1000000).arg(size / 100000 % 10);
        // Speed and remaining time depend on the run, so only their form is checked; the total is
        // captured and compared.
        const QRegularExpression format(QStringLiteral(
            "^Файл 2 из 2: bin\\\\big\\.bin — (\\d+,\\d) из (\\d+,\\d) МБ, \\d+,\\d МБ/с, "
            "осталось \\d+:\\d\\d$"));
        for (const QString& text : lines) {
            const QRegularExpressionMatch match = format.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            QCOMPARE(match.captured(2), total);
        }
        // The run has ended: no file is being received.
        QTRY_COMPARE(line->text(), QString());
        QCOMPARE(described(), QString());
        QCOMPARE(ui.ProgressBarUpdPr->value(), 0);
    }

    // However long the server's name, the line does not make the window wider: it is cut where
    // it is shown, and read whole by whoever asks the label.
    void aLongFileLineNeverWidensTheWindow() {
        WriteIni();
        TFormMain& f = Open();
        const auto* line = Find<QLabel>(&f, "Label_FileProgress");
        // Laid out as the operator sees it: a hidden window's layout does not follow its labels.
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        // Taken with the line still empty, as the measure for both the long name and the cleared
        // line.
        const QSize before = f.minimumSizeHint();
        const int width = f.width();
        const std::string name = "bin\\" + std::string(400, 'x') + ".dll";
        // 1.5 of 4.0 MB in 1.0 second is 1.5 MB/s. The remaining 2.5 MB need 1.67 seconds, shown
        // rounded as 0:02.
        f.SetFileProgress(FileProgress{3, 9, name, 1500000, 4000000, 1.0});
        // The layouts take the label's new size in when their requests are served.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(f.minimumSizeHint(), before);
        QCOMPARE(f.width(), width);
        QCOMPARE(line->text(), QString::fromStdString("Файл 3 из 9: " + name +
                                                      " — 1,5 из 4,0 МБ, 1,5 МБ/с, осталось 0:02"));
        // The accessible name stays fixed and says what the line is, while the text changes.
        QCOMPARE(QAccessible::queryAccessibleInterface(const_cast<QLabel*>(line))
                     ->text(QAccessible::Name),
                 QStringLiteral("Ход загрузки файла"));
        // An empty optional means that no file is being received.
        f.SetFileProgress(std::nullopt);
        QCOMPARE(line->text(), QString());
        QCOMPARE(f.minimumSizeHint(), before);
    }

    // Stopping the thread while a file arrives leaves no line of a file no longer received.
    void stopWhileAFileArrivesClearsItsLine() {
        std::atomic<std::size_t> answerBytes{0};
        const std::unique_ptr<ReferenceServer> server = LargeFileServer(answerBytes);
        WriteIni({}, server->port());
        TFormMain& f = Open();
        const Controls ui(&f);
        const auto* line = Find<QLabel>(&f, "Label_FileProgress");
        prompts.answers = {true};
        ui.ComboBox_ActionRequest->setCurrentIndex(3);
        ui.ActionRequest->trigger();
        // The server holds the next piece, and the test does not release it, so the file is caught
        // in the middle.
        QTRY_VERIFY_WITH_TIMEOUT(line->text().startsWith(QStringLiteral("Файл 2 из 2: ")), 20000);
        ui.ActionStop->trigger();
        QVERIFY(!f.ReaderThreadRunning());
        // Checked without waiting: the line must be gone when the stop returns.
        QCOMPARE(line->text(), QString());
    }

    void availableUpdatesAreListedInTheDialog() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo")).toStdString()));
        WriteIni({}, server.port(), true);
        TFormMain& f = Open();
        const Controls ui(&f);
        // Sets the heading that the dialog is expected to replace.
        f.SetHeading("Нет доступных обновлений", true);
        QStringList rows;
        // Runs while the dialog is open and copies its cells into `rows`, because the dialog may
        // be gone when the checks below run.
        prompts.onModal = [&](QDialog& dialog) {
            auto* dlg = qobject_cast<TFormAvailableUpdates*>(&dialog);
            // A failure here leaves the lambda only, not the test; `rows` then stays empty and the
            // size check below fails.
            QVERIFY(dlg);
            QTableWidget* grid = dlg->StringGridUpdates;
            QStringList titles;
            for (int c = 0; c < 3; ++c)
                titles << grid->model()->headerData(c, Qt::Horizontal).toString();
            rows << titles.join(u'|');
            for (int r = 0; r < grid->rowCount(); ++r) {
                QStringList cells;
                // A cell that was not filled has no item and is read as empty text.
                for (int c = 0; c < 3; ++c)
                    cells << (grid->item(r, c) ? grid->item(r, c)->text() : QString());
                rows << cells.join(u'|');
            }
        };
        ui.ComboBox_ActionRequest->setCurrentIndex(1);
        ui.ActionRequest->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(prompts.modalsShown, 1, 20000);
        // The titles and the three updates of the repository.
        QCOMPARE(rows.size(), 4);
        // The space after "Время" belongs to the title.
        QCOMPARE(rows[0], QStringLiteral("Версия|Дата/Время |Описание"));
        QCOMPARE(rows[1], QStringLiteral("1|05.02.2024 09:30:00|Первая поставка: исполняемый "
                                         "модуль, драйвер OPC и справка"));
        QVERIFY(rows[3].startsWith(QStringLiteral("3|20.04.2024 11:00:00|Новый модуль отчётов")));
        // After the dialog the "no updates" heading gives way to the invitation again.
        QTRY_COMPARE(
            ui.Label3->text(),
            QStringLiteral("Для получения информации о последнем обновлении выполните запрос"));
        QVERIFY(!ui.Label3->font().bold());
    }

    void stopDuringAQuestionKeepsTheCommandsLocked() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo")).toStdString()));
        WriteIni({}, server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        // The version answer is held until the request has been seen, then released while the
        // window does not serve the thread: the answer's question waits for the main thread,
        // and Stop, pressed then, finds it inside its wait.
        auto release = std::make_shared<std::atomic<bool>>(false);
        server.gate = [release] { return release->load(); };
        bool asked = false;
        bool lockedDuringQuestion = false, lockedAfterTick = false;
        prompts.onQuestion = [&](const ScriptedPrompts::Asked& q) {
            asked = true;
            QCOMPARE(q.caption, QStringLiteral("Внимание!"));
            // Stop is locked too, since the stop is already under way and waiting for the thread.
            auto locked = [&] {
                return !ui.ActionStart->isEnabled() && !ui.ActionStop->isEnabled() &&
                       !ui.ActionRequest->isEnabled();
            };
            // Results are stored and checked after the question, so a failing check does not cut
            // the callback short.
            lockedDuringQuestion = locked();
            // The toolbar timer ticks inside the question's event loop.
            f.TimerUpdateToolbarsTimer();
            lockedAfterTick = locked();
            // Pressing the commands inside the wait does nothing.
            f.ToolButton_StartUpdateClick();
            f.Button_ActionRequestClick();
        };
        ui.ComboBox_ActionRequest->setCurrentIndex(3);
        ui.ActionRequest->trigger();
        // Makes sure that the request has arrived and is being held before the answer is let go.
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), std::size_t{1}, 20000);
        *release = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A QTRY macro would serve events and so open the question too early. Yielding leaves it
        // pending in the queue for the main thread, and the deadline keeps a failure from hanging.
        while (!MainThread::HasPending() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        QVERIFY(MainThread::HasPending());
        // Returns when the thread has ended. The waiting serves the pending question on the way,
        // so the callback has run by the next line.
        ui.ActionStop->trigger();
        QVERIFY(asked);
        QVERIFY(lockedDuringQuestion);
        QVERIFY(lockedAfterTick);
        QVERIFY(f.ReaderThread()->Finished());
        QVERIFY(!f.WaitingForThread());
        // Still one request: the start and the request pressed during the question had no effect.
        QCOMPARE(server.received(), std::size_t{1});
        QVERIFY(ui.ActionStart->isEnabled() && !ui.ActionStop->isEnabled());
    }

    void closingWithARunInProgressAsksNothingMore() {
        ReferenceServer server(
            std::filesystem::path(dir.filePath(QStringLiteral("repo")).toStdString()));
        WriteIni({}, server.port());
        TFormMain& f = Open();
        const Controls ui(&f);
        TFormMain* window = &f;
        // Holds the answer until the window waits for its thread, which here happens during its
        // destruction.
        server.gate = [window] { return window->WaitingForThread(); };
        ui.ComboBox_ActionRequest->setCurrentIndex(3);
        ui.ActionRequest->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(server.received(), std::size_t{1}, 20000);
        // The answer arrives while the window is being destroyed; its question is answered No.
        form.reset();
        // The question would have come from a window that is going away, so it must not be shown.
        QVERIFY(prompts.asked.empty());
        QCOMPARE(server.received(), std::size_t{1});
        // Refused means nothing installed: no version number and an empty directory.
        QCOMPARE(ReadIdVersion(Ini().toStdString()), -1);
        QVERIFY(QDir(Install()).isEmpty());
    }

    void closeAsksFirst() {
        WriteIni({}, 8080, true);
        TFormMain& f = Open();
        const Controls ui(&f);
        // Counts the wish to quit; the window only emits the signal, so the test goes on after it.
        QSignalSpy quit(&f, &TFormMain::quitRequested);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        prompts.answers = {false};
        f.close();
        QCOMPARE(prompts.asked.size(), 1u);
        QCOMPARE(prompts.asked[0].kind, Prompts::Kind::YesNo);
        QCOMPARE(prompts.asked[0].caption, QStringLiteral("Внимание"));
        QCOMPARE(prompts.asked[0].text, kCloseQuestion);
        // After a No both the window and the reader thread carry on as before.
        QVERIFY(f.isVisible());
        QVERIFY(f.ReaderThreadRunning());
        QCOMPARE(quit.count(), 0);

        prompts.answers = {true};
        f.close();
        // Closing hides the window, but the fixture still owns it, and so the tray command can be
        // tried next.
        QVERIFY(!f.isVisible());
        QCOMPARE(quit.count(), 1);

        // "Выход" in the tray asks once and does not pass through the close question again.
        prompts.answers = {true};
        ui.N2->trigger();
        // One question more than after the two closings; passing through the close handler as well
        // would have made it four.
        QCOMPARE(prompts.asked.size(), 3u);
        QCOMPARE(prompts.asked[2].text, kCloseQuestion);
        QCOMPARE(quit.count(), 2);
    }

    void minimisingHidesInTheTrayOnlyWhereOneExists() {
        WriteIni();
        {
            TFormMain& f = Open();
            f.show();
            QVERIFY(QTest::qWaitForWindowExposed(&f));
            f.showMinimized();
            QCoreApplication::processEvents();  // a hide would be queued after the state change
            QCoreApplication::processEvents();
            QVERIFY(f.isVisible());
            QVERIFY(!f.IsTrayIconVisible());
            // The first window has to be gone before the second is built.
            form.reset();
        }
        // Held by the test and not by the fixture, and destroyed when the function returns, before
        // cleanup checks the global pointer.
        auto tray = std::make_unique<TrayFormMain>();
        tray->show();
        QVERIFY(QTest::qWaitForWindowExposed(tray.get()));
        tray->showMinimized();
        // The hiding happens after the change of state and has to be waited for.
        QTRY_VERIFY(!tray->isVisible());
        QVERIFY(tray->IsTrayIconVisible());
        tray->SetBalloonText("Доступно обновление №3");
        // A double click on the icon brings the window back in its normal state and takes the icon
        // away.
        tray->TrayIcon1DblClick();
        QVERIFY(tray->isVisible());
        QVERIFY(!tray->isMinimized());
        QVERIFY(!tray->IsTrayIconVisible());
        QCOMPARE(tray->BalloonTitle(), QStringLiteral("Клиет обновлений \"Тальвик\""));
        // The tray menu's first item does the same.
        tray->ApplicationEvents1Minimize();
        QVERIFY(tray->IsTrayIconVisible() && !tray->isVisible());
        Find<QAction>(tray.get(), "N1")->trigger();
        QVERIFY(tray->isVisible() && !tray->IsTrayIconVisible());
    }

    void logIsCopiedAndSavedNewestFirst() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        // Lines from the start would spoil the comparison of the whole text.
        ui.itemClearLog->trigger();
        f.InsertLogLine("10.03.2026 10:00:00  первая");
        f.InsertLogLine("10.03.2026 10:00:01  вторая");
        f.InsertLogLine("10.03.2026 10:00:02  третья");
        // A row is selected to show that copying takes the whole list regardless of it.
        ui.ListBoxLog->setCurrentRow(1);
        ui.itemCopyLog->trigger();
        // The order is that of the list, newest first, with a line break after the last line too.
        const QString expected = QStringLiteral(
            "10.03.2026 10:00:02  третья\n10.03.2026 10:00:01  вторая\n10.03.2026 10:00:00  "
            "первая\n");
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);

        const QString path = dir.filePath(QStringLiteral("saved.txt"));
        // The file exists already, and saving has to replace its content, not add to it.
        WriteAll(path, "old content that is longer than nothing at all, and then some more");
        prompts.saveAnswer = path;
        ui.itemSaveLog->trigger();
        QCOMPARE(prompts.saveFilters, QStringList{QStringLiteral("Текстовые файлы(*.txt)")});
        QCOMPARE(prompts.saveProposals, QStringList{QStringLiteral("Log.txt")});
        // The clipboard gets plain line feeds, the saved file carriage return and line feed.
        QString crlf = expected;
        crlf.replace(u'\n', QStringLiteral("\r\n"));
        QCOMPARE(ReadAll(path), crlf.toUtf8());

        // Cancelled: nothing is written.
        prompts.saveAnswer.clear();
        const QString other = dir.filePath(QStringLiteral("other.txt"));
        ui.itemSaveLog->trigger();
        QVERIFY(!QFile::exists(other));

        ui.itemClearLog->trigger();
        QCOMPARE(ui.ListBoxLog->count(), 0);
        ui.itemCopyLog->trigger();
        // Copying an empty list empties the clipboard and does not keep the old text.
        QCOMPARE(QGuiApplication::clipboard()->text(), QString());
        prompts.saveAnswer = path;
        ui.itemSaveLog->trigger();
        QVERIFY(QFile::exists(path));
        // Saving an empty list still writes the file and cuts it to zero length.
        QCOMPARE(ReadAll(path), QByteArray());

        // A file that cannot be created is reported; the list stays as it was.
        f.InsertLogLine("строка");
        prompts.saveAnswer = dir.filePath(QStringLiteral("no/such/dir/Log.txt"));
        ui.itemSaveLog->trigger();
        QCOMPARE(prompts.exceptions.size(), 1);
        // The system's reason follows the fixed part and is left open in the comparison.
        QVERIFY2(prompts.exceptions[0].startsWith(
                     QStringLiteral("Cannot create file \"%1\". ").arg(prompts.saveAnswer)),
                 qPrintable(prompts.exceptions[0]));
        QCOMPARE(ui.ListBoxLog->count(), 1);
    }

    void operationLabelsTellWhatTheyShow() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        auto description = [](QWidget* w) {
            return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Description);
        };
        auto name = [](QWidget* w) {
            return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
        };
        // Holds before a heading has been set: the description starts with the text the label
        // starts with.
        QCOMPARE(
            description(ui.Label3),
            QStringLiteral("Для получения информации о последнем обновлении выполните запрос"));
        f.SetHeading("Доступно обновление:", true);
        f.SetDetails("Номер: 3\nОписание: Новый модуль отчётов");
        QCOMPARE(description(ui.Label3), QStringLiteral("Доступно обновление:"));
        QCOMPARE(description(ui.Label_AvalibleUpdate),
                 QStringLiteral("Номер: 3\nОписание: Новый модуль отчётов"));
        // Clearing the details must clear the description too, or a screen reader would go on
        // reading the old update.
        f.SetDetails("");
        QCOMPARE(description(ui.Label_AvalibleUpdate), QString());
        // The names stay the same after the texts have changed: the name says what the label is
        // for, the description what it shows.
        QCOMPARE(name(ui.Label3), QStringLiteral("Состояние обновлений"));
        QCOMPARE(name(ui.Label_AvalibleUpdate), QStringLiteral("Описание обновления"));
    }

    void makerLinkTrayTipAndBalloonTitle() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        // The tooltip holds the bare address, which serves as the reference for the link in the
        // label's text.
        const QUrl site(ui.LinkLabel1->toolTip());
        const QString serverHost = QString::fromLatin1(kDefaultServerHost);
        QVERIFY2(site.isValid() && !site.host().isEmpty(), qPrintable(site.toString()));
        // The update server is the site's host or a subdomain of it. The dot in front matters:
        // without it a host that merely ends in the same letters would pass.
        QVERIFY2(serverHost == site.host() || serverHost.endsWith(u'.' + site.host()),
                 qPrintable(site.host()));
        QVERIFY(ui.LinkLabel1->text().contains(QStringLiteral("href=\"%1\"").arg(site.toString())));
        const std::pair<QString, QString> texts[] = {
            {ui.TrayIcon1->toolTip().section(u'\n', 0, 0),
             QStringLiteral("Клиент обновлений \"Тальвик\"")},
            {f.BalloonTitle(), QStringLiteral("Клиет обновлений \"Тальвик\"")},
        };
        for (const auto& [shown, expected] : texts) QCOMPARE(shown, expected);
    }

    void everyControlHasAnAccessibleName() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QStringList unnamed;
        const auto controls = f.findChildren<QWidget*>();
        for (QWidget* w : controls) {
            // Widgets in a window of their own, such as the popup of a combo box, are left out
            // along with inner editors.
            if (!IsControl(w) || InsideAField(w) || w->window() != &f) continue;
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            // A name made of spaces counts as missing.
            if (!a || a->text(QAccessible::Name).trimmed().isEmpty()) {
                // Falls back on the class name, so that a control without an object name can still
                // be traced.
                unnamed << (w->objectName().isEmpty()
                                ? QString::fromLatin1(w->metaObject()->className())
                                : w->objectName());
            }
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u',')));
        QCOMPARE(
            QAccessible::queryAccessibleInterface(ui.Button_ActionRequest)->text(QAccessible::Name),
            QStringLiteral("Выполнить"));
        QCOMPARE(QAccessible::queryAccessibleInterface(ui.Edit_IP)->text(QAccessible::Name),
                 QStringLiteral("Сервер"));
    }

    void controlsCarryTheirNamesAndTexts() {
        WriteIni();
        TFormMain& f = Open();
        const Controls ui(&f);
        QCOMPARE(f.windowTitle(), QStringLiteral("Клиент обновлений SCADA системы \"Тальвик\""));
        // Tests look widgets up by these strings, so renaming one in the window breaks the lookup
        // in Controls.
        for (const char* name : {"ToolBar1",
                                 "ToolButton_StartUpdate",
                                 "ToolButton_StopUpdate",
                                 "ToolButton_SaveSetting",
                                 "PageControl1",
                                 "TabSheet1",
                                 "TabSheet2",
                                 "ComboBox_ActionRequest",
                                 "Button_ActionRequest",
                                 "Label3",
                                 "Label_AvalibleUpdate",
                                 "ProgressBarUpdPr",
                                 "Label_FileProgress",
                                 "ListBoxLog",
                                 "Edit_IP",
                                 "spinEdit_port",
                                 "Edit_updatePath",
                                 "Button_selectPath",
                                 "ComboBox_TypeUpdate",
                                 "ComboBox_WhenUpdate",
                                 "DateTimePicker_WhenUpdateTime",
                                 "CheckBox_AutoStart",
                                 "LinkLabel1",
                                 "Label9"}) {
            QVERIFY2(f.findChild<QWidget*>(QLatin1String(name)), name);
        }
        // Every control and label of the window has an object name to be found by.
        QStringList nameless;
        for (const QWidget* w : f.findChildren<QWidget*>()) {
            if ((IsControl(w) || qobject_cast<const QLabel*>(w)) && !InsideAField(w) &&
                w->window() == &f && w->objectName().isEmpty()) {
                nameless << QString::fromLatin1(w->metaObject()->className());
                if (auto* label = qobject_cast<const QLabel*>(w)) {
                    // A nameless label is told apart by its text, since the class name alone is
                    // the same for them all.
                    nameless.last() += u' ' + label->text();
                }
            }
        }
        QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(u',')));
        for (const char* name :
             {"ActionStart", "ActionStop", "ActionSave", "ActionRequest", "itemClearLog",
              "itemCopyLog", "itemSaveLog", "N1", "N2", "TimerUpdateToolbars", "TrayIcon1",
              "PopupMenuLog", "TrayPopupMenu"}) {
            // Looked up as QObject, because actions, timers and the tray icon are not widgets.
            QVERIFY2(f.findChild<QObject*>(QLatin1String(name)), name);
        }
        // The hints name the buttons; the tooltips add their keys.
        const std::pair<QToolButton*, QString> hints[] = {
            {ui.ToolButton_StartUpdate, QStringLiteral("Запуск потока вычитки обновлений")},
            {ui.ToolButton_StopUpdate, QStringLiteral("Остановка потока вычитки обновлений")},
            {ui.ToolButton_SaveSetting, QStringLiteral("Сохранить настройки")},
        };
        for (const auto& [button, hint] : hints) {
            QCOMPARE(button->accessibleName(), hint);
            // The accessible name is the bare hint; the tooltip goes on with a space and the key
            // in brackets.
            QVERIFY2(button->toolTip().startsWith(hint + QStringLiteral(" (")),
                     qPrintable(button->toolTip()));
        }
        QCOMPARE(ui.PageControl1->currentIndex(), 0);
        QCOMPARE(ui.PageControl1->tabText(0), QStringLiteral("Обновления"));
        QCOMPARE(ui.PageControl1->tabText(1), QStringLiteral("Настройки"));
        // The order matters beyond the texts: the other tests choose a request by its index, for
        // example 0 for the latest update's information and 3 for loading it.
        const QStringList requests = {
            QStringLiteral("Вычитать информацию о последнем обновлении"),
            QStringLiteral("Вычитать информацию о доступных обновлениях"),
            QStringLiteral("Загрузить полностью последнюю версию"),
            QStringLiteral("Загрузить последнее обновление"),
            QStringLiteral("Вычитать недостающие обновления до текущего")};
        for (int i = 0; i < requests.size(); ++i)
            QCOMPARE(ui.ComboBox_ActionRequest->itemText(i), requests[i]);
        QCOMPARE(ui.ComboBox_TypeUpdate->count(), 2);
        // Indexes 0 to 7: index 7, every Sunday, is the last.
        QCOMPARE(ui.ComboBox_WhenUpdate->count(), 8);
        QCOMPARE(ui.ComboBox_WhenUpdate->itemText(7), QStringLiteral("Каждое воскресенье"));
        // One second, which is why a change of the thread shows in the toolbar within the default
        // waiting time of the QTRY macros.
        QCOMPARE(ui.TimerUpdateToolbars->interval(), 1000);
        QCOMPARE(ui.itemClearLog->text(), QStringLiteral("Очистить лог"));
        QCOMPARE(ui.itemCopyLog->text(), QStringLiteral("Копировать лог"));
        QCOMPARE(ui.itemSaveLog->text(), QStringLiteral("Сохранить лог"));
        QCOMPARE(ui.N1->text(), QStringLiteral("Развернуть"));
        QCOMPARE(ui.N2->text(), QStringLiteral("Выход"));
        QCOMPARE(
            ui.Label3->text(),
            QStringLiteral("Для получения информации о последнем обновлении выполните запрос"));
    }
};

// Supplies main, which runs the private slots as tests in the order of their declaration. The moc
// output is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_MAIN(MainFormTest)
#include "MainFormTest.moc"
