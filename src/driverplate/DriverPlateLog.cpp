/*
 * Builds driver-plate messages in a fixed stack buffer and logs them so that an IoError never
 * reaches the caller.
 */
#include "driverplate/DriverPlateLog.h"

#include "diagnostics/IoError.h"
#include "diagnostics/LogFile.h"

#include <cstdarg>
#include <cstdio>

namespace reflash {

void PlateLog(const std::string& text) {
    try {
        WriteLog(text);
    } catch (const IoError&) {
        // The debugger output came first and has the text.
    }
}

std::string PlateFormat(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return std::string();
    // vsnprintf returns the length before truncation, so a 600-character message gives the 511
    // characters that fit ahead of the terminator.
    return std::string(text, static_cast<std::size_t>(length) < sizeof text
                                 ? static_cast<std::size_t>(length)
                                 : sizeof text - 1);
}

} // namespace reflash
