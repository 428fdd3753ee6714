#include "cli/commands/SeveralPlatesRun.h"

#include "platform/Host.h"

namespace reflash::cli {

LogOrigin RunOrigin(const char* command, const std::optional<std::string>& station,
                    const Printer& printer) {
    LogOrigin origin;
    origin.command = command;
    origin.host = HostName();
    origin.station = station.value_or(origin.host);
    origin.library = printer.Library();
    return origin;
}

SeveralPlatesRun::SeveralPlatesRun(const char* command, const std::optional<std::string>& station,
                                   const std::optional<std::string>& log,
                                   const RecordPlaces& record, const Printer& printer)
    : command_(command), printer_(printer),
      records_(log, record, RunOrigin(command, station, printer),
               [&printer](const std::string& line) { printer.Err(line); }),
      keepResults_(printer.Format() == OutputFormat::Json) {}

bool SeveralPlatesRun::Take(const PlateResult& plate, const ResetOptions& options) {
    tally_.Count(plate.outcome);
    const bool recorded = records_.Plate(plate, options);
    Report(plate, options, printer_);
    if (keepResults_)
        results_.push_back(plate.result.json);
    return recorded;
}

CommandResult SeveralPlatesRun::End(int code, std::string error, const char* why, bool showTally) {
    if (!records_.Stopped(tally_, code, why) && code != exit_code::kRecordFailed) {
        code = exit_code::kRecordFailed;
        error = records_.Error();
    }
    if (showTally)
        printer_.Err(tally_.Line());
    return SeveralPlatesResult(command_, tally_, std::move(results_), code, error);
}

} // namespace reflash::cli
