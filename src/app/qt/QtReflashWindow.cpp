#include "app/qt/QtReflashWindow.h"

#include "app/WindowLayout.h"
#include "app/qt/UpDown.h"
#include "platform/Text.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWindow>

#include <exception>

namespace reflash {

namespace {

QString FromCp1252(const std::string& text) {
    return QString::fromStdString(Cp1252ToUtf8(text));
}

void Place(QWidget* widget, const ControlLayout& at) {
    widget->setGeometry(at.left, at.top, at.width, at.height);
}

QFont DesignFont(int pixels) {
    QFont font(QString::fromLatin1(layout::kFontName));
    font.setPixelSize(pixels);
    return font;
}

} // namespace

QtReflashWindow::QtReflashWindow(QWidget* parent)
    : QWidget(parent), memo1_(new QPlainTextEdit(this)), btReflashQuill_(new QPushButton(this)),
      btRaz_(new QPushButton(this)), upDown1_(new UpDown(this)), edit1_(new QLineEdit(this)) {
    setObjectName("fmReflash");
    setWindowTitle(QString::fromLatin1(layout::kStoredCaption));
    // The icon the package installs into the hicolor theme; none where it is not installed.
    setWindowIcon(QIcon::fromTheme("reflash"));
    move(layout::kWindow.left, layout::kWindow.top);
    resize(layout::kWindow.width, layout::kWindow.height);
    // The background of button faces.
    QPalette background = palette();
    background.setColor(QPalette::Window, background.color(QPalette::Button));
    setPalette(background);
    // Where the font is not installed, Qt's font matching falls back to the system sans font.
    setFont(DesignFont(layout::kWindowFontPixels));

    // Editable, word wrap, no scroll bars; Tab moves the focus on instead of typing a tab.
    memo1_->setObjectName("Memo1");
    memo1_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memo1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo1_->setTabChangesFocus(true);
    Place(memo1_, layout::kMemo1);

    btReflashQuill_->setObjectName("btReflashQuill");
    btReflashQuill_->setText(QString::fromLatin1(layout::kBtReflashQuillCaption));
    Place(btReflashQuill_, layout::kBtReflashQuill);
    connect(btReflashQuill_, &QPushButton::clicked, this,
            [this] { RunClickHandler(onQuillClick); });

    btRaz_->setObjectName("btRaz");
    btRaz_->setText(QString::fromLatin1(layout::kBtRazCaption));
    Place(btRaz_, layout::kBtRaz);
    btRaz_->hide(); // hidden in the stored layout; FormCreate shows it
    connect(btRaz_, &QPushButton::clicked, this, [this] { RunClickHandler(onRazClick); });

    upDown1_->setObjectName("UpDown1");
    upDown1_->setRange(layout::kUpDownMin, layout::kUpDownMax);
    upDown1_->setIncrement(1);
    upDown1_->setPosition(layout::kUpDownStart);
    Place(upDown1_, layout::kUpDown1);

    edit1_->setObjectName("Edit1");
    edit1_->setFont(DesignFont(layout::kEdit1FontPixels));
    Place(edit1_, layout::kEdit1);
    edit1_->setFixedHeight(layout::kEdit1.height); // no automatic sizing to the font
    upDown1_->setAssociate(edit1_);                // writes the position, "3", into Edit1

    setTabOrder(memo1_, btReflashQuill_);
    setTabOrder(btReflashQuill_, btRaz_);
    setTabOrder(btRaz_, upDown1_);
    setTabOrder(upDown1_, edit1_);

    onRazClick = [this] { form_.btRazClick(); };
    onQuillClick = [this] { form_.btReflashQuillClick(); };
    form_.FormCreate();
}

QtReflashWindow::~QtReflashWindow() = default;

void QtReflashWindow::closeEvent(QCloseEvent* event) {
    // A close asked for during a command waits for its end (TfmReflash closes the window then).
    if (form_.CanClose())
        event->accept();
    else
        event->ignore();
}

bool QtReflashWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    // The frame becomes known with the window's first placement by the window manager.
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate: FitFrameToLayout(); break;
    default: break;
    }
    return handled;
}

void QtReflashWindow::FitFrameToLayout() {
    if (frameFitted_ || !isWindow() || !isVisible() || windowHandle() == nullptr)
        return;
    const QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull())
        return; // not reported yet, or no frame at all
    frameFitted_ = true;
    resize(layout::kWindow.width - frame.left() - frame.right(),
           layout::kWindow.height - frame.top() - frame.bottom());
}

void QtReflashWindow::CloseWindow() {
    // Queued: the command that asks is still on the stack, inside this window's event handler.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void QtReflashWindow::SetCaption(const std::string& caption) {
    setWindowTitle(FromCp1252(caption));
}

void QtReflashWindow::SetControlVisible(Control control, bool visible) {
    Widget(control)->setVisible(visible);
}

bool QtReflashWindow::IsControlVisible(Control control) const {
    return Widget(control)->isVisibleTo(this);
}

void QtReflashWindow::ClearMemo() {
    memo1_->clear();
}

void QtReflashWindow::AddMemoLine(const std::string& line) {
    memo1_->appendPlainText(FromCp1252(line));
}

int QtReflashWindow::UpDownPosition() const {
    return upDown1_->position();
}

void QtReflashWindow::SetRazEnabled(bool enabled) {
    btRaz_->setEnabled(enabled);
}

void QtReflashWindow::Repaint() {
    repaint();
}

QWidget* QtReflashWindow::Widget(Control control) const {
    switch (control) {
    case Control::Memo1: return memo1_;
    case Control::btReflashQuill: return btReflashQuill_;
    case Control::btRaz: return btRaz_;
    case Control::UpDown1: return upDown1_;
    case Control::Edit1: return edit1_;
    }
    return memo1_;
}

void QtReflashWindow::RunClickHandler(const std::function<void()>& handler) {
    if (!handler)
        return;
    // An exception must not unwind through Qt's event dispatch: show it, as the toolkit's
    // application object does, and go on with the window.
    try {
        handler();
    } catch (const std::exception& error) {
        QMessageBox::critical(this, QCoreApplication::applicationName(), FromCp1252(error.what()));
    }
}

} // namespace reflash
