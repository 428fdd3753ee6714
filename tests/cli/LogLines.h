#pragma once
// The lines of a station's or a run's log, parsed, and those of one event.
#include "CliProcess.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace reflash::test {

inline std::vector<nlohmann::json> LogLinesOf(const std::filesystem::path& log,
                                              const std::string& event = {}) {
    std::vector<nlohmann::json> lines;
    for (const std::string& line : Lines(ReadBytes(log))) {
        nlohmann::json parsed = nlohmann::json::parse(line);
        if (event.empty() || parsed["event"] == event)
            lines.push_back(std::move(parsed));
    }
    return lines;
}

} // namespace reflash::test
