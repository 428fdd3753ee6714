#pragma once
#include <array>
#include <string>

namespace reflash::cli {

// The program's exit codes; never 0 on a failure.
namespace exit_code {
constexpr int kDone = 0;
constexpr int kUnexpected = 1;
constexpr int kUsage = 2;
constexpr int kNoPlate = 3;
constexpr int kNotIdentified = 4;
constexpr int kIdentityUnreadable = 5;
constexpr int kWriteRefused = 6;
constexpr int kVerifyFailed = 7;
constexpr int kNoBridgeLibrary = 8;
constexpr int kTimedOut = 9;
constexpr int kSomeFailed = 10;
constexpr int kRecordFailed = 11;
constexpr int kStationRunning = 12;
constexpr int kInterrupted = 130; // Linux: 128 + the signal (129 SIGHUP, 143 SIGTERM)
} // namespace exit_code

// One exit code as --help, the manual page, the JSON Schema and the documents tell it.
struct ExitCodeInfo {
    int code;
    const char* name;
    const char* meaning;
};

// Every exit code, in order: the one table that --help is made from and that the tests hold the
// manual page, the schema and the documents to.
inline constexpr std::array<ExitCodeInfo, 14> kExitCodes = {{
    {exit_code::kDone, "done", "done"},
    {exit_code::kUnexpected, "unexpected",
     "an unexpected error inside the program (the message says which), or the result could "
     "not be written to standard output"},
    {exit_code::kUsage, "usage",
     "usage error, or the trace file cannot be created (nothing was sent)"},
    {exit_code::kNoPlate, "no_plate",
     "no plate of card type 88 found (with the serial asked for; also: two plates carry it, or "
     "the bus changed between the search and the open); list: no plate among the devices"},
    {exit_code::kNotIdentified, "not_identified",
     "plate found but not identified (list: none of the plates identified itself)"},
    {exit_code::kIdentityUnreadable, "identity_unreadable",
     "identity block unreadable (read, --dry-run: the bytes asked for, also an answer not "
     "framed as it must be)"},
    {exit_code::kWriteRefused, "write_refused", "write refused or not confirmed"},
    {exit_code::kVerifyFailed, "verify_failed", "read-back differs or unreadable (--verify)"},
    {exit_code::kNoBridgeLibrary, "no_bridge_library",
     "no bridge library could be loaded (--hardware-only: only a virtual one)"},
    {exit_code::kTimedOut, "timed_out", "timed out (--timeout); the plate was closed"},
    {exit_code::kSomeFailed, "some_failed",
     "reset --all, several --serial, station: one or more plates failed (each plate's code is "
     "in the output)"},
    {exit_code::kRecordFailed, "record_failed",
     "station --log, reset --log: a record could not be written (the message says why); the run "
     "stopped after that plate"},
    {exit_code::kStationRunning, "station_running",
     "station: another station runs on this machine with the same bridge library (the message "
     "names its process id); nothing was opened"},
    {exit_code::kInterrupted, "interrupted",
     "interrupted (Ctrl+C; on Linux 128 + the signal: 143 SIGTERM, 129 SIGHUP); the plate was "
     "closed"},
}};

// The codes a run can end with besides the table's: Linux's 128 + the signal for the endings
// other than Ctrl+C.
inline constexpr std::array<int, 2> kSignalExitCodes = {129, 143};

// "Exit codes:" and the table, wrapped for --help.
std::string ExitCodesHelp();

} // namespace reflash::cli
