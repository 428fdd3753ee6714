// The Qt program end to end: its whole run (start-up, the window, the message loop, shut-down)
// composed as main.cpp composes it, with its own bridge selection loading the drop-in
// libftd2xx.so from the program's folder, on the system clock, driven through the real widgets.
//
// The drop-in reads its plates file at its first call and keeps its plates for as long as it is
// loaded, so every program run gets a folder of its own with a fresh copy of the library: the
// dynamic linker takes a copy at another path for another library, with plates of its own, also
// when one process runs several of these tests.
#include "app/TfmReflash.h"
#include "app/qt/QtProgram.h"
#include "app/qt/QtReflashWindow.h"
#include "bridge/D2XXUnit.h"
#include "bridge/MissingBridgeLibraryBox.h"
#include "bridge/zgen15.h"
#include "platform/BridgeBackend.h"
#include "platform/NoDriverPlateHost.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/SystemClock.h"
#include "platform/qt/QtShell.h"
#include "support/DropInFolder.h"
#include "support/FakeView.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/VirtualClock.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::DropInFolder;
using ::testing::Contains;
using ::testing::HasSubstr;

// The program's folder: a copy of the built drop-in library and, when given, its plates file.
class ProgramFolder : public DropInFolder {
public:
    explicit ProgramFolder(const std::string& plates = {}, bool withPlatesFile = true) {
        Put(REFLASH_DROPIN_LIBRARY, "libftd2xx.so");
        if (withPlatesFile)
            WritePlates(plates);
    }
};

// The Qt shell, with a copy of every debugger line kept for the test to read.
class ListenedQtShell final : public Shell {
public:
    void ProcessMessages() override { shell_.ProcessMessages(); }
    void ErrorBox(const std::string& text, const std::string& caption) override {
        shell_.ErrorBox(text, caption);
    }
    Answer AskYesNoCancel(const std::string& text, const std::string& caption) override {
        return shell_.AskYesNoCancel(text, caption);
    }
    void DebugOutput(const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(text);
        }
        shell_.DebugOutput(text);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    QtShell shell_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The running program's window, as a user reaches it.
class ProgramWindow {
public:
    explicit ProgramWindow(QtReflashWindow& window)
        : memo1_(window.findChild<QPlainTextEdit*>("Memo1")),
          btRaz_(window.findChild<QPushButton*>("btRaz")),
          edit1_(window.findChild<QLineEdit*>("Edit1")) {}

    bool Complete() const { return memo1_ && btRaz_ && edit1_; }

    // Types `value` over the value box's text (when given), clicks "Raz " and returns Memo1's
    // text once the run has ended; the click returns only then, as the run happens inside it.
    QString Raz(const QString& value = {}) {
        if (!value.isEmpty()) {
            edit1_->selectAll();
            QTest::keyClicks(edit1_, value);
            EXPECT_EQ(edit1_->text(), value);
        }
        EXPECT_TRUE(btRaz_->isEnabled());
        QTest::mouseClick(btRaz_, Qt::LeftButton);
        EXPECT_TRUE(btRaz_->isEnabled()) << "btRaz stays disabled after the run";
        return memo1_->toPlainText();
    }

private:
    QPlainTextEdit* memo1_;
    QPushButton* btRaz_;
    QLineEdit* edit1_;
};

class QtE2E : public ::testing::Test {
protected:
    // Runs the program from `folder` and, once its message loop runs, `script` on its window;
    // then the user closes the window and the run ends. Message boxes that open are noted and
    // closed, so that none can hold the run up.
    void RunProgram(const ProgramFolder& folder,
                    const std::function<void(ProgramWindow&)>& script) {
        SystemClock clock;
        BridgeBackendOptions bridgeOptions;
        bridgeOptions.folder = folder.Folder();
        // Only the program's folder: neither a library installed on this machine nor its USB.
        bridgeOptions.searchSystemPath = false;
        bridgeOptions.useLibFtdi = false;
        bridgeOptions.missingLibraryNotice = ShowMissingBridgeLibraryBox;
        const BridgeBackend bridge = SelectBridgeBackend(bridgeOptions);
        ASSERT_EQ(bridge.kind, BridgeBackendKind::MakerLibrary) << bridge.reasons;
        Ports ports;
        ports.clock = &clock;
        ports.shell = &shell;
        ports.d2xx = bridge.d2xx.get();
        NoDriverPlateHost driverPlates;
        ports.driverPlates = &driverPlates;
        const ScopedPorts installed(ports);

        QTimer boxes;
        QObject::connect(&boxes, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shownBoxes.push_back(box->windowTitle() + ": " + box->text());
                box->reject();
            }
        });
        boxes.start(100);

        bool ran = false;
        QTimer::singleShot(0, qApp, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* window = qobject_cast<QtReflashWindow*>(w);
                if (!window || !window->isVisible())
                    continue;
                ProgramWindow program(*window);
                ran = program.Complete();
                if (ran)
                    script(program);
                window->close();
            }
            QCoreApplication::quit(); // also when no window was found
        });
        EXPECT_EQ(RunQtProgram(*qApp, shell, folder.Folder() + "reflash"), 0);
        EXPECT_TRUE(ran) << "the program's window was not found";
        EXPECT_THAT(shownBoxes, ::testing::IsEmpty());
    }

    ListenedQtShell shell;
    QStringList shownBoxes;
};

TEST_F(QtE2E, TheValueBoxGoesIntoCell16) {
    ProgramFolder folder("[plate]\neeprom.0x10 = 55\n");
    ASSERT_EQ(folder.Cell16(), 0x55);
    const struct {
        const char* typed;
        int cell16;
    } clicks[] = {
        // Text outside the range leaves the up-down at its last valid position, the start's 3.
        {"11", 3},
        {"0", 0},
        {"10", 10},
    };
    RunProgram(folder, [&](ProgramWindow& program) {
        for (const auto& click : clicks) {
            SCOPED_TRACE(click.typed);
            EXPECT_EQ(program.Raz(click.typed), "ret code 1");
            EXPECT_EQ(folder.Cell16(), click.cell16);
        }
    });
}

TEST_F(QtE2E, WithoutAPlatesFileTheDefaultPlateTakesTheReset) {
    ProgramFolder folder({}, /*withPlatesFile=*/false);
    RunProgram(folder, [&](ProgramWindow& program) {
        EXPECT_EQ(program.Raz("7"), "ret code 1");
        EXPECT_EQ(folder.Cell16(), 7);
    });
}

TEST_F(QtE2E, WithNoPlateOfCardType88TheMemoShowsMinus3AndNothingIsWritten) {
    const struct {
        const char* name;
        const char* plates;
    } cases[] = {
        {"no plate", "# no plate is plugged in\n"},
        {"a plate of card type 89 only", "[plate]\ncard_type = 89\neeprom.0x10 = 55\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder folder(c.plates);
        RunProgram(folder,
                   [](ProgramWindow& program) { EXPECT_EQ(program.Raz("7"), "ret code -3"); });
        EXPECT_EQ(folder.Plates(), c.plates);
    }
}

// A plate that answers at once: every answer is complete at the first look at the queue, so the
// number of library calls along the road does not depend on how fast this machine runs.
constexpr const char* kPromptPlate = "[plate]\n"
                                     "eeprom.0x10 = 55\n"
                                     "answer_delay = 0ms\n"
                                     "byte_time = 0ns\n";

// How many library calls reach the plate of `plates` until the reset command has sent its own
// identity read (the second frame 10, 8, 8, 255; the plate search sends the first). Counted on a
// virtual bus playing the same plate, with the same road.
uint32_t CallsUntilTheCommandsIdentityRead(const std::string& plates) {
    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus(clock);
    const auto descriptions = ParseVirtualBridgePlates(plates);
    EXPECT_EQ(descriptions.size(), 1u);
    const int device = AttachVirtualBridgePlate(bus, descriptions.at(0)).device;
    const ScopedPorts installed({&clock, &shell, &bus, nullptr});
    D2XXUnit::Start();
    zgen15::Start();
    FakeView view;
    TfmReflash form(view);
    EXPECT_EQ(form.ResetPlateCell(3), reset_code::kWritten);
    zgen15::Start();
    D2XXUnit::Start();

    const std::vector<uint8_t> identityRead{10, 8, 8, 255};
    uint32_t calls = 0;
    int identityReads = 0;
    for (const VirtualBridgeCallRecord& call : bus.Calls()) {
        if (call.device != device)
            continue;
        ++calls;
        if (call.call == VirtualBridgeCall::Write && call.data == identityRead &&
            ++identityReads == 2)
            return calls;
    }
    ADD_FAILURE() << "the road sent no second identity read";
    return 0;
}

TEST_F(QtE2E, APlateUnpluggedDuringTheIdentityReadGivesMinus2AndIsThenNotFound) {
    const uint32_t calls = CallsUntilTheCommandsIdentityRead(kPromptPlate);
    ASSERT_GT(calls, 0u);
    // The plate goes the moment it has been sent the identity read: what follows fails with
    // the library's I/O error.
    const std::string plates =
        std::string(kPromptPlate) + "unplug_after_calls = " + std::to_string(calls) + "\n";
    ProgramFolder folder(plates);
    RunProgram(folder, [&](ProgramWindow& program) {
        EXPECT_EQ(program.Raz("7"), "ret code -2");
        EXPECT_THAT(shell.Lines(), Contains("usb dev no present"));
        // The program goes on: the next click looks for the plate afresh and finds none.
        EXPECT_EQ(program.Raz("7"), "ret code -3");
    });
    EXPECT_EQ(folder.Plates(), plates);
}

TEST_F(QtE2E, APlateUnpluggedDuringTheIdentityReadAndPluggedBackInTakesTheNextClick) {
    const uint32_t calls = CallsUntilTheCommandsIdentityRead(kPromptPlate);
    ASSERT_GT(calls, 0u);
    // Gone the moment it has been sent the identity read, and back before the next search.
    ProgramFolder folder(std::string(kPromptPlate) + "unplug_after_calls = " +
                         std::to_string(calls) + "\nreplug_at_next_search = 1\n");
    RunProgram(folder, [&](ProgramWindow& program) {
        EXPECT_EQ(program.Raz("7"), "ret code -2");
        EXPECT_THAT(shell.Lines(), Contains("usb dev no present"));
        EXPECT_EQ(folder.Cell16(), 0x55);
        EXPECT_EQ(program.Raz("9"), "ret code 1");
        EXPECT_EQ(folder.Cell16(), 9);
    });
}

} // namespace
} // namespace reflash
