#pragma once
#include "cli/Command.h"

namespace reflash::cli {

// Every bridge device, and for the plates among them what they tell of themselves; reads only.
CommandResult RunList(CommandContext& context);

} // namespace reflash::cli
