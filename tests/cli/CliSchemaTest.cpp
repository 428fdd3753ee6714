// reflash-cli's JSON Schema beyond the documents on standard output: the line the station
// appends to its log per plate is a document of the schema's own ($defs/log_line).
#include "CliProcess.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

constexpr const char* kLogLine = "#/$defs/log_line";

const JsonSchema& Schema() {
    static const JsonSchema schema(Json::parse(kCliSchema));
    return schema;
}

// The log's lines, each checked against the schema's log line.
std::vector<Json> LogLines(const CliFolder& folder) {
    std::vector<Json> lines;
    for (const std::string& line : Lines(ReadBytes(folder.Path("station.log")))) {
        lines.push_back(Json::parse(line));
        EXPECT_THAT(Schema().Validate(lines.back(), kLogLine), IsEmpty()) << line;
    }
    return lines;
}

std::vector<Json> Plates(const std::vector<Json>& lines) {
    std::vector<Json> plates;
    for (const Json& line : lines)
        if (line["event"] == "plate")
            plates.push_back(line);
    return plates;
}

TEST(CliSchema, TheStationsLogLinesFollowTheSchema) {
    // Done, skipped (another card type), read back wrong, not found: what a plate's result
    // lacks is null in its line.
    CliFolder folder("[plate]\nserial = GOOD\n"
                     "[plate]\nserial = OTHER\ncard_type = 89\n"
                     "[plate]\nserial = FORGET\nfault = forget cmd=11 at=16\n"
                     "[plate]\nserial = SILENT\nfault = silent cmd=10\n");
    CliRun run = folder.Run({"station", "--count", "3", "--interval", "20", "--log",
                             folder.Path("station.log").string()});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    std::vector<Json> lines = LogLines(folder);
    ASSERT_EQ(lines.size(), 6u) << "the start, a line per plate, the stop";
    lines = Plates(lines);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["exit_code"], 0);
    EXPECT_EQ(lines[1]["identity"], nullptr) << "skipped before its identity was read";
    EXPECT_EQ(lines[2]["read_back"], 0);
    EXPECT_EQ(lines[3]["description"], nullptr) << "not found";

    // A plate whose own trace could not be created: its one attempt failed before anything
    // was sent.
    CliFolder untraced("[plate]\nserial = GOOD\n");
    run = untraced.Run({"station", "--count", "1", "--interval", "20", "--log",
                        untraced.Path("station.log").string(), "--trace",
                        untraced.Path("missing/trace-{serial}.txt").string()});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    lines = Plates(LogLines(untraced));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["exit_code"], 2);
    ASSERT_EQ(lines[0]["attempts"].size(), 1u);
    EXPECT_EQ(lines[0]["attempts"][0]["exit_code"], 2);
    EXPECT_EQ(lines[0]["ret_code"], nullptr);
}

// A plate whose own trace cannot be created has the result of any other plate, with the
// reason, in each format (the runs check their output against the schema); nothing is sent.
TEST(CliSchema, APlateWithoutItsTraceHasTheUsualResult) {
    CliFolder folder("[plate]\nserial = GOOD\n[plate]\nserial = SECOND\n");
    const std::string trace = folder.Path("missing/trace-{serial}.txt").string();
    CliRun run = folder.Run({"reset", "--all", "--value", "4", "--json", "--trace", trace});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    const Json document = Json::parse(run.out);
    ASSERT_EQ(document["results"].size(), 2u) << run.out;
    Json first = document["results"][0];
    EXPECT_EQ(first["command"], "reset");
    EXPECT_EQ(first["serial"], "GOOD");
    EXPECT_EQ(first["value"], 4);
    EXPECT_EQ(first["exit_code"], 2);
    EXPECT_THAT(first["error"].get<std::string>(), ::testing::HasSubstr("trace-GOOD.txt"));
    EXPECT_FALSE(first.contains("plate")) << "no plate was looked at";
    EXPECT_THAT(folder.Cells16(), ElementsAre(0, 0));
    EXPECT_EQ(run.err.find("searching"), std::string::npos) << run.err;

    run = folder.Run(
        {"station", "--count", "1", "--interval", "20", "--json-lines", "--trace", trace});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    Json result = Json::parse(lines[0]);
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["exit_code"], 2);
    EXPECT_EQ(result["attempts"].size(), 1u);
}

// A usage error is a document on standard output in both JSON formats: one line with
// --json-lines.
TEST(CliSchema, AUsageErrorIsADocumentInBothFormats) {
    CliFolder folder("[plate]\nserial = GOOD\n");
    for (const char* format : {"--json", "--json-lines"}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{format, "reset", "--value", "12"},
              std::vector<std::string>{format, "frobnicate"},
              std::vector<std::string>{"reset", format, "--trace",
                                       folder.Path("missing/t.txt").string()}}) {
            SCOPED_TRACE(arguments[0] + " " + arguments[1]);
            const CliRun run = folder.Run(arguments);
            EXPECT_EQ(run.exitCode, 2) << run.err;
            const Json usage = Json::parse(run.out, nullptr, false);
            ASSERT_FALSE(usage.is_discarded()) << run.out;
            EXPECT_TRUE(usage["command"].is_null());
            EXPECT_EQ(usage["exit_code"], 2);
            if (std::string(format) == "--json-lines") {
                EXPECT_THAT(Lines(run.out), ::testing::SizeIs(1)) << run.out;
            }
        }
    }
}

TEST(CliSchema, ALogLineOtherThanTheProgramsIsRefused) {
    CliFolder folder("[plate]\nserial = GOOD\n");
    const CliRun run = folder.Run({"station", "--count", "1", "--interval", "20", "--log",
                                   folder.Path("station.log").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Json> lines = Plates(LogLines(folder));
    ASSERT_EQ(lines.size(), 1u);
    const Json& line = lines[0];

    const struct {
        const char* what;
        std::function<void(Json&)> change;
    } cases[] = {
        {"renamed", [](Json& l) { l["readback"] = l["read_back"], l.erase("read_back"); }},
        {"missing", [](Json& l) { l.erase("time"); }},
        {"an exit code the program has not", [](Json& l) { l["exit_code"] = 42; }},
        {"an identity of 7 bytes", [](Json& l) { l["identity"].erase(7); }},
        {"a value cell 16 does not take", [](Json& l) { l["value"] = 11; }},
        {"a library without its kind", [](Json& l) { l["bridge_library"].erase("kind"); }},
        {"an attempt without its error", [](Json& l) { l["attempts"][0].erase("error"); }},
        {"an outcome the program has not", [](Json& l) { l["outcome"] = "done"; }},
        {"a reason the program has not", [](Json& l) { l["reason"] = "bad luck"; }},
        {"a plate's line as a stop", [](Json& l) { l["event"] = "stop"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json changed = line;
        c.change(changed);
        EXPECT_THAT(Schema().Validate(changed, kLogLine), Not(IsEmpty())) << changed.dump();
    }
    // A log line is none of the documents on standard output.
    EXPECT_THAT(Schema().Validate(line), Not(IsEmpty()));
    EXPECT_THAT(Schema().Validate(line, kLogLine), ElementsAre());
}

} // namespace
} // namespace reflash::test
