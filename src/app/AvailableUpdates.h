#pragma once

#include <QDialog>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <cstdint>
#include <vector>

#include "protocol/Records.h"

class QPlainTextEdit;
class QPushButton;
class QTableWidget;

// Paints the cells of the updates grid: white under the cells, the selection's colour under the
// selected row, the text on one line 5 pixels in from the cell's corner, cut with "…" where the
// cell is too narrow, and the focus frame on the current cell.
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

// The modal list of the updates the server offers: version, date and time, description, and under
// it the whole description of the selected update.
class TFormAvailableUpdates : public QDialog {
    Q_OBJECT
  public:
    // `list` is read only here; it may be null. Versions up to `installedVersion` are greyed.
    TFormAvailableUpdates(QWidget* owner, const std::vector<talvik::InfoUpdate>* list,
                          std::int32_t installedVersion = -1);

    // The modal result of Button1.
    static constexpr int kCloseResult = 8;

    // The width of the date and time column in `font`: the widest text of the current formats
    // with the cell's margins, and never less than the form's 120 pixels.
    static int DateTimeColumnWidth(const QFont& font);

    QTableWidget* StringGridUpdates = nullptr;
    QPlainTextEdit* Memo_Description = nullptr;
    QPushButton* Button1 = nullptr;

  public slots:
    void Button1Click();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void ShowSelectedDescription();

    const std::vector<talvik::InfoUpdate>* updateList;
};
