/*
 * Shows a modal dialog with a table of updates, a read-only field with the selected update's full
 * description and a button that closes it. The constructor builds the widgets and fills one table
 * row per list element in list order, so a row number is also an index into the list. Selecting a
 * row reads the description back through the stored list pointer, so the list must outlive the
 * dialog and keep its order. The custom header and the cell delegate share one text routine, which
 * gives titles and cells the same indent and shortening.
 */
#include "AvailableUpdates.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "Prompts.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"

using talvik::DateTimeToStr;
using talvik::EncodeDateTime;
using talvik::InfoUpdate;

namespace {

// Both the grid's minimum width and the width from which the constructor works out the first
// column layout.
constexpr int kGridWidth = 484;
constexpr int kGridHeight = 270;
constexpr int kRowHeight = 20;
// Width of all three columns while there is nothing to list, and the floor for the description
// column on resizing.
constexpr int kInitialColumnWidth = 64;
constexpr int kVersionColumnWidth = 55;
// A lower bound: the column grows when the formatted date needs more room.
constexpr int kDateTimeColumnWidth = 120;
// What the grid's frame and its vertical scroll bar take from the width of the description.
constexpr int kGridReserve = 27;
constexpr int kTextIndent = 5;
constexpr int kGridLine = 1;
constexpr int kDescriptionHeight = 72;

QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// Cells hold one line; a description's line breaks (which the view hands over as line separators)
// read as blanks rather than cutting the text short.
QString OneLine(QString text) {
    for (const QChar lineBreak : {QChar(u'\n'), QChar(QChar::LineSeparator)}) {
        text.replace(lineBreak, u' ');
    }
    return text;
}

// Leaves its pen and clip set on the painter, so callers wrap it in save() and restore(). The font
// must be set beforehand, because the shortening measures with the painter's current font.
void DrawCellText(QPainter* painter, const QRect& cell, const QString& text,
                  const QColor& colour = Qt::black) {
    painter->setPen(colour);
    painter->setClipRect(cell);
    // Indents on the left and top but gives up only the grid line on the right: a cell 55 wide
    // leaves 55 - 5 - 1 = 49 for the text, and longer text ends in an ellipsis.
    const QRect room = cell.adjusted(kTextIndent, kTextIndent, -kGridLine, 0);
    painter->drawText(
        room, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
        painter->fontMetrics().elidedText(OneLine(text), Qt::ElideRight, room.width()));
}

}  // namespace

void UpdatesCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    painter->save();
    const bool selected = cell.state.testFlag(QStyle::State_Selected);
    painter->fillRect(option.rect, selected ? cell.palette.highlight() : QBrush(Qt::white));
    painter->setFont(cell.font);
    // The highlight colour wins over an item's own foreground, which the constructor sets for
    // versions already installed. Items without one have no brush to convert and fall back to
    // black.
    const QVariant foreground = index.data(Qt::ForegroundRole);
    DrawCellText(painter, option.rect, cell.text,
                 selected                          ? cell.palette.highlightedText().color()
                 : foreground.canConvert<QBrush>() ? foreground.value<QBrush>().color()
                                                   : QColor(Qt::black));
    painter->restore();
    // Drawn after restore(), so that the pen, font and clip used for the text do not carry over
    // into the style's drawing.
    if (cell.state.testFlag(QStyle::State_HasFocus)) {
        QStyleOptionFocusRect focus;
        // Copies just the base part, such as state and palette; the rectangle and background are
        // then set for the focus frame.
        focus.QStyleOption::operator=(cell);
        // Leaves one pixel free inside the cell and also spares the grid line at the right and
        // bottom: a 55 by 20 cell gets a 52 by 17 frame.
        focus.rect = option.rect.adjusted(1, 1, -1 - kGridLine, -1 - kGridLine);
        focus.backgroundColor = selected ? cell.palette.highlight().color() : QColor(Qt::white);
        const QWidget* widget = cell.widget;
        (widget ? widget->style() : QApplication::style())
            ->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
}

UpdatesHeader::UpdatesHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(false);
    setSectionsMovable(false);
    setHighlightSections(false);
    // Stops the user from dragging the borders; setColumnWidth() still works, and the dialog
    // relies on that.
    setSectionResizeMode(QHeaderView::Fixed);
    setFixedHeight(kRowHeight);
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
}

void UpdatesHeader::paintEvent(QPaintEvent* event) {
    // Beyond the last column too: the grid's white, not the style's header look.
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), Qt::white);
    for (int visual = 0; visual < count(); ++visual) {
        // Sections are visited in screen order, while positions, sizes and titles are looked up by
        // logical index.
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical)) continue;
        const QRect section(sectionViewportPosition(logical), 0, sectionSize(logical), height());
        // Painting is clipped to the region being updated, so sections outside it keep their
        // pixels despite the fill above.
        if (section.intersects(event->rect())) paintSection(&painter, section, logical);
    }
}

void UpdatesHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    painter->save();
    painter->fillRect(rect, Qt::white);
    // The grid's own line colour, so the header's lines continue those of the cells.
    const QWidget* grid = parentWidget() ? parentWidget() : this;
    QStyleOptionViewItem option;
    option.initFrom(grid);
    // The style hint is an int that carries an ARGB value, hence the cast before it is turned into
    // a colour.
    const QColor line = QColor::fromRgba(
        static_cast<QRgb>(grid->style()->styleHint(QStyle::SH_Table_GridLineColor, &option, grid)));
    painter->setPen(line);
    // QRect's right and bottom edges are its last pixels, so both lines lie inside the section:
    // one 55 wide starting at 0 has its line at 54.
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    painter->setFont(font());
    // Shrinking the rectangle also shrinks the text's clip, so a title cannot paint over the two
    // lines just drawn.
    DrawCellText(painter, rect.adjusted(0, 0, -kGridLine, -kGridLine),
                 model() ? model()->headerData(logicalIndex, orientation()).toString() : QString());
    painter->restore();
}

TFormAvailableUpdates::TFormAvailableUpdates(QWidget* owner, const std::vector<InfoUpdate>* list,
                                             std::int32_t installedVersion)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMaximizeButtonHint),
      updateList(list) {
    setObjectName(QStringLiteral("FormAvailableUpdates"));
    setWindowTitle(QStringLiteral("Доступные обновления"));
    setFont(WindowFont());
    setModal(true);
    setSizeGripEnabled(true);

    // Of the form's two initial rows, the first is the header.
    StringGridUpdates = new QTableWidget(1, 3, this);
    StringGridUpdates->setObjectName(QStringLiteral("StringGridUpdates"));
    StringGridUpdates->setMinimumSize(kGridWidth, kGridHeight / 2);
    // Must come before the widths and titles are set, since the header holds the column widths.
    StringGridUpdates->setHorizontalHeader(new UpdatesHeader(StringGridUpdates));
    StringGridUpdates->verticalHeader()->hide();
    StringGridUpdates->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGridUpdates->verticalHeader()->setDefaultSectionSize(kRowHeight);
    StringGridUpdates->verticalHeader()->setMinimumSectionSize(kRowHeight);
    StringGridUpdates->setShowGrid(true);
    StringGridUpdates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGridUpdates->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGridUpdates->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGridUpdates->setWordWrap(false);
    StringGridUpdates->setItemDelegate(new UpdatesCellDelegate(StringGridUpdates));
    StringGridUpdates->setAccessibleName(windowTitle());
    for (int column = 0; column < 3; ++column) {
        StringGridUpdates->setColumnWidth(column, kInitialColumnWidth);
        // The titles start as empty items because horizontalHeaderItem() returns null for a column
        // without one, and the filling below calls setText() on the result.
        StringGridUpdates->setHorizontalHeaderItem(column, new QTableWidgetItem(QString()));
    }

    Memo_Description = new QPlainTextEdit(this);
    Memo_Description->setObjectName(QStringLiteral("Memo_Description"));
    Memo_Description->setReadOnly(true);
    Memo_Description->setFixedHeight(kDescriptionHeight);
    Memo_Description->setAccessibleName(QStringLiteral("Описание выбранного обновления"));

    Button1 =
        new QPushButton(QIcon(QStringLiteral(":/close.svg")), QStringLiteral("Закрыть"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setFixedSize(86, 25);
    Button1->setIconSize(QSize(16, 16));
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TFormAvailableUpdates::Button1Click);

    // A null list is treated like an empty one: the grid keeps its single blank row, untitled
    // columns and initial widths.
    if (updateList && !updateList->empty()) {
        const int dateTimeWidth = DateTimeColumnWidth(StringGridUpdates->font());
        StringGridUpdates->setColumnWidth(0, kVersionColumnWidth);
        StringGridUpdates->setColumnWidth(1, dateTimeWidth);
        // With the date column at its minimum this gives 484 - 55 - 120 - 27 = 282; resizeEvent()
        // recalculates it from the grid's actual width.
        StringGridUpdates->setColumnWidth(
            2, kGridWidth - kVersionColumnWidth - dateTimeWidth - kGridReserve);
        const QString headers[] = {QStringLiteral("Версия"), QStringLiteral("Дата/Время "),
                                   QStringLiteral("Описание")};
        for (int column = 0; column < 3; ++column) {
            StringGridUpdates->horizontalHeaderItem(column)->setText(headers[column]);
        }
        StringGridUpdates->setRowCount(static_cast<int>(updateList->size()));
        int row = 0;
        for (const InfoUpdate& update : *updateList) {
            StringGridUpdates->setItem(row, 0, Cell(QString::number(update.idVersion)));
            StringGridUpdates->setItem(
                row, 1, Cell(QString::fromStdString(DateTimeToStr(update.DateTime))));
            // The item keeps the line breaks; they are replaced only while the cell is drawn.
            StringGridUpdates->setItem(row, 2, Cell(QString::fromStdString(update.Description)));
            // A description with line breaks is shown on one line, as the grid's cells are.
            StringGridUpdates->item(row, 2)->setToolTip(QString::fromStdString(update.Description));
            // An installed version of -1 turns the greying off. With 5 installed, updates up to
            // and including 5 are greyed and 6 keeps the normal colour.
            if (installedVersion != -1 && update.idVersion <= installedVersion) {
                for (int column = 0; column < 3; ++column) {
                    StringGridUpdates->item(row, column)
                        ->setForeground(
                            QApplication::palette().color(QPalette::Disabled, QPalette::Text));
                }
            }
            ++row;
        }
        // Connected before the first row is made current, so that this selection already fills the
        // description field.
        connect(StringGridUpdates, &QTableWidget::itemSelectionChanged, this,
                &TFormAvailableUpdates::ShowSelectedDescription);
        StringGridUpdates->setCurrentCell(0, 0);
    }
    StringGridUpdates->setFocus();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 2, 5, 8);
    layout->setSpacing(4);
    layout->addWidget(StringGridUpdates, 1);
    layout->addWidget(Memo_Description);
    layout->addWidget(Button1, 0, Qt::AlignHCenter);
    // Leaves the grid its full 270 in height: 2 + 270 + 4 + 72 + 4 + 25 + 8 = 385. Its minimum is
    // half of that, so the user can make the window lower.
    resize(494, 2 + kGridHeight + 4 + kDescriptionHeight + 4 + 25 + 8);

    // Centres on the primary screen's available area, not over the owner; without a screen the
    // position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

// Finds a width that fits any date by measuring a sample with two-digit month, day and hour, in
// which each digit is replaced by the font's widest one. Separators and other letters stay as
// formatted.
int TFormAvailableUpdates::DateTimeColumnWidth(const QFont& font) {
    const QFontMetrics metrics(font);
    QChar widest = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest)) {
            widest = QChar(digit);
        }
    }
    int text = 0;
    // Before and after noon, for formats that name the half of the day.
    for (const int hour : {10, 22}) {
        QString sample =
            QString::fromStdString(DateTimeToStr(EncodeDateTime(2088, 12, 28, hour, 58, 58)));
        for (QChar& c : sample) {
            if (c.isDigit()) c = widest;
        }
        text = std::max(text, metrics.horizontalAdvance(sample));
    }
    // The indent is added on both sides, plus the grid line. A text of 110 gives 5 + 110 + 5 + 1 =
    // 121, while one of 100 gives 111 and is raised to 120.
    return std::max(kDateTimeColumnWidth, kTextIndent + text + kTextIndent + kGridLine);
}

void TFormAvailableUpdates::Button1Click() { done(kCloseResult); }

void TFormAvailableUpdates::ShowSelectedDescription() {
    const QList<QTableWidgetItem*> selected = StringGridUpdates->selectedItems();
    // Whole rows are selected, one at a time, so every selected item has the same row and the
    // first is enough. With no selection the row is -1, which clears the field.
    const int row = selected.isEmpty() ? -1 : selected.first()->row();
    Memo_Description->setPlainText(
        updateList && row >= 0 && row < static_cast<int>(updateList->size())
            ? QString::fromStdString((*updateList)[static_cast<std::size_t>(row)].Description)
            : QString());
}

void TFormAvailableUpdates::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The description takes what the window gives beyond the other columns.
    if (updateList && !updateList->empty()) {
        // A grid 600 wide with a date column of 120 leaves 600 - 55 - 120 - 27 = 398. The floor of
        // 64 matters when a very wide date column uses up the rest.
        StringGridUpdates->setColumnWidth(
            2, std::max(kInitialColumnWidth, StringGridUpdates->width() -
                                                 StringGridUpdates->columnWidth(0) -
                                                 StringGridUpdates->columnWidth(1) - kGridReserve));
    }
}
