#include <locale.h>
#include <signal.h>

#include <QAbstractButton>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>
#include <stdexcept>
#include <string>

#include "Application.h"
#include "AvailableUpdates.h"
#include "GuiTestSupport.h"
#include "LogExport.h"
#include "SpinEdit.h"
#include "platform/DateTime.h"

namespace {

// An object whose events fail, like a handler with an uncaught error.
class FailingObject : public QObject {
  public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("Ошибка в обработчике");
        return QObject::event(e);
    }
};

QString Plain(QString text) { return text.remove(u'&'); }

}  // namespace

class ApplicationTest : public QObject {
    Q_OBJECT

  private slots:
    void messageBoxesHaveTheirIconsAndButtons_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("error") << int(Prompts::Kind::Error) << int(QMessageBox::Critical)
                               << int(QMessageBox::Ok) << QStringList{"OK"};
        QTest::newRow("yes/no") << int(Prompts::Kind::YesNo) << int(QMessageBox::Information)
                                << int(QMessageBox::Yes | QMessageBox::No)
                                << QStringList{"Да", "Нет"};
        QTest::newRow("retry/cancel")
            << int(Prompts::Kind::RetryCancel) << int(QMessageBox::Information)
            << int(QMessageBox::Retry | QMessageBox::Cancel) << QStringList{"Повтор", "Отмена"};
    }
    void messageBoxesHaveTheirIconsAndButtons() {
        QFETCH(int, kind);
        QFETCH(int, icon);
        QFETCH(int, buttons);
        QFETCH(QStringList, texts);
        std::unique_ptr<QMessageBox> box(MakeMessageBox(static_cast<Prompts::Kind>(kind), nullptr,
                                                        QStringLiteral("Внимание"),
                                                        QStringLiteral("Строка 1\nстрока 2")));
        QCOMPARE(box->windowTitle(), QStringLiteral("Внимание"));
        QCOMPARE(box->text(), QStringLiteral("Строка 1\nстрока 2"));
        QCOMPARE(int(box->icon()), icon);
        QCOMPARE(int(box->standardButtons()), buttons);
        QStringList shown;
        for (QAbstractButton* b : box->buttons()) shown << Plain(b->text());
        for (const QString& text : texts)
            QVERIFY2(shown.contains(text), qPrintable(shown.join(',')));
    }

    void qtTextsAreRussian() {
        // The file dialogs' buttons come from Qt's own translations.
        QCOMPARE(Plain(QCoreApplication::translate("QPlatformTheme", "Cancel")),
                 QStringLiteral("Отмена"));
    }

    void logTextKeepsCyrillicUnderTheCLocale() {
        // The C locale's code set is ASCII; a saved log must not turn into question marks.
        const std::string saved = setlocale(LC_ALL, nullptr);
        setlocale(LC_ALL, "C");
        const QByteArray bytes = LogFileBytes({QStringLiteral("Файл: bin\\talvik.exe")});
        setlocale(LC_ALL, saved.c_str());
        QCOMPARE(bytes, QStringLiteral("Файл: bin\\talvik.exe\r\n").toUtf8());
    }

    void themeIsCarriedInTheResources() {
        QString error;
        QVERIFY(ApplyTalvikTheme(*qApp, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("QToolBar#ToolBar1")));
        for (const char* picture : {":/app.svg", ":/start.svg", ":/start_dis.svg", ":/stop_dis.svg",
                                    ":/save_dis.svg", ":/folder.svg", ":/close.svg"}) {
            QVERIFY2(!QIcon(QLatin1String(picture)).pixmap(24, 24).isNull(), picture);
        }
    }

    void errorsOutOfEventHandlersAreShownAndTheApplicationGoesOn() {
        ScriptedPrompts prompts;
        SetPrompts(&prompts);
        FailingObject target;
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&target, &event);
        QCOMPARE(prompts.exceptions, QStringList{QStringLiteral("Ошибка в обработчике")});
        QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
        QTRY_COMPARE(prompts.exceptions.size(), 2);
        SetPrompts(nullptr);
    }

    void terminationSignalsArriveOnTheMainThread() {
        TerminationSignals termination;
        QSignalSpy spy(&termination, &TerminationSignals::terminationRequested);
        ::raise(SIGTERM);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), SIGTERM);
        ::raise(SIGINT);
        QTRY_COMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toInt(), SIGINT);
    }

    void portFieldKeepsTextAndLimitsNumbersOnLeaving_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("afterLeaving");
        QTest::newRow("in range") << "8080"
                                  << "8080";
        QTest::newRow("above") << "70000"
                               << "65535";
        QTest::newRow("zero") << "0"
                              << "1";
        QTest::newRow("negative") << "-3"
                                  << "1";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("decimal stays") << "1,5"
                                       << "1,5";
        QTest::newRow("letters are refused") << "8a0"
                                             << "80";
    }
    void portFieldKeepsTextAndLimitsNumbersOnLeaving() {
        QFETCH(QString, typed);
        QFETCH(QString, afterLeaving);
        QWidget window;
        auto* port = new TSpinEdit(&window);
        auto* other = new QLineEdit(&window);
        other->move(0, 40);
        port->SetRange(1, 65535);
        port->SetValue(1);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        port->setFocus();
        port->Editor()->selectAll();
        QTest::keyClick(port, Qt::Key_Delete);
        QTest::keyClicks(port, typed);
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        QCOMPARE(port->Text(), afterLeaving);
    }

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
};

class AvailableUpdatesTest : public QObject {
    Q_OBJECT

  private slots:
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
        QCOMPARE(dialog.size(), QSize(494, 309));
        QCOMPARE(grid->size(), QSize(484, 270));
        QCOMPARE(grid->rowCount(), 4);
        QCOMPARE(grid->columnCount(), 3);
        QCOMPARE(grid->columnWidth(0), 55);
        QCOMPARE(grid->columnWidth(1), 120);
        QCOMPARE(grid->columnWidth(2), 282);
        QCOMPARE(grid->item(0, 0)->text(), QStringLiteral("Версия"));
        QCOMPARE(grid->item(0, 1)->text(), QStringLiteral("Дата/Время "));
        QCOMPARE(grid->item(0, 2)->text(), QStringLiteral("Описание"));
        for (int c = 0; c < 3; ++c) {
            QVERIFY(grid->item(0, c)->font().bold());
            QVERIFY(!grid->item(1, c)->font().bold());
        }
        QCOMPARE(grid->item(1, 0)->text(), QStringLiteral("4"));
        QCOMPARE(grid->item(1, 1)->text(), QStringLiteral("05.02.2024 09:30:15"));
        QCOMPARE(grid->item(2, 1)->text(), QStringLiteral("12.03.2024"));
        QCOMPARE(grid->item(3, 0)->text(), QStringLiteral("7"));
        QCOMPARE(grid->item(3, 2)->text(), QStringLiteral("Отчёты\nи справка"));
        for (int r = 0; r < 4; ++r) QCOMPARE(grid->rowHeight(r), 20);
        QVERIFY(grid->editTriggers() == QAbstractItemView::NoEditTriggers);

        // Every cell is painted on white, the selected one and the header included.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        grid->setCurrentCell(2, 2);
        const QImage image = grid->viewport()->grab().toImage();
        for (const auto& [row, column] : {std::pair{0, 0}, {2, 2}, {3, 1}}) {
            const QRect cell = grid->visualRect(grid->model()->index(row, column));
            const QColor corner = image.pixelColor(cell.right() - 2, cell.bottom() - 2);
            QCOMPARE(corner, QColor(Qt::white));
        }
    }

    void missingOrEmptyListLeavesTheInitialGrid_data() {
        QTest::addColumn<bool>("null");
        QTest::newRow("null") << true;
        QTest::newRow("empty") << false;
    }
    void missingOrEmptyListLeavesTheInitialGrid() {
        QFETCH(bool, null);
        const std::vector<InfoUpdate> empty;
        TFormAvailableUpdates dialog(nullptr, null ? nullptr : &empty);
        QTableWidget* grid = dialog.StringGridUpdates;
        QCOMPARE(grid->rowCount(), 2);
        QCOMPARE(grid->columnCount(), 3);
        for (int c = 0; c < 3; ++c) {
            QCOMPARE(grid->columnWidth(c), 64);
            for (int r = 0; r < 2; ++r)
                QVERIFY(!grid->item(r, c) || grid->item(r, c)->text().isEmpty());
        }
    }

    void closeButtonEndsTheDialog() {
        const std::vector<InfoUpdate> list = {{1, 0, "x"}};
        TFormAvailableUpdates dialog(nullptr, &list);
        QCOMPARE(dialog.Button1->text(), QStringLiteral("Закрыть"));
        QTimer::singleShot(0, dialog.Button1, &QPushButton::click);
        QCOMPARE(dialog.exec(), TFormAvailableUpdates::kCloseResult);
    }
};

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
    return failures == 0 ? 0 : 1;
}

#include "AppTest.moc"
