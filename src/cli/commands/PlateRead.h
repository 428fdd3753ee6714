#pragma once
#include "app/ReadRoad.h"
#include "cli/Command.h"

#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

// The read road for a command (read, reset --dry-run): its search code and plate into the
// document as they come, its progress, and its failure as the command's exit code and reason.
// `serial` as typed (UTF-8). True with the bytes; false with the failure in `result`.
bool ReadPlate(const std::optional<std::string>& serial, uint8_t address, int32_t count,
               CommandContext& context, CommandResult& result, std::vector<uint8_t>& bytes);

} // namespace reflash::cli
