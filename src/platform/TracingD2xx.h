#pragma once
#include "platform/ForwardingD2xx.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reflash {

// What a trace says it was written by and talked to, in its header.
struct TraceHeader {
    std::string program;                // "reflash-cli"
    std::string version;                // "1.0.0"
    std::vector<std::string> arguments; // the command line after the program's name
    std::string library;                // the bridge library's path or description
    std::string libraryKind;            // "maker", "libftdi1" or "virtual"
    std::string libraryVersion;         // empty when not known
};

// The trace's clocks; the system's by default, a test's fixed ones otherwise.
struct TraceClock {
    // Microseconds on a clock that never goes back; the trace's times count from its reading
    // when the trace is created.
    std::function<int64_t()> micros;
    // The wall clock, read once when the trace is created for the header's start time.
    std::function<std::chrono::system_clock::time_point()> utc;
};

// How a trace treats a file already at its path.
enum class TraceFile {
    Replace, // emptied first: the trace of one program run
    Append,  // kept: a trace that comes back to the same file (a plate's, named by its serial)
};

// A D2xx decorator that writes a wire trace: one line per library call, or per run of identical
// calls, flushed at once.
//
//   # program <name> <version>
//   # arguments "<argument>" ...
//   # started <UTC start, e.g. 2026-12-24T11:35:56Z>
//   # library "<path or description>" kind=<maker|libftdi1|virtual> version=<version>
//   <us> <call> <arguments> -> <status> <results>
//   <first us>..<last us> <call> <arguments> -> <status> <results> x<count>
//   <us> exit <code>
//
// The header's lines start with "#" and come first, when the program writes them (WriteHeader);
// version= is left out when the library's version is not known. Then a line per call: <us> is
// the time since the trace was created in microseconds, at the call's return; <call> the
// library function (FT_Open, FT_Write, ...); the arguments and results are name=value pairs:
// handles in hex, texts in double quotes (a quote, a backslash and bytes outside 32 to 126
// written as \xNN), and the bytes written or read as `bytes=` followed by two hex digits per
// byte, separated by blanks. <status> is the library's status in decimal, or "raised" when the
// call raised. Results are given only when the status is 0, except the byte counts of FT_Read
// and FT_Write.
//
// Consecutive calls that would write the same line but for its time (the same call, arguments,
// status and results: a wait looking at the queue) are one line: the times of the first and the
// last of the run, then the line, then " x" and the number of calls (2 or more). A run of one
// is the plain line. A line is held until the next different call, Finish or the destructor,
// so a crash loses at most that one line (a run, or the last call); a call that raised is
// written at once with whatever was held, since the raise may end the program. Finish writes
// the program's exit code as the last line.
//
// Appended to a file that already has lines (TraceFile::Append), a trace starts with the line
// "# new run" (after a line end, should the file's last line lack its own), then its header: a
// file read from the top is one run after another, each after its "# new run" but the first.
//
// The file stops growing at `limit` bytes (64 MiB by default), the header and folded lines
// included: the line that would pass it is replaced by a last line
// "<us> trace stopped: <limit> reached", and no more lines follow. Calls are serialised, each
// with its line, so calls from several threads (the reader's and the window's) fold and follow
// each other in the order they returned. Every call is traced, so each of them is overridden.
class TracingD2xx final : public ForwardingD2xx {
public:
    static constexpr uint64_t kDefaultLimit = uint64_t{64} << 20;

    // Creates the file at `path` (UTF-8), or empties or appends to the one there as `file` says.
    // Null when it cannot be opened; `error` then says why. Empty functions in `clock` are the
    // system's clocks. An appended file's bytes count towards the limit.
    static std::unique_ptr<TracingD2xx> Create(D2xx& inner, const std::string& path,
                                               std::string& error, uint64_t limit = kDefaultLimit,
                                               TraceClock clock = {},
                                               TraceFile file = TraceFile::Replace);
    // Writes whatever line is held.
    ~TracingD2xx() override;
    TracingD2xx(const TracingD2xx&) = delete;
    TracingD2xx& operator=(const TracingD2xx&) = delete;

    // Writes the header, with the start time taken at creation. Only before the first call and
    // once: false, and nothing written, otherwise.
    bool WriteHeader(const TraceHeader& header);
    // Writes whatever line is held, then "<us> exit <exitCode>" as the last line. Calls after it
    // are passed on untraced; a second Finish writes nothing.
    void Finish(int exitCode);

    // Bytes this trace has written to the file so far (not the line held).
    uint64_t Written() const;
    // Whether the limit has been reached.
    bool Stopped() const;

    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override;
    FtStatus Open(int index, FtHandle* handle) override;
    FtStatus Close(FtHandle handle) override;
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override;
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override;
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override;
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override;
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override;
    FtStatus Purge(FtHandle handle, uint32_t mask) override;
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override;
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override;

private:
    // Identical calls in a row, not written yet; none when count is 0.
    struct Run {
        std::string body;
        int64_t first = 0;
        int64_t last = 0;
        uint64_t count = 0;
    };

    TracingD2xx(D2xx& inner, std::FILE* file, uint64_t limit, TraceClock clock, uint64_t before);

    // Runs `call`, then traces "<call> <arguments> -> <status> <results(status)>".
    template <typename Call, typename Results>
    FtStatus Traced(const char* name, const std::string& arguments, Call&& call, Results&& results);
    int64_t Now() const;
    // Folds `body`, a call's line without its time, into the run held or starts a new one.
    void Add(const std::string& body);
    void WriteRun();
    void WriteLine(const std::string& line);
    // "<us> trace stopped: <limit> reached".
    std::string LastLine() const;
    // Whether `line` leaves room for the last line within the limit.
    bool Fits(const std::string& line) const;

    std::FILE* file_;
    const uint64_t limit_;
    const TraceClock clock_;
    const int64_t start_;
    const std::chrono::system_clock::time_point started_;
    mutable std::mutex mutex_;
    Run run_;
    // The bytes the file had before this trace (appended to), and this trace's own.
    const uint64_t before_;
    uint64_t written_ = 0;
    bool traced_ = false;
    bool headed_ = false;
    bool stopped_ = false;
    bool finished_ = false;
};

} // namespace reflash
