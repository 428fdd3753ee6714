/*
 * Records what a window tells its view in public fields that a test can read or preset, and
 * answers the two queries from those same fields.
 */
#pragma once
#include "app/ReflashView.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace reflash {

// A view that keeps what the window was told, for the window's behaviour without a toolkit.
class FakeView : public ReflashView {
public:
    void SetCaption(const std::string& text) override { caption = text; }
    void SetControlVisible(Control control, bool visible) override { shown[control] = visible; }
    bool IsControlVisible(Control control) const override {
        // A control missing from the map counts as hidden, and asking about it adds no entry.
        const auto it = shown.find(control);
        return it != shown.end() && it->second;
    }
    void ClearMemo() override { memo.clear(); }
    void AddMemoLine(const std::string& line) override { memo.push_back(line); }
    int UpDownPosition() const override { return position; }
    void SetRazEnabled(bool enabled) override {
        razEnabled = enabled;
        // Calls that repeat the current state are logged too, so off and on again reads false,
        // true here while razEnabled holds just the last value.
        enabledHistory.push_back(enabled);
    }
    void CloseWindow() override { ++closeCalls; }
    void Repaint() override {
        ++repaints;
        // The count is already raised when the hook runs, and an unset hook is skipped because
        // calling an empty std::function throws.
        if (onRepaint)
            onRepaint();
    }

    std::string caption = "Test";
    // The stored layout: btRaz hidden, the others shown.
    std::map<Control, bool> shown{{Control::Memo1, true},
                                  {Control::btReflashQuill, true},
                                  {Control::btRaz, false},
                                  {Control::UpDown1, true},
                                  {Control::Edit1, true}};
    std::vector<std::string> memo;
    int position = 3;
    bool razEnabled = true;
    std::vector<bool> enabledHistory;
    int closeCalls = 0;
    int repaints = 0;
    std::function<void()> onRepaint;
};

} // namespace reflash
