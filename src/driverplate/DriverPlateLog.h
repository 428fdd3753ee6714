#pragma once
#include <string>

namespace reflash {

// WriteLog for the driver-plate code: the text to the debugger output and, when the log file is
// switched on, to the file. A log file that cannot be written loses the line but never fails the
// plate operation (or the acquisition thread) that wrote it; the debugger output has it already.
void PlateLog(const std::string& text);

// printf-style formatting of a log text, as the driver-plate messages are written.
std::string PlateFormat(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace reflash
