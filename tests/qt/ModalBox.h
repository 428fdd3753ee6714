#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace reflash::test {

// What a modal message box showed, read while it was open.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    qsizetype buttons = 0;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Arranges for the next message box that opens to be read into `seen` and then handled by `act`
// (click a button, close it, ...), from inside the box's own event loop.
inline void HandleNextBox(SeenBox& seen, std::function<void(QMessageBox&)> act, int tries = 200) {
    QTimer::singleShot(0, qApp, [&seen, act = std::move(act), tries]() mutable {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                box = b;
        if (!box) {
            if (tries > 0)
                HandleNextBox(seen, std::move(act), tries - 1);
            return;
        }
        seen.seen = true;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->buttons().size();
        seen.defaultButton = box->standardButton(box->defaultButton());
        act(*box);
    });
}

} // namespace reflash::test
