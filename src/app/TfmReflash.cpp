#include "app/TfmReflash.h"

#include "app/WindowLayout.h"
#include "app/globales.h"
#include "driverplate/Quill.h"

#include <memory>

namespace reflash {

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

int TfmReflash::ResetPlateCell(int value) {
    view_.ClearMemo();
    // The search's first pauses are plain sleeps: without this the user would see neither the
    // disabled button nor the cleared memo until the first answer wait handles window events.
    view_.Repaint();
    ResetRequest request;
    request.value = value;
    return RunResetRoad(request);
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
