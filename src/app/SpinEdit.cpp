#include "SpinEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>

#include "Prompts.h"
#include "platform/IntegerText.h"

using talvik::TryStrToInt;

namespace {

bool ToInt(const QString& text, int& value) { return TryStrToInt(text.toStdString(), value); }

}  // namespace

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setAccelerated(true);
    connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::textEdited);
}

void TSpinEdit::SetRange(int minimum, int maximum) {
    minimum_ = minimum;
    maximum_ = std::max(minimum, maximum);
}

void TSpinEdit::SetValue(int value) {
    SetText(QString::number(std::clamp(value, minimum_, maximum_)));
}

QString TSpinEdit::Text() const { return lineEdit()->text(); }

void TSpinEdit::SetText(const QString& text) {
    if (lineEdit()->text() != text) lineEdit()->setText(text);
}

void TSpinEdit::stepBy(int steps) {
    int value = minimum_;
    if (!ToInt(Text(), value)) value = minimum_ - steps;  // the first step lands on a bound
    const long long next = static_cast<long long>(value) + steps;
    SetValue(static_cast<int>(std::clamp<long long>(next, minimum_, maximum_)));
    lineEdit()->selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
    int value = 0;
    if (!ToInt(Text(), value)) return StepUpEnabled | StepDownEnabled;
    StepEnabled enabled = StepNone;
    if (value < maximum_) enabled |= StepUpEnabled;
    if (value > minimum_) enabled |= StepDownEnabled;
    return enabled;
}

QValidator::State TSpinEdit::validate(QString&, int&) const {
    // Whether the text is a number in range is the business of whoever reads it; what may be
    // typed is decided key by key, so pasting is not held to it.
    return QValidator::Acceptable;
}

void TSpinEdit::keyPressEvent(QKeyEvent* event) {
    // Shortcuts (paste among them) and editing keys pass; so does text that a number can hold.
    const QString text = event->text();
    const bool typing = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.isPrint();
    }) && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    const QString separator = locale().decimalPoint();
    const bool allowed = std::all_of(text.begin(), text.end(), [&](QChar c) {
        return c.isDigit() || c == u'+' || c == u'-' || separator.contains(c);
    });
    if (typing && !allowed) {
        event->accept();
        CurrentPrompts().Beep();
        return;
    }
    QAbstractSpinBox::keyPressEvent(event);
}

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    int value = 0;
    if (ToInt(Text(), value) && (value < minimum_ || value > maximum_)) SetValue(value);
}

QSize TSpinEdit::sizeHint() const {
    // Wide enough for the largest bound and the arrows.
    ensurePolished();
    const QFontMetrics fm(font());
    const int digits =
        std::max(QString::number(minimum_).size(), QString::number(maximum_).size()) + 1;
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    const QSize text(fm.horizontalAdvance(QString(digits, u'9')) + 8,
                     lineEdit()->sizeHint().height());
    return style()->sizeFromContents(QStyle::CT_SpinBox, &option, text, this);
}

QSize TSpinEdit::minimumSizeHint() const { return sizeHint(); }
