#include "cli/PlateRunner.h"

#include "cli/Documents.h"

#include <memory>

namespace reflash::cli {

namespace {

// A bridge that nothing gets through: each call raises as an interrupt does, before the road
// has reached a plate.
class NothingThrough final : public D2xx {
public:
    FtStatus ListDevices(void*, void*, uint32_t) override { throw BridgeCallInterrupted(); }
    FtStatus Open(int, FtHandle*) override { throw BridgeCallInterrupted(); }
    FtStatus Close(FtHandle) override { throw BridgeCallInterrupted(); }
    FtStatus Read(FtHandle, void*, uint32_t, uint32_t*) override { throw BridgeCallInterrupted(); }
    FtStatus Write(FtHandle, const void*, uint32_t, uint32_t*) override {
        throw BridgeCallInterrupted();
    }
    FtStatus SetBaudRate(FtHandle, uint32_t) override { throw BridgeCallInterrupted(); }
    FtStatus SetDataCharacteristics(FtHandle, uint8_t, uint8_t, uint8_t) override {
        throw BridgeCallInterrupted();
    }
    FtStatus SetFlowControl(FtHandle, uint16_t, uint8_t, uint8_t) override {
        throw BridgeCallInterrupted();
    }
    FtStatus Purge(FtHandle, uint32_t) override { throw BridgeCallInterrupted(); }
    FtStatus GetQueueStatus(FtHandle, uint32_t*) override { throw BridgeCallInterrupted(); }
    FtStatus GetDeviceInfo(FtHandle, uint32_t*, uint32_t*, char*, char*, void*) override {
        throw BridgeCallInterrupted();
    }
};

// A run that failed this way is run again with --retries: the plate answered, but not as it
// should.
bool Retried(int exitCode) {
    // Depends on the numeric order of the exit codes: 4 to 7 are retried, while 3 (no plate), 8
    // (no library) and 9 (timed out) are final.
    return exitCode >= exit_code::kNotIdentified && exitCode <= exit_code::kVerifyFailed;
}

bool Kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// Whether Windows takes the name for a device, whatever follows its first dot: CON, PRN, AUX,
// NUL, COM0 to COM9, LPT0 to LPT9, in any case.
bool IsDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '0' && stem[3] <= '9';
}

std::string Escaped(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    return {'_', digits[c >> 4], digits[c & 15]};
}

// A serial as a file name of its own: letters, digits, '-' and '.' kept, every other byte '_'
// and its two hex digits; a first character escaped too where the name would be a device's or
// start with a dot, a last one where Windows would drop it (a dot). '_' stands only before two
// hex digits, so two serials never share a name; and a blank serial has a name no serial gives.
std::string FileNameOf(const std::string& serial) {
    if (serial.empty())
        return "_blank";
    const bool device = IsDeviceName(serial);
    std::string name;
    for (size_t i = 0; i < serial.size(); ++i) {
        const char c = serial[i];
        const bool edge = (i == 0 && (device || c == '.')) || (i + 1 == serial.size() && c == '.');
        if (Kept(c) && !edge)
            name += c;
        else
            name += Escaped(static_cast<unsigned char>(c));
    }
    return name;
}

} // namespace

std::string TraceFileFor(const std::string& pattern, const std::string& serial) {
    const std::string name = FileNameOf(serial);
    std::string path = pattern;
    for (size_t at = 0; (at = path.find("{serial}", at)) != std::string::npos; at += name.size())
        path.replace(at, 8, name);
    return path;
}

std::unique_ptr<TracingD2xx> StartTrace(D2xx& bridge, const std::string& path,
                                        const TraceHeader& header, std::string& reason,
                                        TraceFile file) {
    std::unique_ptr<TracingD2xx> tracing =
        TracingD2xx::Create(bridge, path, reason, TracingD2xx::kDefaultLimit, {}, file);
    if (tracing)
        tracing->WriteHeader(header);
    return tracing;
}

PlateRunner::PlateRunner(const RunSettings& settings, D2xx& bridge,
                         InterruptibleD2xx& interruptible, Clock& clock, CommandContext& context,
                         ClosingD2xx* leftovers)
    : settings_(settings), bridge_(bridge), interruptible_(interruptible), clock_(clock),
      context_(context), leftovers_(leftovers) {}

CommandResult PlateRunner::Untraced(const std::function<CommandResult()>& once,
                                    const std::string& reason) {
    // The command's own document, with nothing sent: its road is run on a bridge that refuses
    // every call, as an interrupt would, and without its progress lines.
    CommandResult result;
    NothingThrough nothing;
    interruptible_.Through(nothing);
    auto progress = std::move(context_.progress);
    context_.progress = {};
    try {
        result = once();
    } catch (const BridgeCallInterrupted&) {
        result = {}; // a road that does not stop at an interrupt: no document of its own
    }
    context_.progress = std::move(progress);
    interruptible_.Through(bridge_);
    result.text.clear();
    if (result.json.is_object())
        result.json.erase("ret_code");
    result = Documented(Fail(std::move(result), exit_code::kUsage, reason));
    result.json["attempts"] = Json::array({AttemptDocument(result)});
    return result;
}

CommandResult PlateRunner::Run(const std::function<CommandResult()>& once,
                               const std::string& serial) {
    std::unique_ptr<TracingD2xx> tracing;
    if (settings_.perPlateTrace) {
        std::string reason;
        tracing = StartTrace(bridge_, TraceFileFor(*settings_.perPlateTrace, serial),
                             settings_.traceHeader, reason, TraceFile::Append);
        if (!tracing)
            return Untraced(once, reason);
        interruptible_.Through(*tracing);
    }

    CommandResult result;
    Json attempts = Json::array();
    // The deadline covers the run, its retries included.
    if (settings_.timeoutSeconds > 0)
        interruptible_.SetDeadline(clock_, static_cast<uint32_t>(settings_.timeoutSeconds) * 1000);
    for (int attempt = 0;; ++attempt) {
        interruptible_.Hold(false);
        result = once();
        if (leftovers_)
            leftovers_->CloseLeftOpen();
        attempts.push_back(AttemptDocument(result));
        if (attempt >= settings_.retries || !Retried(result.exitCode) ||
            context_.interruptRequested.load() || interruptible_.Interrupted())
            break;
        if (context_.progress)
            context_.progress("attempt " + std::to_string(attempt + 1) + " failed (exit " +
                              std::to_string(result.exitCode) + "): " + result.error +
                              "; trying again");
    }
    result.json["attempts"] = attempts;

    if (tracing) {
        tracing->Finish(result.exitCode);
        interruptible_.Through(bridge_);
    }
    return result;
}

} // namespace reflash::cli
