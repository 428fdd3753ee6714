#pragma once
// How a plate's road ended, in every output and record: an outcome and a reason, a short stable
// word that scripts and reports can count on.
#include <array>
#include <string>
#include <string_view>

namespace reflash::cli {

enum class Outcome { Ok, Failed, Skipped, Interrupted };

// "ok", "failed", "skipped", "interrupted".
const char* OutcomeWord(Outcome outcome);

struct ReasonInfo {
    const char* word;
    const char* meaning;
};

// Every reason, the one table the schema and the documents are held to.
inline constexpr std::array<ReasonInfo, 20> kReasons = {{
    {"not_found", "no plate of card type 88 answered (with a serial: none carries it)"},
    {"other_card_type", "the plate is of another card type: skipped, nothing written"},
    {"duplicate_serial", "two devices carry the serial: neither is taken"},
    {"busy", "the device is listed but does not open: another program holds it"},
    {"bus_changed", "the bus kept changing under the road; nothing was written"},
    {"unplugged", "the plate went away during its road"},
    {"not_identified", "the plate was found but did not identify itself"},
    {"identity_unreadable", "its identity block (or the bytes asked for) could not be read"},
    {"misaligned", "an answer was not framed as it must be (a byte too many or too few)"},
    {"write_refused", "the write of cell 16 was refused or not confirmed"},
    {"read_back_differs", "cell 16 reads back another value than the one written"},
    {"no_answer", "cell 16 could not be read back"},
    {"timeout", "--timeout ended the road; the plate was closed"},
    {"interrupted", "Ctrl+C or another ending came during the road; the plate was closed"},
    {"child_died", "the program that took the plate ended without writing its result"},
    {"trace_not_created", "the plate's trace file could not be created; nothing was sent"},
    {"record_failed", "the record could not be written"},
    {"no_bridge_library", "no bridge library could be loaded"},
    {"usage", "the command line was refused"},
    {"unexpected", "an unexpected error inside the program"},
}};

// The reason an exit code gives when the road knows no finer one; empty for 0.
std::string DefaultReason(int exitCode);

// The outcome of a road that ended with `exitCode` for `reason`.
Outcome OutcomeOf(int exitCode, std::string_view reason);

} // namespace reflash::cli
