/*
 * Keeps a whole number in step between two arrow buttons and a line edit. Arrow clicks and the
 * box's Up and Down keys both go through stepBy, which reads the box with position, adds the
 * increment and hands the clamped result to setPosition to store and write back. Typing alone
 * changes nothing here: the text counts when position is next called.
 */
#include "app/qt/UpDown.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace reflash {

UpDown::UpDown(QWidget* parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    setFocusPolicy(Qt::NoFocus);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const struct {
        QToolButton* button;
        const char* name;
        Qt::ArrowType arrow;
        int steps;
    } arrows[] = {{up_, "up", Qt::UpArrow, 1}, {down_, "down", Qt::DownArrow, -1}};
    for (const auto& a : arrows) {
        a.button->setObjectName(a.name);
        a.button->setArrowType(a.arrow);
        a.button->setFocusPolicy(Qt::NoFocus);
        // Held down, an arrow keeps stepping, as the system's up-down does.
        a.button->setAutoRepeat(true);
        // Ignored drops the buttons' own size hints, so the two share whatever height the control
        // is given.
        a.button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        stack->addWidget(a.button);
        const int steps = a.steps;
        connect(a.button, &QToolButton::clicked, this, [this, steps] { stepBy(steps); });
    }
}

int UpDown::position() const {
    if (associate_) {
        bool whole = false;
        const int value = associate_->text().trimmed().toInt(&whole, 10);
        if (whole && value >= minimum_ && value <= maximum_)
            position_ = value;
    }
    return position_;
}

// A maximum below the minimum is raised to it, since std::clamp needs ordered bounds. The stored
// position is clamped, not the box's text, so typed text not yet read is overwritten.
void UpDown::setRange(int minimum, int maximum) {
    minimum_ = minimum;
    maximum_ = std::max(minimum, maximum);
    setPosition(position_);
}

void UpDown::setIncrement(int increment) {
    increment_ = increment;
}

void UpDown::setPosition(int position) {
    position_ = std::clamp(position, minimum_, maximum_);
    WriteAssociate();
}

// At 98 with increment 5 and range 0 to 100, one step up aims at 103 and stores 100.
void UpDown::stepBy(int steps) {
    // Widened so that a large increment cannot overflow before the clamp.
    const long long target = static_cast<long long>(position()) +
                             static_cast<long long>(steps) * static_cast<long long>(increment_);
    setPosition(static_cast<int>(std::clamp<long long>(target, minimum_, maximum_)));
}

void UpDown::setAssociate(QLineEdit* edit) {
    if (associate_)
        associate_->removeEventFilter(this);
    associate_ = edit;
    if (!associate_)
        return;
    associate_->installEventFilter(this);
    WriteAssociate();
}

bool UpDown::eventFilter(QObject* watched, QEvent* event) {
    if (watched == associate_ && event->type() == QEvent::KeyPress && isEnabled()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            stepBy(key == Qt::Key_Up ? 1 : -1);
            // Consumes the key, so the line edit never sees it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void UpDown::WriteAssociate() {
    if (!associate_)
        return;
    const QString text = QString::number(position_);
    // Setting equal text again would still move the cursor and drop the selection and undo
    // history.
    if (associate_->text() != text)
        associate_->setText(text);
}

} // namespace reflash
