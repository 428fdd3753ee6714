#pragma once
#include "platform/ForwardingD2xx.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace reflash {

// A D2xx decorator that writes a wire trace: one line per library call, flushed at once, so
// that a crash keeps every line written before it.
//
//   <us> <call> <arguments> -> <status> <results>
//
// <us> is the time since the trace was opened in microseconds; <call> the library function
// (FT_Open, FT_Write, ...); the arguments and results are name=value pairs: handles in hex,
// texts in double quotes (a quote, a backslash and bytes outside 32 to 126 written as \xNN),
// and the bytes written or read as `bytes=` followed by two hex digits per byte, separated by
// blanks. <status> is the library's status in decimal, or "raised" when the call raised.
// Results are given only when the status is 0, except the byte counts of FT_Read and FT_Write.
//
// The file stops growing at `limit` bytes (64 MiB by default): the line that would pass it is
// replaced by a last line "<us> trace stopped: <limit> reached", and no more lines follow.
// Calls are serialised. Every call is traced, so each of them is overridden.
class TracingD2xx final : public ForwardingD2xx {
public:
    static constexpr uint64_t kDefaultLimit = uint64_t{64} << 20;

    // Creates (or empties) the file at `path`. Null when it cannot be created; `error` then
    // says why.
    static std::unique_ptr<TracingD2xx> Create(D2xx& inner, const std::string& path,
                                               std::string& error, uint64_t limit = kDefaultLimit);
    ~TracingD2xx() override;
    TracingD2xx(const TracingD2xx&) = delete;
    TracingD2xx& operator=(const TracingD2xx&) = delete;

    // Bytes written to the file so far.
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
    TracingD2xx(D2xx& inner, std::FILE* file, uint64_t limit);

    // Runs `call`, then writes "<call> <arguments> -> <status> <results(status)>".
    template <typename Call, typename Results>
    FtStatus Traced(const char* name, const std::string& arguments, Call&& call, Results&& results);
    void WriteLine(const std::string& body);

    std::FILE* file_;
    const uint64_t limit_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    uint64_t written_ = 0;
    bool stopped_ = false;
};

} // namespace reflash
