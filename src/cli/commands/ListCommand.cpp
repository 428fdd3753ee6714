// reflash-cli list: every bridge device and what its plate tells of itself.
#include "cli/commands/ListCommand.h"

#include "app/ListRoad.h"
#include "cli/CommandLine.h"
#include "cli/Documents.h"
#include "cli/PlateRunner.h"
#include "cli/commands/PlateProgress.h"

#include <cstdio>

namespace reflash::cli {

namespace {

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// "card 88, 48 x 48, FPGA 2.3, firmware 1.20, identity 00 01 ...".
std::string PlateText(const PlateInfo& plate) {
    std::string line = "   plate: card " + std::to_string(plate.cardType);
    if (!plate.identified)
        return line + ", did not identify itself";
    line += ", " + std::to_string(plate.rows.value_or(0)) + " x " +
            std::to_string(plate.columns.value_or(0));
    line += ", FPGA " + plate.fpga.value_or("unreadable");
    line += ", firmware " + plate.firmware.value_or("unreadable");
    line += ", identity";
    if (!plate.identity)
        return line + " unreadable";
    for (const uint8_t byte : *plate.identity)
        line += " " + Hex2(byte);
    return line;
}

// A device's line, and its plate's under it.
std::string DeviceText(const ListedDevice& listed) {
    const DeviceInfo& device = listed.device;
    std::string text = std::to_string(device.index) + "  ";
    if (!device.answered)
        return text + "(could not be opened: " + kMayBeInUse + ")";
    const Json described = DeviceDocument(listed);
    text += described["chip"].get<std::string>() + "  " + described["usb_id"].get<std::string>() +
            "  " + described["serial"].get<std::string>() + "  " +
            described["description"].get<std::string>();
    if (listed.plate)
        text += "\n" + PlateText(*listed.plate);
    else if (listed.plateCheck)
        text += "\n   no answer to the identity read";
    return text;
}

class ListCommand final : public Command {
public:
    const char* Name() const override { return "list"; }
    void Register(CLI::App& program) override {
        AddSubcommand(program, "List every bridge device and what its plate tells of itself");
    }
    CommandResult Run(CommandEnvironment& environment) override {
        PlateRunner& runner = environment.runner;
        return runner.Run([&] { return RunList(runner.Context()); });
    }
};

} // namespace

CommandResult RunList(CommandContext& context) {
    CommandResult result;
    result.json = CommandDocument("list");
    Progress(context, "searching...");
    ListRequest request;
    request.stopRequested = [&context] { return context.interruptRequested.load(); };
    PlateProgress progress(context);
    const ListResult list = RunListRoad(request, progress);

    Json devices = Json::array();
    for (const ListedDevice& listed : list.devices)
        devices.push_back(DeviceDocument(listed));
    result.json["devices"] = devices;
    if (list.interrupted)
        return Finish(Interrupted(std::move(result), context), context);
    for (const ListedDevice& listed : list.devices)
        result.text += (result.text.empty() ? "" : "\n") + DeviceText(listed);
    if (list.devices.empty())
        result.text = "no bridge device";
    if (list.plates == 0)
        result = Fail(std::move(result), exit_code::kNoPlate, "no plate found");
    else if (list.identified == 0)
        result = Fail(std::move(result), exit_code::kNotIdentified, "no plate identified itself");
    return Finish(std::move(result), context);
}

std::unique_ptr<Command> MakeListCommand() {
    return std::make_unique<ListCommand>();
}

} // namespace reflash::cli
