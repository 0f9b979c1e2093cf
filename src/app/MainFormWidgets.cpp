// How the main window's controls are built and laid out; what they do is in MainForm.cpp.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "MainForm.h"
#include "Prompts.h"
#include "SpinEdit.h"
#include "engine/MainWindowPort.h"
#include "strategies/Strategy.h"

using talvik::CreatorStrategy;
using talvik::strategyCatalogue;

namespace {

const QString kCaption = QStringLiteral("Клиент обновлений SCADA системы \"Тальвик\"");
const QString kInitialHeading =
    QStringLiteral("Для получения информации о последнем обновлении выполните запрос");
// Each of these toolbar hints does three jobs in addAction: it is the action's text, the start of
// its tooltip and the accessible name of its button. A change of wording here shows in all three
// places.
const QString kStartHint = QStringLiteral("Запуск потока вычитки обновлений");
const QString kStopHint = QStringLiteral("Остановка потока вычитки обновлений");
const QString kSaveHint = QStringLiteral("Сохранить настройки");
const QString kRollbackHint = QStringLiteral("Откатить последнее обновление");
const QString kRequestHint = QStringLiteral("Выполнить");
const QString kAutoStartCaption =
    QStringLiteral("Запускать поток вычитки обновлений при запуске приложения");

// The entries fill ComboBox_TypeUpdate in this order, so an entry's position is its index in the
// combo: 0 installs automatically, 1 downloads and leaves the decision to the operator. Reordering
// them changes what a given index means.
const char* const kUpdateModes[] = {
    "Устанавливать обновления автоматически",
    "Загружать обновления, но решения об обновлении принимаются мной",
};
// The position is again the combo index: 0 is daily, 1 is Monday and so on up to 7 for Sunday. A
// new entry belongs at the end, or the days after it shift.
const char* const kScheduleDays[] = {
    "Ежедневно",      "Каждый понедельник", "Каждый вторник", "Каждую среду",
    "Каждый четверг", "Каждую пятницу",     "Каждую субботу", "Каждое воскресенье",
};

// A picture of the resources; the grey variant, where one is drawn, is the disabled look.
QIcon Picture(const QString& name) {
    // The name is that of an SVG in the resources, without path or extension, so "start" becomes
    // ":/start.svg".
    QIcon icon(QStringLiteral(":/%1.svg").arg(name));
    const QString disabled = QStringLiteral(":/%1_dis.svg").arg(name);
    // Not every picture has to come with a grey variant. Where none exists the icon keeps its one
    // file, and Qt derives the disabled look from that.
    if (QFile::exists(disabled)) {
        // The grey file is registered for the disabled mode only, once per size. 16 is what
        // RowIcon asks for and 24 is the icon size of the toolbar.
        for (const int size : {16, 24, 32}) {
            icon.addFile(disabled, QSize(size, size), QIcon::Disabled);
        }
    }
    return icon;
}

// Makes the small picture at the left of a settings row. The 16-pixel picture is centred in a
// fixed 20-pixel square, which leaves 2 pixels on each side and keeps the icons of the column in
// line. The label has no parent until the caller adds it to a layout.
QLabel* RowIcon(const QString& name) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("RowIcon_") + name);
    label->setPixmap(Picture(name).pixmap(16, 16));
    label->setFixedSize(20, 20);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// One line that never asks the window for more width: what does not fit is cut in the middle, the
// end with the figures kept, while the whole line stays the label's text. It keeps its height
// while empty, so that the controls below do not move as files come and go.
class OneLineLabel : public QLabel {
  public:
    // Ignored makes the layout disregard the text's width, so a long file name cannot widen the
    // window. Fixed ties the height to what sizeHint returns.
    OneLineLabel() { setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed); }
    // One line high, whatever it holds.
    QSize sizeHint() const override {
        // The height comes from the font and not from the text, which is why an empty label is as
        // high as a full one. With a font 16 pixels high and no margins the hint is 0 by 16.
        const QMargins margins = contentsMargins();
        return {0, fontMetrics().height() + margins.top() + margins.bottom()};
    }

  protected:
    // Replaces QLabel's own drawing. The text is shortened anew at each paint from the current
    // width, so a resize needs no extra handling and text() still returns the whole line.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        // Drawing through the style with the label's palette, enabled state and foreground role
        // keeps the colours in step with the other labels.
        style()->drawItemText(
            &painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
            fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()), foregroundRole());
    }
};

// Makes the visible label of a field and ties the two together. The field must already have its
// object name, because the label's name is built from it: Edit_IP gives Caption_Edit_IP. The text
// also becomes the field's accessible name and replaces one set earlier.
QLabel* Caption(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("Caption_") + buddy->objectName());
    label->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return label;
}

}  // namespace

// Creates the controls from top to bottom and connects them to the slots. The order matters in
// places: ActionRequest comes before the operations page that puts it on a button, the pages come
// before the log menu that attaches to ListBoxLog, and the size is worked out last, when the
// layouts know what every control needs.
void TFormMain::BuildControls() {
    setWindowTitle(kCaption);
    setWindowIcon(QIcon(QStringLiteral(":/app.svg")));
    setFont(WindowFont());

    auto* root = new QVBoxLayout(this);
    // No margins here, so that the toolbar reaches the window's edges; the tab area and the bottom
    // row bring their own.
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setFixedHeight(44);
    ToolBar1->setIconSize(QSize(24, 24));
    ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar1->setAccessibleName(QStringLiteral("Панель инструментов"));

    // One call fills both member pointers, since the action and the button are passed by
    // reference. The action carries the shortcut, the hint and the enabled state, and the
    // toolbar's button follows it, so code that disables the action disables both the click and
    // the key.
    auto addAction = [this](QAction*& action, const char* name, const QString& hint,
                            const QString& picture, QToolButton*& button, const char* buttonName,
                            const QKeySequence& shortcut, void (TFormMain::*handler)()) {
        action = new QAction(Picture(picture), hint, this);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(shortcut);
        // The tooltip names the key as the platform writes it; the start action gets its hint
        // followed by "(F5)".
        action->setToolTip(
            QStringLiteral("%1 (%2)").arg(hint, shortcut.toString(QKeySequence::NativeText)));
        // The handler is captured by value because addAction has long returned when the action is
        // triggered. Guarded stands between Qt and the slot, since an exception must not travel
        // through Qt's event loop.
        connect(action, &QAction::triggered, this,
                [this, handler] { Guarded([=, this] { (this->*handler)(); }); });
        ToolBar1->addAction(action);
        // The toolbar makes the button while it adds the action. Asked for earlier,
        // widgetForAction would return null and the lines below would have no button to work on.
        button = qobject_cast<QToolButton*>(ToolBar1->widgetForAction(action));
        button->setObjectName(QString::fromLatin1(buttonName));
        // At 32 pixels high the button leaves 12 of the toolbar's 44 to share above and below, and
        // it has room around the 24-pixel icon.
        button->setFixedSize(56, 32);
        button->setCursor(Qt::PointingHandCursor);
        // Reached with Tab like every other control; the theme draws where the focus is.
        button->setFocusPolicy(Qt::TabFocus);
        button->setAccessibleName(hint);
    };
    addAction(ActionStart, "ActionStart", kStartHint, QStringLiteral("start"),
              ToolButton_StartUpdate, "ToolButton_StartUpdate", QKeySequence(Qt::Key_F5),
              &TFormMain::ToolButton_StartUpdateClick);
    addAction(ActionStop, "ActionStop", kStopHint, QStringLiteral("stop"), ToolButton_StopUpdate,
              "ToolButton_StopUpdate", QKeySequence(Qt::SHIFT | Qt::Key_F5),
              &TFormMain::ToolButton_StopUpdateClick);
    addAction(ActionSave, "ActionSave", kSaveHint, QStringLiteral("save"), ToolButton_SaveSetting,
              "ToolButton_SaveSetting", QKeySequence(Qt::CTRL | Qt::Key_S),
              &TFormMain::ToolButton_SaveSettingClick);
    // The rollback always asks first, so the shortcut alone undoes nothing.
    addAction(ActionRollback, "ActionRollback", kRollbackHint, QStringLiteral("rollback"),
              ToolButton_Rollback, "ToolButton_Rollback", QKeySequence(Qt::CTRL | Qt::Key_Z),
              &TFormMain::ToolButton_RollbackClick);
    ToolBar1->addSeparator();
    // The empty widget takes up the free width and so pushes the logo to the right end.
    auto* spacer = new QWidget;
    spacer->setObjectName(QStringLiteral("ToolBarSpacer"));
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ToolBar1->addWidget(spacer);
    auto* logo = new QLabel;
    logo->setObjectName(QStringLiteral("ToolBarLogo"));
    logo->setPixmap(QIcon(QStringLiteral(":/logo.svg")).pixmap(QSize(96, 32)));
    logo->setAccessibleName(QStringLiteral("Тальвик"));
    ToolBar1->addWidget(logo);
    // The button that shows the buttons a narrow window cuts off.
    if (auto* more = ToolBar1->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        // The button is looked up by Qt's internal object name, which is not a public interface.
        // If the lookup finds nothing, the only loss is this accessible name.
        more->setAccessibleName(QStringLiteral("Ещё"));
    }
    root->addWidget(ToolBar1);

    // This action is not in the toolbar and has no shortcut of its own. It must exist before
    // BuildOperationsPage runs, which makes it the default action of a button and triggers it on
    // Enter.
    ActionRequest = new QAction(Picture(QStringLiteral("request")), kRequestHint, this);
    ActionRequest->setObjectName(QStringLiteral("ActionRequest"));
    ActionRequest->setToolTip(kRequestHint + QStringLiteral(" (Enter в списке запросов)"));
    connect(ActionRequest, &QAction::triggered, this,
            [this] { Guarded([this] { Button_ActionRequestClick(); }); });

    auto* body = new QVBoxLayout;
    body->setContentsMargins(6, 6, 6, 15);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setAccessibleName(QStringLiteral("Страницы"));
    // The pages are built without a parent; addTab below hands them to the tab widget, which then
    // owns them. This call also sets ListBoxLog, used further down for the log menu.
    TabSheet1 = BuildOperationsPage();
    TabSheet2 = BuildSettingsPage();
    PageControl1->addTab(TabSheet1, Picture(QStringLiteral("tab_updates")),
                         QStringLiteral("Обновления"));
    PageControl1->addTab(TabSheet2, Picture(QStringLiteral("tab_settings")),
                         QStringLiteral("Настройки"));
    PageControl1->setCurrentIndex(0);
    body->addWidget(PageControl1);
    // The stretch of 1 gives the tabs all the spare height, while the toolbar and the bottom row
    // keep theirs.
    root->addLayout(body, 1);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(8, 0, 8, 4);
    LinkLabel1 = new QLabel(this);
    LinkLabel1->setObjectName(QStringLiteral("LinkLabel1"));
    LinkLabel1->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(QLatin1String(kMakerSite)));
    LinkLabel1->setTextFormat(Qt::RichText);
    LinkLabel1->setToolTip(QLatin1String(kMakerSite));
    LinkLabel1->setCursor(Qt::PointingHandCursor);
    LinkLabel1->setAccessibleName(QLatin1String(kMakerSite));
    // Links by keyboard let the operator reach the address with Tab and open it with Enter,
    // without the mouse.
    LinkLabel1->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The label is not told to open external links itself, so an activated link arrives here as a
    // signal and the slot decides what happens.
    connect(LinkLabel1, &QLabel::linkActivated, this, [this] { LinkLabel1Click(); });
    Label9 = new QLabel(QStringLiteral("© НПО «Тальвик»"), this);
    Label9->setObjectName(QStringLiteral("Label9"));
    Label9->setAccessibleName(Label9->text());
    bottom->addWidget(LinkLabel1);
    bottom->addStretch(1);
    bottom->addWidget(Label9);
    root->addLayout(bottom);
    // A plain strip 3 pixels high that closes the window at the bottom; despite its name it cannot
    // be dragged.
    auto* splitter = new QFrame(this);
    splitter->setObjectName(QStringLiteral("BottomSplitter"));
    splitter->setFixedHeight(3);
    splitter->setFrameShape(QFrame::NoFrame);
    root->addWidget(splitter);

    PopupMenuLog = new QMenu(this);
    PopupMenuLog->setObjectName(QStringLiteral("PopupMenuLog"));
    itemClearLog =
        PopupMenuLog->addAction(Picture(QStringLiteral("clear")), QStringLiteral("Очистить лог"));
    itemClearLog->setObjectName(QStringLiteral("itemClearLog"));
    itemCopyLog =
        PopupMenuLog->addAction(Picture(QStringLiteral("copy")), QStringLiteral("Копировать лог"));
    itemCopyLog->setObjectName(QStringLiteral("itemCopyLog"));
    itemSaveLog =
        PopupMenuLog->addAction(Picture(QStringLiteral("save")), QStringLiteral("Сохранить лог"));
    itemSaveLog->setObjectName(QStringLiteral("itemSaveLog"));
    connect(itemClearLog, &QAction::triggered, this,
            [this] { Guarded([this] { itemClearLogClick(); }); });
    connect(itemCopyLog, &QAction::triggered, this,
            [this] { Guarded([this] { itemCopyLogClick(); }); });
    connect(itemSaveLog, &QAction::triggered, this,
            [this] { Guarded([this] { itemSaveLogClick(); }); });
    // With this policy the list emits a signal instead of dealing with the request itself. popup
    // returns at once, and the chosen item runs through the triggered connections above.
    ListBoxLog->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ListBoxLog, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenuLog->popup(ListBoxLog->mapToGlobal(at)); });

    // The icon is only created here, not shown; nothing in this method calls show on it.
    TrayIcon1 = new QSystemTrayIcon(QIcon(QStringLiteral(":/app.svg")), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayPopupMenu = new QMenu(this);
    TrayPopupMenu->setObjectName(QStringLiteral("TrayPopupMenu"));
    N1 = TrayPopupMenu->addAction(Picture(QStringLiteral("restore")), QStringLiteral("Развернуть"));
    N1->setObjectName(QStringLiteral("N1"));
    N3 = TrayPopupMenu->addAction(Picture(QStringLiteral("request")),
                                  QStringLiteral("Проверить сейчас"));
    N3->setObjectName(QStringLiteral("N3"));
    // Starts disabled, so the tray cannot ask for a check until other code enables the item.
    N3->setEnabled(false);
    N2 = TrayPopupMenu->addAction(Picture(QStringLiteral("exit")), QStringLiteral("Выход"));
    N2->setObjectName(QStringLiteral("N2"));
    connect(N1, &QAction::triggered, this, [this] { N1Click(); });
    connect(N3, &QAction::triggered, this, [this] { Guarded([this] { N3Click(); }); });
    connect(N2, &QAction::triggered, this, [this] { N2Click(); });
    // The tray icon does not take ownership of its menu, which is why the menu was created with
    // the window as its parent.
    TrayIcon1->setContextMenu(TrayPopupMenu);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Activation is also reported for single and middle clicks; those are ignored
                // here. The context menu needs no code, as Qt opens it itself.
                if (reason == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
            });

    TimerUpdateToolbars = new QTimer(this);
    TimerUpdateToolbars->setObjectName(QStringLiteral("TimerUpdateToolbars"));
    // One tick a second. Ticks are delivered by the event loop, so the handler cannot run before
    // this method has returned, even though the timer starts here.
    TimerUpdateToolbars->setInterval(1000);
    connect(TimerUpdateToolbars, &QTimer::timeout, this,
            [this] { Guarded([this] { TimerUpdateToolbarsTimer(); }); });
    TimerUpdateToolbars->start();

    // The original sizes, unless the texts in this font need more: nothing may be cut off.
    setMinimumSize(minimumSizeHint().expandedTo(QSize(454, 361)));
    // With a minimum of 454 by 361 the window opens at 454 by 458, that is 398 plus 60. If the
    // texts need 500 by 420, it opens at 500 by 480.
    resize(QSize(454, 398).expandedTo(minimumSize()) + QSize(0, 60));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Needs the final size, hence after resize. The available area leaves out taskbars and
        // panels: in an area of 1920 by 1040 starting at 0,0 a window of 454 by 458 goes to
        // 733,291. Without a primary screen the position is left to the system.
        move(screen->availableGeometry().center() - rect().center());
    }
}

// Builds the page without a parent and stores its controls in the members. The grid has three
// columns: the heading icon, the texts, which take the spare width, and the request button.
QWidget* TFormMain::BuildOperationsPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet1"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);

    auto* group = new QGroupBox(QStringLiteral("Обновления"));
    group->setObjectName(QStringLiteral("GroupBoxUpdates"));
    auto* grid = new QGridLayout(group);
    grid->setColumnStretch(1, 1);

    ComboBox_ActionRequest = new QComboBox;
    ComboBox_ActionRequest->setObjectName(QStringLiteral("ComboBox_ActionRequest"));
    ComboBox_ActionRequest->setMinimumWidth(200);
    // The width does not follow the longest request name, so a long name cannot widen the window;
    // 200 pixels is the floor.
    ComboBox_ActionRequest->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ComboBox_ActionRequest->setAccessibleName(QStringLiteral("Запрос"));
    // No entry is skipped, so an item's index in the combo equals its position in
    // strategyCatalogue, the kind of index StartRequest takes. Filtering or sorting the items here
    // would break that match.
    for (CreatorStrategy* creator : strategyCatalogue) {
        ComboBox_ActionRequest->addItem(QString::fromStdString(creator->GetActionName()));
    }
    if (ComboBox_ActionRequest->count() > 0) ComboBox_ActionRequest->setCurrentIndex(0);
    // Return is the main key and Enter the one on the keypad. The widget context limits both to
    // the moment when the combo itself has the focus, so Enter in other controls keeps its usual
    // meaning.
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), ComboBox_ActionRequest, nullptr, nullptr,
                                    Qt::WidgetShortcut);
        connect(enter, &QShortcut::activated, this, [this] {
            // Going through the action instead of calling the slot gives the key the same enabled
            // state and the same Guarded handler as the button.
            if (ActionRequest->isEnabled()) ActionRequest->trigger();
        });
    }

    Button_ActionRequest = new QToolButton;
    Button_ActionRequest->setObjectName(QStringLiteral("Button_ActionRequest"));
    // The button takes its icon, tooltip and enabled state from the action and triggers it on a
    // click, so it needs no connection of its own.
    Button_ActionRequest->setDefaultAction(ActionRequest);
    Button_ActionRequest->setIconSize(QSize(20, 20));
    Button_ActionRequest->setCursor(Qt::PointingHandCursor);
    Button_ActionRequest->setAccessibleName(kRequestHint);

    auto* headingIcon = new QLabel;
    headingIcon->setObjectName(QStringLiteral("HeadingIcon"));
    headingIcon->setPixmap(QIcon(QStringLiteral(":/info.svg")).pixmap(24, 24));
    headingIcon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    headingIcon->setAccessibleName(QStringLiteral("Сведения"));

    Label3 = new QLabel;
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setWordWrap(true);
    Label3->setAccessibleName(QStringLiteral("Состояние обновлений"));
    // The accessible name set above stays fixed, so the text goes through ShowText, which also
    // tells a screen reader what the label now shows.
    ShowText(Label3, kInitialHeading);

    Label_AvalibleUpdate = new QLabel;
    Label_AvalibleUpdate->setObjectName(QStringLiteral("Label_AvalibleUpdate"));
    Label_AvalibleUpdate->setWordWrap(true);
    Label_AvalibleUpdate->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Reserves room for a description while there is none, so that the lines below stay put when a
    // short one arrives.
    Label_AvalibleUpdate->setMinimumHeight(75);
    Label_AvalibleUpdate->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    Label_AvalibleUpdate->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Label_AvalibleUpdate->setAccessibleName(QStringLiteral("Описание обновления"));

    grid->addWidget(ComboBox_ActionRequest, 0, 0, 1, 2);
    grid->addWidget(Button_ActionRequest, 0, 2);
    grid->addWidget(headingIcon, 1, 0);
    grid->addWidget(Label3, 1, 1, 1, 2);
    grid->addWidget(Label_AvalibleUpdate, 2, 1, 1, 2);
    // Where the station stands, whatever was asked last.
    const auto statusLine = [](QLabel*& label, const char* name, const QString& accessibleName) {
        // The label parameter refers to the member pointer, so the call sets the member itself.
        // The line stays empty until its text is filled in.
        label = new QLabel;
        label->setObjectName(QLatin1String(name));
        label->setWordWrap(true);
        label->setAccessibleName(accessibleName);
    };
    statusLine(Label_InstalledVersion, "Label_InstalledVersion",
               QStringLiteral("Установленная версия"));
    statusLine(Label_LastCheck, "Label_LastCheck", QStringLiteral("Последняя проверка"));
    statusLine(Label_NextCheck, "Label_NextCheck", QStringLiteral("Следующая проверка"));
    grid->addWidget(Label_InstalledVersion, 3, 1, 1, 2);
    grid->addWidget(Label_LastCheck, 4, 1, 1, 2);
    grid->addWidget(Label_NextCheck, 5, 1, 1, 2);
    grid->setColumnMinimumWidth(0, 28);
    layout->addWidget(group);

    ProgressBarUpdPr = new QProgressBar;
    ProgressBarUpdPr->setObjectName(QStringLiteral("ProgressBarUpdPr"));
    // The scale is the engine's own constant, so positions reported through the port fit the bar
    // without conversion.
    ProgressBarUpdPr->setRange(0, talvik::kProgressBarMaximum);
    ProgressBarUpdPr->setValue(0);
    ProgressBarUpdPr->setTextVisible(false);
    // At least 14 pixels, more if the style asks for it: a hint of 10 gives 14, a hint of 20 gives
    // 20.
    ProgressBarUpdPr->setFixedHeight(std::max(14, ProgressBarUpdPr->minimumSizeHint().height()));
    ProgressBarUpdPr->setAccessibleName(QStringLiteral("Ход выполнения"));
    layout->addWidget(ProgressBarUpdPr);
    // The file being received, right under the bar that moves with it.
    Label_FileProgress = new OneLineLabel;
    Label_FileProgress->setObjectName(QStringLiteral("Label_FileProgress"));
    Label_FileProgress->setAccessibleName(QStringLiteral("Ход загрузки файла"));
    layout->addWidget(Label_FileProgress);

    ListBoxLog = new QListWidget;
    ListBoxLog->setObjectName(QStringLiteral("ListBoxLog"));
    ListBoxLog->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBoxLog->setMinimumHeight(50);
    ListBoxLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Long lines scroll sideways instead of being cut with an ellipsis.
    ListBoxLog->setTextElideMode(Qt::ElideNone);
    // Mouse and wheel events of a scrolling list arrive at its viewport, not at the list, so
    // eventFilter has to watch the viewport.
    ListBoxLog->viewport()->installEventFilter(this);
    layout->addWidget(Caption(QStringLiteral("Лог работы:"), ListBoxLog));
    layout->addWidget(ListBoxLog, 1);
    return page;
}

// Works in three steps: create the fields with neutral values, lay them out, and connect them at
// the end. The stored settings are not read here.
QWidget* TFormMain::BuildSettingsPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabSheet2"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* group = new QGroupBox(QStringLiteral("Настройки"));
    group->setObjectName(QStringLiteral("GroupBoxSettings"));
    auto* grid = new QGridLayout(group);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(1, 1);

    Edit_IP = new QLineEdit;
    Edit_IP->setObjectName(QStringLiteral("Edit_IP"));
    spinEdit_port = new TSpinEdit;
    spinEdit_port->setObjectName(QStringLiteral("spinEdit_port"));
    // The TCP port numbers without 0, which cannot be connected to.
    spinEdit_port->SetRange(1, 65535);
    spinEdit_port->SetValue(1);
    Edit_updatePath = new QLineEdit;
    Edit_updatePath->setObjectName(QStringLiteral("Edit_updatePath"));
    Button_selectPath = new QToolButton;
    Button_selectPath->setObjectName(QStringLiteral("Button_selectPath"));
    Button_selectPath->setIcon(Picture(QStringLiteral("folder")));
    Button_selectPath->setIconSize(QSize(18, 18));
    Button_selectPath->setToolTip(QStringLiteral("Выбрать папку"));
    Button_selectPath->setAccessibleName(QStringLiteral("Выбрать папку"));
    Button_selectPath->setCursor(Qt::PointingHandCursor);
    ComboBox_TypeUpdate = new QComboBox;
    ComboBox_TypeUpdate->setObjectName(QStringLiteral("ComboBox_TypeUpdate"));
    for (const char* text : kUpdateModes) ComboBox_TypeUpdate->addItem(QString::fromUtf8(text));
    // Adding the first item selects it, so the selection is cleared again. The blank combo keeps a
    // mode from looking chosen before a setting has been put in; the schedule below is treated the
    // same way.
    ComboBox_TypeUpdate->setCurrentIndex(-1);
    ComboBox_WhenUpdate = new QComboBox;
    ComboBox_WhenUpdate->setObjectName(QStringLiteral("ComboBox_WhenUpdate"));
    for (const char* text : kScheduleDays) ComboBox_WhenUpdate->addItem(QString::fromUtf8(text));
    ComboBox_WhenUpdate->setCurrentIndex(-1);
    DateTimePicker_WhenUpdateTime = new QTimeEdit;
    DateTimePicker_WhenUpdateTime->setObjectName(QStringLiteral("DateTimePicker_WhenUpdateTime"));
    // Hours and minutes on the 24-hour clock; seconds are not offered.
    DateTimePicker_WhenUpdateTime->setDisplayFormat(QStringLiteral("HH:mm"));
    DateTimePicker_WhenUpdateTime->setTime(QTime(0, 0));
    CheckBox_AutoStart = new QCheckBox(kAutoStartCaption);
    CheckBox_AutoStart->setObjectName(QStringLiteral("CheckBox_AutoStart"));
    CheckBox_AutoStart->setChecked(true);
    CheckBox_AutoStart->setAccessibleName(kAutoStartCaption);

    // Counts the next free grid row. Captions and fields advance it, while an icon uses the
    // current value so that it lands beside its field.
    int row = 0;
    // Server and port share a row: the labels above their fields.
    grid->addWidget(RowIcon(QStringLiteral("server")), row + 1, 0);
    auto* serverRow = new QGridLayout;
    serverRow->setHorizontalSpacing(6);
    serverRow->setVerticalSpacing(2);
    serverRow->addWidget(Caption(QStringLiteral("Сервер"), Edit_IP), 0, 0);
    serverRow->addWidget(Caption(QStringLiteral("Порт"), spinEdit_port), 0, 1);
    serverRow->addWidget(Edit_IP, 1, 0);
    serverRow->addWidget(spinEdit_port, 1, 1);
    serverRow->setColumnStretch(0, 1);
    // Spans rows 0 and 1, labels above fields, which is why the icon was put in row 1, next to the
    // fields. The next free row is then 2.
    grid->addLayout(serverRow, row, 1, 2, 1);
    row += 2;

    // The caption takes row 2, and the icon and the path field share row 3. The same pattern puts
    // the mode in rows 4 and 5 and the schedule in 6 and 7.
    grid->addWidget(Caption(QStringLiteral("Путь обновления:"), Edit_updatePath), row++, 1);
    grid->addWidget(RowIcon(QStringLiteral("path")), row, 0);
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(4);
    pathRow->addWidget(Edit_updatePath, 1);
    pathRow->addWidget(Button_selectPath);
    grid->addLayout(pathRow, row++, 1);

    grid->addWidget(Caption(QStringLiteral("Режим обновлений"), ComboBox_TypeUpdate), row++, 1);
    grid->addWidget(RowIcon(QStringLiteral("mode")), row, 0);
    grid->addWidget(ComboBox_TypeUpdate, row++, 1);

    grid->addWidget(Caption(QStringLiteral("Устанавливать обновления"), ComboBox_WhenUpdate), row++,
                    1);
    grid->addWidget(RowIcon(QStringLiteral("schedule")), row, 0);
    auto* whenRow = new QHBoxLayout;
    whenRow->setSpacing(6);
    whenRow->addWidget(ComboBox_WhenUpdate, 1);
    whenRow->addWidget(Caption(QStringLiteral("в (чч:мм)"), DateTimePicker_WhenUpdateTime));
    whenRow->addWidget(DateTimePicker_WhenUpdateTime);
    grid->addLayout(whenRow, row++, 1);

    // An empty row 8 that sets the check box in row 9 apart from the schedule.
    grid->setRowMinimumHeight(row++, 8);
    grid->addWidget(RowIcon(QStringLiteral("autostart")), row, 0);
    grid->addWidget(CheckBox_AutoStart, row++, 1);
    // Row 10 holds nothing and takes the spare height, so the fields stay together at the top of a
    // tall window.
    grid->setRowStretch(row, 1);
    layout->addWidget(group);
    // Says why Save cannot keep what the page holds, where the operator looks for the result.
    Label_SettingsProblem = new QLabel;
    Label_SettingsProblem->setObjectName(QStringLiteral("Label_SettingsProblem"));
    Label_SettingsProblem->setWordWrap(true);
    Label_SettingsProblem->setAccessibleName(QStringLiteral("Почему настройки не сохраняются"));
    // A hidden widget takes no space in the layout, so the page shows no gap while there is
    // nothing to report.
    Label_SettingsProblem->hide();
    layout->addWidget(Label_SettingsProblem);

    // Connected last, so the neutral values set above do not count as edits and Edit_updateChange
    // is not called with half of the fields missing. Values put into these fields later do raise
    // the signals, also when code and not the operator changes them.
    connect(Edit_IP, &QLineEdit::textChanged, this, [this] { Edit_updateChange(); });
    connect(spinEdit_port, &TSpinEdit::textEdited, this, [this] { Edit_updateChange(); });
    connect(Edit_updatePath, &QLineEdit::textChanged, this, [this] { Edit_updateChange(); });
    connect(ComboBox_TypeUpdate, &QComboBox::currentIndexChanged, this,
            [this] { Edit_updateChange(); });
    connect(ComboBox_WhenUpdate, &QComboBox::currentIndexChanged, this,
            [this] { Edit_updateChange(); });
    connect(DateTimePicker_WhenUpdateTime, &QTimeEdit::timeChanged, this,
            [this] { Edit_updateChange(); });
    connect(CheckBox_AutoStart, &QCheckBox::toggled, this, [this] { Edit_updateChange(); });
    connect(Button_selectPath, &QToolButton::clicked, this,
            [this] { Guarded([this] { Button_selectPathClick(); }); });
    return page;
}
