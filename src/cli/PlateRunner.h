#pragma once
#include "cli/Command.h"
#include "platform/Clock.h"
#include "platform/ClosingD2xx.h"
#include "platform/InterruptibleD2xx.h"
#include "platform/TracingD2xx.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace reflash::cli {

// How each command, or each plate of a run over several, is run.
struct RunSettings {
    int retries = 0;        // more runs after an exit of 4 to 7
    int timeoutSeconds = 0; // the deadline of each run; 0: none
    // With "{serial}" in it: a trace file per plate, named after its serial number. (A trace
    // without it covers the whole program and is the composition root's.)
    std::optional<std::string> perPlateTrace;
    // What every trace's header says.
    TraceHeader traceHeader;
};

// Runs one command's road with the deadline, the retries and, when asked, a trace of its own,
// and lists its attempts in the result's JSON ("attempts"). With `leftovers`, every device a
// run opened and did not close is closed after it, through the run's own trace.
class PlateRunner {
public:
    PlateRunner(const RunSettings& settings, D2xx& bridge, InterruptibleD2xx& interruptible,
                Clock& clock, CommandContext& context, ClosingD2xx* leftovers = nullptr);

    CommandResult Run(const std::function<CommandResult()>& once, const std::string& serial = {});

    CommandContext& Context() { return context_; }
    // The clock the runs' deadlines and the waits between them go by.
    Clock& RunClock() { return clock_; }

private:
    const RunSettings& settings_;
    D2xx& bridge_;
    InterruptibleD2xx& interruptible_;
    Clock& clock_;
    CommandContext& context_;
    ClosingD2xx* leftovers_;

    // The result of a road that did not start: its trace could not be created for `reason`.
    CommandResult Untraced(const std::function<CommandResult()>& once, const std::string& reason);
};

// The trace file's name for a plate: each "{serial}" replaced by the serial number as a name of
// its own, which a plate's serial cannot steer: letters, digits, '-' and '.' as they are, any
// other byte ('_', '/', '\\', a blank, bytes from 0x80) written "_" and two upper-case hex
// digits ("A B" gives "A_20B", "A_B" gives "A_5FB"); a first character escaped too when the
// serial is a Windows device name with or without an extension ("NUL" gives "_4EUL") or starts
// with a dot, a last one when it is a dot; a blank serial "_blank". Two serials never give the
// same name.
std::string TraceFileFor(const std::string& pattern, const std::string& serial);

// A trace of every call through `bridge` into `path`, its header written: the one place a trace
// starts. Null with the reason when the file cannot be created. A trace named after a plate
// (TraceFile::Append) continues the file a plate of the same serial left.
std::unique_ptr<TracingD2xx> StartTrace(D2xx& bridge, const std::string& path,
                                        const TraceHeader& header, std::string& reason,
                                        TraceFile file = TraceFile::Replace);

} // namespace reflash::cli
