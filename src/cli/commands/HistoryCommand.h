#pragma once
// reflash-cli history: a plate's roads from the service record.
#include "cli/Command.h"

#include <optional>
#include <string>

namespace reflash::cli {

class Printer;

struct HistoryOptions {
    std::string serial;                // as the record holds it (UTF-8)
    std::optional<std::string> record; // the record's file
    bool csv = false;                  // CSV instead of lines for people
};

// The plate's roads, oldest first: the text, the JSON document, the JSON lines or CSV. Exit 11
// when the record cannot be read; no road is no failure.
CommandResult RunHistory(const HistoryOptions& options, const Printer& printer);

} // namespace reflash::cli
