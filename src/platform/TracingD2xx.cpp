#include "platform/TracingD2xx.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace reflash {

namespace {

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Handle(FtHandle handle) {
    return "handle=" + Hex(reinterpret_cast<uintptr_t>(handle));
}

// Two hex digits per byte with blanks between: the bytes 10 and 255 give "bytes=0a ff", and a
// count of 0 gives just "bytes=".
std::string Bytes(const void* data, uint32_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "bytes=";
    text.reserve(6 + size_t{count} * 3);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A library text of at most `size` bytes, which may lack its terminating zero.
std::string Quoted(const char* text, size_t size) {
    std::string out = "\"";
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        // Unsigned, so that bytes from 128 up compare as large values and print as two hex digits
        // instead of as a sign-extended number.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c > 126 || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Whole multiples of 2^20 are given in MiB, so 67108864 reads "64 MiB"; other limits are given in
// bytes, so 1000 reads "1000 bytes".
std::string LimitText(uint64_t limit) {
    if (limit % (uint64_t{1} << 20) == 0)
        return std::to_string(limit >> 20) + " MiB";
    return std::to_string(limit) + " bytes";
}

std::string Quoted(const std::string& text) {
    return Quoted(text.data(), text.size());
}

// A header word unquoted, with the escapes of a text and its blanks escaped too, so that the
// words of a line stay apart.
std::string Word(const std::string& text) {
    const std::string quoted = Quoted(text);
    std::string out;
    // The outer quotes are cut off first. Quoted leaves a blank as it is, so it is escaped here:
    // "my tool" becomes my\x20tool.
    for (char c : quoted.substr(1, quoted.size() - 2))
        out += c == ' ' ? std::string("\\x20") : std::string(1, c);
    return out;
}

std::string Iso8601(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // The time is split into whole days for the date and the rest for the clock. Rounding down,
    // not towards zero, keeps the rest from going negative for times before 1970; fractions of a
    // second are dropped.
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(floor<seconds>(time - day));
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// Each function is filled in on its own, so a caller may give just one of the two. Afterwards both
// can be called without a check.
TraceClock WithSystemClocks(TraceClock clock) {
    if (!clock.micros)
        clock.micros = [] {
            return std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    if (!clock.utc)
        clock.utc = [] { return std::chrono::system_clock::now(); };
    return clock;
}

} // namespace

std::unique_ptr<TracingD2xx> TracingD2xx::Create(D2xx& inner, const std::string& path,
                                                 std::string& error, uint64_t limit,
                                                 TraceClock clock, TraceFile mode) {
    // Appending reads too, for the last byte of what is there.
    std::FILE* file = OpenFile(path, mode == TraceFile::Append ? "a+b" : "wb");
    if (file == nullptr) {
        error = "cannot create the trace file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    uint64_t before = 0;
    bool torn = false;
    if (mode == TraceFile::Append && std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0) {
            before = static_cast<uint64_t>(size);
            torn = std::fseek(file, -1, SEEK_END) == 0 && std::fgetc(file) != '\n';
            std::fseek(file, 0, SEEK_END); // a read and a write need a seek between them
        }
    }
    std::unique_ptr<TracingD2xx> tracing(
        new TracingD2xx(inner, file, limit, WithSystemClocks(std::move(clock)), before));
    if (before > 0) {
        std::lock_guard<std::mutex> lock(tracing->mutex_);
        const std::string separator = std::string(torn ? "\n" : "") + "# new run\n";
        // A file that has no room for this run has said so at the end of the last one.
        if (!tracing->Fits(separator))
            tracing->stopped_ = true;
        else
            tracing->WriteLine(separator);
    }
    return tracing;
}

TracingD2xx::TracingD2xx(D2xx& inner, std::FILE* file, uint64_t limit, TraceClock clock,
                         uint64_t before)
    : ForwardingD2xx(inner), file_(file), limit_(limit), clock_(std::move(clock)),
      start_(clock_.micros()), started_(clock_.utc()), before_(before) {}

TracingD2xx::~TracingD2xx() {
    // The held run exists only in memory and has to be written before the file is closed. After
    // Finish there is none left, and this does nothing.
    WriteRun();
    std::fclose(file_);
}

uint64_t TracingD2xx::Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

bool TracingD2xx::Stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool TracingD2xx::WriteHeader(const TraceHeader& header) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (traced_ || headed_ || finished_ || stopped_)
        return false;
    headed_ = true;
    std::string program = "# program ";
    program += Word(header.program);
    if (!header.version.empty())
        program.append(" ").append(Word(header.version));
    std::string arguments = "# arguments";
    for (const std::string& argument : header.arguments)
        arguments.append(" ").append(Quoted(argument));
    std::string library = "# library ";
    library.append(Quoted(header.library)).append(" kind=").append(Word(header.libraryKind));
    if (!header.libraryVersion.empty())
        library.append(" version=").append(Word(header.libraryVersion));
    for (const std::string& line : {program, arguments, "# started " + Iso8601(started_), library})
        WriteLine(line + "\n");
    return true;
}

void TracingD2xx::Finish(int exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_)
        return;
    // The held run goes first to keep the lines in order, and finished_ is set only after both
    // lines, since WriteLine drops whatever comes once it is set.
    WriteRun();
    WriteLine(std::to_string(Now()) + " exit " + std::to_string(exitCode) + "\n");
    finished_ = true;
}

int64_t TracingD2xx::Now() const {
    return clock_.micros() - start_;
}

void TracingD2xx::Add(const std::string& body) {
    if (stopped_ || finished_)
        return;
    const int64_t now = Now();
    // The body holds the arguments, status and results, so two reads that return different bytes
    // do not fold. Three equal queue checks at 100, 250 and 400 become one line that starts with
    // "100..400" and ends with " x3".
    if (run_.count > 0 && run_.body == body) {
        ++run_.count;
        run_.last = now;
        return;
    }
    // A different call ends the run: the old one is written before the new one takes its place,
    // with the same first and last time until it repeats.
    WriteRun();
    run_ = Run{body, now, now, 1};
}

void TracingD2xx::WriteRun() {
    if (run_.count == 0)
        return;
    if (run_.count == 1)
        WriteLine(std::to_string(run_.first) + " " + run_.body + "\n");
    else
        WriteLine(std::to_string(run_.first) + ".." + std::to_string(run_.last) + " " + run_.body +
                  " x" + std::to_string(run_.count) + "\n");
    // Emptied so that the same run cannot be written twice, and so that the next call starts a new
    // one.
    run_ = Run{};
}

std::string TracingD2xx::LastLine() const {
    return std::to_string(Now()) + " trace stopped: " + LimitText(limit_) + " reached\n";
}

bool TracingD2xx::Fits(const std::string& line) const {
    // The last line must still fit once this one is written.
    return before_ + written_ + line.size() + LastLine().size() + 32 <= limit_;
}

void TracingD2xx::WriteLine(const std::string& line) {
    if (stopped_ || finished_)
        return;
    const std::string last = LastLine();
    const std::string* text = &line;
    if (!Fits(line)) {
        text = &last;
        stopped_ = true;
        if (before_ + written_ + last.size() > limit_)
            return;
    }
    if (std::fwrite(text->data(), 1, text->size(), file_) == text->size())
        written_ += text->size();
    std::fflush(file_);
}

template <typename Call, typename Results>
FtStatus TracingD2xx::Traced(const char* name, const std::string& arguments, Call&& call,
                             Results&& results) {
    // Held across the library call itself, so lines follow the order of the calls. A second thread
    // waits here until the first call returns, and the mutex is not recursive, so `call` must not
    // come back into this object.
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || stopped_)
        return call();
    // Set before the call is made, so that even a call that raises closes the door to WriteHeader.
    traced_ = true;
    std::string head = std::string(name) + (arguments.empty() ? "" : " ") + arguments + " -> ";
    FtStatus status;
    try {
        status = call();
    } catch (...) {
        // Written directly and not through Add, so that the line is in the file before the
        // exception goes on to the caller. The held run comes earlier in time and is written
        // first.
        WriteRun();
        WriteLine(std::to_string(Now()) + " " + head + "raised\n");
        throw;
    }
    // Taken only after the call has returned, since the results are read from the cells and
    // buffers it filled.
    const std::string tail = results(status);
    Add(head + std::to_string(status) + (tail.empty() ? "" : " ") + tail);
    return status;
}

FtStatus TracingD2xx::ListDevices(void* arg1, void* arg2, uint32_t flags) {
    return Traced(
        "FT_ListDevices", "flags=" + Hex(flags),
        [&] { return Inner().ListDevices(arg1, arg2, flags); },
        [&](FtStatus s) -> std::string {
            // Only with FT_LIST_NUMBER_ONLY is arg1 known to be a cell for the count; with other
            // flags it is not read.
            if (s != FT_OK || flags != FT_LIST_NUMBER_ONLY || arg1 == nullptr)
                return {};
            return "count=" + std::to_string(*static_cast<uint32_t*>(arg1));
        });
}

FtStatus TracingD2xx::Open(int index, FtHandle* handle) {
    return Traced(
        "FT_Open", "index=" + std::to_string(index), [&] { return Inner().Open(index, handle); },
        [&](FtStatus s) -> std::string {
            // The cell is read only after success, when the library has put a handle in it.
            return s == FT_OK && handle ? Handle(*handle) : std::string();
        });
}

FtStatus TracingD2xx::Close(FtHandle handle) {
    return Traced(
        "FT_Close", Handle(handle), [&] { return Inner().Close(handle); },
        [](FtStatus) { return std::string(); });
}

FtStatus TracingD2xx::Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) {
    // The count cell as the caller preset it: what the call left there is what it reported.
    return Traced(
        "FT_Read", Handle(handle) + " count=" + std::to_string(toRead),
        [&] { return Inner().Read(handle, buffer, toRead, returned); },
        [&](FtStatus) -> std::string {
            if (returned == nullptr)
                return {};
            // Limited to the size asked for, so a larger reported count cannot lead to reading
            // past the buffer; the count itself is still traced as reported.
            const uint32_t n = std::min(*returned, toRead);
            return "returned=" + std::to_string(*returned) + " " + Bytes(buffer, n);
        });
}

FtStatus TracingD2xx::Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                            uint32_t* written) {
    // The bytes are put into the text before the call is made, so the trace shows what was handed
    // to the library. The count actually written is added afterwards, whatever the status, if the
    // caller gave a cell for it.
    return Traced(
        "FT_Write",
        Handle(handle) + " count=" + std::to_string(toWrite) + " " + Bytes(buffer, toWrite),
        [&] { return Inner().Write(handle, buffer, toWrite, written); },
        [&](FtStatus) -> std::string {
            return written ? "written=" + std::to_string(*written) : std::string();
        });
}

FtStatus TracingD2xx::SetBaudRate(FtHandle handle, uint32_t baud) {
    return Traced(
        "FT_SetBaudRate", Handle(handle) + " baud=" + std::to_string(baud),
        [&] { return Inner().SetBaudRate(handle, baud); }, [](FtStatus) { return std::string(); });
}

FtStatus TracingD2xx::SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                             uint8_t parity) {
    return Traced(
        "FT_SetDataCharacteristics",
        Handle(handle) + " word_length=" + std::to_string(wordLength) +
            " stop_bits=" + std::to_string(stopBits) + " parity=" + std::to_string(parity),
        [&] { return Inner().SetDataCharacteristics(handle, wordLength, stopBits, parity); },
        [](FtStatus) { return std::string(); });
}

FtStatus TracingD2xx::SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) {
    return Traced(
        "FT_SetFlowControl",
        Handle(handle) + " mode=" + Hex(mode) + " xon=" + Hex(xon) + " xoff=" + Hex(xoff),
        [&] { return Inner().SetFlowControl(handle, mode, xon, xoff); },
        [](FtStatus) { return std::string(); });
}

FtStatus TracingD2xx::Purge(FtHandle handle, uint32_t mask) {
    return Traced(
        "FT_Purge", Handle(handle) + " mask=" + std::to_string(mask),
        [&] { return Inner().Purge(handle, mask); }, [](FtStatus) { return std::string(); });
}

FtStatus TracingD2xx::GetQueueStatus(FtHandle handle, uint32_t* rxBytes) {
    return Traced(
        "FT_GetQueueStatus", Handle(handle),
        [&] { return Inner().GetQueueStatus(handle, rxBytes); },
        [&](FtStatus s) -> std::string {
            // While a caller waits for data, the count stays the same and the repeated checks fold
            // into one line; a new count starts another.
            return s == FT_OK && rxBytes ? "rx_bytes=" + std::to_string(*rxBytes) : std::string();
        });
}

FtStatus TracingD2xx::GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                    char* description, void* reserved) {
    return Traced(
        "FT_GetDeviceInfo", Handle(handle),
        [&] { return Inner().GetDeviceInfo(handle, type, id, serial, description, reserved); },
        [&](FtStatus s) -> std::string {
            // After a failure the caller's cells may never have been filled, so none of them is
            // read.
            if (s != FT_OK)
                return {};
            std::string text;
            if (type)
                text += "type=" + std::to_string(*type);
            if (id)
                text += " id=" + Hex(*id);
            // The sizes bound the search for the terminating zero: at most 16 bytes are read for
            // the serial number and 64 for the description. Cells the caller left null are
            // skipped.
            if (serial)
                text += " serial=" + Quoted(serial, 16);
            if (description)
                text += " description=" + Quoted(description, 64);
            return text;
        });
}

} // namespace reflash
