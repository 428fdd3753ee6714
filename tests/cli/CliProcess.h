#pragma once
// Runs reflash-cli as a process of its own, from a folder that holds a copy of the program, of
// the drop-in library and of the plates file, with its standard output and error captured.
#include "CliSchema.h"
#include "JsonSchema.h"
#include "support/ChildProcess.h"
#include "support/DropInFolder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace reflash::test {

struct CliRun {
    // -1 when the program did not exit by itself: a signal ended it, or it did not end in time.
    int exitCode = -1;
    // The signal that ended it, 0 when it exited.
    int signal = 0;
    std::string out;
    std::string err;
};

#if defined(_WIN32)
constexpr const char* kCliName = "reflash-cli.exe";
constexpr const char* kLibraryName = "FTD2XX.DLL";
#else
constexpr const char* kCliName = "reflash-cli";
constexpr const char* kLibraryName = "libftd2xx.so";
#endif

inline CliRun RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& outputFolder) {
    // Files of their own for each run: a process that has just ended may still hold the last.
    static std::atomic<int> counter{0};
    const int runs = ++counter;
    ChildOptions options;
    options.arguments = arguments;
    options.output = outputFolder / ("stdout-" + std::to_string(runs) + ".txt");
    options.errors = outputFolder / ("stderr-" + std::to_string(runs) + ".txt");
    // A console of its own: the Ctrl+C that a plate sends reaches the program alone.
    options.ownConsole = true;
    CliRun run;
    std::string failure;
    {
        ChildProcess cli(program, options);
        if (const auto code = cli.WaitForExit(In(std::chrono::minutes(2)))) {
            run.signal = cli.Signal();
            if (run.signal == 0)
                run.exitCode = *code;
            else
                failure = "(ended by signal " + std::to_string(run.signal) + ")";
        } else
            failure = cli.Failure().empty() ? "(no exit within 2 minutes)" : cli.Failure();
    }
    run.out = ReadBytes(options.output);
    // A run that gives no exit code says why, for the test's message.
    run.err = ReadBytes(options.errors) + failure;
#if defined(_WIN32)
    // A console program's text output ends its lines with CR LF.
    for (std::string* text : {&run.out, &run.err})
        for (size_t at; (at = text->find("\r\n")) != std::string::npos;)
            text->erase(at, 1);
#endif
    return run;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How often `part` stands in `text`.
inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The library calls of a trace, each without its time, a folded run of identical calls
// ("<first>..<last> <call> x<count>") given back as that many calls; the header ("# ...") and
// the exit line left out.
inline std::vector<std::string> TraceCalls(const std::string& trace) {
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        std::string call = line.substr(blank + 1);
        if (call.rfind("FT_", 0) != 0)
            continue;
        size_t count = 1;
        if (line.substr(0, blank).find("..") != std::string::npos) {
            const size_t x = call.rfind(" x");
            count = std::stoul(call.substr(x + 2));
            call.resize(x);
        }
        calls.insert(calls.end(), count, call);
    }
    return calls;
}

// A folder of its own with reflash-cli, the drop-in library and, when given, its plates file.
class CliFolder : public DropInFolder {
public:
    explicit CliFolder(const std::string& plates = {}, bool withPlatesFile = true,
                       bool withLibrary = true) {
        const auto program = TestProgramFolder() / "program";
        Put(program / kCliName, kCliName);
        if (withLibrary)
            Put(program / kLibraryName, kLibraryName);
        if (withPlatesFile)
            WritePlates(plates);
    }

    // Runs the program; with --json its document is checked against the program's schema.
    CliRun Run(const std::vector<std::string>& arguments) const {
        CliRun run = RunProcess(Path(kCliName), arguments, Path("."));
        if (std::find(arguments.begin(), arguments.end(), "--json") != arguments.end())
            ExpectSchemaValid(run.out);
        else if (std::find(arguments.begin(), arguments.end(), "--json-lines") != arguments.end())
            ExpectLinesSchemaValid(run.out);
        return run;
    }

    // Each line on standard output is one compact document that follows the schema; the last
    // is the summary, or the one line is a usage error.
    static void ExpectLinesSchemaValid(const std::string& out) {
        std::istringstream lines(out);
        std::string line, last;
        size_t count = 0;
        while (std::getline(lines, line)) {
            EXPECT_EQ(line.find_first_of("\n\t"), std::string::npos);
            ExpectSchemaValid(line);
            last = line;
            ++count;
        }
        const auto summary = nlohmann::json::parse(last, nullptr, false);
        const bool usage = count == 1 && !summary.is_discarded() &&
                           summary.value("exit_code", 0) == 2 && !summary.contains("type");
        EXPECT_TRUE(usage || (!summary.is_discarded() && summary.value("type", "") == "summary"))
            << out;
    }

    // The document on standard output follows reflash-cli.schema.json.
    static void ExpectSchemaValid(const std::string& out) {
        static const JsonSchema schema(nlohmann::json::parse(kCliSchema));
        const auto document = nlohmann::json::parse(out, nullptr, false);
        if (document.is_discarded()) {
            ADD_FAILURE() << "not one JSON document:\n" << out;
            return;
        }
        std::string faults;
        for (const std::string& fault : schema.Validate(document))
            faults += fault + "\n";
        EXPECT_EQ(faults, "") << "against reflash-cli.schema.json:\n" << out;
    }
};

#if !defined(_WIN32)
// The processes running the program of `folder`, found by their executable.
inline std::vector<pid_t> ProgramsOf(const CliFolder& folder) {
    std::vector<pid_t> found;
    const auto program = std::filesystem::canonical(folder.Path(kCliName));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) == program)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}
#endif

} // namespace reflash::test
