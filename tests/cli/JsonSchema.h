#pragma once
// A JSON Schema (2020-12) validator for the keywords reflash-cli's schema uses: type, enum,
// const, minimum, maximum, minItems, maxItems, required, properties, additionalProperties,
// propertyNames, items, allOf, oneOf, boolean schemas and $ref to a JSON pointer within the
// schema ("#/$defs/<name>"); title, description, $defs, and at the root $schema and $id, are
// taken as they are. It refuses, when it is built, a schema that uses a keyword or a form it
// does not implement (UnsupportedSchema), so that the schema never says more than is checked;
// JsonSchemaSuiteTest holds it to the official test suite. It runs inside the tests, so the
// Windows program's documents are checked where they are printed, under wine.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace reflash::test {

// A schema the validator cannot check as written.
class UnsupportedSchema : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonSchema {
public:
    explicit JsonSchema(nlohmann::json schema) : root_(std::move(schema)) {
        Walk(root_, "#", true);
        for (const std::string& ref : refs_)
            targets_[ref] = &Target(ref);
    }

    // Empty when `document` is valid against the schema at `ref` ("#": the whole schema;
    // "#/$defs/log_line"); otherwise one line per fault, led by its JSON pointer.
    std::vector<std::string> Validate(const nlohmann::json& document,
                                      const std::string& ref = "#") const {
        std::vector<std::string> errors;
        Check(Target(ref), document, "", errors);
        return errors;
    }

    // It keeps pointers into its own copy of the schema.
    JsonSchema(const JsonSchema&) = delete;
    JsonSchema& operator=(const JsonSchema&) = delete;

    bool IsValid(const nlohmann::json& document, const std::string& ref = "#") const {
        return Validate(document, ref).empty();
    }

private:
    using Json = nlohmann::json;

    // Takes in every schema the document holds, refusing a keyword, or a form of a keyword's
    // value, that Check does not implement.
    void Walk(const Json& schema, const std::string& at, bool root) {
        auto refuse = [&at](const std::string& why) { throw UnsupportedSchema(at + ": " + why); };
        schemas_.insert(&schema);
        if (schema.is_boolean())
            return;
        if (!schema.is_object())
            refuse("a schema is an object or a boolean");
        static const std::set<std::string> annotations = {"title", "description", "$defs"};
        for (const auto& [keyword, value] : schema.items()) {
            const std::string inner = at + "/" + Escape(keyword);
            if (annotations.count(keyword) != 0) {
                if (keyword == "$defs") {
                    if (!value.is_object())
                        refuse("$defs is an object of schemas");
                    for (const auto& [name, definition] : value.items())
                        Walk(definition, inner + "/" + Escape(name), false);
                } else if (!value.is_string()) {
                    refuse(keyword + " is a string");
                }
            } else if (keyword == "$schema" || keyword == "$id") {
                // Another dialect, or a base URI other than the document's own, would change
                // what the keywords and the references mean.
                if (!root)
                    refuse(keyword + " only at the root");
                if (!value.is_string())
                    refuse(keyword + " is a string");
                if (keyword == "$schema" && value != kDialect)
                    refuse("only the dialect " + std::string(kDialect));
            } else if (keyword == "$ref") {
                if (!value.is_string() || value.get<std::string>().rfind('#', 0) != 0)
                    refuse("only a reference within the schema (#...)");
                // 2020-12 applies the keywords beside a reference, draft 7 ignores them: the
                // schema says what it means by having none.
                for (const auto& [other, _] : schema.items())
                    if (other != "$ref" && annotations.count(other) == 0 && other != "$schema" &&
                        other != "$id")
                        refuse("$ref beside " + other + ": use allOf");
                refs_.insert(value.get<std::string>());
            } else if (keyword == "type") {
                const Json types = value.is_array() ? value : Json::array({value});
                std::set<std::string> seen;
                for (const Json& type : types)
                    if (!type.is_string() || !KnownType(type) || !seen.insert(type).second)
                        refuse("type is a type's name or an array of distinct ones");
                if (types.empty())
                    refuse("type names at least one type");
            } else if (keyword == "enum") {
                if (!value.is_array())
                    refuse("enum is an array");
            } else if (keyword == "const") {
            } else if (keyword == "minimum" || keyword == "maximum") {
                if (!value.is_number())
                    refuse(keyword + " is a number");
            } else if (keyword == "minItems" || keyword == "maxItems") {
                if (!IsInteger(value) || value < 0)
                    refuse(keyword + " is a non-negative integer");
            } else if (keyword == "required") {
                if (!value.is_array())
                    refuse("required is an array of names");
                for (const Json& name : value)
                    if (!name.is_string())
                        refuse("required is an array of names");
            } else if (keyword == "properties") {
                if (!value.is_object())
                    refuse("properties is an object of schemas");
                for (const auto& [name, property] : value.items())
                    Walk(property, inner + "/" + Escape(name), false);
            } else if (keyword == "additionalProperties" || keyword == "propertyNames") {
                Walk(value, inner, false);
            } else if (keyword == "items") {
                if (value.is_array())
                    refuse("items as an array (draft 7's form; 2020-12 has prefixItems)");
                Walk(value, inner, false);
            } else if (keyword == "allOf" || keyword == "oneOf") {
                if (!value.is_array() || value.empty())
                    refuse(keyword + " is a non-empty array of schemas");
                for (size_t i = 0; i < value.size(); ++i)
                    Walk(value[i], inner + "/" + std::to_string(i), false);
            } else {
                refuse("keyword not supported: " + keyword);
            }
        }
    }

    static std::string Escape(const std::string& name) {
        std::string escaped;
        for (const char c : name)
            escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        return escaped;
    }

    // The schema a reference names: a JSON pointer within the document ("#/$defs/a"), to a
    // place that Walk took for a schema.
    const Json& Target(const std::string& ref) const {
        if (const auto found = targets_.find(ref); found != targets_.end())
            return *found->second;
        if (ref.rfind('#', 0) != 0)
            throw UnsupportedSchema("only a reference within the schema: " + ref);
        if (ref.find('%') != std::string::npos)
            throw UnsupportedSchema("a percent-encoded $ref: " + ref);
        const std::string pointer = ref.substr(1);
        const Json* target = &root_;
        try {
            target = &root_.at(Json::json_pointer(pointer));
        } catch (const Json::exception&) {
            throw UnsupportedSchema("unresolvable $ref " + ref);
        }
        if (schemas_.count(target) == 0)
            throw UnsupportedSchema("$ref " + ref + " names no schema");
        return *target;
    }

    static bool KnownType(const std::string& type) {
        static const std::set<std::string> known = {"null",   "boolean", "integer", "number",
                                                    "string", "array",   "object"};
        return known.count(type) != 0;
    }

    // 2020-12 takes a number without a fractional part for an integer, 1.0 too.
    static bool IsInteger(const Json& value) {
        return value.is_number_integer() ||
               (value.is_number_float() && std::isfinite(value.get<double>()) &&
                std::floor(value.get<double>()) == value.get<double>());
    }

    static bool IsType(const Json& value, const std::string& type) {
        if (type == "null")
            return value.is_null();
        if (type == "boolean")
            return value.is_boolean();
        if (type == "integer")
            return IsInteger(value);
        if (type == "number")
            return value.is_number();
        if (type == "string")
            return value.is_string();
        if (type == "array")
            return value.is_array();
        return value.is_object();
    }

    // -1, 0 or 1 as a is below, equal to or above b: exactly for two integers (nlohmann's own
    // comparison casts an unsigned 64-bit number to a signed one), else as doubles.
    static int Compare(const Json& a, const Json& b) {
        if (a.is_number_integer() && b.is_number_integer()) {
            const bool aNegative = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
            const bool bNegative = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
            if (aNegative != bNegative)
                return aNegative ? -1 : 1;
            if (aNegative) {
                const int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
                return x < y ? -1 : x > y ? 1 : 0;
            }
            const uint64_t x = a.get<uint64_t>(), y = b.get<uint64_t>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        const double x = a.get<double>(), y = b.get<double>();
        return x < y ? -1 : x > y ? 1 : 0;
    }

    // JSON Schema's equality: numbers by their value (1 is 1.0), never a boolean for a number.
    static bool Equal(const Json& a, const Json& b) {
        if (a.is_number() && b.is_number())
            return Compare(a, b) == 0;
        if (a.type() != b.type() || a.size() != b.size())
            return false;
        if (a.is_array()) {
            for (size_t i = 0; i < a.size(); ++i)
                if (!Equal(a[i], b[i]))
                    return false;
            return true;
        }
        if (a.is_object()) {
            for (const auto& [key, value] : a.items())
                if (!b.contains(key) || !Equal(value, b[key]))
                    return false;
            return true;
        }
        return a == b;
    }

    void Check(const Json& schema, const Json& value, const std::string& at,
               std::vector<std::string>& errors) const {
        auto fail = [&](const std::string& what) {
            errors.push_back((at.empty() ? "/" : at) + ": " + what);
        };
        if (schema.is_boolean()) {
            if (!schema.get<bool>())
                fail("the schema allows nothing here");
            return;
        }
        if (schema.contains("$ref"))
            Check(*targets_.at(schema["$ref"].get<std::string>()), value, at, errors);
        if (schema.contains("type")) {
            const Json& type = schema["type"];
            bool any = false;
            if (type.is_array()) {
                for (const auto& t : type)
                    any = any || IsType(value, t.get<std::string>());
            } else {
                any = IsType(value, type.get<std::string>());
            }
            if (!any) {
                fail("is " + std::string(value.type_name()) + ", not " + type.dump());
                return;
            }
        }
        if (schema.contains("enum")) {
            bool found = false;
            for (const auto& option : schema["enum"])
                found = found || Equal(option, value);
            if (!found)
                fail(value.dump() + " is not one of " + schema["enum"].dump());
        }
        if (schema.contains("const") && !Equal(schema["const"], value))
            fail(value.dump() + " is not " + schema["const"].dump());
        if (value.is_number()) {
            if (schema.contains("minimum") && Compare(value, schema["minimum"]) < 0)
                fail(value.dump() + " is below " + schema["minimum"].dump());
            if (schema.contains("maximum") && Compare(value, schema["maximum"]) > 0)
                fail(value.dump() + " is above " + schema["maximum"].dump());
        }
        if (value.is_array()) {
            if (schema.contains("minItems") && value.size() < schema["minItems"].get<double>())
                fail("has fewer than " + schema["minItems"].dump() + " items");
            if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<double>())
                fail("has more than " + schema["maxItems"].dump() + " items");
            if (schema.contains("items"))
                for (size_t i = 0; i < value.size(); ++i)
                    Check(schema["items"], value[i], at + "/" + std::to_string(i), errors);
        }
        if (value.is_object()) {
            if (schema.contains("required"))
                for (const auto& name : schema["required"])
                    if (!value.contains(name.get<std::string>()))
                        fail("lacks " + name.get<std::string>());
            const Json& properties =
                schema.contains("properties") ? schema["properties"] : EmptyObject();
            for (const auto& [name, member] : value.items()) {
                const std::string inner = at + "/" + Escape(name);
                if (properties.contains(name))
                    Check(properties[name], member, inner, errors);
                else if (schema.contains("additionalProperties"))
                    Check(schema["additionalProperties"], member, inner, errors);
                if (schema.contains("propertyNames"))
                    Check(schema["propertyNames"], Json(name), inner, errors);
            }
        }
        if (schema.contains("allOf"))
            for (const auto& part : schema["allOf"])
                Check(part, value, at, errors);
        if (schema.contains("oneOf")) {
            int matches = 0;
            std::vector<std::string> closest;
            for (const auto& option : schema["oneOf"]) {
                std::vector<std::string> optionErrors;
                Check(option, value, at, optionErrors);
                if (optionErrors.empty())
                    ++matches;
                else if (closest.empty() || optionErrors.size() < closest.size())
                    closest = optionErrors;
            }
            if (matches == 0) {
                fail("matches none of oneOf; the nearest fails with:");
                errors.insert(errors.end(), closest.begin(), closest.end());
            } else if (matches > 1) {
                fail("matches " + std::to_string(matches) + " of oneOf");
            }
        }
    }

    static const Json& EmptyObject() {
        static const Json empty = Json::object();
        return empty;
    }

    static constexpr const char* kDialect = "https://json-schema.org/draft/2020-12/schema";

    Json root_;
    std::set<const Json*> schemas_; // each place that Walk took for a schema
    std::set<std::string> refs_;
    std::map<std::string, const Json*> targets_;
};

} // namespace reflash::test
