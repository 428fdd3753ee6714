#pragma once
#include <optional>
#include <string>

namespace reflash::record {

// The per-user service record: Linux $XDG_DATA_HOME/reflash/record.db (~/.local/share without
// it), Windows %LOCALAPPDATA%\Reflash\record.db; its folders created. UTF-8. None, with
// `error`, when the place is unknown or its folder cannot be made.
std::optional<std::string> DefaultRecordPath(std::string& error);

} // namespace reflash::record
