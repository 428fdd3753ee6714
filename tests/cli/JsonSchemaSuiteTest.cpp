// The tests' JSON Schema validator held to the official JSON Schema test suite: every verdict it
// gives is the suite's, and a schema it does not implement is refused, never half checked. The
// suite Debian ships ends at draft 7; the keywords the validator implements mean the same in
// draft 7 and 2020-12 once draft 7's "definitions" is called "$defs" (the test renames it), but
// for $ref beside other keywords, which the validator refuses.
#include "JsonSchemaSuite.h"
#include "JsonSchema.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace reflash::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Draft 7's schema in 2020-12's words: "definitions" is "$defs", in the keyword and in the
// references. Only the keywords the validator implements are walked; a schema with another is
// refused anyway.
Json To202012(Json schema) {
    if (!schema.is_object())
        return schema;
    Json out = Json::object();
    for (auto& [keyword, value] : schema.items()) {
        if (keyword == "definitions" || keyword == "$defs" || keyword == "properties") {
            Json inner = Json::object();
            for (auto& [name, sub] : value.items())
                inner[name] = To202012(sub);
            out[keyword == "properties" ? "properties" : "$defs"] = inner;
        } else if (keyword == "items" || keyword == "additionalProperties" ||
                   keyword == "propertyNames") {
            out[keyword] = To202012(value);
        } else if ((keyword == "allOf" || keyword == "oneOf") && value.is_array()) {
            Json inner = Json::array();
            for (auto& sub : value)
                inner.push_back(To202012(sub));
            out[keyword] = inner;
        } else if (keyword == "$ref" && value.is_string() &&
                   value.get<std::string>().rfind("#/definitions/", 0) == 0) {
            out[keyword] = "#/$defs/" + value.get<std::string>().substr(14);
        } else {
            out[keyword] = value;
        }
    }
    return out;
}

// The files of the keywords the validator implements: each of their groups is either checked
// or refused for the reason given below.
const std::set<std::string> kOwnKeywords = {"type.json",
                                            "enum.json",
                                            "const.json",
                                            "minimum.json",
                                            "maximum.json",
                                            "minItems.json",
                                            "maxItems.json",
                                            "required.json",
                                            "properties.json",
                                            "additionalProperties.json",
                                            "propertyNames.json",
                                            "items.json",
                                            "allOf.json",
                                            "oneOf.json",
                                            "ref.json",
                                            "boolean_schema.json",
                                            "optional/zeroTerminatedFloats.json",
                                            "optional/bignum.json"};

// The groups of those files that the validator refuses, and why.
const std::map<std::string, std::string> kRefusedOwnGroups = {
    {"properties.json: properties, patternProperties, additionalProperties interaction",
     "patternProperties"},
    {"additionalProperties.json: additionalProperties being false does not allow other "
     "properties",
     "patternProperties"},
    {"additionalProperties.json: non-ASCII pattern with additionalProperties", "patternProperties"},
    {"propertyNames.json: propertyNames validation", "maxLength"},
    {"items.json: an array of schemas for items", "items as an array"},
    {"items.json: items with boolean schemas", "items as an array"},
    {"ref.json: relative pointer ref to array", "items as an array"},
    {"ref.json: escaped pointer ref", "keyword not supported: percent%field"},
    {"ref.json: ref overrides any sibling keywords", "$ref beside maxItems"},
    {"ref.json: remote ref, containing refs itself", "only a reference within the schema"},
    {"ref.json: Recursive references between schemas", "$id only at the root"},
    {"oneOf.json: oneOf with base schema", "minLength"},
    {"optional/bignum.json: float comparison with high precision", "exclusiveMaximum"},
    {"optional/bignum.json: float comparison with high precision on negative numbers",
     "exclusiveMinimum"},
};

TEST(JsonSchemaSuite, EachVerdictIsTheSuitesOrTheSchemaIsRefused) {
    ASSERT_FALSE(kSuiteFiles.empty()) << "the JSON Schema test suite is not in " << kSuiteFolder
                                      << " (tools/bootstrap.sh installs json-schema-test-suite)";
    std::map<std::string, std::string> refusedOwn;
    std::map<std::string, int> checkedOwn; // tests per file
    for (const SuiteFile& file : kSuiteFiles) {
        const std::string name = file.name;
        for (const Json& group : Json::parse(file.text)) {
            const std::string where = name + ": " + group["description"].get<std::string>();
            SCOPED_TRACE(where);
            std::unique_ptr<JsonSchema> schema;
            try {
                schema = std::make_unique<JsonSchema>(To202012(group["schema"]));
            } catch (const UnsupportedSchema& refused) {
                if (kOwnKeywords.count(name) != 0)
                    refusedOwn[where] = refused.what();
                continue;
            }
            for (const Json& test : group["tests"]) {
                EXPECT_EQ(schema->IsValid(test["data"]), test["valid"].get<bool>())
                    << test["description"] << ": " << test["data"].dump();
                if (kOwnKeywords.count(name) != 0)
                    ++checkedOwn[name];
            }
        }
    }
    // Every other group of the validator's own keywords was checked.
    for (const auto& [where, why] : kRefusedOwnGroups) {
        if (refusedOwn.count(where) == 0) {
            ADD_FAILURE() << where << " was checked, or is no longer there";
            continue;
        }
        EXPECT_THAT(refusedOwn[where], HasSubstr(why)) << where;
        refusedOwn.erase(where);
    }
    for (const auto& [where, why] : refusedOwn)
        ADD_FAILURE() << where << " was refused: " << why;
    for (const std::string& name : kOwnKeywords)
        EXPECT_GT(checkedOwn[name], 0) << name << ": none of its tests was checked";
}

TEST(JsonSchemaSuite, ASchemaBeyondTheValidatorIsRefusedWhereverItStands) {
    const struct {
        const char* what;
        const char* schema;
        const char* reason;
    } cases[] = {
        {"an unknown keyword in a definition nothing refers to",
         R"({"$defs": {"unused": {"properties": {"a": {"pattern": "^x"}}}}})", "pattern"},
        {"a keyword behind a property",
         R"({"properties": {"a": {"oneOf": [true, {"format": "date"}]}}})", "format"},
        {"unevaluatedProperties", R"({"allOf": [true], "unevaluatedProperties": false})",
         "unevaluatedProperties"},
        {"additionalProperties that is no schema", R"({"additionalProperties": 0})",
         "an object or a boolean"},
        {"a reference to another document", R"({"$ref": "other.json#/$defs/a"})",
         "within the schema"},
        {"a reference that leads nowhere", R"({"$ref": "#/$defs/missing"})", "unresolvable"},
        {"a reference into an enum's data",
         R"({"enum": [{"type": "string"}], "properties": {"a": {"$ref": "#/enum/0"}}})",
         "names no schema"},
        {"a reference beside an assertion", R"({"$defs": {"a": true}, "$ref": "#/$defs/a",
                                                "minimum": 1})",
         "$ref beside minimum"},
        {"a base URI of its own inside", R"({"properties": {"a": {"$id": "a.json"}}})",
         "only at the root"},
        {"another dialect", R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
         "only the dialect"},
        {"a type the validator does not know", R"({"type": "int"})", "type"},
        {"a negative minItems", R"({"minItems": -1})", "non-negative"},
        // The suite's schemas are all well formed: the forms of these keywords are held here.
        {"a maximum that is no number", R"({"maximum": "3"})", "maximum is a number"},
        {"a minimum that is no number", R"({"minimum": null})", "minimum is a number"},
        {"an empty oneOf", R"({"oneOf": []})", "oneOf is a non-empty array"},
        {"a oneOf that is no array", R"({"oneOf": {"type": "string"}})",
         "oneOf is a non-empty array"},
        {"an empty allOf", R"({"allOf": []})", "allOf is a non-empty array"},
        {"an unknown keyword inside oneOf", R"({"oneOf": [{"type": "string"}, {"x-y": 1}]})",
         "#/oneOf/1: keyword not supported: x-y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const JsonSchema schema(Json::parse(c.schema));
            ADD_FAILURE() << "taken: " << c.schema;
        } catch (const UnsupportedSchema& refused) {
            EXPECT_THAT(refused.what(), HasSubstr(c.reason));
        }
    }
}

// The suite holds verdicts only: what oneOf says of a document that fails it is held here.
TEST(JsonSchemaSuite, OneOfSaysHowManyOptionsMatchOrWhyTheNearestFails) {
    const JsonSchema schema(Json::parse(R"({"oneOf": [
        {"type": "object", "required": ["a", "b", "c"]},
        {"type": "object", "required": ["a"]},
        {"type": "string"}]})"));
    const struct {
        const char* data;
        std::vector<std::string> faults;
    } cases[] = {
        {R"({"a": 1})", {}},
        {R"("x")", {}},
        {R"({"a": 1, "b": 2, "c": 3})", {"/: matches 2 of oneOf"}},
        // The first of the options with the fewest faults.
        {R"({"b": 1})", {"/: matches none of oneOf; the nearest fails with:", "/: lacks a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(schema.Validate(Json::parse(c.data)), c.faults) << c.data;
}

// Cases the suite of draft 7 leaves out: numbers of the whole 64-bit range (nlohmann's own
// comparison takes 2^64 - 1 for -1) and equality across JSON's types.
TEST(JsonSchemaSuite, NumbersCompareByTheirValueAndNeverEqualAnotherType) {
    const struct {
        const char* schema;
        const char* data;
        bool valid;
    } cases[] = {
        {R"({"maximum": -1})", "18446744073709551615", false},
        // The suite's maximum is a float: the bound is inclusive between integers too.
        {R"({"maximum": 300})", "300", true},
        {R"({"maximum": 300})", "301", false},
        {R"({"maximum": 300})", "300.5", false},
        {R"({"maximum": 18446744073709551615})", "18446744073709551615", true},
        {R"({"maximum": 18446744073709551614})", "18446744073709551615", false},
        {R"({"maximum": -2})", "-3", true},
        {R"({"maximum": -2})", "-1", false},
        {R"({"minimum": 0})", "-9223372036854775808", false},
        {R"({"minimum": 18446744073709551615})", "-1", false},
        {R"({"const": -1})", "18446744073709551615", false},
        {R"({"enum": [18446744073709551615]})", "18446744073709551615", true},
        {R"({"const": 1})", "1.0", true},
        {R"({"const": [1, {"a": 2}]})", "[1.0, {\"a\": 2.0}]", true},
        {R"({"enum": [0, false]})", "false", true},
        {R"({"const": 0})", "false", false},
        {R"({"const": {"a": null}})", "{\"a\": false}", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonSchema(Json::parse(c.schema)).IsValid(Json::parse(c.data)), c.valid)
            << c.schema << " " << c.data;
}

} // namespace
} // namespace reflash::test
