// reflash-cli on random command lines built from its grammar (options, values, junk,
// duplicates, option-like values), each run as a process on a prompt virtual plate: whenever a
// write frame reached the plate, the value written is the decimal value typed (3 when none was)
// and the exit code is one a write can give; no run hangs.
//
// REFLASH_PROPERTY_RUNS sets the number of runs (default 160; 40 under Windows) and
// REFLASH_PROPERTY_SEED the seed, for a longer search on request.
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

namespace reflash::test {
namespace {

#if defined(_WIN32)
// wine starts processes slowly, and refuses some when many start at once, also the other
// tests' that run beside this one: one run at a time.
constexpr long kDefaultRuns = 40;
constexpr int kWorkers = 1;
#else
constexpr long kDefaultRuns = 160;
constexpr int kWorkers = 8;
#endif

// A plate that answers at once: a run takes only the road's own pauses.
constexpr const char* kPromptPlate = "[plate]\nanswer_delay = 0ms\nbyte_time = 0ns\n";

long EnvironmentNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::vector<std::string> RandomArguments(std::mt19937& random) {
    static const std::vector<std::string> commands = {"reset", "reset", "reset", "list",
                                                      "read",  "erase", ""};
    static const std::vector<std::string> options = {
        "--value",         "--value",   "--value", "--serial",    "--verify",  "--dry-run",
        "--address",       "--count",   "--json",  "--quiet",     "--retries", "--timeout",
        "--hardware-only", "--backend", "-v",      "--verify=no", "--value="};
    static const std::vector<std::string> values = {
        "0",      "3",        "7",        "10",   "010",   "007",
        "00",     "11",       "0x5",      "+5",   " 5",    "5 ",
        "1e1",    "",         "-1",       "255",  "256",   "99999999999999999999",
        "--json", "--verify", "VBP00001", "auto", "maker", "x",
        "1",      "16"};
    auto pick = [&random](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    std::vector<std::string> arguments;
    const std::string command = pick(commands);
    if (!command.empty())
        arguments.push_back(command);
    const int count = std::uniform_int_distribution<int>(0, 5)(random);
    for (int i = 0; i < count; ++i) {
        const std::string option = pick(options);
        if (option.back() == '=') {
            arguments.push_back(option + pick(values));
            continue;
        }
        arguments.push_back(option);
        // Most options get a value; sometimes a flag gets one, or a value goes missing.
        const bool takesValue = option != "--verify" && option != "--dry-run" &&
                                option != "--json" && option != "--quiet" && option != "-v" &&
                                option != "--hardware-only" && option != "--verify=no";
        if (takesValue != (std::uniform_int_distribution<int>(0, 9)(random) == 0))
            arguments.push_back(pick(values));
    }
    return arguments;
}

struct Outcome {
    std::vector<std::string> arguments;
    CliRun run;
    std::vector<int> written; // the value of each write frame the plate received
};

// The value a write must carry: the last --value typed, when it is decimal digits only; -1 when
// the last one is not (no write may then happen); 3 when none was typed.
int ExpectedValue(const std::vector<std::string>& arguments) {
    std::optional<std::string> last;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--value" && i + 1 < arguments.size())
            last = arguments[i + 1];
        else if (arguments[i].rfind("--value=", 0) == 0)
            last = arguments[i].substr(8);
    }
    if (!last)
        return 3;
    if (last->empty() || last->find_first_not_of("0123456789") != std::string::npos ||
        last->size() > 4)
        return -1;
    return std::stoi(*last);
}

TEST(CliProperty, AWriteCarriesTheDecimalValueTypedAndEndsWithAWritesExitCode) {
    const long runs = EnvironmentNumber("REFLASH_PROPERTY_RUNS", kDefaultRuns);
    const auto seed = static_cast<uint32_t>(EnvironmentNumber("REFLASH_PROPERTY_SEED", 20261224));
    std::mt19937 random(seed);
    std::vector<std::vector<std::string>> lines;
    for (long i = 0; i < runs; ++i)
        lines.push_back(RandomArguments(random));

    // The runs mostly sleep through the road's pauses: several at a time. A program file being
    // copied must not be open in another thread while it starts a process: the child would
    // hold the copy's descriptor and the copy could not be started ("text file busy").
    std::vector<Outcome> outcomes(lines.size());
    std::atomic<size_t> next{0};
    std::mutex copyOrStart;
    // Built once: compiling a pattern fills the locale's shared tables, which is no business
    // for several threads at once (ThreadSanitizer says so); matching only reads them.
    const std::regex write("FT_Write [^\n]* bytes=0b 10 01 ([0-9a-f]{2}) ff");
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < lines.size();) {
                std::unique_lock<std::mutex> lock(copyOrStart);
                CliFolder folder(kPromptPlate);
                ChildOptions options;
                options.arguments = {"--trace", folder.Path("trace.txt").string()};
                options.arguments.insert(options.arguments.end(), lines[i].begin(), lines[i].end());
                options.output = folder.Path("out.txt");
                options.errors = folder.Path("err.txt");
                options.ownConsole = true;
                auto cli = std::make_unique<ChildProcess>(folder.Path(kCliName), options);
                // A start the system refused (wine, seldom) is no run of the program: once more.
                for (int again = 0; again < 3 && !cli->Started(); ++again)
                    cli = std::make_unique<ChildProcess>(folder.Path(kCliName), options);
                lock.unlock();
                Outcome& outcome = outcomes[i];
                outcome.arguments = lines[i];
                outcome.run.exitCode = cli->WaitForExit(In(std::chrono::minutes(2))).value_or(-1);
                // A death by a signal is no exit code.
                if ((outcome.run.signal = cli->Signal()) != 0)
                    outcome.run.exitCode = -1;
                outcome.run.err = cli->Started() ? ReadBytes(options.errors) : cli->Failure();
                const std::string trace = ReadBytes(folder.Path("trace.txt"));
                for (std::sregex_iterator it(trace.begin(), trace.end(), write), end; it != end;
                     ++it)
                    outcome.written.push_back(std::stoi((*it)[1].str(), nullptr, 16));
            }
        });
    for (auto& worker : workers)
        worker.join();

    int writes = 0;
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " +
                     ::testing::PrintToString(outcome.arguments) + "\n" + outcome.run.err);
        ASSERT_EQ(outcome.run.signal, 0) << "the run ended by a signal";
        ASSERT_NE(outcome.run.exitCode, -1) << "the run did not end within its deadline";
        if (outcome.written.empty())
            continue;
        ++writes;
        EXPECT_EQ(outcome.written.size(), 1u);
        EXPECT_EQ(outcome.written.front(), ExpectedValue(outcome.arguments));
        EXPECT_TRUE(outcome.run.exitCode == 0 || outcome.run.exitCode == 6 ||
                    outcome.run.exitCode == 7)
            << "exit " << outcome.run.exitCode;
    }
    // The grammar reaches the plate often enough for the property to say something.
    EXPECT_GE(writes, static_cast<int>(runs / 20));
}

} // namespace
} // namespace reflash::test
