#pragma once
// A fresh, empty folder under the system's temporary folder for one test, removed afterwards,
// and small helpers to put bytes into files beside it and read them back.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace reflash::test {

class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> counter{0};
        const auto unique =
            std::to_string(std::random_device{}()) + "-" + std::to_string(++counter);
        path_ = std::filesystem::temp_directory_path() / ("reflash-test-" + unique);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder as the program holds it: 8-bit text ending with the path separator.
    std::string Folder() const {
        return path_.string() + static_cast<char>(std::filesystem::path::preferred_separator);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace reflash::test
