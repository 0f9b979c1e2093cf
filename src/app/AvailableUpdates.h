#pragma once

#include <QDialog>
#include <QStyledItemDelegate>
#include <vector>

#include "protocol/Records.h"

class QPushButton;
class QTableWidget;

// Paints the cells of the updates grid: white under everything, the header row bold, the text
// on one line 5 pixels in from the cell's corner.
class UpdatesCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// The modal list of the updates the server offers: version, date and time, description.
class TFormAvailableUpdates : public QDialog {
    Q_OBJECT
  public:
    // `list` is read only here; it may be null.
    TFormAvailableUpdates(QWidget* owner, const std::vector<InfoUpdate>* list);

    // The modal result of Button1.
    static constexpr int kCloseResult = 8;

    QTableWidget* StringGridUpdates = nullptr;
    QPushButton* Button1 = nullptr;

  public slots:
    void Button1Click();

  private:
    const std::vector<InfoUpdate>* updateList;
};
