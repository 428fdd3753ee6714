// The files reflash-cli is told to write: traces that come back to their file, and names outside
// ASCII (under wine, the names the Windows program opens).
#include "CliProcess.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace reflash::test {
namespace {

using ::testing::HasSubstr;

// A UTF-8 name as a path of the system's.
std::filesystem::path Utf8Path(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The path as a command-line argument: the child is started with the 8-bit command line, which
// Windows reads in its ANSI code page; empty when the code page has no place for it.
std::string Argument(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring wide = path.wstring();
    BOOL lost = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, nullptr, &lost);
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        text.data(), size, nullptr, &lost);
    return lost ? std::string() : text;
#else
    return path.string();
#endif
}

// A plate that comes back to a station (a station started again) continues its trace: a run
// after the other, each with its header. A trace of the whole program is the last run's alone.
TEST(CliTraceFiles, APlatesTraceIsContinuedAndTheProgramsReplaced) {
    CliFolder folder("[plate]\nserial = GOOD\n");
    const std::string perPlate = folder.Path("trace-{serial}.txt").string();
    const std::string whole = folder.Path("whole.txt").string();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const CliRun station =
            folder.Run({"station", "--count", "1", "--interval", "20", "--trace", perPlate});
        ASSERT_EQ(station.exitCode, 0) << station.err;
        const CliRun reset = folder.Run({"reset", "--trace", whole});
        ASSERT_EQ(reset.exitCode, 0) << reset.err;
    }
    const std::string trace = ReadBytes(folder.Path("trace-GOOD.txt"));
    EXPECT_EQ(Count(trace, "# program reflash-cli"), 2u) << trace;
    EXPECT_EQ(Count(trace, "\n# new run\n# program reflash-cli"), 1u) << trace;
    EXPECT_EQ(Count(trace, " exit 0\n"), 2u) << trace;
    EXPECT_EQ(Count(ReadBytes(whole), "# program reflash-cli"), 1u);

    // A reset of one plate named by its serial is that plate's trace too.
    const CliRun reset = folder.Run({"reset", "--serial", "GOOD", "--trace", perPlate});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_EQ(Count(ReadBytes(folder.Path("trace-GOOD.txt")), "# new run\n"), 2u);
}

// The trace at a name outside ASCII: the very name, not its UTF-8 bytes read in another code
// page.
TEST(CliTraceFiles, ATraceNameOutsideAsciiIsTheNameWritten) {
    CliFolder folder("[plate]\nserial = GOOD\n");
    const std::filesystem::path trace = folder.Path("") / Utf8Path("trac\xc3\xa9.txt");
    const std::string argument = Argument(trace);
    if (argument.empty())
        GTEST_SKIP() << "the system's code page has no 'e' with an acute accent";
    const CliRun run = folder.Run({"reset", "--trace", argument});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(ReadBytes(trace), HasSubstr("# program reflash-cli"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path("") / Utf8Path("trac\xc3\x83\xc2\xa9.txt")));
}

// The station's log in a folder and at a name outside ASCII: checked, then written there.
TEST(CliTraceFiles, ALogNameOutsideAsciiIsTheNameWritten) {
    CliFolder folder("[plate]\nserial = GOOD\n");
    const std::filesystem::path logFolder = folder.Path("") / Utf8Path("Jos\xc3\xa9");
    std::filesystem::create_directory(logFolder);
    const std::filesystem::path log = logFolder / Utf8Path("r\xc3\xa9sultats.jsonl");
    const std::string argument = Argument(log);
    if (argument.empty())
        GTEST_SKIP() << "the system's code page has no 'e' with an acute accent";
    const CliRun run =
        folder.Run({"station", "--count", "1", "--interval", "20", "--log", argument});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(Lines(ReadBytes(log)), ::testing::SizeIs(3)) << "the start, the plate, the stop";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << "no other name made beside it";
}

} // namespace
} // namespace reflash::test
