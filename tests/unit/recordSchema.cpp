/*
 * Checks JSON values against a JSON Schema, supporting only the keywords the record schema uses.
 * check() walks schema and value together, recursively, and appends messages prefixed with a path
 * such as ".chunks[2]" to one shared list. It throws, rather than passing the value, when it meets
 * a keyword, a type name or a reference it cannot handle. recordSchema() loads the schema once
 * from a file named by an environment variable, and recordLineErrors() first requires one line
 * feed-terminated line of JSON.
 */
#include "recordSchema.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace {

using nlohmann::json;

// "integer" accepts only values parsed as integers, so 1.0 fails it, while "number" accepts
// integers and floating values alike.
bool hasType(const json& value, const std::string& type)
{
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    if (type == "string") return value.is_string();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    throw std::runtime_error("a type the checker does not know: " + type);
}

// Only references of the form "#/$defs/name" are followed, and the rest of the string is used as
// one key. at() throws if $defs or that key is missing.
const json& resolve(const json& root, const std::string& ref)
{
    const std::string prefix = "#/$defs/";
    if (ref.rfind(prefix, 0) != 0) throw std::runtime_error("a reference the checker does not follow: " + ref);
    return root.at("$defs").at(ref.substr(prefix.size()));
}

// root is passed down unchanged so that a $ref anywhere in the tree resolves against the top of
// the schema. errors collects messages from every level.
void check(const json& root, const json& schema, const json& value, const std::string& path,
           std::vector<std::string>& errors)
{
    // A boolean schema: true allows anything, false allows nothing.
    if (schema.is_boolean()) {
        if (!schema.get<bool>()) errors.push_back(path + ": nothing is allowed here");
        return;
    }
    // Annotation keywords such as title and description are listed only so that they are not
    // rejected; they have no effect on the check.
    static const char* known[] = {"$schema", "$id", "title", "description", "$defs", "type", "const", "enum",
                                  "required", "properties", "additionalProperties", "items", "minItems",
                                  "maxItems", "minimum", "maximum", "exclusiveMinimum", "pattern", "$ref",
                                  "allOf", "oneOf"};
    for (const auto& item : schema.items()) {
        bool understood = false;
        for (const char* name : known) understood = understood || item.key() == name;
        if (!understood) throw std::runtime_error("a keyword the checker does not know: " + item.key());
    }
    // $ref and allOf add their errors to the same list, and the other keywords in the same schema
    // object are still applied afterwards.
    if (schema.contains("$ref")) check(root, resolve(root, schema["$ref"]), value, path, errors);
    if (schema.contains("allOf"))
        for (const auto& part : schema["allOf"]) check(root, part, value, path, errors);
    // Each branch is checked into its own list, so a failing branch's messages stay out of the
    // result. Only the count of clean branches matters: with two clean branches the message is
    // "matches 2 of oneOf, not 1".
    if (schema.contains("oneOf")) {
        int matching = 0;
        for (const auto& part : schema["oneOf"]) {
            std::vector<std::string> inner;
            check(root, part, value, path, inner);
            matching += inner.empty();
        }
        if (matching != 1) errors.push_back(path + ": matches " + std::to_string(matching) + " of oneOf, not 1");
    }
    if (schema.contains("type")) {
        const json& types = schema["type"];
        bool any = false;
        if (types.is_array())
            for (const auto& t : types) any = any || hasType(value, t);
        else
            any = hasType(value, types);
        // A wrong type ends this level early, so const, bounds, items and properties do not pile
        // up messages about a value of the wrong kind. $ref, allOf and oneOf above have already
        // run.
        if (!any) {
            errors.push_back(path + ": not of type " + types.dump());
            return;
        }
    }
    // const and enum use the JSON library's equality, so the kind and the value must both match.
    if (schema.contains("const") && value != schema["const"])
        errors.push_back(path + ": not " + schema["const"].dump());
    if (schema.contains("enum")) {
        bool listed = false;
        for (const auto& option : schema["enum"]) listed = listed || value == option;
        if (!listed) errors.push_back(path + ": " + value.dump() + " is not one of " + schema["enum"].dump());
    }
    // Bounds are compared as doubles. exclusiveMinimum is read as a number, so a value equal to it
    // fails.
    if (value.is_number()) {
        const double number = value.get<double>();
        if (schema.contains("minimum") && number < schema["minimum"].get<double>())
            errors.push_back(path + ": below its minimum");
        if (schema.contains("maximum") && number > schema["maximum"].get<double>())
            errors.push_back(path + ": above its maximum");
        if (schema.contains("exclusiveMinimum") && number <= schema["exclusiveMinimum"].get<double>())
            errors.push_back(path + ": not above its exclusive minimum");
    }
    // regex_search matches anywhere in the string, so a pattern needs its own ^ and $ to constrain
    // the whole string. The regex is compiled again on every call.
    if (value.is_string() && schema.contains("pattern")
        && !std::regex_search(value.get<std::string>(), std::regex(schema["pattern"].get<std::string>(),
                                                                  std::regex::ECMAScript)))
        errors.push_back(path + ": does not match " + schema["pattern"].get<std::string>());
    // items is a single schema applied to every element, with the element's index added to the
    // path.
    if (value.is_array()) {
        if (schema.contains("minItems") && value.size() < schema["minItems"].get<std::size_t>())
            errors.push_back(path + ": too few items");
        if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<std::size_t>())
            errors.push_back(path + ": too many items");
        if (schema.contains("items"))
            for (std::size_t i = 0; i < value.size(); ++i)
                check(root, schema["items"], value[i], path + "[" + std::to_string(i) + "]", errors);
    }
    // Each missing required name gives its own error. Fields not listed in properties are rejected
    // only when additionalProperties is exactly false; any other value leaves them unchecked.
    if (value.is_object()) {
        if (schema.contains("required"))
            for (const auto& name : schema["required"])
                if (!value.contains(name.get<std::string>()))
                    errors.push_back(path + "." + name.get<std::string>() + ": missing");
        // Without a properties keyword, the empty object makes every field count as unlisted.
        const json empty = json::object();
        const json& properties = schema.contains("properties") ? schema["properties"] : empty;
        for (const auto& field : value.items()) {
            if (properties.contains(field.key()))
                check(root, properties[field.key()], field.value(), path + "." + field.key(), errors);
            else if (schema.contains("additionalProperties") && schema["additionalProperties"] == false)
                errors.push_back(path + "." + field.key() + ": not a field of this kind");
        }
    }
}

} // namespace

// The function-local static is loaded on the first call only. It throws if the variable is unset,
// if the file cannot be opened or if the JSON does not parse, and after such a throw the next call
// tries again.
const nlohmann::json& recordSchema()
{
    static const json schema = [] {
        const char* path = std::getenv("DROVANTIS_RECORD_SCHEMA");
        if (path == nullptr) throw std::runtime_error("DROVANTIS_RECORD_SCHEMA is not set");
        std::ifstream in(path);
        if (!in) throw std::runtime_error(std::string("cannot open ") + path);
        return json::parse(in);
    }();
    return schema;
}

// The schema serves as its own root for $ref, and the top-level path is empty, so field paths
// start with ".".
std::vector<std::string> schemaErrors(const nlohmann::json& schema, const nlohmann::json& value)
{
    std::vector<std::string> errors;
    check(schema, schema, value, "", errors);
    return errors;
}

std::vector<std::string> recordLineErrors(const std::string& line)
{
    // Only the last byte is checked: the text must end in a line feed, which is removed before
    // parsing.
    if (line.empty() || line.back() != '\n') return {"not one whole line"};
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing.
    const json value = json::parse(line.substr(0, line.size() - 1), nullptr, false);
    if (value.is_discarded()) return {"not JSON"};
    return schemaErrors(recordSchema(), value);
}
