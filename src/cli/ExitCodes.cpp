#include "cli/ExitCodes.h"

#include <sstream>

namespace reflash::cli {

namespace {

constexpr size_t kWidth = 80;
constexpr const char* kIndent = "       "; // under the meaning's first column

// The meaning in lines of at most kWidth columns, the first after the code.
std::string Wrapped(const std::string& lead, const std::string& meaning) {
    std::istringstream words(meaning);
    std::string text = lead;
    size_t column = lead.size();
    bool first = true;
    for (std::string word; words >> word; first = false) {
        if (!first && column + 1 + word.size() > kWidth) {
            text += "\n";
            text += kIndent;
            column = std::char_traits<char>::length(kIndent);
        } else if (!first) {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
    }
    return text;
}

} // namespace

std::string ExitCodesHelp() {
    std::string text = "Exit codes:";
    for (const ExitCodeInfo& exit : kExitCodes) {
        std::string lead(2, ' ');
        lead += std::to_string(exit.code);
        lead.resize(std::char_traits<char>::length(kIndent), ' ');
        text += '\n';
        text += Wrapped(lead, exit.meaning);
    }
    return text;
}

} // namespace reflash::cli
