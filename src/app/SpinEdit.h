#pragma once

#include <QAbstractSpinBox>
#include <QString>

class QLineEdit;

// A number field whose text is free as far as its content goes: it may be empty or out of range
// while the operator types, so a command can meet any text and check it itself. Keys type only
// digits, the signs and the decimal separator (others are refused with a beep); pasted text
// arrives whatever it holds. The arrows step within the range, and leaving the field pulls a
// number outside the range to the nearer bound; text that is not a number stays as it is.
class TSpinEdit : public QAbstractSpinBox {
    Q_OBJECT
  public:
    explicit TSpinEdit(QWidget* parent = nullptr);

    void SetRange(int minimum, int maximum);
    int Minimum() const { return minimum_; }
    int Maximum() const { return maximum_; }
    // Shows `value` limited to the range.
    void SetValue(int value);
    QString Text() const;
    void SetText(const QString& text);
    QLineEdit* Editor() const { return lineEdit(); }

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString&) const override {}
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    void textEdited(const QString& text);

  protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    int minimum_ = 0;
    int maximum_ = 99;
};
