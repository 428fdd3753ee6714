#pragma once
// The JSON of what the roads return, each key written here once; texts in UTF-8.
#include "app/ListRoad.h"
#include "app/PlateInfo.h"
#include "cli/Command.h"
#include "platform/BridgeBackend.h"

#include <optional>
#include <string>

namespace reflash::cli {

// The plate's own texts (Windows-1252) as UTF-8; empty optionals as null.
Json Text(const std::optional<std::string>& plateText);
// A typed value (UTF-8) or null.
Json TypedOrNull(const std::optional<std::string>& typed);

// A started plate: index, serial, description, card type, identified, matrix and versions.
Json PlateDocument(const PlateInfo& plate);
// The 8 bytes of an identity block, or null.
Json IdentityDocument(const std::optional<IdentityBlock>& identity);
// A device of the list, with its plate's identification when it is one.
Json DeviceDocument(const ListedDevice& listed);
// The bridge library in use.
Json LibraryDocument(const BridgeBackend& bridge);
// One attempt of a road (--retries).
Json AttemptDocument(const CommandResult& result);

// "1234:abcd".
std::string UsbIdText(uint32_t usbId);
// "plate VBP00001".
std::string PlateName(const PlateInfo& plate);
// The same of a plate's document.
std::string PlateName(const Json& plate);
// "found plate VBP00001, card 88, 48 x 48, firmware 1.20".
std::string FoundLine(const PlateInfo& plate);
// "bridge library: <path> (the maker's, version 1.2)".
std::string LibraryLine(const Json& library);

// Why the search took no plate: two devices with the serial asked for (typed, UTF-8), or none
// of card type 88, with a word on devices that would not open.
std::string NoPlateText(const std::optional<std::string>& serial, const PlateSearch& search);
// The device opened no longer carries the serial asked for; `found` as the plate spells it.
std::string SerialChangedText(const std::string& serial, const std::string& found, int32_t index,
                              const char* nothing);
// What a device that would not open may be.
inline constexpr const char* kMayBeInUse = "it may be in use by another program";

} // namespace reflash::cli
