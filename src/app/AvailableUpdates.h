#pragma once

#include <QDialog>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <vector>

#include "protocol/Records.h"

class QPushButton;
class QTableWidget;

// Paints the cells of the updates grid: white under everything, the text on one line 5 pixels in
// from the cell's corner.
class UpdatesCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// The grid's fixed header row, which stays in place while the updates scroll beneath it. It is
// painted like the cells, in bold, whatever the style: white, the title 5 pixels in, the grid's
// lines at its edges.
class UpdatesHeader : public QHeaderView {
    Q_OBJECT
  public:
    explicit UpdatesHeader(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

// The modal list of the updates the server offers: version, date and time, description.
class TFormAvailableUpdates : public QDialog {
    Q_OBJECT
  public:
    // `list` is read only here; it may be null.
    TFormAvailableUpdates(QWidget* owner, const std::vector<talvik::InfoUpdate>* list);

    // The modal result of Button1.
    static constexpr int kCloseResult = 8;

    // The width of the date and time column in `font`: the widest text of the current formats
    // with the cell's margins, and never less than the form's 120 pixels.
    static int DateTimeColumnWidth(const QFont& font);

    QTableWidget* StringGridUpdates = nullptr;
    QPushButton* Button1 = nullptr;

  public slots:
    void Button1Click();

  private:
    const std::vector<talvik::InfoUpdate>* updateList;
};
