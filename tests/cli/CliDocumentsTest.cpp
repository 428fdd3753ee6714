// What --help, the manual page, the user guide, the scripting page and the JSON Schema say of the
// program's exit codes and options, held to the code's own table and to CLI11's registrations.
#include "CliProcess.h"

#include "cli/Cli.h"
#include "cli/ExitCodes.h"
#include "cli/Outcomes.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace reflash::test {
namespace {

using ::testing::HasSubstr;

std::string Source(const std::string& path) {
    std::ifstream file(std::string(REFLASH_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << path;
    return text.str();
}

// The text from the first line that starts with `from` to the next that starts with `to`.
std::string Section(const std::string& text, const std::string& from, const std::string& to) {
    const size_t start = text.find("\n" + from);
    if (start == std::string::npos)
        return {};
    const size_t end = text.find("\n" + to, start + 1);
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// Every whole number the pattern's first group catches, in each line of `text`.
std::set<int> Codes(const std::string& text, const std::regex& pattern) {
    std::set<int> codes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, pattern))
            codes.insert(std::stoi(match[1]));
    }
    return codes;
}

std::set<int> TableCodes() {
    std::set<int> codes;
    for (const auto& exit : cli::kExitCodes)
        codes.insert(exit.code);
    return codes;
}

// A manual page's text with its escapes and font changes taken out.
std::string Plain(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

TEST(CliDocuments, EveryExitCodeOfTheTableIsInEachDocumentAndNoOther) {
    const std::set<int> table = TableCodes();
    // --help is made from the table.
    CliFolder folder("[plate]\n");
    const CliRun help = folder.Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr(cli::ExitCodesHelp()));

    const std::string manual =
        Section(Source("packaging/linux/reflash-cli.1.in"), ".SH EXIT STATUS", ".SH");
    EXPECT_EQ(Codes(manual, std::regex(R"(^\.B (\d+)$)")), table) << manual;

    const std::string guide = Section(Source("packaging/doc/README.txt.in"), "Exit codes", "The ");
    EXPECT_EQ(Codes(guide, std::regex(R"(^ {1,3}(\d+) {2,}\S)")), table) << guide;

    const std::string page = Section(Source("docs/scripting.md"), "| exit code |", "\n");
    EXPECT_EQ(Codes(page, std::regex(R"(^\| (\d+) \|)")), table) << page;

    // The schema also takes Linux's other endings, 128 + the signal.
    const auto schema = nlohmann::json::parse(Source("src/cli/reflash-cli.schema.json"));
    std::set<int> schemaCodes;
    for (const auto& code : schema["$defs"]["exit_code"]["enum"])
        schemaCodes.insert(code.get<int>());
    std::set<int> expected = table;
    expected.insert(cli::kSignalExitCodes.begin(), cli::kSignalExitCodes.end());
    EXPECT_EQ(schemaCodes, expected);
}

// Every word the pattern's first group catches, in each line of `text`.
std::set<std::string> Words(const std::string& text, const std::regex& pattern) {
    std::set<std::string> words;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, pattern))
            words.insert(match[1]);
    }
    return words;
}

TEST(CliDocuments, EveryReasonOfTheTableIsInEachDocumentAndNoOther) {
    std::set<std::string> table;
    for (const auto& reason : cli::kReasons)
        table.insert(reason.word);
    EXPECT_EQ(table.size(), cli::kReasons.size()) << "a word twice";

    const std::string manual =
        Section(Source("packaging/linux/reflash-cli.1.in"), ".SH OUTCOMES AND REASONS", ".SH");
    EXPECT_EQ(Words(manual, std::regex(R"(^\.B ([a-z_]+)$)")), table) << manual;

    const std::string page = Section(Source("docs/scripting.md"), "| reason |", "\n\n");
    EXPECT_EQ(Words(page, std::regex(R"(^\| `([a-z_]+)` \|)")), table) << page;

    const auto schema = nlohmann::json::parse(Source("src/cli/reflash-cli.schema.json"));
    std::set<std::string> schemaWords;
    for (const auto& word : schema["$defs"]["reason"]["oneOf"][1]["enum"])
        schemaWords.insert(word.get<std::string>());
    EXPECT_EQ(schemaWords, table);
    // Every exit code's own reason is in the table.
    for (const auto& exit : cli::kExitCodes) {
        const std::string reason = cli::DefaultReason(exit.code);
        if (!reason.empty()) {
            EXPECT_EQ(table.count(reason), 1u) << exit.code << " " << reason;
        }
    }
}

// The manual's OPTIONS entries: the names each one documents and the commands it names, none
// for the options of every command.
struct ManualEntry {
    std::string header;
    std::set<std::string> commands;
};

std::vector<ManualEntry> ManualOptions() {
    const std::string options =
        Plain(Section(Source("packaging/linux/reflash-cli.1.in"), ".SH OPTIONS", ".SH EXIT"));
    std::vector<ManualEntry> entries;
    std::istringstream lines(options);
    bool header = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == ".TP") {
            entries.emplace_back();
            header = true;
        } else if (header && !entries.empty()) {
            entries.back().header = line;
            header = false;
        } else if (!entries.empty() && entries.back().commands.empty()) {
            std::smatch scope;
            if (std::regex_search(line, scope, std::regex(R"(^\(([a-z, ]+)\))"))) {
                std::istringstream names(scope[1].str());
                for (std::string name; std::getline(names >> std::ws, name, ',');)
                    entries.back().commands.insert(name);
            }
        }
    }
    return entries;
}

bool NamesOption(const std::string& text, const std::string& name) {
    return std::regex_search(text, std::regex("(^|[^-a-z])" + name + "($|[^-a-z])"));
}

TEST(CliDocuments, EveryRegisteredOptionIsInTheManualAndTheUserGuide) {
    const std::vector<ManualEntry> manual = ManualOptions();
    ASSERT_GT(manual.size(), 10u);
    const std::string guide =
        Section(Source("packaging/doc/README.txt.in"), "4. reflash-cli in brief", "Exit codes");
    const std::string common = Section(guide, "Options of every command", "\n");
    const std::vector<cli::RegisteredOption> options = cli::RegisteredOptions();
    ASSERT_GT(options.size(), 20u);
    for (const auto& option : options) {
        SCOPED_TRACE((option.command.empty() ? "every command" : option.command) + " " +
                     option.name);
        const bool inManual =
            std::any_of(manual.begin(), manual.end(), [&](const ManualEntry& entry) {
                return NamesOption(entry.header, option.name) &&
                       (option.command.empty() ? entry.commands.empty()
                                               : entry.commands.count(option.command) > 0);
            });
        EXPECT_TRUE(inManual) << "no OPTIONS entry of the manual page documents it";
        if (option.name == "--help" || option.name == "--version")
            continue; // the guide's synopsis has a line of their own
        const std::string where =
            option.command.empty()
                ? common
                : Section(guide, "  reflash-cli " + option.command, "  reflash-cli");
        EXPECT_TRUE(NamesOption(where, option.name)) << "not in the user guide:\n" << where;
    }
}

} // namespace
} // namespace reflash::test
