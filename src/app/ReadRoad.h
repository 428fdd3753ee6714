#pragma once
#include "app/PlateInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reflash {

// EEPROM bytes of one plate: the reset road's search and start, one read frame and the close.
struct ReadRequest {
    uint8_t address = 0;
    int32_t count = 0; // 1 to 255, within the 256-byte EEPROM
    // The bridge serial number of the plate to take (as the plate spells it); none: the first
    // plate of card type 88.
    std::optional<std::string> serial;
};

enum class ReadOutcome {
    Read,          // `bytes` holds the bytes asked for
    NoPlate,       // the search took no plate (see `search`)
    SerialChanged, // with a serial asked for: the bus changed under each of the road's searches
                   // (the device at the index found was another one, or none); `found` is the
                   // serial the last device opened reported, empty when none or unreadable
    Unplugged,     // a device opened for the plate went away under its handle (device not
                   // found, I/O error) and no later search found the plate again
    NotIdentified, // the plate started but did not identify itself
    Misaligned,    // the answer came, but not framed as it must be: nothing taken
    Unreadable,    // the answer did not come whole
    Interrupted,   // a bridge call was cut short; the plate was closed
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::NoPlate;
    bool searched = false; // the search ended (an interrupt may come before)
    PlateSearch search;
    std::optional<PlateInfo> plate; // once started
    std::string found;              // with SerialChanged: the serial the last device reported
    std::vector<uint8_t> bytes;
};

// The read road: the bytes are taken only when the answer was framed whole (the read command,
// the bytes asked for, the frame end, nothing more). Every plate opened is closed, through the
// observer's Closing, whatever happens.
ReadResult RunReadRoad(const ReadRequest& request, PlateObserver& observer);

} // namespace reflash
