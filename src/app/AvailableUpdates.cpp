#include "AvailableUpdates.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>

#include "Prompts.h"
#include "platform/DateTime.h"

namespace {

constexpr int kGridWidth = 484;
constexpr int kGridHeight = 270;
constexpr int kRowHeight = 20;
constexpr int kInitialColumnWidth = 64;

QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

void UpdatesCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    painter->save();
    painter->fillRect(option.rect, Qt::white);
    QFont font = cell.font;
    if (index.row() == 0) font.setBold(true);
    painter->setFont(font);
    painter->setPen(Qt::black);
    const QRect text = option.rect.adjusted(5, 5, 0, 0);
    painter->setClipRect(option.rect);
    // Cells hold one line; a description's line breaks (which the view hands over as line
    // separators) read as blanks rather than cutting the text short.
    QString line = cell.text;
    for (const QChar lineBreak : {QChar(u'\n'), QChar(QChar::LineSeparator)}) {
        line.replace(lineBreak, u' ');
    }
    painter->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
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

    StringGridUpdates = new QTableWidget(2, 3, this);
    StringGridUpdates->setObjectName(QStringLiteral("StringGridUpdates"));
    StringGridUpdates->setGeometry(5, 2, kGridWidth, kGridHeight);
    StringGridUpdates->horizontalHeader()->hide();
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
    }

    Button1 =
        new QPushButton(QIcon(QStringLiteral(":/close.svg")), QStringLiteral("Закрыть"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(204, 276, 86, 25);
    Button1->setIconSize(QSize(16, 16));
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TFormAvailableUpdates::Button1Click);

    if (updateList && !updateList->empty()) {
        StringGridUpdates->setColumnWidth(0, 55);
        StringGridUpdates->setColumnWidth(1, 120);
        StringGridUpdates->setColumnWidth(2, kGridWidth - 55 - 120 - 27);
        const QString headers[] = {QStringLiteral("Версия"), QStringLiteral("Дата/Время "),
                                   QStringLiteral("Описание")};
        for (int column = 0; column < 3; ++column) {
            QTableWidgetItem* header = Cell(headers[column]);
            // The header row is fixed: it is neither selected nor takes the current cell.
            header->setFlags(Qt::ItemIsEnabled);
            QFont bold = StringGridUpdates->font();
            bold.setBold(true);
            header->setFont(bold);
            StringGridUpdates->setItem(0, column, header);
        }
        int row = 1;
        for (const InfoUpdate& update : *updateList) {
            StringGridUpdates->setRowCount(row + 1);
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

void TFormAvailableUpdates::Button1Click() { done(kCloseResult); }
