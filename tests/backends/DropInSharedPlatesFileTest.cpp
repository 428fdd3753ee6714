// Programs that share one plates file, each writing the EEPROM of a plate of its own at the same
// moment: the file keeps every write. The programs are plate_writer processes, beside this test
// program, on one copy of the built library in a folder of the test's own.
#include "platform/D2xxLibrary.h"
#include "support/ChildProcess.h"
#include "support/DropInFolder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;

#if defined(_WIN32)
constexpr const char* kWriter = "plate_writer.exe";
#else
constexpr const char* kWriter = "plate_writer";
#endif

// What a program printed, without the CR of a Windows console's line ends.
std::string Printed(const std::filesystem::path& file) {
    std::string text = test::ReadBytes(file);
    for (size_t at; (at = text.find('\r')) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

TEST(DropInSharedPlatesFileTest, EightProgramsWritingTheirPlatesAtOnceAllKeepTheirWrites) {
    constexpr int kPrograms = 8;
    test::DropInFolder folder;
#if defined(_WIN32)
    folder.Put(test::TestProgramFolder() / D2xxLibrary::kFileName, D2xxLibrary::kFileName);
#else
    folder.Put(REFLASH_DROPIN_LIBRARY, D2xxLibrary::kFileName);
#endif
    std::string plates = "# eight plates, one program each\n";
    for (int i = 0; i < kPrograms; ++i)
        plates += "[plate]\nserial = P" + std::to_string(i + 1) + "\n";
    folder.WritePlates(plates);

    // Every round writes new values over the last round's: each race starts from a file that
    // the library wrote itself.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        test::TempFolder files;
        std::vector<int> values;
        std::vector<std::unique_ptr<test::ChildProcess>> writers;
        for (int i = 0; i < kPrograms; ++i) {
            values.push_back(10 * (round + 1) + i + 1);
            test::ChildOptions options;
            options.arguments = {folder.Folder(), std::to_string(i), std::to_string(values[i]),
                                 (files / "start").string()};
            options.output = files / ("writer-" + std::to_string(i) + ".txt");
            writers.push_back(
                std::make_unique<test::ChildProcess>(test::TestProgramFolder() / kWriter, options));
            ASSERT_TRUE(writers.back()->Started()) << writers.back()->Failure();
        }
        test::WriteBytes(files / "start", "");
        for (int i = 0; i < kPrograms; ++i) {
            EXPECT_EQ(writers[i]->WaitForExit(test::In(120s)), 0);
            EXPECT_EQ(Printed(files / ("writer-" + std::to_string(i) + ".txt")),
                      "verified P" + std::to_string(i + 1) + "\n");
        }
        EXPECT_EQ(folder.Cells16(), values);
        // No temporary file is left behind: only the plates, the library and the lock file.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Folder()))
            if (entry.path().extension() == ".tmp")
                names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{});
    }
}

} // namespace
} // namespace reflash
