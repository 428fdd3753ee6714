#pragma once
#include "app/PlateInfo.h"
#include "cli/Command.h"
#include "cli/Documents.h"

namespace reflash::cli {

// What the read and list roads tell a command as they go: a progress line per plate that
// identified itself, and every close held, so that an interrupt does not cut it short.
class PlateProgress final : public PlateObserver {
public:
    explicit PlateProgress(CommandContext& context) : context_(context) {}
    void Started(const PlateInfo& plate) override { Progress(context_, FoundLine(plate)); }
    void Closing() override { context_.interrupter.Hold(true); }
    // The road goes on to another device: its frames may be cut short again.
    void Closed() override { context_.interrupter.Hold(false); }

private:
    CommandContext& context_;
};

} // namespace reflash::cli
