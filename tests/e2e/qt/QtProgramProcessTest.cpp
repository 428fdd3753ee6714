// The Linux program end to end as a user runs it: the built `reflash` started as a process of
// its own from a folder that holds it, the drop-in libftd2xx.so (which it takes from its own
// folder first) and the library's plates file, on a private Xvfb server, and driven from here
// through the X server as a user's mouse and keyboard would drive it: find the window, type
// into the value box, click "Raz ", read the memo (select all, copy, and read the clipboard).
//
// Every case has its own folder and its own X server, so that cases can run side by side.
#include "app/WindowLayout.h"
#include "support/ChildProcess.h"
#include "support/DropInFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros (None, Bool, True ...) would otherwise replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;
using test::Deadline;
using test::In;
using test::Passed;
using test::ReadBytes;
using test::WriteBytes;

// A private X server (Xvfb) for one case; it picks a free display number itself.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return;
        // The server inherits the end it writes to, and that end only.
        fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
        ChildOptions options;
        options.arguments = {
            "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1024x768x24", "-nolisten",
            "tcp"};
        options.output = options.errors = "/dev/null";
        const bool started = server_.emplace("Xvfb", options).Started();
        close(pipeFds[1]);
        // The server writes its display number and a newline once it accepts connections.
        std::string number;
        const Deadline deadline = In(20s);
        while (started && !Passed(deadline)) {
            pollfd wait{pipeFds[0], POLLIN, 0};
            if (poll(&wait, 1, 200) <= 0)
                continue;
            char c = 0;
            if (read(pipeFds[0], &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            number += c;
        }
        close(pipeFds[0]);
        if (!number.empty())
            name_ = ":" + number;
    }

    // ":<n>", or empty when the server did not start.
    const std::string& Name() const { return name_; }

private:
    std::optional<ChildProcess> server_;
    std::string name_;
};

// This process's environment with `entries` (NAME=value) in place of its own of those names.
std::vector<std::string> ThisEnvironmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> environment;
    for (const std::string& entry : test::ThisEnvironment()) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.starts_with(name); }))
            environment.push_back(entry);
    }
    environment.insert(environment.end(), entries.begin(), entries.end());
    return environment;
}

// The test's own connection to the X server: finds the program's window, moves the pointer,
// presses buttons and keys through the XTEST extension (as input devices do), and reads the
// clipboard.
class XUser {
public:
    explicit XUser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr)
            return;
        int event, error, major, minor;
        xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
        root_ = DefaultRootWindow(display_);
        // A window of our own, never shown, to receive the clipboard's content.
        own_ = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        property_ = XInternAtom(display_, "REFLASH_TEST_CLIPBOARD", False);
        pidAtom_ = XInternAtom(display_, "_NET_WM_PID", False);
        netName_ = XInternAtom(display_, "_NET_WM_NAME", False);
        protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
        deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    }
    ~XUser() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    XUser(const XUser&) = delete;
    XUser& operator=(const XUser&) = delete;

    bool Ready() const { return display_ != nullptr && xtest_; }

    // The visible top-level windows of process `pid`, by title.
    std::vector<std::pair<Window, std::string>> WindowsOf(pid_t pid) {
        std::vector<std::pair<Window, std::string>> found;
        Window rootReturn, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count))
            return found;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            if (PidOf(children[i]) == pid)
                found.emplace_back(children[i], TitleOf(children[i]));
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    // The window of `pid` with this title once it shows; 0 when none does before the deadline.
    Window WaitForWindow(pid_t pid, const std::string& title, Deadline deadline) {
        while (!Passed(deadline)) {
            for (const auto& [window, text] : WindowsOf(pid))
                if (text == title)
                    return window;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // A left click at (x, y) of the window's client area.
    void Click(Window window, int x, int y) {
        int rootX = 0, rootY = 0;
        Window child;
        XTranslateCoordinates(display_, window, root_, x, y, &rootX, &rootY, &child);
        XTestFakeMotionEvent(display_, DefaultScreen(display_), rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }

    // A key, with Control held when asked.
    void Key(KeySym key, bool control = false) {
        const KeyCode controlCode = XKeysymToKeycode(display_, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display_, key);
        if (control)
            XTestFakeKeyEvent(display_, controlCode, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (control)
            XTestFakeKeyEvent(display_, controlCode, False, CurrentTime);
        XSync(display_, False);
    }

    // Digits typed one key at a time.
    void Type(const std::string& digits) {
        for (char c : digits)
            Key(XK_0 + (c - '0'));
    }

    // The text of the control at (x, y): clicked, all selected, copied, and the clipboard read.
    // The clipboard is taken from its owner first, so that what is read is this copy's text
    // and not an earlier one's. Empty when nothing arrives within a few seconds.
    std::string CopyTextAt(Window window, int x, int y) {
        XSetSelectionOwner(display_, clipboard_, own_, CurrentTime);
        XSync(display_, False);
        Click(window, x, y);
        Key(XK_a, true);
        Key(XK_c, true);
        const Deadline deadline = In(5s);
        while (!Passed(deadline)) {
            const Window owner = XGetSelectionOwner(display_, clipboard_);
            if (owner != None && owner != own_)
                if (const auto text = Clipboard(); text)
                    return *text;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    // What a window manager's close button does: asks the window to close.
    void AskToClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols_;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow_);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XSync(display_, False);
    }

private:
    pid_t PidOf(Window window) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr && items == 1 && format == 32)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr)
            XFree(data);
        return pid;
    }

    std::string TitleOf(Window window) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display_, window, netName_, 0, 256, False, utf8_, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr && format == 8)
            title.assign(reinterpret_cast<char*>(data), items);
        if (data != nullptr)
            XFree(data);
        return title;
    }

    // The clipboard's text as its owner gives it, nothing when it gives none.
    std::optional<std::string> Clipboard() {
        XDeleteProperty(display_, own_, property_);
        XConvertSelection(display_, clipboard_, utf8_, property_, own_, CurrentTime);
        XSync(display_, False);
        const Deadline deadline = In(2s);
        XEvent event;
        while (!Passed(deadline)) {
            if (XCheckTypedWindowEvent(display_, own_, SelectionNotify, &event)) {
                if (event.xselection.property == None)
                    return std::nullopt;
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                std::optional<std::string> text;
                if (XGetWindowProperty(display_, own_, property_, 0, 1 << 16, True, AnyPropertyType,
                                       &type, &format, &items, &after, &data) == Success &&
                    data != nullptr && format == 8)
                    text = std::string(reinterpret_cast<char*>(data), items);
                if (data != nullptr)
                    XFree(data);
                return text;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    Display* display_;
    bool xtest_ = false;
    Window root_ = 0;
    Window own_ = 0;
    Atom clipboard_ = 0, utf8_ = 0, property_ = 0, pidAtom_ = 0, netName_ = 0, protocols_ = 0,
         deleteWindow_ = 0;
};

// The middle of a control of the window.
struct Point {
    int x, y;
};
Point MiddleOf(const ControlLayout& control) {
    return {control.left + control.width / 2, control.top + control.height / 2};
}

class QtProgramE2E : public ::testing::Test {
protected:
    QtProgramE2E() {
        folder_.Put(REFLASH_PROGRAM, "reflash");
        folder_.Put(REFLASH_DROPIN_LIBRARY, "libftd2xx.so");
        std::filesystem::permissions(folder_.Path("reflash"), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        // For the sanitizer builds: Qt's D-Bus library keeps a buffer to the end of the process.
        WriteBytes(folder_.Path("lsan.supp"), "leak:libdbus-1.so\n");
    }

    std::filesystem::path PlatesFile() const { return folder_.PlatesFile(); }
    int Cell16() const { return folder_.Cell16(); }
    std::string Diagnostics() const { return ReadBytes(folder_.Path("stderr.txt")); }

    // Starts the program on its own X server, checks that the value box shows 3, types `value`
    // into it, clicks "Raz " and returns the memo's text once the result line shows; then closes
    // the window as the user does and checks that the program ends with 0.
    std::string RazOnce(const std::string& value) {
        PrivateDisplay display;
        if (display.Name().empty()) {
            ADD_FAILURE() << "Xvfb did not start (tools/bootstrap.sh installs it)";
            return {};
        }
        const std::filesystem::path runtime = folder_.Path("runtime");
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ChildOptions options;
        options.folder = folder_.Folder();
        options.output = options.errors = folder_.Path("stderr.txt");
        options.environment = ThisEnvironmentWith({
            "DISPLAY=" + display.Name(),
            "QT_QPA_PLATFORM=xcb",
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "LSAN_OPTIONS=suppressions=" + folder_.Path("lsan.supp").string(),
        });
        ChildProcess program(folder_.Path("reflash"), options);
        if (!program.Started()) {
            ADD_FAILURE() << program.Failure();
            return {};
        }
        const auto pid = static_cast<pid_t>(program.Id());

        XUser user(display.Name());
        if (!user.Ready()) {
            ADD_FAILURE() << "no connection to " << display.Name() << " with XTEST";
            return {};
        }
        const Window window = user.WaitForWindow(pid, "Zelvant TEST", In(60s));
        if (window == 0) {
            ADD_FAILURE() << "no window \"Zelvant TEST\"; diagnostics:\n" << Diagnostics();
            return {};
        }

        const Point edit1 = MiddleOf(layout::kEdit1);
        const Point memo1 = MiddleOf(layout::kMemo1);
        const Point btRaz = MiddleOf(layout::kBtRaz);
        EXPECT_EQ(user.CopyTextAt(window, edit1.x, edit1.y), "3");
        // The copy left the text selected: typing replaces it.
        user.Type(value);
        EXPECT_EQ(user.CopyTextAt(window, edit1.x, edit1.y), value);

        user.Click(window, btRaz.x, btRaz.y);
        // The run takes some 1.5 s of the plate's fixed pauses; its waits handle the window's
        // events, so the memo can be read meanwhile.
        std::string memo;
        const Deadline deadline = In(60s);
        while (!Passed(deadline)) {
            std::this_thread::sleep_for(300ms);
            memo = user.CopyTextAt(window, memo1.x, memo1.y);
            if (memo.rfind("ret code ", 0) == 0)
                break;
        }
        for (const auto& [shown, title] : user.WindowsOf(pid))
            EXPECT_EQ(shown, window) << "another window is open: " << title;

        user.AskToClose(window);
        EXPECT_EQ(program.WaitForExit(In(30s)), std::optional<int>(0))
            << "the program did not end cleanly; diagnostics:\n"
            << Diagnostics();
        return memo;
    }

    test::DropInFolder folder_;
};

TEST_F(QtProgramE2E, TheDefaultPlateTakesTheValueBoxIntoCell16) {
    ASSERT_FALSE(std::filesystem::exists(PlatesFile())); // the library's one default plate
    EXPECT_EQ(RazOnce("7"), "ret code 1");
    EXPECT_EQ(Cell16(), 7);
}

TEST_F(QtProgramE2E, WithNoPlateTheMemoShowsMinus3AndThePlatesFileStaysAsItWas) {
    const std::string plates = "# no plate is plugged in\n";
    WriteBytes(PlatesFile(), plates);
    EXPECT_EQ(RazOnce("7"), "ret code -3");
    EXPECT_EQ(ReadBytes(PlatesFile()), plates);
}

} // namespace
} // namespace reflash
