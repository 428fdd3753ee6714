#pragma once
#include "app/ReflashView.h"
#include "app/TfmReflash.h"

#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace reflash {

class UpDown;

// fmReflash on Qt: a top-level widget over the Qt counterparts of the toolkit's controls
// (QPlainTextEdit for Memo1, QPushButtons, a QLineEdit with an UpDown attached), each with the
// control's name as object name and created in the controls' tab order.
//
// Geometry: the 96-dpi layout of TfmReflash.h in logical pixels. Qt 6 scales logical pixels (and
// pixel-sized fonts) to the screen's device pixel ratio by itself, so the layout keeps its
// proportions on high-dpi screens with no code of ours. The window's position is that of its
// frame (QWidget::move), as the toolkit's Left and Top are, and its 383 x 185 is the frame's
// size, as on Windows. Qt sizes the client area, and the frame belongs to the window manager,
// whose decorations are known only once the window is shown: the window opens with a client
// area of 383 x 185 and, as soon as the window manager reports its frame, shrinks its client
// area by the frame once, so that the frame geometry is 383 x 185 (without a frame, as on a bare
// X server, the client area stays 383 x 185). Every control keeps its exact coordinates in the
// client area.
//
// Window thread only.
class QtReflashWindow final : public QWidget, public ReflashView {
    Q_OBJECT

public:
    // Builds the window (not yet shown) and its controls in their stored layout, then runs
    // FormCreate.
    explicit QtReflashWindow(QWidget* parent = nullptr);
    ~QtReflashWindow() override;

    TfmReflash& Form() { return form_; }

    // Click handlers of the two buttons (btRaz's runs the reset command); an empty one ignores
    // the click. An exception escaping
    // a handler is shown in an error box and does not end the program.
    std::function<void()> onRazClick;
    std::function<void()> onQuillClick;

    // ReflashView over the real widgets; texts are converted from Windows-1252.
    void SetCaption(const std::string& caption) override;
    void SetControlVisible(Control control, bool visible) override;
    // The control's own visibility, also while the window itself is hidden.
    bool IsControlVisible(Control control) const override;
    void ClearMemo() override;
    // A new paragraph at the end of the memo; after AddMemoLine("a") and AddMemoLine("b") the
    // memo's plain text is "a\nb".
    void AddMemoLine(const std::string& line) override;
    int UpDownPosition() const override;
    void SetRazEnabled(bool enabled) override;
    // QWidget::repaint of the window and its controls.
    void Repaint() override;
    void CloseWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Once the window manager has reported the frame: the client size that makes the frame
    // 383 x 185. Does nothing before that, and after it has done it once.
    void FitFrameToLayout();
    QWidget* Widget(Control control) const;
    void RunClickHandler(const std::function<void()>& handler);

    QPlainTextEdit* memo1_;
    QPushButton* btReflashQuill_;
    QPushButton* btRaz_;
    UpDown* upDown1_;
    QLineEdit* edit1_;
    bool frameFitted_ = false;
    TfmReflash form_{*this};
};

} // namespace reflash
