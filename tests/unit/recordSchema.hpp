#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// docs/record.schema.json, read from the path in DROVANTIS_RECORD_SCHEMA (set by the build for
// the unit tests), and a check of one record line against it: the part of JSON Schema that
// the record's schema uses (type, const, enum, required, properties, additionalProperties,
// items, minItems, maxItems, minimum, maximum, exclusiveMinimum, pattern, $ref, allOf, oneOf).
// An empty list of reasons means the line is valid.
const nlohmann::json& recordSchema();
std::vector<std::string> schemaErrors(const nlohmann::json& schema, const nlohmann::json& value);
std::vector<std::string> recordLineErrors(const std::string& line);
