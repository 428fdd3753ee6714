// reflash-cli read: EEPROM bytes of a plate as a hex dump.
#include "cli/CommandLine.h"
#include "cli/PlateRunner.h"
#include "cli/commands/PlateRead.h"

#include <cstdio>

namespace reflash::cli {

namespace {

// 16 bytes a line, each line led by its address.
std::string HexDump(int address, const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 16) {
        char lead[8];
        std::snprintf(lead, sizeof lead, "%04x:", address + static_cast<int>(i));
        text += (i > 0 ? "\n" : "") + std::string(lead);
        for (size_t j = i; j < std::min(bytes.size(), i + 16); ++j) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02x", bytes[j]);
            text += byte;
        }
    }
    return text;
}

class ReadCommand final : public Command {
public:
    const char* Name() const override { return "read"; }

    void Register(CLI::App& program) override {
        CLI::App& read = AddSubcommand(program, "Print EEPROM bytes of the plate as a hex dump");
        read.add_option("--address", address_, "First EEPROM address, 0 to 255")
            ->option_text("A")
            ->required()
            ->transform(Decimal(0, 255));
        read.add_option("--count", count_, "Number of bytes, 1 to 255, within the 256-byte EEPROM")
            ->option_text("N")
            ->required()
            ->transform(Decimal(1, 255));
        serialOption_ =
            read.add_option("--serial", serial_, "Take the plate whose bridge serial number is S")
                ->option_text("S")
                ->check(NotAnOption(program));
    }

    std::string Check(const CommonOptions&) override {
        if (address_ + count_ > 256)
            return "--address " + std::to_string(address_) + " with --count " +
                   std::to_string(count_) + " goes past the end of the 256-byte EEPROM";
        return {};
    }

    std::string TraceSerial() const override { return Serial().value_or(""); }

    CommandResult Run(CommandEnvironment& environment) override {
        PlateRunner& runner = environment.runner;
        return runner.Run([&] { return Read(runner.Context()); });
    }

private:
    std::optional<std::string> Serial() const {
        return serialOption_->count() > 0 ? std::optional<std::string>(serial_) : std::nullopt;
    }

    CommandResult Read(CommandContext& context) const {
        CommandResult result;
        result.json = CommandDocument("read");
        result.json["address"] = address_;
        result.json["count"] = count_;
        result.json["serial"] = Serial() ? Json(*Serial()) : Json(nullptr);
        Progress(context, "searching...");
        std::vector<uint8_t> bytes;
        if (ReadPlate(Serial(), static_cast<uint8_t>(address_), count_, context, result, bytes)) {
            result.json["bytes"] = bytes;
            result.text = HexDump(address_, bytes);
        }
        return WithOutcome(Finish(std::move(result), context));
    }

    int address_ = 0;
    int count_ = 0;
    std::string serial_;
    CLI::Option* serialOption_ = nullptr;
};

} // namespace

std::unique_ptr<Command> MakeReadCommand() {
    return std::make_unique<ReadCommand>();
}

} // namespace reflash::cli
