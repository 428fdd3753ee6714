#include "app/Startup.h"

#include "app/globales.h"
#include "app/myDbgTool.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "driverplate/DriverPlateDiscovery.h"
#include "driverplate/HPCounter64.h"
#include "driverplate/Quill.h"
#include "platform/ExecutablePath.h"
#include "platform/FileSystem.h"
#include "platform/Places.h"

#include <cstddef>
#include <exception>
#include <functional>

namespace reflash {

namespace {

// A module of the program: its start step and its stop step (either may be empty).
struct Module {
    const char* name;
    std::function<void()> start;
    std::function<void()> stop;
};

} // namespace

ProgramFiles ChooseProgramFiles(const std::string& executableFolder, const Places& places) {
    ProgramFiles files;
    if (places.MayCreateFilesIn(WindowPath(executableFolder))) {
        files.settings = myDbgTool::SettingsFiles::InFolder(executableFolder);
        files.log = WindowPath(executableFolder + globales::kLogFileName);
        return files;
    }
    if (const auto machine = places.MachineConfigFolder())
        files.settings.read.push_back(*machine / myDbgTool::kSettingsFileName);
    if (const auto user = places.UserConfigFolder()) {
        files.settings.write = *user / myDbgTool::kSettingsFileName;
        files.settings.read.push_back(files.settings.write);
    }
    if (const auto state = places.UserStateFolder())
        files.log = *state / globales::kLogFileName;
    return files;
}

int RunProgram(const std::string& executablePath, ApplicationHost& host) {
    return RunProgram(executablePath, host, SystemPlaces());
}

int RunProgram(const std::string& executablePath, ApplicationHost& host, const Places& places) {
    // 1. The platform's modules have started: the host and the ports exist. Where the files are
    // is decided once, before the first is read.
    const ProgramFiles files = ChooseProgramFiles(FolderOf(executablePath), places);

    // The system's modules in start order; they stop in the reverse order, myDbgTool last.
    const Module modules[] = {
        // 2. The settings file.
        {"myDbgTool", [&] { myDbgTool::LoadDebugIndex(files.settings); },
         [&] { myDbgTool::SaveDebugIndex(files.settings); }},
        // 3. The driver-plate discovery module and the elapsed-time counter module.
        {"DriverPlateDiscovery", [] { DriverPlateDiscovery::Start(); }, nullptr},
        {"HPCounter64", [] { HPCounter64::Start(); }, [] { HPCounter64::Stop(); }},
        // 4. The process-wide values.
        {"globales", [&] { globales::Start(executablePath, files.log); }, [] { globales::Stop(); }},
        // 5. The driver-plate connection module, the bridge access layer, the bridge plates.
        {"Quill", [] { Quill::Start(); }, [] { Quill::Stop(); }},
        {"D2XXUnit", [] { D2XXUnit::Start(); }, [] { D2XXUnit::Stop(); }},
        {"zgen15", [] { zgen15::Start(); }, [] { zgen15::Stop(); }},
        // The window's module has no start or stop step.
    };

    std::size_t started = 0;
    std::exception_ptr failure;
    int exitCode = 0;
    try {
        for (const Module& module : modules) {
            if (module.start)
                module.start();
            ++started;
        }
        // 6. The program entry proper.
        host.InitialiseApplication();
        host.CreateMainWindow();
        exitCode = host.RunMessageLoop();
    } catch (...) {
        failure = std::current_exception();
    }

    // Shut-down runs even when the run failed; a failing stop step does not keep the others from
    // running. The first failure is raised once everything has stopped.
    while (started > 0) {
        const Module& module = modules[--started];
        try {
            if (module.stop)
                module.stop();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return exitCode;
}

} // namespace reflash
