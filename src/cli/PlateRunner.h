#pragma once
#include "cli/Commands.h"
#include "platform/Clock.h"
#include "platform/InterruptibleD2xx.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

// How each command, or each plate of a run over several, is run.
struct RunSettings {
    int retries = 0;        // more runs after an exit of 4 to 7
    int timeoutSeconds = 0; // the deadline of each run; 0: none
    // With "{serial}" in it: a trace file per plate, named after its serial number. (A trace
    // without it covers the whole program and is the composition root's.)
    std::optional<std::string> perPlateTrace;
    // For the per-plate traces' headers.
    std::vector<std::string> arguments;
    std::string libraryPath, libraryKind, libraryVersion;
};

// Runs one command's road with the deadline, the retries and, when asked, a trace of its own,
// and lists its attempts in the result's JSON ("attempts").
class PlateRunner {
public:
    PlateRunner(const RunSettings& settings, D2xx& bridge, InterruptibleD2xx& interruptible,
                Clock& clock, CommandContext& context);

    CommandResult Run(const std::function<CommandResult()>& once, const std::string& serial = {});

    CommandContext& Context() { return context_; }

private:
    const RunSettings& settings_;
    D2xx& bridge_;
    InterruptibleD2xx& interruptible_;
    Clock& clock_;
    CommandContext& context_;
};

// The trace file's name for a plate: "{serial}" replaced by the serial number, every character
// but letters, digits, '.', '-' and '_' made '_' (a plate's serial must not steer the path).
std::string TraceFileFor(const std::string& pattern, const std::string& serial);

} // namespace reflash::cli
