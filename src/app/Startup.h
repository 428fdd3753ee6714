#pragma once
#include <string>

namespace reflash {

// The toolkit's share of the program's run: what only the window toolkit can do.
class ApplicationHost {
public:
    virtual ~ApplicationHost() = default;
    // Initialises the application object (after the modules have started).
    virtual void InitialiseApplication() = 0;
    // Creates fmReflash; its FormCreate runs before this returns.
    virtual void CreateMainWindow() = 0;
    // Runs the message loop until the window is closed; returns the exit code.
    virtual int RunMessageLoop() = 0;
};

// The program's run from start to end, in one place: the modules start in order, the host
// creates the window and runs the message loop, the modules stop in the reverse order and the
// settings module stops last. `executablePath` is the running executable's full path. The
// ports must be installed before. Returns the message loop's exit code; an IoError of the
// settings write-back at shut-down is raised to the caller after every other module stopped.
// Shut-down also runs when a start step or the host fails; that failure, the first one, is then
// raised once every started module has stopped.
int RunProgram(const std::string& executablePath, ApplicationHost& host);

} // namespace reflash
