#include "platform/qt/QtShell.h"

#include "platform/ConsoleShell.h"
#include "platform/Text.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QString>

namespace reflash {

namespace {

QString FromCp1252(const std::string& text) {
    return QString::fromStdString(Cp1252ToUtf8(text));
}

} // namespace

void QtShell::ProcessMessages() {
    // Without WaitForMoreEvents this never blocks: what is pending is handled, then it returns.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtShell::ErrorBox(const std::string& text, const std::string& caption) {
    QMessageBox box(QMessageBox::Critical, FromCp1252(caption), FromCp1252(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

Shell::Answer QtShell::AskYesNoCancel(const std::string& text, const std::string& caption) {
    QMessageBox box(QMessageBox::Question, FromCp1252(caption), FromCp1252(text),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                    QApplication::activeWindow());
    // As with the system's Yes/No/Cancel box: the first button is the default one, and Escape
    // or the close button of the title bar answer Cancel.
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == box.button(QMessageBox::Yes))
        return Answer::Yes;
    if (clicked == box.button(QMessageBox::No))
        return Answer::No;
    return Answer::Cancel;
}

void QtShell::DebugOutput(const std::string& text) {
    WriteDebugLineToStderr(text);
}

} // namespace reflash
