/*
 * Checks how one number, debug_index in section main of KESTRA.INI, is parsed, loaded and written
 * back. The value travels through myDbgTool::DebugIndex: LoadDebugIndex fills it from the file in
 * a folder, and SaveDebugIndex puts it back into that file. The tests write the file byte by byte,
 * load, change the number, save, and compare the bytes on disk. The folder belongs to one test,
 * but DebugIndex is shared by the whole process, so a test has to set or load it before relying on
 * it.
 */
#include "app/IniFile.h"
#include "app/myDbgTool.h"
#include "diagnostics/IoError.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using namespace std::string_literals;

// Decimal text must fit the signed range, while hexadecimal may use all 32 bits: 2147483648 is
// refused, but 0x80000000, the same number, gives kMin. A minus sign is accepted before decimal
// digits only. Quotes are refused here although a quoted value in the file is read, so they have
// to be dropped before the text gets to ParseIniInteger.
TEST(SettingsNumberTest, ParsesDecimalAndPrefixedHexadecimalOnly) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        const char* text;
        // Empty means the text is refused, which keeps a bad text apart from a valid 0.
        std::optional<int32_t> value;
    } cases[] = {
        {"0", 0},
        {"31", 31},
        {"-5", -5},
        {"007", 7},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$1F", 31},
        {"$0000000001", 1}, // leading zeros are not significant digits
        {" \t12 \t", 12},
        {"2147483647", kMax},
        {"-2147483648", kMin},
        {"$7FFFFFFF", kMax},
        {"$FFFFFFFF", -1}, // hexadecimal wraps into the signed range
        {"0x80000000", kMin},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"$100000000", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"+5", std::nullopt},
        {"-0x1F", std::nullopt},
        {"0x-1", std::nullopt},
        {"1F", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"0x1G", std::nullopt},
        {"\"5\"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets make an empty or blank text visible in a failure message.
        SCOPED_TRACE(std::string("text: [") + c.text + "]");
        EXPECT_EQ(ParseIniInteger(c.text), c.value);
    }
}

// GoogleTest builds a new fixture object for each test, so no settings file carries over from one
// test to the next.
class SettingsFileTest : public ::testing::Test {
protected:
    // Load and save are given only the folder and add the file name themselves, so this name must
    // match theirs, including its case where the file system tells cases apart.
    std::filesystem::path SettingsPath() const { return folder_ / "KESTRA.INI"; }
    TempFolder folder_;
};

TEST_F(SettingsFileTest, NoFileGivesZeroAndNoFileIsCreated) {
    // A value other than 0 shows that loading without a file assigns 0 and does not just leave the
    // old number.
    myDbgTool::DebugIndex = 77;
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 0);
    myDbgTool::DebugIndex = 5;
    // Saving without a file returns quietly; it raises nothing and creates nothing.
    myDbgTool::SaveDebugIndex(folder_.Folder());
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

// Each case: the file as found, the value read, the value written back and the file afterwards.
TEST_F(SettingsFileTest, ReadsTheValueAndWritesItBackKeepingEveryOtherByte) {
    const struct {
        const char* name;
        // A std::string and not a char pointer, because the binary case holds zero bytes. Its
        // literals carry the s suffix for the same reason: without it the text would end at the
        // first zero byte.
        std::string before;
        int32_t read;
        int32_t written;
        // Only the value is replaced: its quotes go and the blanks outside them stay, so
        // "debug_index = '0x1F' " becomes "debug_index = 2 ". A missing key goes behind the last
        // line of its section that is not blank. A missing section goes to the end of the file,
        // with the line end found first in the file, or CR LF if there is none. The key is added
        // even when the number is 0.
        std::string after;
    } cases[] = {
        {"hexadecimal read, decimal written", "[main]\r\ndebug_index=0x1F\r\n", 31, 31,
         "[main]\r\ndebug_index=31\r\n"},
        {"other lines kept",
         "; settings\r\n[Other]\r\na = 1 \r\n\r\n[main]\r\ndebug_index=2\r\n"
         "after=x\r\n[Last]\r\nb=2",
         2, -40,
         "; settings\r\n[Other]\r\na = 1 \r\n\r\n[main]\r\ndebug_index=-40\r\nafter=x\r\n[Last]\r\n"
         "b=2"},
        {"names without case or blanks", "  [ MAIN ]  \n  Debug_Index  =  -12  \n", -12, 100,
         "  [ MAIN ]  \n  Debug_Index  =  100  \n"},
        {"key missing in the section", "[Main]\nother=1\n\n[next]\ndebug_index=9\n", 0, 0,
         "[Main]\nother=1\ndebug_index=0\n\n[next]\ndebug_index=9\n"},
        {"key missing, section ends the file in blank lines", "[main]\nx=1\n\n\n", 0, 0,
         "[main]\nx=1\ndebug_index=0\n\n\n"},
        {"section missing, CR LF file", "; only\r\n[other]\r\ndebug_index=7\r\n", 0, 0,
         "; only\r\n[other]\r\ndebug_index=7\r\n[Main]\r\ndebug_index=0\r\n"},
        {"section missing, LF file with no last line end", "[other]\nk=v", 0, 3,
         "[other]\nk=v\n[Main]\ndebug_index=3\n"},
        {"section missing, no line end at all", "k=v", 0, 0, "k=v\r\n[Main]\r\ndebug_index=0\r\n"},
        {"empty file", "", 0, 0, "[Main]\r\ndebug_index=0\r\n"},
        {"section header is the last line, without line end", "[main]", 0, 0,
         "[main]\r\ndebug_index=0\r\n"},
        {"key on the last line, without line end", "[main]\r\ndebug_index=3", 3, 4,
         "[main]\r\ndebug_index=4"},
        {"value not a number", "[main]\ndebug_index=abc\n", 0, 0, "[main]\ndebug_index=0\n"},
        {"value empty", "[main]\r\ndebug_index=\r\n", 0, 6, "[main]\r\ndebug_index=6\r\n"},
        {"value out of range", "[main]\ndebug_index=4294967296\n", 0, 0, "[main]\ndebug_index=0\n"},
        {"a line without = is no key", "[main]\ndebug_index\n", 0, 0,
         "[main]\ndebug_index\ndebug_index=0\n"},
        {"key twice: the first counts", "[main]\ndebug_index=4\ndebug_index=9\n", 4, 5,
         "[main]\ndebug_index=5\ndebug_index=9\n"},
        {"section twice: the first counts", "[main]\ndebug_index=3\n[x]\n[MAIN]\ndebug_index=9\n",
         3, 8, "[main]\ndebug_index=8\n[x]\n[MAIN]\ndebug_index=9\n"},
        {"section twice, key only in the second", "[main]\na=1\n[Main]\ndebug_index=9\n", 0, 0,
         "[main]\na=1\ndebug_index=0\n[Main]\ndebug_index=9\n"},
        {"mixed line ends: the first one sets the style", "[x]\r\nk=v\n", 0, 0,
         "[x]\r\nk=v\n[Main]\r\ndebug_index=0\r\n"},
        {"value in double quotes", "[main]\r\ndebug_index=\"5\"\r\n", 5, 6,
         "[main]\r\ndebug_index=6\r\n"},
        {"value in single quotes, blanks around", "[main]\ndebug_index = '0x1F' \n", 31, 2,
         "[main]\ndebug_index = 2 \n"},
        {"blanks inside the quotes", "[main]\ndebug_index=\" 7 \"\n", 7, 7,
         "[main]\ndebug_index=7\n"},
        {"one quote only", "[main]\ndebug_index=\"5\n", 0, 0, "[main]\ndebug_index=0\n"},
        {"quotes that do not match", "[main]\ndebug_index=\"5'\n", 0, 0, "[main]\ndebug_index=0\n"},
        {"two pairs of quotes: one is dropped", "[main]\ndebug_index=\"\"5\"\"\n", 0, 0,
         "[main]\ndebug_index=0\n"},
        {"byte-order mark before the section", "\xEF\xBB\xBF[main]\r\ndebug_index=7\r\n", 7, 8,
         "\xEF\xBB\xBF[main]\r\ndebug_index=8\r\n"},
        {"byte-order mark, blanks before the section", "\xEF\xBB\xBF  [ Main ]\ndebug_index=$A\n",
         10, 1, "\xEF\xBB\xBF  [ Main ]\ndebug_index=1\n"},
        {"byte-order mark, key missing", "\xEF\xBB\xBF[main]\r\nother=1\r\n", 0, 4,
         "\xEF\xBB\xBF[main]\r\nother=1\r\ndebug_index=4\r\n"},
        {"byte-order mark only", "\xEF\xBB\xBF", 0, 3, "\xEF\xBB\xBF[Main]\r\ndebug_index=3\r\n"},
        {"byte-order mark inside the text is an ordinary byte",
         "[x]\n\xEF\xBB\xBF[main]\ndebug_index=7\n", 0, 0,
         "[x]\n\xEF\xBB\xBF[main]\ndebug_index=7\n[Main]\ndebug_index=0\n"},
        {"binary bytes", "\0\xFF\xFE[x]\r\n[main]\r\n\x80\0=1\r\ndebug_index=$10\r\n\xC3(\0\r\n"s,
         16, 17, "\0\xFF\xFE[x]\r\n[main]\r\n\x80\0=1\r\ndebug_index=17\r\n\xC3(\0\r\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(SettingsPath(), c.before);
        // No case expects 12345, so a load that leaves DebugIndex alone fails in all of them.
        myDbgTool::DebugIndex = 12345;
        myDbgTool::LoadDebugIndex(folder_.Folder());
        EXPECT_EQ(myDbgTool::DebugIndex, c.read);
        EXPECT_EQ(ReadBytes(SettingsPath()), c.before); // reading changes nothing
        myDbgTool::DebugIndex = c.written;
        myDbgTool::SaveDebugIndex(folder_.Folder());
        EXPECT_EQ(ReadBytes(SettingsPath()), c.after);
    }
}

// A folder, or (POSIX) a pipe, where the file should be: no file. Nothing is read from it,
// nothing is written, nothing raised, and the open never waits for a pipe's writer.
TEST_F(SettingsFileTest, SomethingOtherThanAFileInItsPlaceCountsAsNoFile) {
    const struct {
        const char* name;
        // ASSERT_EQ needs a function returning void, and its failure leaves only the lambda, not
        // the test around it.
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
#ifndef _WIN32
        {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(SettingsPath());
        // Taken before the load and the save, so the comparison below shows whether saving put a
        // regular file in place of the folder or pipe.
        const auto type = std::filesystem::status(SettingsPath()).type();
        myDbgTool::DebugIndex = 9;
        EXPECT_NO_THROW(myDbgTool::LoadDebugIndex(folder_.Folder()));
        EXPECT_EQ(myDbgTool::DebugIndex, 0);
        myDbgTool::DebugIndex = 4;
        EXPECT_NO_THROW(myDbgTool::SaveDebugIndex(folder_.Folder()));
        EXPECT_EQ(std::filesystem::status(SettingsPath()).type(), type);
        // The cases share one path, and mkfifo fails if the folder of the case before is still
        // there.
        std::filesystem::remove(SettingsPath());
    }
}

#ifndef _WIN32
// Runs `check` as user nobody: in a child process that gives up root first when this process
// runs as root (as CI does), in this process otherwise. `folder` and what it holds are given to
// nobody beforehand. Returns what the check reports (empty: passed).
std::string AsUnprivilegedUser(const std::filesystem::path& folder,
                               const std::function<std::string()>& check) {
    // Root may write a file whatever its permission bits say, so a check that expects a refusal
    // means something only under another user.
    if (::geteuid() != 0)
        return check();
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNoGroup = 65534;
    // Must happen while this process is still root. Changing the owner leaves the read and write
    // bits as they are, so a read-only file stays read-only for its new owner.
    if (::chown(folder.c_str(), kNobody, kNoGroup) != 0)
        return "cannot give the folder to nobody";
    // Covers the direct entries only; the content of subfolders would keep its owner.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (::chown(entry.path().c_str(), kNobody, kNoGroup) != 0)
            return "cannot give " + entry.path().string() + " to nobody";
    // Carries the failure text from the child to this process: report[0] is the end to read,
    // report[1] the end to write.
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    // Giving up root cannot be undone, so it is done in a child and the tests that follow keep
    // their rights.
    const pid_t child = ::fork();
    if (child < 0)
        return "cannot fork";
    if (child == 0) {
        ::close(report[0]);
        std::string failure;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The last test confirms that root is really gone.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0 ||
            ::geteuid() == 0) {
            failure = "cannot become user nobody";
        } else {
            // An exception that left this function would let the child carry on as a second copy
            // of the whole test run, so it is turned into a report.
            try {
                failure = check();
            } catch (const std::exception& error) {
                failure = std::string("raised: ") + error.what();
            }
        }
        // The child then leaves through _exit, which skips the exit handlers and the buffered
        // output inherited from the parent, so neither happens twice.
        const ssize_t ignored = ::write(report[1], failure.data(), failure.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    std::string failure;
    char chunk[256];
    ssize_t n;
    // The end of the pipe is seen only when all write ends are closed, hence the close of
    // report[1] above; without it this loop would wait forever. Reading comes before waitpid so
    // that a long report cannot block the child on a full pipe.
    while ((n = ::read(report[0], chunk, sizeof chunk)) > 0)
        failure.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    // A child killed by a signal leaves an empty report, which would otherwise count as passed.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the unprivileged child did not end normally";
    return failure;
}
#endif

TEST_F(SettingsFileTest, AReadOnlyFileFailsTheWriteAndKeepsItsContent) {
    const std::string content = "[main]\r\ndebug_index=5\r\n";
    WriteBytes(SettingsPath(), content);
    // Replaces the permission bits, so nobody keeps the right to write, not even the owner.
    std::filesystem::permissions(SettingsPath(), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    // Returns its finding as text and uses no EXPECT, since a failure recorded in a forked child
    // would never reach the test result of the parent.
    auto check = [&]() -> std::string {
        // Mode r+b asks for the right to write but neither creates nor empties the file. If it
        // opens, the refusal this test needs cannot happen.
        if (std::FILE* probe = std::fopen(SettingsPath().string().c_str(), "r+b")) {
            std::fclose(probe);
            return "this user may write the read-only file";
        }
        myDbgTool::LoadDebugIndex(folder_.Folder());
        if (myDbgTool::DebugIndex != 5)
            return "read " + std::to_string(myDbgTool::DebugIndex) + ", not 5";
        // Differs from the 5 in the file, so a write that got through would show in the final
        // comparison.
        myDbgTool::DebugIndex = 6;
        try {
            myDbgTool::SaveDebugIndex(folder_.Folder());
        } catch (const IoError&) {
            // The empty text means passed. Only IoError counts; another exception leaves the
            // lambda and fails the test.
            return {};
        }
        return "the write-back did not raise IoError";
    };
#ifdef _WIN32
    // Windows refuses to write a read-only file whoever asks; wine run as root does not. So the
    // file is also held open by "another program" that shares it for reading only, which wine
    // enforces too: whichever the system honours, the file cannot be written.
    HANDLE other = CreateFileA(SettingsPath().string().c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(check(), "");
    CloseHandle(other);
#else
    EXPECT_EQ(AsUnprivilegedUser(std::filesystem::path(folder_.Folder()), check), "");
#endif
    // The add option matters: without it the bits would be replaced by the owner's write bit
    // alone, and a user other than root could not read the file back on POSIX.
    std::filesystem::permissions(SettingsPath(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(ReadBytes(SettingsPath()), content);
}

TEST_F(SettingsFileTest, TensOfMegabytesAreReadAndRewrittenWhole) {
    // About 24 MB of keys in section main, the one that counts at its very end.
    std::string filler;
    // The lines are 29 to 34 bytes long and add up to 20,288,890 bytes, so the text is built
    // without growing the buffer again.
    filler.reserve(25'000'000);
    for (int i = 0; i < 600000; ++i)
        filler += "key" + std::to_string(i) + "=some value of the line\r\n";
    // The new value is two characters shorter than 0x1F, so everything behind it moves forward.
    // Section tail shows that it arrives whole and that no old bytes remain at the end.
    const std::string before = "[main]\r\n" + filler + "debug_index=0x1F\r\n[tail]\r\nz=1\r\n";
    WriteBytes(SettingsPath(), before);
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 31);
    myDbgTool::DebugIndex = 42;
    myDbgTool::SaveDebugIndex(folder_.Folder());
    // A plain comparison, because EXPECT_EQ would print both huge texts on a failure.
    EXPECT_TRUE(ReadBytes(SettingsPath()) ==
                "[main]\r\n" + filler + "debug_index=42\r\n[tail]\r\nz=1\r\n");
}

TEST_F(SettingsFileTest, AFileAboveTheLimitIsNeitherReadNorRewritten) {
    WriteBytes(SettingsPath(), "[main]\r\ndebug_index=7\r\n");
    // One byte over the limit, the smallest size that must be refused. The cast comes first so
    // that the addition is done in the wide type.
    const auto size = static_cast<std::uintmax_t>(IniFile::kMaxFileBytes) + 1;
    // Growing the file fills it with zero bytes and keeps the valid debug_index=7 at its start, so
    // reading 0 shows that the file was refused and not searched.
    std::filesystem::resize_file(SettingsPath(), size);
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 0);
    // Unlike a missing file, one that is too large makes the save raise an error, so the caller
    // learns that the number was not stored.
    EXPECT_THROW(myDbgTool::SaveDebugIndex(folder_.Folder()), IoError);
    EXPECT_EQ(std::filesystem::file_size(SettingsPath()), size);
}

} // namespace
} // namespace reflash
