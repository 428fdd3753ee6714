#pragma once
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

class QToolButton;

namespace reflash {

// An up-down control: two stacked arrow buttons over a whole-number position within a range,
// which Qt has no stand-alone widget for. It behaves as the system's up-down with an associated
// edit box does:
// - reading the position first takes the box's text when that is a whole number within the
//   range; any other text leaves the position at its last valid value;
// - an arrow click, or the Up and Down keys in the box, first reads the position so, then moves
//   it by the increment (stopping at the ends, no wrap) and writes it into the box.
// The arrows take no keyboard focus.
class UpDown final : public QWidget {
    Q_OBJECT

public:
    explicit UpDown(QWidget* parent = nullptr);

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    int increment() const { return increment_; }
    int position() const;

    // The position is clamped into the new range.
    void setRange(int minimum, int maximum);
    void setIncrement(int increment);
    // Clamps the value into the range and writes it into the associated box.
    void setPosition(int position);
    // Moves by `steps` increments (negative: down) from the position as read now.
    void stepBy(int steps);

    // The edit box that shows the position; null detaches it. The box gets the position now.
    void setAssociate(QLineEdit* edit);
    QLineEdit* associate() const { return associate_; }

    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void WriteAssociate();

    QToolButton* up_;
    QToolButton* down_;
    QPointer<QLineEdit> associate_; // cleared should the box go first
    int minimum_ = 0;
    int maximum_ = 100;
    int increment_ = 1;
    // The last valid position; reading the position refreshes it from the box.
    mutable int position_ = 0;
};

} // namespace reflash
