#pragma once
#include <stdexcept>
#include <string>

namespace reflash {

// An input/output failure of the settings file or the log file, raised to the caller.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace reflash
