#pragma once
#include "app/myDbgTool.h"

#include <filesystem>
#include <string>

namespace reflash {

class Places;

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
// The same with the places given (RunProgram above asks the system's, SystemPlaces()).
int RunProgram(const std::string& executablePath, ApplicationHost& host, const Places& places);

// Where a run keeps its settings file and its log, chosen once at start-up so that the
// write-back goes where the read came from. When this user may make files in the program's
// folder (a portable copy, a build), both are there, as they have always been. Otherwise (an
// installed program) the settings are read from the machine's folder, then from the user's, whose
// value wins, and written back to the user's only; the log is in the user's state folder.
struct ProgramFiles {
    myDbgTool::SettingsFiles settings;
    std::filesystem::path log; // empty: none
};
ProgramFiles ChooseProgramFiles(const std::string& executableFolder, const Places& places);

} // namespace reflash
