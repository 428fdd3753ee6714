#include "cli/commands/PlateRead.h"

#include "cli/Documents.h"
#include "cli/commands/PlateProgress.h"

namespace reflash::cli {

namespace {

// The reason word of a read that did not read.
const char* Reason(const ReadResult& read) {
    switch (read.outcome) {
    case ReadOutcome::NoPlate:
        if (!read.search.sameSerial.empty())
            return "duplicate_serial";
        return IsOtherCardType(read.search.result) ? "other_card_type" : "not_found";
    case ReadOutcome::SerialChanged: return "bus_changed";
    case ReadOutcome::NotIdentified: return "not_identified";
    case ReadOutcome::Misaligned: return "misaligned";
    case ReadOutcome::Interrupted: return "interrupted";
    case ReadOutcome::Unplugged: return "unplugged";
    case ReadOutcome::Unreadable:
    default: return "identity_unreadable";
    }
}

CommandResult Failed(const ReadResult& read, const std::optional<std::string>& serial,
                     CommandContext& context, CommandResult result) {
    result.json["reason"] = Reason(read);
    const std::string plate = read.plate ? PlateName(*read.plate) : std::string();
    switch (read.outcome) {
    case ReadOutcome::NoPlate:
        return Fail(std::move(result), exit_code::kNoPlate, NoPlateText(serial, read.search));
    case ReadOutcome::SerialChanged:
        return Fail(std::move(result), exit_code::kNoPlate,
                    SerialChangedText(*serial, read.found, read.search.result, "nothing was read"));
    case ReadOutcome::NotIdentified:
        return Fail(std::move(result), exit_code::kNotIdentified,
                    plate + " was found but did not identify itself");
    case ReadOutcome::Misaligned:
        return Fail(std::move(result), exit_code::kIdentityUnreadable,
                    plate + ": the answer to the EEPROM read was not framed as it must be (a "
                            "byte too many or too few); nothing was read");
    case ReadOutcome::Interrupted: return Interrupted(std::move(result), context);
    case ReadOutcome::Unplugged:
        return Fail(std::move(result), exit_code::kIdentityUnreadable,
                    (plate.empty() ? std::string("the plate") : plate) +
                        " went away during the read; nothing was read");
    case ReadOutcome::Unreadable:
    default:
        return Fail(std::move(result), exit_code::kIdentityUnreadable,
                    plate + ": the EEPROM bytes could not be read");
    }
}

} // namespace

bool ReadPlate(const std::optional<std::string>& serial, uint8_t address, int32_t count,
               CommandContext& context, CommandResult& result, std::vector<uint8_t>& bytes) {
    ReadRequest request;
    request.address = address;
    request.count = count;
    if (serial)
        request.serial = PlateSerial(*serial);
    PlateProgress progress(context);
    const ReadResult read = RunReadRoad(request, progress);
    if (read.searched)
        result.json["search_code"] = read.search.result;
    if (read.plate)
        result.json["plate"] = PlateDocument(*read.plate);
    if (read.outcome != ReadOutcome::Read) {
        result = Failed(read, serial, context, std::move(result));
        return false;
    }
    bytes = read.bytes;
    return true;
}

} // namespace reflash::cli
