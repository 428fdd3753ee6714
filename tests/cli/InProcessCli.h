#pragma once
// reflash-cli's commands in process, as the program composes them, on a virtual bus and the
// virtual clock: the interrupter and the closer of what a run leaves open in front of the bus,
// the ports installed and the bridge modules started afresh, and put back at the end.
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "cli/PlateRunner.h"
#include "platform/ClosingD2xx.h"
#include "platform/InterruptibleD2xx.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualClock.h"

#include <atomic>

namespace reflash::test {

class InProcessCli {
public:
    InProcessCli() : installed_(Ports{&clock, &shell, &closing, nullptr}) {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~InProcessCli() {
        zgen15::Start();
        D2XXUnit::Start();
    }
    InProcessCli(const InProcessCli&) = delete;
    InProcessCli& operator=(const InProcessCli&) = delete;

    // A runner as the program's; without `closeLeftovers`, what a run leaves open stays open.
    cli::PlateRunner Runner(bool closeLeftovers = true) {
        return cli::PlateRunner(settings, bus, port, clock, context,
                                closeLeftovers ? &closing : nullptr);
    }

    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    std::atomic<bool> never{false};
    InterruptibleD2xx port{bus, never};
    ClosingD2xx closing{port};
    cli::CommandContext context{{}, port, never};
    cli::RunSettings settings;

private:
    ScopedPorts installed_;
};

} // namespace reflash::test
