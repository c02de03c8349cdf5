// JSON Schemas of the shape that records yield (objects of strings,
// integers, booleans and lists, closed to unknown keys), their JSON form,
// and validation of generic JSON values against them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace qiv::mcp {

// Inbound JSON, and the schemas records yield (base/record.h).
using Value = base::JsonValue;
using base::Schema;

// The schema as JSON, keys in the order "type", "properties", "items",
// "description", "required", "additionalProperties".
base::Json SchemaJson(const Schema& schema);

// Checks a value against the schema; the error names the schema path of the
// first violation found, e.g. `validating root: validating
// /properties/n: type: x has type "string", want "integer"`. Within an
// object the known keys' values are checked first, then unknown keys, then
// missing required keys.
base::Status Validate(const Schema& schema, const Value& value);
base::Status Validate(const Schema& schema, const base::Json& value);

// "null", "boolean", "integer" (a number without fraction), "number",
// "string", "array" or "object".
std::string JsonTypeName(const Value& value);
// The value's plain text form as validation messages show it: strings
// unquoted, null as <nil>, numbers in shortest form, lists as [a b] and
// objects as map[k:v] with sorted keys.
std::string PlainText(const Value& value);

}  // namespace qiv::mcp
