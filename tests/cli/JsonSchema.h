/*
 * Checks a JSON document against a schema by walking both together, from the root down. One error
 * list is handed through the whole recursion, so a single call gathers faults from all over the
 * document. Faults of the document come back as text, while an unknown keyword or a $ref that
 * leads nowhere throws std::runtime_error, because then the schema itself is wrong. The schema is
 * set at construction and the walk changes nothing in it, so one object can check many documents.
 */
#pragma once
// A JSON Schema validator for the keywords reflash-cli's schema uses: type, enum, const,
// minimum, maximum, minItems, maxItems, required, properties, additionalProperties (false),
// items, oneOf and local $ref ("#/$defs/<name>"). A keyword it does not know is an error, so
// that the schema never says more than is checked. (Debian ships no JSON Schema validator for
// C++, and the Windows suite runs under wine without Python.)
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace reflash::test {

class JsonSchema {
public:
    explicit JsonSchema(nlohmann::json schema) : root_(std::move(schema)) {}

    // Empty when `document` is valid; otherwise one line per fault, led by its JSON pointer.
    std::vector<std::string> Validate(const nlohmann::json& document) const {
        std::vector<std::string> errors;
        Check(root_, document, "", errors);
        return errors;
    }

private:
    // Goes by how nlohmann::json stores the value: 1.0 is kept as a float and so is a "number" but
    // no "integer". A type name not listed here matches no value.
    static bool IsType(const nlohmann::json& value, const std::string& type) {
        if (type == "null")
            return value.is_null();
        if (type == "boolean")
            return value.is_boolean();
        if (type == "integer")
            return value.is_number_integer();
        if (type == "number")
            return value.is_number();
        if (type == "string")
            return value.is_string();
        if (type == "array")
            return value.is_array();
        if (type == "object")
            return value.is_object();
        return false;
    }

    // Gives a reference into root_, so the result lives as long as this object. For
    // "#/$defs/plate" the name looked up is "plate".
    const nlohmann::json& Resolve(const std::string& ref) const {
        static const std::string prefix = "#/$defs/";
        if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].contains(ref.substr(prefix.size())))
            throw std::runtime_error("unresolvable $ref " + ref);
        return root_["$defs"][ref.substr(prefix.size())];
    }

    // `at` is the JSON pointer of `value`, empty at the root and grown by one step for each member
    // or item, as in "/devices/0/plate".
    void Check(const nlohmann::json& schema, const nlohmann::json& value, const std::string& at,
               std::vector<std::string>& errors) const {
        static const std::set<std::string> known = {
            "$schema",  "$id",      "title",    "description", "$defs",
            "type",     "enum",     "const",    "minimum",     "maximum",
            "minItems", "maxItems", "required", "properties",  "additionalProperties",
            "items",    "oneOf",    "$ref"};
        auto fail = [&](const std::string& what) {
            errors.push_back((at.empty() ? "/" : at) + ": " + what);
        };
        for (const auto& [keyword, _] : schema.items())
            if (known.count(keyword) == 0)
                throw std::runtime_error("schema keyword not supported: " + keyword);
        // Keeps the same `at`, since a $ref moves in the schema and not in the document. There is
        // no return, so keywords beside the $ref apply as well.
        if (schema.contains("$ref"))
            Check(Resolve(schema["$ref"].get<std::string>()), value, at, errors);
        if (schema.contains("type")) {
            const auto& type = schema["type"];
            bool any = false;
            if (type.is_array()) {
                for (const auto& t : type)
                    any = any || IsType(value, t.get<std::string>());
            } else {
                any = IsType(value, type.get<std::string>());
            }
            if (!any) {
                fail("is " + std::string(value.type_name()) + ", not " + type.dump());
                // A value of the wrong type is not checked further; the rest would only add faults
                // that follow from this one.
                return;
            }
        }
        if (schema.contains("enum")) {
            bool found = false;
            for (const auto& option : schema["enum"])
                found = found || option == value;
            if (!found)
                fail(value.dump() + " is not one of " + schema["enum"].dump());
        }
        if (schema.contains("const") && schema["const"] != value)
            fail(value.dump() + " is not " + schema["const"].dump());
        // The limits are inclusive and concern numbers only: with a minimum of 1, the value 1
        // passes and 0 fails.
        if (value.is_number()) {
            if (schema.contains("minimum") && value < schema["minimum"])
                fail(value.dump() + " is below " + schema["minimum"].dump());
            if (schema.contains("maximum") && value > schema["maximum"])
                fail(value.dump() + " is above " + schema["maximum"].dump());
        }
        if (value.is_array()) {
            if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>())
                fail("has fewer than " + schema["minItems"].dump() + " items");
            if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<size_t>())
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
            // An empty object stands in for missing "properties", so the lookup below needs no
            // case of its own.
            const nlohmann::json properties =
                schema.contains("properties") ? schema["properties"] : nlohmann::json::object();
            for (const auto& [name, member] : value.items()) {
                // Other members are allowed unless additionalProperties is false. With it false, a
                // required "read_back" renamed to "readback" gives two faults: one for the name
                // lacking, one for the name not known.
                if (properties.contains(name))
                    Check(properties[name], member, at + "/" + name, errors);
                else if (schema.contains("additionalProperties") &&
                         schema["additionalProperties"] == false)
                    fail("has " + name + ", which the schema does not name");
            }
        }
        if (schema.contains("oneOf")) {
            int matches = 0;
            std::vector<std::string> closest;
            for (const auto& option : schema["oneOf"]) {
                // Each option fills a list of its own, so the faults of options that do not fit
                // stay out of the result when another one does.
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

    nlohmann::json root_;
};

} // namespace reflash::test
