#include "app/TfmReflash.h"

#include "app/globales.h"
#include "bridge/zgen15.h"
#include "driverplate/Quill.h"
#include "platform/InterruptibleD2xx.h"

#include <array>
#include <memory>

namespace reflash {

std::string CaptionForBrand(int brandCode) {
    switch (brandCode) {
    case '#': return "Zelvant TEST";
    case 'A': return "Quenta TEST";
    case '(': return "Brevalo TEST";
    case 'L': return "Fendrix TEST";
    case ',': return "KRV TEST";
    default: return "... TEST";
    }
}

void TfmReflash::FormCreate() {
    using C = ReflashView::Control;
    view_.SetControlVisible(C::btReflashQuill, false);
    view_.SetControlVisible(C::btRaz, true);
    const bool razShown = view_.IsControlVisible(C::btRaz);
    view_.SetControlVisible(C::Edit1, razShown);
    view_.SetControlVisible(C::UpDown1, razShown);
    globales::BrandCode = '#';
    view_.SetCaption(CaptionForBrand(globales::BrandCode));
}

namespace {

constexpr int32_t kWantedCardType = 88;
constexpr uint8_t kIdentityAddress = 8;
constexpr int32_t kIdentityLength = 8;
constexpr uint8_t kResetCell = 16;

// The connection of one run: ActiveZgen15 names it exactly as long as it exists.
class ActiveConnection {
public:
    ActiveConnection() : plate_(std::make_unique<TZGEN15>()) { ActiveZgen15 = plate_.get(); }
    ~ActiveConnection() {
        plate_.reset();
        ActiveZgen15 = nullptr;
    }
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;
    TZGEN15& operator*() { return *plate_; }
    TZGEN15* operator->() { return plate_.get(); }

private:
    std::unique_ptr<TZGEN15> plate_;
};

} // namespace

int32_t ResetRoadHooks::FindPlate(TZGEN15& plate) {
    return plate.OpenPlate(kWantedCardType);
}

int RunResetRoad(int value, ResetRoadHooks& hooks) {
    ActiveConnection plate;
    try {
        const int32_t index = hooks.FindPlate(*plate);
        if (index < 0)
            return reset_code::kNoPlateFound;

        plate->StartPlate(index);
        hooks.Started(*plate, index);
        if (!plate->Opened) {
            hooks.Closing();
            plate->ClosePlate();
            return reset_code::kNotIdentified;
        }

        std::array<uint8_t, 16> identity{};
        if (plate->ReadEeprom(kIdentityAddress, kIdentityLength, identity) < 0) {
            hooks.Closing();
            plate->ClosePlate();
            return reset_code::kIdentityReadFailed;
        }

        const auto cell = static_cast<uint8_t>(value);
        hooks.Writing(cell);
        int code = plate->WriteEepromByte(kResetCell, cell) < 0 ? reset_code::kWriteFailed
                                                                : reset_code::kWritten;
        if (code == reset_code::kWritten && !hooks.AfterWrite(*plate, cell))
            code = reset_code::kReadBackFailed;
        hooks.Closing();
        plate->ClosePlate();
        return code;
    } catch (const BridgeCallInterrupted&) {
        hooks.Closing();
        plate->ClosePlate();
        throw;
    }
}

int TfmReflash::ResetPlateCell(int value) {
    view_.ClearMemo();
    // The search's first pauses are plain sleeps: without this the user would see neither the
    // disabled button nor the cleared memo until the first answer wait handles window events.
    view_.Repaint();
    ResetRoadHooks none;
    return RunResetRoad(value, none);
}

// Marks a command as running for its length: btRaz disabled, further clicks ignored. Undone on
// every path, also when the command raises.
class TfmReflash::CommandRun {
public:
    explicit CommandRun(TfmReflash& form) : form_(form) {
        form_.busy_ = true;
        form_.view_.SetRazEnabled(false);
    }
    ~CommandRun() {
        form_.busy_ = false;
        form_.view_.SetRazEnabled(true);
    }
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

private:
    TfmReflash& form_;
};

void TfmReflash::btRazClick() {
    if (busy_)
        return;
    {
        CommandRun run(*this);
        const int code = ResetPlateCell(view_.UpDownPosition());
        view_.AddMemoLine("ret code " + std::to_string(code));
    }
    CloseIfAsked();
}

void TfmReflash::btReflashQuillClick() {
    if (busy_ || ActiveQuill.load() != nullptr)
        return;
    {
        CommandRun run(*this);
        auto quill = std::make_unique<TQuill>();
        ActiveQuill = quill.get();
        quill->Opened = false;
        quill->Confirm = true;

        // Bytes 0 to 7 of the identity block; zeros when it cannot be read.
        uint8_t identity[8] = {};
        const int32_t code = quill->Open(TQuill::kDriverPlateKind);
        if (code > 0) {
            view_.AddMemoLine("PF initialized");
            if (quill->ReadIdentity(identity) > 0) {
                std::string line;
                for (int i = 1; i <= 7; ++i)
                    line += std::to_string(identity[i]) + "-";
                view_.AddMemoLine(line);
            }
            view_.AddMemoLine("Build " + std::to_string(identity[1]));
            view_.AddMemoLine("s/n " + std::to_string(identity[5]));
            if (identity[2] == 'T')
                view_.AddMemoLine("Orvella");
        } else {
            view_.AddMemoLine("unknow PF " + std::to_string(code));
        }
        quill->Close();
        quill.reset();
        ActiveQuill = nullptr;
    }
    CloseIfAsked();
}

void TfmReflash::CloseIfAsked() {
    if (closeRequested_) {
        closeRequested_ = false;
        view_.CloseWindow();
    }
}

bool TfmReflash::CanClose() {
    if (busy_)
        closeRequested_ = true;
    return !busy_;
}

} // namespace reflash
