#pragma once
#include <string>

namespace reflash {

// What the window toolkit gives the core. Texts are 8-bit (Windows-1252), as the core keeps them;
// each adapter converts them for its toolkit.
class Shell {
public:
    enum class Answer { Yes, No, Cancel };

    virtual ~Shell() = default;

    // Handles the window events that are pending, then returns; never waits for new ones.
    // Window thread only.
    virtual void ProcessMessages() = 0;

    // Shows a modal error box (error icon, a single OK button) and returns once it is closed.
    // Window thread only.
    virtual void ErrorBox(const std::string& text, const std::string& caption) = 0;

    // Asks a Yes/No/Cancel question in a modal box and returns the answer; closing the box
    // counts as Cancel. Window thread only.
    virtual Answer AskYesNoCancel(const std::string& text, const std::string& caption) = 0;

    // Hands the text to the debugger output as it stands, with no line end added. Callable from
    // any thread; never blocks and never fails (with no listener the text is dropped).
    virtual void DebugOutput(const std::string& text) = 0;
};

} // namespace reflash
