/*
 * Runs two QtTest suites in one process: the application's shared pieces (message boxes, error
 * handling, signals, the port field, the folder chooser, the rollback command), then the dialog
 * that lists available updates. main creates the application object and installs the Russian Qt
 * translations before either suite, because widgets need the first and the expected button texts
 * need the second. The tests share process-wide state, namely the installed prompts, format
 * settings, settings path, locale and environment, so a test that changes one has to put it back
 * for those after it. Checks on drawn pixels go through LogicalImage and InkIn, which lets them
 * use widget coordinates on a scaled screen.
 */
#include <locale.h>
#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Application.h"
#include "AvailableUpdates.h"
#include "GuiTestSupport.h"
#include "LogExport.h"
#include "RollbackCommand.h"
#include "SpinEdit.h"
#include "TerminationSignals.h"
#include "audit/Backup.h"
#include "audit/Journal.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"
#include "platform/FormatSettings.h"
#include "settings/Settings.h"

using namespace talvik;

namespace {

// An object whose events fail, like a handler with an uncaught error.
class FailingObject : public QObject {
  public:
    // Throws for QEvent::User alone, so events that Qt itself sends to the object are still
    // handled normally. The Cyrillic message also lets the test see that the text reaches the
    // prompt undamaged.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("Ошибка в обработчике");
        return QObject::event(e);
    }
};

// Button texts can carry an '&' that marks the shortcut letter, and translations place it
// differently. Removing it leaves the words to compare; the parameter is a copy, so the caller's
// text keeps its mark.
QString Plain(QString text) { return text.remove(u'&'); }

// Compared exactly, so the blank at the end of the second title is part of what is expected.
const QStringList kTitles = {QStringLiteral("Версия"), QStringLiteral("Дата/Время "),
                             QStringLiteral("Описание")};

// Reads through the model, as the header view does. A column with no header item would read as its
// number there, so an empty title means that an item without text was set.
QStringList HeaderTitles(const QTableWidget* grid) {
    QStringList titles;
    for (int c = 0; c < grid->columnCount(); ++c) {
        titles << grid->model()->headerData(c, Qt::Horizontal).toString();
    }
    return titles;
}

// Whether anything darker than the grid's lines is drawn inside `area` (a title's letters).
// A grabbed picture with one pixel per logical pixel, whatever the screen's scale.
QImage LogicalImage(const QPixmap& grabbed) {
    QImage image = grabbed.toImage();
    // Dividing by the pixel ratio gives the widget's own size: a grab 968 pixels wide at ratio 2
    // becomes 484.
    const QSize logical = (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
    // The fast transformation picks existing pixels and does not blend neighbours, so a plain
    // colour can still be compared for equality after scaling.
    image = image.scaled(logical, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    image.setDevicePixelRatio(1);
    return image;
}

bool InkIn(const QImage& image, const QRect& area) {
    // Clipping keeps pixel() inside the image. If the area misses the image, the loops do not run
    // and the answer is false.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            // Grey runs from 0 for black to 255 for white. One pixel below 100 is enough, while
            // the pale edges of smoothed letters do not count by themselves.
            if (qGray(image.pixel(x, y)) < 100) return true;
        }
    }
    return false;
}

}  // namespace

// QtTest runs the private slots in the order they are declared. A slot whose name ends in _data
// fills a table for the slot of the same name, which then runs once per row.
class ApplicationTest : public QObject {
    Q_OBJECT

  private slots:
    // Enum values travel through the table as int and are cast back or compared as int in the
    // test.
    void messageBoxesHaveTheirIconsAndButtons_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("defaultButton");
        QTest::addColumn<bool>("takesFocus");
        QTest::newRow("error") << int(Prompts::Kind::Error) << int(QMessageBox::Critical)
                               << int(QMessageBox::Ok) << QStringList{"OK"}
                               << int(QMessageBox::NoButton) << true;
        QTest::newRow("yes/no") << int(Prompts::Kind::YesNo) << int(QMessageBox::Information)
                                << int(QMessageBox::Yes | QMessageBox::No)
                                << QStringList{"Да", "Нет"} << int(QMessageBox::Yes) << true;
        QTest::newRow("retry/cancel")
            << int(Prompts::Kind::RetryCancel) << int(QMessageBox::Information)
            << int(QMessageBox::Retry | QMessageBox::Cancel) << QStringList{"Повтор", "Отмена"}
            << int(QMessageBox::Retry) << true;
        // Both install questions have No as the default, so pressing Enter without reading does
        // not start an installation; the plain yes/no question defaults to Yes.
        QTest::newRow("install question")
            << int(Prompts::Kind::InstallQuestion) << int(QMessageBox::Information)
            << int(QMessageBox::Yes | QMessageBox::No) << QStringList{"Да", "Нет"}
            << int(QMessageBox::No) << true;
        // The schedule's question must not take the keyboard from the plant's own screens.
        QTest::newRow("scheduled install question")
            << int(Prompts::Kind::ScheduledInstallQuestion) << int(QMessageBox::Information)
            << int(QMessageBox::Yes | QMessageBox::No) << QStringList{"Да", "Нет"}
            << int(QMessageBox::No) << false;
        QTest::newRow("yes/no, warning")
            << int(Prompts::Kind::YesNoWarning) << int(QMessageBox::Warning)
            << int(QMessageBox::Yes | QMessageBox::No) << QStringList{"Да", "Нет"}
            << int(QMessageBox::No) << true;
    }
    void messageBoxesHaveTheirIconsAndButtons() {
        QFETCH(int, kind);
        QFETCH(int, icon);
        QFETCH(int, buttons);
        QFETCH(QStringList, texts);
        QFETCH(int, defaultButton);
        QFETCH(bool, takesFocus);
        // The box has no parent, so the unique_ptr is what deletes it. It is inspected without
        // being shown, which keeps the test free of a modal loop.
        std::unique_ptr<QMessageBox> box(MakeMessageBox(static_cast<Prompts::Kind>(kind), nullptr,
                                                        QStringLiteral("Внимание"),
                                                        QStringLiteral("Строка 1\nстрока 2")));
        QCOMPARE(box->windowTitle(), QStringLiteral("Внимание"));
        QCOMPARE(box->text(), QStringLiteral("Строка 1\nстрока 2"));
        QCOMPARE(int(box->icon()), icon);
        QCOMPARE(int(box->standardButtons()), buttons);
        // defaultButton() is null when no default was set. That case is mapped to NoButton, the
        // value in the error row, before standardButton() could be asked about a null pointer.
        QCOMPARE(int(box->defaultButton() ? box->standardButton(box->defaultButton())
                                          : QMessageBox::NoButton),
                 defaultButton);
        // The attribute says the opposite of the column: set means the box appears without taking
        // focus, as the scheduled question must.
        QCOMPARE(!box->testAttribute(Qt::WA_ShowWithoutActivating), takesFocus);
        QStringList shown;
        for (QAbstractButton* b : box->buttons()) shown << Plain(b->text());
        // Looks for each text anywhere among the buttons, because their order depends on the
        // platform's layout. The exact set of buttons was already compared above.
        for (const QString& text : texts)
            QVERIFY2(shown.contains(text), qPrintable(shown.join(',')));
    }

    void qtTextsAreRussian() {
        // The file dialogs' buttons come from Qt's own translations.
        QCOMPARE(Plain(QCoreApplication::translate("QPlatformTheme", "Cancel")),
                 QStringLiteral("Отмена"));
    }

    // The old locale name is copied into a string because a later setlocale call may overwrite the
    // storage it came from.
    void logTextKeepsCyrillicUnderTheCLocale() {
        // The C locale's code set is ASCII; a saved log must not turn into question marks.
        const std::string saved = setlocale(LC_ALL, nullptr);
        setlocale(LC_ALL, "C");
        const QByteArray bytes = LogFileBytes({QStringLiteral("Файл: bin\\talvik.exe")});
        // Restored before the comparison, since a failing QCOMPARE returns from the test at once
        // and would leave the C locale to the tests that follow.
        setlocale(LC_ALL, saved.c_str());
        // The single line must end in CR LF too, and the Cyrillic letters must be UTF-8 whatever
        // the locale.
        QCOMPARE(bytes, QStringLiteral("Файл: bin\\talvik.exe\r\n").toUtf8());
    }

    void themeIsCarriedInTheResources() {
        QString error;
        // The style sheet stays on the application after this test, so the slots that run later,
        // and the second suite, work with it applied.
        QVERIFY(ApplyTalvikTheme(*qApp, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("QToolBar#ToolBar1")));
        for (const char* picture : {":/app.svg", ":/start.svg", ":/start_dis.svg", ":/stop_dis.svg",
                                    ":/save_dis.svg", ":/folder.svg", ":/close.svg"}) {
            // QIcon accepts a path that does not exist without complaint. Asking for a 24 by 24
            // pixmap shows that the picture is in the resources and that SVG drawing works.
            QVERIFY2(!QIcon(QLatin1String(picture)).pixmap(24, 24).isNull(), picture);
        }
    }

    void errorsOutOfEventHandlersAreShownAndTheApplicationGoesOn() {
        ScriptedPrompts prompts;
        SetPrompts(&prompts);
        FailingObject target;
        QEvent event(QEvent::User);
        // sendEvent calls the handler directly, so the prompt can be checked on the next line. The
        // exception has to be caught within the delivery; if it came out of this call, the test
        // would end here.
        QCoreApplication::sendEvent(&target, &event);
        QCOMPARE(prompts.exceptions, QStringList{QStringLiteral("Ошибка в обработчике")});
        // A posted event goes through the event loop, hence the waiting check. The queue takes
        // ownership and deletes it, so it must come from new, unlike the sent one on the stack.
        QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
        QTRY_COMPARE(prompts.exceptions.size(), 2);
        // The prompts object is local, so the application must stop pointing at it before this
        // function returns.
        SetPrompts(nullptr);
    }

    void terminationSignalsArriveOnTheMainThread() {
        // Must exist before the first raise, because the default action of SIGTERM and SIGINT is
        // to end the process.
        TerminationSignals termination;
        QSignalSpy spy(&termination, &TerminationSignals::terminationRequested);
        ::raise(SIGTERM);
        // The signal is reported through the event loop, so the count is waited for. SIGINT is
        // raised after SIGTERM has arrived, which fixes the order in the spy.
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), SIGTERM);
        ::raise(SIGINT);
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toInt(), SIGINT);
    }

    // Whole numbers outside 1 to 65535 move to the nearer limit on leaving: 70000 becomes 65535
    // and -3 becomes 1. Empty text and "1,5" stay as typed. A refused character costs one beep, so
    // " 8/0!" gives three (blank, slash, exclamation mark) and leaves "80".
    void portFieldKeepsTextAndLimitsNumbersOnLeaving_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("afterLeaving");
        QTest::addColumn<int>("beeps");
        QTest::newRow("in range") << "8080"
                                  << "8080" << 0;
        QTest::newRow("above") << "70000"
                               << "65535" << 0;
        QTest::newRow("zero") << "0"
                              << "1" << 0;
        QTest::newRow("negative") << "-3"
                                  << "1" << 0;
        QTest::newRow("empty") << ""
                               << "" << 0;
        QTest::newRow("decimal stays") << "1,5"
                                       << "1,5" << 0;
        QTest::newRow("letters are refused with a beep") << "8a0"
                                                         << "80" << 1;
        QTest::newRow("blanks and punctuation too") << " 8/0!"
                                                    << "80" << 3;
    }
    void portFieldKeepsTextAndLimitsNumbersOnLeaving() {
        QFETCH(QString, typed);
        QFETCH(QString, afterLeaving);
        QFETCH(int, beeps);
        ScriptedPrompts prompts;
        const PromptsInUse inUse(prompts);
        QWidget window;
        auto* port = new TSpinEdit(&window);
        auto* other = new QLineEdit(&window);
        // Placed lower so that the two fields do not cover each other; the second one exists to
        // take the focus away.
        other->move(0, 40);
        port->SetRange(1, 65535);
        port->SetValue(1);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        port->setFocus();
        // The field starts with "1". Selecting and deleting it leaves the typed characters alone
        // in the field; otherwise they would join the old digit.
        port->Editor()->selectAll();
        QTest::keyClick(port, Qt::Key_Delete);
        QTest::keyClicks(port, typed);
        // Compared before the focus moves, so the count covers the typing and not the correction
        // on leaving.
        QCOMPARE(prompts.beeps, beeps);
        // Leaving the field is what applies the limits. The text is read after the focus has
        // really moved, because the change may need events to be processed.
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(port->Text(), afterLeaving);
    }

    void folderBrowserStartsInAFolderThatExists_data() {
        QTest::addColumn<bool>("desktop");
        QTest::newRow("the desktop folder") << true;
        QTest::newRow("no desktop folder: home") << false;
    }
    void folderBrowserStartsInAFolderThatExists() {
        QFETCH(bool, desktop);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray savedHome = qgetenv("HOME");
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        // Runs on every return, including that of a failed check. A variable that was not set
        // reads as null and is unset again, since putting back an empty value would not be the
        // same.
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", savedHome);
            if (savedConfig.isNull()) {
                qunsetenv("XDG_CONFIG_HOME");
            } else {
                qputenv("XDG_CONFIG_HOME", savedConfig);
            }
        });
        qputenv("HOME", home.path().toUtf8());
        // With this variable unset, the desktop folder is looked up under the temporary HOME, and
        // the tester's own folder settings cannot change the result.
        qunsetenv("XDG_CONFIG_HOME");
        if (desktop) QVERIFY(QDir(home.path()).mkdir(QStringLiteral("Desktop")));
        const QString expected = desktop ? home.filePath(QStringLiteral("Desktop")) : home.path();
        QCOMPARE(FolderBrowserStartDirectory(), expected);

        QString shown, typed;
        bool canChoose = false;
        // ChooseFolder blocks in the dialog's own event loop, so the inspection is queued first
        // and runs inside that loop. The values are copied out because the dialog may be gone once
        // the call returns.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            shown = dialog->directory().absolutePath();
            // This is the object name Qt gives the name field of its own file dialog; a native
            // dialog has no such child.
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                typed = name->text();
            }
            if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
                // An enabled Open button means that the starting folder can be accepted as it is,
                // without a click on something in the list.
                canChoose = box->button(QDialogButtonBox::Open)->isEnabled();
            }
            dialog->reject();
        });
        DialogPrompts real;
        // Rejecting the dialog must give an empty string. The text passed here must appear neither
        // as the folder shown nor in the name field.
        QCOMPARE(real.ChooseFolder(nullptr, QStringLiteral("default path Updates")), QString());
        QCOMPARE(shown, expected);
        QCOMPARE(typed, QString());
        QVERIFY(canChoose);
    }

    // Steps stop at the limits: 65534 goes to 65535 and stays there, and 2 minus 5 gives 1, not
    // -3. A step up from empty text gives 1.
    void portFieldStepsWithinItsRange() {
        TSpinEdit port;
        port.SetRange(1, 65535);
        port.SetValue(65534);
        port.stepBy(1);
        QCOMPARE(port.Text(), QStringLiteral("65535"));
        port.stepBy(1);
        QCOMPARE(port.Text(), QStringLiteral("65535"));
        port.SetText(QStringLiteral("2"));
        port.stepBy(-5);
        QCOMPARE(port.Text(), QStringLiteral("1"));
        port.SetText(QString());
        port.stepBy(1);
        QCOMPARE(port.Text(), QStringLiteral("1"));
    }

    // The command line's rollback: what it says and its exit code, step by step.
    void rollbackCommandTellsItsOutcomeByItsExitCode() {
        QTemporaryDir dir;
        const std::string ini =
            dir.filePath(QStringLiteral("settingUpdateClient.ini")).toStdString();
        const std::string install = dir.filePath(QStringLiteral("install")).toStdString();
        SetSettingFilePathForTesting(ini);
        // Resets the path on every way out, so a failed check does not leave later code using a
        // settings file in a deleted folder.
        const auto guard = qScopeGuard([] { SetSettingFilePathForTesting(""); });
        // Its findings go to standard output, its refusals to standard error.
        struct Said {
            int code;
            std::string out;
            std::string err;
        };
        // New streams for each call, so the result holds the text of that run alone and an empty
        // stream can be checked.
        const auto run = [] {
            std::ostringstream out, err;
            const int code = RunRollbackCommand(out, err);
            return Said{code, out.str(), err.str()};
        };
        // First state: the settings file does not exist yet. That gives code 2, and the message
        // names the path that was looked for.
        Said said = run();
        QCOMPARE(said.code, 2);
        QCOMPARE(said.out, std::string());
        QCOMPARE(said.err, "Файл настроек не найден: " + ini + "\n");

        QDir().mkpath(QString::fromStdString(install));
        // Second state: the settings name a folder and version 42, but no journal has been
        // written. The installed version alone is not enough to roll back, so the code is 3.
        WriteAll(QString::fromStdString(ini), QByteArray("[Main]\npathUpdating=") +
                                                  QByteArray::fromStdString(install) +
                                                  QByteArray("\nid_version=42\n"));
        said = run();
        QCOMPARE(said.code, 3);
        QCOMPARE(said.out, std::string());
        QCOMPARE(said.err, std::string("Откатывать нечего: нет записанных обновлений\n"));

        const std::string added = install + "/added.txt";
        // Keep runs while added.txt is still absent, and the file is written afterwards, as an
        // update adding a new file would do. Rolling back therefore deletes it: the message below
        // counts 0 restored and 1 removed.
        VersionBackup(BackupDirectoryBeside(ini), 42).Keep({{added, false}});
        WriteAll(QString::fromStdString(added), "new");
        // The journal line ties the backup to a change of version. Its "to" equals the 42 in the
        // settings, and its "from" is the 41 that the rollback returns to.
        Journal(JournalBeside(ini))
            .Append(JournalLine("record").Number("from", 41).Number("to", 42));
        said = run();
        QCOMPARE(said.code, 0);
        QCOMPARE(said.out,
                 std::string("Откат обновления 42 выполнен: версия 41, восстановлено файлов 0, "
                             "удалено 1; обновление 42 не будет установлено снова, пока оператор "
                             "не запросит его сам\n"));
        QCOMPARE(said.err, std::string());
        QVERIFY(!QFile::exists(QString::fromStdString(added)));
        QCOMPARE(ReadIdVersion(ini), 41);
        // The rollback uses up the recorded update, so a second run finds nothing more to undo and
        // answers as it did before the update was recorded.
        said = run();
        QCOMPARE(said.code, 3);
        QCOMPARE(said.out, std::string());
        QCOMPARE(said.err, std::string("Откатывать нечего: нет записанных обновлений\n"));
    }
};

class AvailableUpdatesTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before the first test of this suite. The expected dates, such as 05.02.2024,
    // depend on it, so a test that sets other formats must return to these.
    void initTestCase() { SetUserFormatSettings(FormatSettings::Russian()); }

    void threeUpdatesGiveAHeaderAndThreeRows() {
        const std::vector<InfoUpdate> list = {
            {4, EncodeDateTime(2024, 2, 5, 9, 30, 15), "Первая поставка"},
            {5, EncodeDateTime(2024, 3, 12, 0, 0, 0), "Полночь"},
            {7, EncodeDateTime(2024, 4, 20, 11, 0, 0), "Отчёты\nи справка"},
        };
        TFormAvailableUpdates dialog(nullptr, &list);
        QTableWidget* grid = dialog.StringGridUpdates;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Доступные обновления"));
        QCOMPARE(HeaderTitles(grid), kTitles);
        QVERIFY(grid->horizontalHeader()->font().bold());
        QCOMPARE(grid->horizontalHeader()->height(), 20);
        QCOMPARE(grid->rowCount(), 3);
        QCOMPARE(grid->columnCount(), 3);
        QCOMPARE(grid->columnWidth(0), 55);
        // The columns take 457 of the grid's 484 pixels: 55 for the version, then the date and
        // time, and the description gets the rest.
        QCOMPARE(grid->columnWidth(0) + grid->columnWidth(1) + grid->columnWidth(2), 484 - 27);
        for (int c = 0; c < 3; ++c) QVERIFY(!grid->item(0, c)->font().bold());
        QCOMPARE(grid->item(0, 0)->text(), QStringLiteral("4"));
        QCOMPARE(grid->item(0, 1)->text(), QStringLiteral("05.02.2024 09:30:15"));
        // This update is dated exactly midnight, and a time of 00:00:00 is left out of the text.
        QCOMPARE(grid->item(1, 1)->text(), QStringLiteral("12.03.2024"));
        QCOMPARE(grid->item(2, 0)->text(), QStringLiteral("7"));
        QCOMPARE(grid->item(2, 2)->text(), QStringLiteral("Отчёты\nи справка"));
        for (int r = 0; r < 3; ++r) QCOMPARE(grid->rowHeight(r), 20);
        QVERIFY(grid->editTriggers() == QAbstractItemView::NoEditTriggers);
        QVERIFY(!grid->horizontalHeader()->sectionsClickable());
        QCOMPARE(grid->horizontalHeader()->sectionResizeMode(1), QHeaderView::Fixed);

        // The grid keeps the form's size; the description of the selection goes under it.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The sizes are checked again now that the window is shown, because laying it out could
        // have changed them.
        QCOMPARE(grid->size(), QSize(484, 270));
        QCOMPARE(grid->columnWidth(0) + grid->columnWidth(1) + grid->columnWidth(2), 484 - 27);
        // Cells are painted on white, the selected row in the selection's colour, the header white.
        grid->setCurrentCell(1, 2);
        const QImage image = LogicalImage(grid->viewport()->grab());
        // Two cells of row 1 are sampled although one was made current, which shows that the whole
        // row is selected. Cells from the rows above and below must stay white.
        for (const auto& [row, column] : {std::pair{0, 0}, {1, 0}, {1, 2}, {2, 1}}) {
            const QRect cell = grid->visualRect(grid->model()->index(row, column));
            // Three pixels in from the lower right corner lies inside the grid's lines and away
            // from the start of the text, so the pixel shows the background.
            const QColor corner = image.pixelColor(cell.right() - 3, cell.bottom() - 3);
            QCOMPARE(corner, row == 1 ? grid->palette().color(QPalette::Active, QPalette::Highlight)
                                      : QColor(Qt::white));
        }
        QHeaderView* header = grid->horizontalHeader();
        const QImage top = LogicalImage(header->viewport()->grab());
        for (int c = 0; c < 3; ++c) {
            const int right = header->sectionViewportPosition(c) + header->sectionSize(c) - 3;
            QCOMPARE(top.pixelColor(right, header->height() - 3), QColor(Qt::white));
            QVERIFY2(InkIn(top, QRect(header->sectionViewportPosition(c), 0, header->sectionSize(c),
                                      header->height())),
                     "the title is drawn");
        }
        // The header must be white up to its right end too, not just within the sections checked
        // above.
        QCOMPARE(top.pixelColor(top.width() - 2, 2), QColor(Qt::white));
    }

    // The dialog reads whole: it can be resized, a long description ends in "…" in its cell and
    // shows whole, line breaks kept, under the grid for the selected row, and the versions
    // already installed are greyed.
    void theDialogReadsWhole() {
        const std::string longText =
            "Новый модуль отчётов: сменные, суточные и месячные отчёты по всем узлам учёта\n"
            "Обновлены исполняемый модуль, справка и драйверы связи с контроллерами";
        const std::vector<InfoUpdate> list = {
            {4, EncodeDateTime(2024, 2, 5, 9, 30, 15), "Первая поставка"},
            {5, EncodeDateTime(2024, 3, 12, 0, 0, 0), "Исправления"},
            {7, EncodeDateTime(2024, 4, 20, 11, 0, 0), longText},
        };
        // The third argument is the installed version. With 5, the rows for versions 4 and 5 are
        // grey and the row for 7 is not.
        TFormAvailableUpdates dialog(nullptr, &list, 5);
        QTableWidget* grid = dialog.StringGridUpdates;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.minimumSize() != dialog.maximumSize());
        // The grid must have the keyboard from the start, so that the arrow keys work without a
        // click.
        QCOMPARE(QApplication::focusWidget(), grid);

        const QColor grey = QApplication::palette().color(QPalette::Disabled, QPalette::Text);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                const QVariant shown = grid->item(r, c)->data(Qt::ForegroundRole);
                // A cell without a colour of its own has no valid foreground value, and that
                // counts as not grey.
                QCOMPARE(shown.isValid() && shown.value<QBrush>().color() == grey, r < 2);
            }
        }

        // The first row is selected at once; the keyboard moves the selection.
        QCOMPARE(dialog.Memo_Description->toPlainText(), QStringLiteral("Первая поставка"));
        QTest::keyClick(grid, Qt::Key_Down);
        QTest::keyClick(grid, Qt::Key_Down);
        QCOMPARE(grid->currentRow(), 2);
        QCOMPARE(dialog.Memo_Description->toPlainText(), QString::fromStdString(longText));
        QVERIFY(dialog.Memo_Description->isReadOnly());

        // The cell shows the start of the description and "…"; wider, the cell shows more.
        const auto cellImage = [&] {
            grid->clearSelection();
            grid->setCurrentItem(nullptr);
            const QRect cell = grid->visualRect(grid->model()->index(2, 2));
            return grid->viewport()->grab(cell).toImage();
        };
        // Draws the same cell independently. Size, format and pixel ratio are taken from the
        // grabbed picture, so that a difference comes from the drawing and not from how the images
        // are stored.
        const auto expectedImage = [&](const QImage& shown) {
            QImage expected(shown.size(), shown.format());
            expected.setDevicePixelRatio(shown.devicePixelRatio());
            expected.fill(Qt::white);
            QPainter painter(&expected);
            painter.setFont(grid->font());
            painter.setPen(Qt::black);
            // The text starts 5 pixels from the left and top, and the last pixel on the right
            // belongs to the grid's line, so the room is 6 pixels narrower than the column.
            const QRect room(5, 5, grid->columnWidth(2) - 5 - 1, 20 - 5);
            // The cell shows one line, so the line break becomes a blank before the text is
            // shortened.
            const QString oneLine = QString::fromStdString(longText).replace(u'\n', u' ');
            const QString elided =
                painter.fontMetrics().elidedText(oneLine, Qt::ElideRight, room.width());
            painter.drawText(room, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, elided);
            return std::pair{expected, elided};
        };
        const int narrow = grid->columnWidth(2);
        const QImage shownNarrow = cellImage();
        const auto [expectedNarrow, elidedNarrow] = expectedImage(shownNarrow);
        // Makes sure that the text is really too long for the column; if it fitted, the picture
        // comparison would say nothing about the ellipsis.
        QVERIFY(elidedNarrow.endsWith(QChar(0x2026)));
        // Compare the text's area only: the grid's lines are the style's.
        const QRect text(4, 4, shownNarrow.width() / shownNarrow.devicePixelRatio() - 8, 12);
        QCOMPARE(shownNarrow.copy(text), expectedNarrow.copy(text));

        dialog.resize(dialog.width() + 300, dialog.height() + 100);
        // The whole extra width goes to the description column. The resize is handled through
        // events, so the result is waited for.
        QTRY_COMPARE(grid->columnWidth(2), narrow + 300);
        // The description field under the grid keeps its height, and the extra height goes to the
        // grid.
        QCOMPARE(dialog.Memo_Description->height(), 72);
        QVERIFY(grid->height() > 270);
    }

    void headerStaysInPlaceWhenTheListScrolls() {
        std::vector<InfoUpdate> list;
        // Twenty rows of 20 pixels need 400, more than the grid's 270, so the list has to scroll.
        // The number also serves as the day of January.
        for (int v = 1; v <= 20; ++v) {
            list.push_back(
                {v, EncodeDateTime(2024, 1, v, 10, 0, 0), "Обновление " + std::to_string(v)});
        }
        TFormAvailableUpdates dialog(nullptr, &list);
        QTableWidget* grid = dialog.StringGridUpdates;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(grid->rowCount(), 20);
        for (int r = 0; r < 20; ++r) QCOMPARE(grid->item(r, 0)->text(), QString::number(r + 1));
        grid->scrollToBottom();
        QTRY_VERIFY(grid->verticalScrollBar()->value() > 0);
        // A row other than the first lies at the top edge and the last one, index 19, at the
        // bottom: the rows have moved.
        QVERIFY(grid->rowAt(0) > 0);
        QCOMPARE(grid->rowAt(grid->viewport()->height() - 1), 19);

        QHeaderView* header = grid->horizontalHeader();
        QVERIFY(header->isVisible());
        // The header still starts just inside the frame, and the rows' area begins directly under
        // it, so scrolling moves the rows alone.
        QCOMPARE(header->geometry().top(), grid->frameWidth());
        QCOMPARE(grid->viewport()->geometry().top(), header->geometry().bottom() + 1);
        QCOMPARE(HeaderTitles(grid), kTitles);
        const QImage top = LogicalImage(header->viewport()->grab());
        QVERIFY(InkIn(top, QRect(0, 0, header->sectionSize(0), header->height())));
    }

    // A point size of 0 means that the window's font is used as it is.
    void dateTimeColumnHoldsTheWholeText_data() {
        QTest::addColumn<bool>("twelveHours");
        QTest::addColumn<int>("pointSize");
        QTest::newRow("Russian, the window's font") << false << 0;
        QTest::newRow("Russian, a larger font") << false << 11;
        QTest::newRow("twelve hours") << true << 0;
    }
    void dateTimeColumnHoldsTheWholeText() {
        QFETCH(bool, twelveHours);
        QFETCH(int, pointSize);
        FormatSettings formats = FormatSettings::Russian();
        if (twelveHours) {
            formats.shortDateFormat = "%m/%d/%Y";
            formats.longTimeFormat = "%I:%M:%S %p";
            formats.dateOrder = DateOrder::MDY;
            formats.dateSeparator = '/';
        }
        SetUserFormatSettings(formats);
        const auto restore = qScopeGuard([] { SetUserFormatSettings(FormatSettings::Russian()); });
        std::vector<InfoUpdate> list;
        // The times mix wide and narrow digits, since in a proportional font the longest text need
        // not be the latest date. The version number plays no part here, so it is the same
        // throughout.
        for (const TDateTime when :
             {EncodeDateTime(2088, 8, 28, 20, 48, 58), EncodeDateTime(2024, 2, 5, 9, 30, 15),
              EncodeDateTime(2099, 9, 30, 19, 59, 59), EncodeDateTime(2000, 10, 10, 10, 10, 10)}) {
            list.push_back({1, when, "x"});
        }
        QFont font = WindowFont();
        if (pointSize > 0) font.setPointSize(pointSize);
        const int width = TFormAvailableUpdates::DateTimeColumnWidth(font);
        // The width has a floor of 120 pixels, whatever the font and format.
        QVERIFY(width >= 120);
        const QFontMetrics metrics(font);
        for (const InfoUpdate& update : list) {
            const QString text = QString::fromStdString(DateTimeToStr(update.DateTime));
            // The text starts 5 pixels in, and the grid's line takes the last pixel of the cell.
            QVERIFY2(width - 5 - 1 >= metrics.horizontalAdvance(text), qPrintable(text));
        }

        // The dialog uses it, and the description takes what is left.
        TFormAvailableUpdates dialog(nullptr, &list);
        QTableWidget* grid = dialog.StringGridUpdates;
        // The dialog measures with the grid's own font, so the larger size in the second row
        // affects the direct call above and not this check.
        QCOMPARE(grid->columnWidth(1), TFormAvailableUpdates::DateTimeColumnWidth(grid->font()));
        // The description gets what remains of 484: with a date column of 120 it would be 484 - 55
        // - 120 - 27 = 282.
        QCOMPARE(grid->columnWidth(2), 484 - 55 - grid->columnWidth(1) - 27);
        const QFontMetrics gridMetrics(grid->font());
        for (int r = 0; r < grid->rowCount(); ++r) {
            QVERIFY(grid->columnWidth(1) - 6 >=
                    gridMetrics.horizontalAdvance(grid->item(r, 1)->text()));
        }
    }

    void missingOrEmptyListLeavesTheInitialGrid_data() {
        QTest::addColumn<bool>("null");
        QTest::newRow("null") << true;
        QTest::newRow("empty") << false;
    }
    // A null pointer and an empty list must look the same: no titles, one blank row, and three
    // columns of 64 pixels in place of the widths of a filled grid.
    void missingOrEmptyListLeavesTheInitialGrid() {
        QFETCH(bool, null);
        const std::vector<InfoUpdate> empty;
        TFormAvailableUpdates dialog(nullptr, null ? nullptr : &empty);
        QTableWidget* grid = dialog.StringGridUpdates;
        // The header and one empty row: the form's two rows.
        QCOMPARE(HeaderTitles(grid), (QStringList{QString(), QString(), QString()}));
        QCOMPARE(grid->rowCount(), 1);
        QCOMPARE(grid->columnCount(), 3);
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(grid->columnWidth(c), 64);
            // A cell may have no item at all or an item without text; both look empty, and the
            // null test comes first to protect the second.
            QVERIFY(!grid->item(0, c) || grid->item(0, c)->text().isEmpty());
        }
    }

    void closeButtonEndsTheDialog() {
        const std::vector<InfoUpdate> list = {{1, 0, "x"}};
        TFormAvailableUpdates dialog(nullptr, &list);
        QCOMPARE(dialog.Button1->text(), QStringLiteral("Закрыть"));
        // exec() blocks until the dialog closes, so the click is queued beforehand and delivered
        // by the dialog's own loop. The result must be the dialog's own close value.
        QTimer::singleShot(0, dialog.Button1, &QPushButton::click);
        QCOMPARE(dialog.exec(), TFormAvailableUpdates::kCloseResult);
    }
};

// The suites run one after the other, and the second runs even if the first fails. Each test
// object is destroyed at the end of its block.
int main(int argc, char** argv) {
    TalvikApplication app(argc, argv);
    InstallRussianQtTranslations(app);
    int failures = 0;
    {
        ApplicationTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    {
        AvailableUpdatesTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    // The sum of failures is reduced to 0 or 1 because the system keeps just the low eight bits of
    // an exit code, where a sum of 256 would read as success.
    return failures == 0 ? 0 : 1;
}

#include "AppTest.moc"
