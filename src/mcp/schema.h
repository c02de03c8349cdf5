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

namespace qiv::mcp {

// Inbound JSON. Objects keep their keys in a sorted map: a large object
// parses in n log n (an insertion-ordered object would take n squared), and
// unknown keys come out in a stable order.
using Value = nlohmann::json;

struct Schema {
  enum class Type { kString, kInteger, kBoolean, kList, kObject };
  struct Property;

  Type type = Type::kObject;
  std::string description;
  std::vector<Property> properties;     // kObject, in declared order
  std::vector<std::string> required;    // kObject, in declared order
  std::shared_ptr<const Schema> items;  // kList
};

struct Schema::Property {
  std::string key;
  Schema schema;
};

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
