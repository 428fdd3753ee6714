#pragma once
// The pieces the commands that read the service record share: a road as JSON, and CSV as
// RFC 4180 writes it.
#include "cli/Command.h"
#include "record/ServiceRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

Json OrNull(const std::optional<int64_t>& value);
Json OrNull(const std::optional<std::string>& value);

// A road's fields as history lists them: its id, times, command, station, outcome, reason and
// values.
Json RoadDocument(const record::RoadRow& road);

// A road as a text line: "2027-01-02T15:04:05.123Z  bench-2  [P1  ]ok  value 3, before 5, read
// back 3", the reason in brackets after the outcome.
std::string RoadLine(const record::RoadRow& road, bool withSerial);

// A field of RFC 4180: quoted when it holds a comma, a quote or a line break, quotes doubled.
std::string CsvField(const std::string& text);
// A value's text for a field; empty for none.
std::string CsvText(const std::optional<std::string>& text);
std::string CsvText(const std::optional<int64_t>& value);

// A table: the header row, then a row each, the fields quoted where needed. Lines end with CR LF
// (on Windows the console's text mode makes the CR); there the text starts with the byte order
// mark that spreadsheets look for. The last line end is left to the printer's line feed.
std::string CsvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows);

} // namespace reflash::cli
