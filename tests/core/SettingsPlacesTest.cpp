// Where a run keeps its settings file and its log: beside the program when this user may write
// there, else the machine's settings, then the user's, and the user's log.
#include "app/Startup.h"
#include "app/globales.h"
#include "app/myDbgTool.h"
#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"
#include "platform/Places.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
namespace fs = std::filesystem;

// Places in a temporary folder, with the answer to "may this user write there" given.
class FakePlaces final : public Places {
public:
    bool MayCreateFilesIn(const fs::path& folder) const override {
        asked = folder;
        return writable;
    }
    std::optional<fs::path> MachineConfigFolder() const override { return machine; }
    std::optional<fs::path> UserConfigFolder() const override { return user; }
    std::optional<fs::path> UserStateFolder() const override { return state; }

    bool writable = true;
    std::optional<fs::path> machine, user, state;
    mutable fs::path asked;
};

// A window that notes the value read and leaves another (or the same) for the write-back.
class ValueHost final : public ApplicationHost {
public:
    void InitialiseApplication() override {}
    void CreateMainWindow() override {}
    int RunMessageLoop() override {
        read = myDbgTool::DebugIndex;
        if (leave)
            myDbgTool::DebugIndex = *leave;
        if (duringLoop)
            duringLoop();
        return 0;
    }
    int32_t read = -1;
    std::optional<int32_t> leave;
    std::function<void()> duringLoop;
};

class SettingsPlacesTest : public ::testing::Test {
protected:
    SettingsPlacesTest() : ports_(Ports{nullptr, &shell_, nullptr, nullptr}) {
        fs::create_directories(root_ / "bin");
        places_.machine = root_ / "machine";
        places_.user = root_ / "user";
        places_.state = root_ / "state";
        fs::create_directories(*places_.machine);
    }
    ~SettingsPlacesTest() override {
        globales::Start("");
        globales::Stop();
    }

    std::string Exe() const { return (root_ / "bin" / "reflash.exe").string(); }
    fs::path Beside() const { return root_ / "bin" / "KESTRA.INI"; }
    fs::path Machine() const { return *places_.machine / "KESTRA.INI"; }
    fs::path User() const { return root_ / "user" / "KESTRA.INI"; }
    // A file's bytes, or "-" when nothing is there.
    static std::string Content(const fs::path& file) {
        return fs::exists(file) ? ReadBytes(file) : "-";
    }
    static void Put(const fs::path& file, const std::string& bytes) {
        if (bytes != "-")
            WriteBytes(file, bytes);
    }

    TempFolder root_;
    RecordingShell shell_;
    ScopedPorts ports_;
    FakePlaces places_;
};

TEST_F(SettingsPlacesTest, TheFolderDecidesWhereTheSettingsAreReadAndWrittenBack) {
    const std::string beside = "[main]\r\ndebug_index=5\r\n";
    const std::string machine = "; for every user\n[Main]\ndebug_index=0x1F\n";
    const struct {
        const char* name;
        bool writable;
        std::string user; // before ("-": none)
        std::optional<int32_t> leave;
        int32_t read;
        std::string besideAfter, userAfter;
    } cases[] = {
        {"writable: beside the program, as always", true, "[main]\ndebug_index=9\n", 12, 5,
         "[main]\r\ndebug_index=12\r\n", "[main]\ndebug_index=9\n"},
        {"not writable, only the machine's: the user's file is made to keep it",
         false,
         "-",
         {},
         31,
         beside,
         "[Main]\r\ndebug_index=31\r\n"},
        {"the user's value wins and is written back", false, "[main]\ndebug_index=9\n", 12, 9,
         beside, "[main]\ndebug_index=12\n"},
        {"a user's file without the key: the machine's value, then the key added",
         false,
         "[main]\nother=1\n",
         {},
         31,
         beside,
         "[main]\nother=1\ndebug_index=31\n"},
        {"a user's value that is not a number is still the user's",
         false,
         "[main]\ndebug_index=x\n",
         {},
         0,
         beside,
         "[main]\ndebug_index=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Beside(), beside);
        WriteBytes(Machine(), machine);
        fs::remove_all(root_ / "user");
        if (c.user != "-") {
            fs::create_directories(root_ / "user");
            Put(User(), c.user);
        }
        places_.writable = c.writable;
        ValueHost host;
        host.leave = c.leave;
        EXPECT_EQ(RunProgram(Exe(), host, places_), 0);
        EXPECT_EQ(host.read, c.read);
        EXPECT_EQ(places_.asked.parent_path(), root_ / "bin"); // the program's own folder
        EXPECT_EQ(Content(Beside()), c.besideAfter);
        EXPECT_EQ(Content(Machine()), machine); // never written
        EXPECT_EQ(Content(User()), c.userAfter);
    }
}

TEST_F(SettingsPlacesTest, NotWritableWithNeitherFileNothingAppears) {
    places_.writable = false;
    WriteBytes(Beside(), "[main]\r\ndebug_index=5\r\n"); // not read once installed
    ValueHost host;
    host.leave = 4;
    EXPECT_EQ(RunProgram(Exe(), host, places_), 0);
    EXPECT_EQ(host.read, 0);
    EXPECT_FALSE(fs::exists(root_ / "user"));
    EXPECT_FALSE(fs::exists(Machine()));
    EXPECT_EQ(ReadBytes(Beside()), "[main]\r\ndebug_index=5\r\n");

    // Without a user's place (no HOME) the machine's value is read and nothing is written.
    places_.user.reset();
    WriteBytes(Machine(), "[main]\ndebug_index=7\n");
    EXPECT_EQ(RunProgram(Exe(), host, places_), 0);
    EXPECT_EQ(host.read, 7);
    EXPECT_EQ(ReadBytes(Machine()), "[main]\ndebug_index=7\n");
    EXPECT_FALSE(fs::exists(root_ / "user"));
}

TEST_F(SettingsPlacesTest, AUserPlaceThatCannotBeMadeIsReportedAfterTheRun) {
    places_.writable = false;
    WriteBytes(Machine(), "[main]\ndebug_index=7\n");
    WriteBytes(root_ / "user", "a file where the user's folder would be");
    ValueHost host;
    EXPECT_THROW(RunProgram(Exe(), host, places_), IoError);
    EXPECT_EQ(host.read, 7);
    EXPECT_EQ(ReadBytes(Machine()), "[main]\ndebug_index=7\n");
}

TEST_F(SettingsPlacesTest, TheLogIsBesideTheProgramOrInTheUsersStateFolder) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "not writable");
        const fs::path beside = root_ / "bin" / "_zvLib.log";
        const fs::path user = *places_.state / "_zvLib.log";
        fs::create_directories(*places_.state);
        WriteBytes(beside, "");
        WriteBytes(user, "");
        places_.writable = writable;
        ValueHost host;
        host.duringLoop = [] {
            globales::LogToFile = true;
            WriteLog("kvGetImage");
        };
        EXPECT_EQ(RunProgram(Exe(), host, places_), 0);
        EXPECT_EQ(ReadBytes(writable ? beside : user), "kvGetImage\r\n");
        EXPECT_EQ(ReadBytes(writable ? user : beside), "");
    }
    // No state folder known: the line goes nowhere, and nothing fails.
    places_.writable = false;
    places_.state.reset();
    ValueHost host;
    host.duringLoop = [] {
        globales::LogToFile = true;
        WriteLog("kvGetImage");
    };
    EXPECT_EQ(RunProgram(Exe(), host, places_), 0);
}

// Sets (or, with nullopt, removes) an environment variable for the scope, then puts it back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<fs::path>& value) : name_(name) {
#ifdef _WIN32
        if (const wchar_t* old = _wgetenv(fs::path(name).c_str()))
            old_ = fs::path(old);
#else
        if (const char* old = std::getenv(name))
            old_ = fs::path(old);
#endif
        Set(value);
    }
    ~ScopedVariable() {
        Set(old_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void Set(const std::optional<fs::path>& value) const {
#ifdef _WIN32
        _wputenv_s(fs::path(name_).c_str(), value ? value->c_str() : L"");
#else
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<fs::path> old_;
};

#ifndef _WIN32
TEST(SystemPlacesTest, XdgVariablesThatAreNotAbsoluteAreIgnored) {
    using Lookup = std::optional<fs::path> (*)();
    const struct {
        const char* variable;
        Lookup lookup;
        const char* fallback;
    } places[] = {
        {"XDG_CONFIG_HOME", &UserConfigFolder, "/home/tech/.config/reflash"},
        {"XDG_STATE_HOME", &UserStateFolder, "/home/tech/.local/state/reflash"},
        {"XDG_DATA_HOME", &UserDataFolder, "/home/tech/.local/share/reflash"},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.variable);
        const struct {
            std::optional<fs::path> value, home;
            std::optional<fs::path> folder;
        } cases[] = {
            {"/srv/tech", "/home/tech", fs::path("/srv/tech/reflash")},
            {std::nullopt, "/home/tech", fs::path(place.fallback)},
            {"", "/home/tech", fs::path(place.fallback)},
            {"relative/dir", "/home/tech", fs::path(place.fallback)},
            {"~/cfg", "/home/tech", fs::path(place.fallback)},
            {"/srv/tech", std::nullopt, fs::path("/srv/tech/reflash")},
            {std::nullopt, std::nullopt, std::nullopt},
            {"relative", "", std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE((c.value ? c.value->string() : "(unset)") + ", HOME " +
                         (c.home ? c.home->string() : "(unset)"));
            const ScopedVariable variable(place.variable, c.value);
            const ScopedVariable home("HOME", c.home);
            EXPECT_EQ(place.lookup(), c.folder);
        }
    }
    EXPECT_EQ(MachineConfigFolder(), fs::path("/etc/reflash"));
}
#else
TEST(SystemPlacesTest, WindowsVariablesAreReadWide) {
    // A user name outside the ANSI code page stays whole.
    const fs::path local = u8"C:\\Users\\Jos\u00e9-\u7528\u6237\\AppData\\Local";
    const ScopedVariable localAppData("LOCALAPPDATA", local);
    const ScopedVariable programData("ProgramData", fs::path(L"D:\\Shared Data"));
    const fs::path user = local / L"Reflash";
    EXPECT_EQ(user.wstring(), L"C:\\Users\\Jos\u00e9-\u7528\u6237\\AppData\\Local\\Reflash");
    EXPECT_EQ(UserConfigFolder(), user);
    EXPECT_EQ(UserStateFolder(), user);
    EXPECT_EQ(UserDataFolder(), user);
    EXPECT_EQ(MachineConfigFolder(), fs::path(L"D:\\Shared Data\\Reflash"));
    const ScopedVariable noLocal("LOCALAPPDATA", std::nullopt);
    const ScopedVariable noData("ProgramData", std::nullopt);
    EXPECT_EQ(UserConfigFolder(), std::nullopt);
    EXPECT_EQ(MachineConfigFolder(), std::nullopt);
}
#endif

// The system's places end to end, under a user's folder whose name the code page cannot spell:
// the settings and the log are found and made there.
TEST_F(SettingsPlacesTest, TheUsersFilesAreReachedUnderAnyName) {
    class NotWritable final : public Places {
    public:
        bool MayCreateFilesIn(const fs::path&) const override { return false; }
        std::optional<fs::path> MachineConfigFolder() const override {
            return reflash::MachineConfigFolder();
        }
        std::optional<fs::path> UserConfigFolder() const override {
            return reflash::UserConfigFolder();
        }
        std::optional<fs::path> UserStateFolder() const override {
            return reflash::UserStateFolder();
        }
    } installed;
    const fs::path home = root_ / "home" / fs::path(u8"Jos\u00e9-\u7528\u6237");
#ifdef _WIN32
    const ScopedVariable local("LOCALAPPDATA", home / "Local");
    const ScopedVariable machineData("ProgramData", root_ / "ProgramData");
    const fs::path machine = root_ / "ProgramData" / "Reflash" / "KESTRA.INI";
    const fs::path user = home / "Local" / "Reflash";
    const fs::path state = user;
#else
    const ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
    const ScopedVariable stateHome("XDG_STATE_HOME", std::nullopt);
    const ScopedVariable homeVariable("HOME", home);
    const fs::path machine = "/etc/reflash/KESTRA.INI"; // not this test's to make
    const fs::path user = home / ".config" / "reflash";
    const fs::path state = home / ".local" / "state" / "reflash";
#endif
    fs::create_directories(user);
    fs::create_directories(state);
    WriteBytes(user / "KESTRA.INI", "[main]\r\ndebug_index=0x1F\r\n");
    WriteBytes(state / "_zvLib.log", "");
    ValueHost host;
    host.leave = 32;
    host.duringLoop = [] {
        globales::LogToFile = true;
        WriteLog("kivra_Read_Data");
    };
    EXPECT_EQ(RunProgram(Exe(), host, installed), 0);
    EXPECT_EQ(host.read, 31);
    EXPECT_EQ(ReadBytes(user / "KESTRA.INI"), "[main]\r\ndebug_index=32\r\n");
    EXPECT_EQ(ReadBytes(state / "_zvLib.log"), "kivra_Read_Data\r\n");
#ifdef _WIN32
    // Only the machine's file: the user's folder and file are made under the wide name.
    fs::remove_all(home);
    fs::create_directories(machine.parent_path());
    WriteBytes(machine, "[main]\r\ndebug_index=7\r\n");
    host.leave.reset();
    EXPECT_EQ(RunProgram(Exe(), host, installed), 0);
    EXPECT_EQ(host.read, 7);
    EXPECT_EQ(ReadBytes(user / "KESTRA.INI"), "[Main]\r\ndebug_index=7\r\n");
#else
    (void)machine;
#endif
}

TEST(MayCreateFilesInTest, AnswersForThisUserAndLeavesNothingBehind) {
    TempFolder folder;
    const fs::path path = folder / "x";
    fs::create_directory(path);
    EXPECT_TRUE(MayCreateFilesIn(path));
    EXPECT_TRUE(fs::is_empty(path)); // the probe, where there is one, is gone
    EXPECT_FALSE(MayCreateFilesIn(folder / "missing"));
    WriteBytes(folder / "file", "");
    EXPECT_FALSE(MayCreateFilesIn(folder / "file"));
}

} // namespace
} // namespace reflash
