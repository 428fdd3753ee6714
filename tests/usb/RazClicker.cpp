// A test-only library preloaded into the real reflash program (LD_PRELOAD), to be its user: once
// the window shows, for each value of REFLASH_CLICKS (comma-separated) it types the value into
// Edit1 and clicks btRaz as a user does, then writes Memo1's text to the file REFLASH_CLICK_REPORT
// ("memo: <text>" per click, "box: <title>: <text>" for every message box it had to close) and
// closes the window, so that the program ends as after a user's close.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Report(const QString& line) {
    const char* path = std::getenv("REFLASH_CLICK_REPORT");
    if (path == nullptr)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.data(), 1, static_cast<size_t>(bytes.size()), file);
        std::fclose(file);
    }
}

void ClickWhenTheWindowShows() {
    auto* boxes = new QTimer(qApp);
    QObject::connect(boxes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            Report("box: " + box->windowTitle() + ": " + box->text());
            box->reject();
        }
    });
    boxes->start(50);

    auto* look = new QTimer(qApp);
    QObject::connect(look, &QTimer::timeout, [look] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* memo1 = window->findChild<QPlainTextEdit*>("Memo1");
            auto* btRaz = window->findChild<QPushButton*>("btRaz");
            auto* edit1 = window->findChild<QLineEdit*>("Edit1");
            if (!window->isVisible() || !memo1 || !btRaz || !edit1 || !btRaz->isVisible())
                continue;
            look->stop();
            const QStringList values =
                QString::fromUtf8(std::getenv("REFLASH_CLICKS") ? std::getenv("REFLASH_CLICKS")
                                                                : "3")
                    .split(',', Qt::SkipEmptyParts);
            for (const QString& value : values) {
                edit1->selectAll();
                QTest::keyClicks(edit1, value);
                // The run happens inside the click, as it does for a user.
                QTest::mouseClick(btRaz, Qt::LeftButton);
                Report("memo: " + memo1->toPlainText());
            }
            window->close();
            return;
        }
    });
    look->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(ClickWhenTheWindowShows)
