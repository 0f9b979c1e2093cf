#include "AvailableUpdates.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <algorithm>

#include "Prompts.h"
#include "platform/DateTime.h"
#include "platform/DateTimeText.h"

using talvik::DateTimeToStr;
using talvik::EncodeDateTime;
using talvik::InfoUpdate;

namespace {

constexpr int kGridWidth = 484;
constexpr int kGridHeight = 270;
constexpr int kRowHeight = 20;
constexpr int kInitialColumnWidth = 64;
constexpr int kVersionColumnWidth = 55;
constexpr int kDateTimeColumnWidth = 120;
// What the grid's frame and its vertical scroll bar take from the width of the description.
constexpr int kGridReserve = 27;
constexpr int kTextIndent = 5;
constexpr int kGridLine = 1;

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

void DrawCellText(QPainter* painter, const QRect& cell, const QString& text) {
    painter->setPen(Qt::black);
    painter->setClipRect(cell);
    painter->drawText(cell.adjusted(kTextIndent, kTextIndent, 0, 0),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, OneLine(text));
}

}  // namespace

void UpdatesCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    painter->save();
    painter->fillRect(option.rect, Qt::white);
    painter->setFont(cell.font);
    DrawCellText(painter, option.rect, cell.text);
    painter->restore();
}

UpdatesHeader::UpdatesHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(false);
    setSectionsMovable(false);
    setHighlightSections(false);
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
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical)) continue;
        const QRect section(sectionViewportPosition(logical), 0, sectionSize(logical), height());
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
    const QColor line = QColor::fromRgba(
        static_cast<QRgb>(grid->style()->styleHint(QStyle::SH_Table_GridLineColor, &option, grid)));
    painter->setPen(line);
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());
    painter->setFont(font());
    DrawCellText(painter, rect.adjusted(0, 0, -kGridLine, -kGridLine),
                 model() ? model()->headerData(logicalIndex, orientation()).toString() : QString());
    painter->restore();
}

TFormAvailableUpdates::TFormAvailableUpdates(QWidget* owner, const std::vector<InfoUpdate>* list)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint),
      updateList(list) {
    setObjectName(QStringLiteral("FormAvailableUpdates"));
    setWindowTitle(QStringLiteral("Доступные обновления"));
    setFont(WindowFont());
    setFixedSize(494, 309);
    setModal(true);

    // Of the form's two initial rows, the first is the header.
    StringGridUpdates = new QTableWidget(1, 3, this);
    StringGridUpdates->setObjectName(QStringLiteral("StringGridUpdates"));
    StringGridUpdates->setGeometry(5, 2, kGridWidth, kGridHeight);
    StringGridUpdates->setHorizontalHeader(new UpdatesHeader(StringGridUpdates));
    StringGridUpdates->verticalHeader()->hide();
    StringGridUpdates->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGridUpdates->verticalHeader()->setDefaultSectionSize(kRowHeight);
    StringGridUpdates->verticalHeader()->setMinimumSectionSize(kRowHeight);
    StringGridUpdates->setShowGrid(true);
    StringGridUpdates->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGridUpdates->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGridUpdates->setSelectionBehavior(QAbstractItemView::SelectItems);
    StringGridUpdates->setWordWrap(false);
    StringGridUpdates->setItemDelegate(new UpdatesCellDelegate(StringGridUpdates));
    StringGridUpdates->setAccessibleName(windowTitle());
    for (int column = 0; column < 3; ++column) {
        StringGridUpdates->setColumnWidth(column, kInitialColumnWidth);
        StringGridUpdates->setHorizontalHeaderItem(column, new QTableWidgetItem(QString()));
    }

    Button1 =
        new QPushButton(QIcon(QStringLiteral(":/close.svg")), QStringLiteral("Закрыть"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(204, 276, 86, 25);
    Button1->setIconSize(QSize(16, 16));
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TFormAvailableUpdates::Button1Click);

    if (updateList && !updateList->empty()) {
        const int dateTimeWidth = DateTimeColumnWidth(StringGridUpdates->font());
        StringGridUpdates->setColumnWidth(0, kVersionColumnWidth);
        StringGridUpdates->setColumnWidth(1, dateTimeWidth);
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
            StringGridUpdates->setItem(row, 2, Cell(QString::fromStdString(update.Description)));
            // A description with line breaks is shown on one line, as the grid's cells are.
            StringGridUpdates->item(row, 2)->setToolTip(QString::fromStdString(update.Description));
            ++row;
        }
    }

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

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
    return std::max(kDateTimeColumnWidth, kTextIndent + text + kTextIndent + kGridLine);
}

void TFormAvailableUpdates::Button1Click() { done(kCloseResult); }
