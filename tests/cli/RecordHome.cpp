// The per-user service record of every run this test program makes, in process or as a child,
// goes to a temporary folder of its own: the tests never write into the real home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace reflash::test {
namespace {

class RecordHome final : public ::testing::Environment {
public:
    RecordHome() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("reflash-test-home-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
#if defined(_WIN32)
        _wputenv_s(L"LOCALAPPDATA", folder_.wstring().c_str());
#else
        setenv("XDG_DATA_HOME", folder_.c_str(), 1);
#endif
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_;
};

// Set before any test runs (the environment's constructor runs at the program's start).
[[maybe_unused]] ::testing::Environment* const kRecordHome =
    ::testing::AddGlobalTestEnvironment(new RecordHome);

} // namespace
} // namespace reflash::test
