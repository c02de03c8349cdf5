/*
 * Checks JSON values against record schemas and renders those schemas as JSON. Both Validate
 * overloads go through ValidateAny to Check, which walks schema and value together and stops at
 * the first violation; each level puts its path in front as the error travels back up. The value
 * and type shown in a message come from AppendPlain and TypeName, which PlainText and JsonTypeName
 * also expose. SchemaJson walks the schema on its own, so a change to what it declares needs a
 * matching change in Check, and the other way round.
 */
#include "mcp/schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/text.h"

namespace qiv::mcp {
namespace {

// Validation runs on inbound values and on encoded output records alike.
template <typename J>
double NumberOf(const J& v) {
  // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and one
  // above the int64 range would come out wrong through the signed branch.
  if (v.is_number_unsigned()) return static_cast<double>(v.template get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.template get<std::int64_t>());
  return v.template get<double>();
}

template <typename J>
std::string TypeName(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "integer";
    case J::value_t::number_float: {
      const double d = v.template get<double>();
      // A float without a fraction counts as an integer: 3.0 gives "integer", 3.5 "number". The
      // isfinite test is needed because trunc leaves infinity equal to itself.
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    case J::value_t::string: return "string";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "unknown";
  }
}

// Shortest digits that read back as the same double; an exponent is used
// below 1e-4 and from 1e6 on, written with at least two digits.
std::string FormatNumber(double d) {
  // Must come before the parsing below, which relies on an exponent: to_chars writes no 'e' for
  // infinities or NaN.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits += c;
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus sign is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  // 1500000 is "1.5e+06" in scientific form: digits "15", exp 6, so it is written as 1.5e+06
  // again.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // The digits are placed around the point by three cases: 0.00012 (digits "12", point -3) pads
  // zeros in front, 1200 (digits "12", point 4) pads them behind, and 1234.5 (digits "12345",
  // point 4) splits the digits.
  const int point = exp + 1;  // digits before the decimal point
  const auto n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

template <typename J>
void AppendPlain(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null: out += "<nil>"; break;
    case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    // Integers take the double path too, so 1234567 is shown as 1.234567e+06.
    case J::value_t::number_float: out += FormatNumber(NumberOf(v)); break;
    case J::value_t::string: out += v.template get_ref<const std::string&>(); break;
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendPlain(out, e);
      }
      out += ']';
      break;
    }
    case J::value_t::object: {
      std::vector<std::pair<std::string_view, const J*>> items;
      // Views and pointers into v, not copies; they hold only while v is unchanged.
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPlain(out, *e);
      }
      out += ']';
      break;
    }
    default: break;
  }
}

// Go-style %q of a list of strings: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::Quote(list[i]);
  }
  return out + "]";
}

const char* SchemaTypeName(Schema::Type t) {
  switch (t) {
    case Schema::Type::kString: return "string";
    case Schema::Type::kInteger: return "integer";
    case Schema::Type::kBoolean: return "boolean";
    case Schema::Type::kList: return "array";
    case Schema::Type::kObject: return "object";
  }
  return "";
}

template <typename J>
bool TypeMatches(Schema::Type t, const J& v) {
  switch (t) {
    case Schema::Type::kString: return v.is_string();
    case Schema::Type::kInteger: return v.is_number() && TypeName(v) == "integer";
    case Schema::Type::kBoolean: return v.is_boolean();
    // A null stands for an empty list, in step with the ["null", "array"] type that SchemaJson
    // declares.
    case Schema::Type::kList: return v.is_array() || v.is_null();
    case Schema::Type::kObject: return v.is_object();
  }
  return false;
}

// The violation found at this schema level or below, without this level's
// "validating <path>: " prefix.
template <typename J>
std::optional<std::string> Check(const Schema& s, const J& v, const std::string& path) {
  auto nested = [](const std::string& p, const std::optional<std::string>& inner) {
    return "validating " + p + ": " + *inner;
  };
  // Comes first because the steps below iterate v and look up keys in it, relying on its being a
  // list or an object.
  if (!TypeMatches(s.type, v)) {
    std::string msg = "type: ";
    AppendPlain(msg, v);
    msg += " has type " + base::Quote(TypeName(v));
    if (s.type == Schema::Type::kList) return msg + ", want one of " + QuoteList({"null", "array"});
    return msg + ", want " + base::Quote(SchemaTypeName(s.type));
  }
  if (s.type == Schema::Type::kList) {
    if (v.is_null() || !s.items) return std::nullopt;
    // The path follows the schema, not the value, so it carries no index: each element of tags is
    // reported under /properties/tags/items.
    const std::string item_path = path + "/items";
    for (const auto& e : v) {
      if (auto err = Check(*s.items, e, item_path)) return nested(item_path, err);
    }
    return std::nullopt;
  }
  if (s.type != Schema::Type::kObject) return std::nullopt;

  // The root's name is dropped from paths below it, giving /properties/n rather than
  // root/properties/n.
  const std::string base_path = path == "root" ? "" : path;
  for (const auto& p : s.properties) {
    const auto it = v.find(p.key);
    // An absent key is no violation here; the required check below decides on it.
    if (it == v.end()) continue;
    const std::string prop_path = base_path + "/properties/" + p.key;
    if (auto err = Check(p.schema, *it, prop_path)) return nested(prop_path, err);
  }
  // Gathered in full before failing, so one message names all the unknown keys; the missing ones
  // are treated alike.
  std::vector<std::string> unknown;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const bool known =
        std::any_of(s.properties.begin(), s.properties.end(), [&](const auto& p) { return p.key == it.key(); });
    if (!known) unknown.push_back(it.key());
  }
  if (!unknown.empty()) return "unexpected additional properties " + QuoteList(unknown);
  std::vector<std::string> missing;
  for (const auto& key : s.required) {
    if (v.find(key) == v.end()) missing.push_back(key);
  }
  if (!missing.empty()) return "required: missing properties: " + QuoteList(missing);
  return std::nullopt;
}

template <typename J>
base::Status ValidateAny(const Schema& schema, const J& value) {
  // With tags a list of strings, {"tags": ["a", 3]} fails as: validating root: validating
  // /properties/tags: validating /properties/tags/items: type: 3 has type "integer", want
  // "string".
  if (auto err = Check(schema, value, "root")) return base::Fail("validating root: " + *err);
  return {};
}

}  // namespace

base::Json SchemaJson(const Schema& s) {
  base::Json out = base::Json::object();
  switch (s.type) {
    case Schema::Type::kList: out["type"] = {"null", "array"}; break;
    default: out["type"] = SchemaTypeName(s.type); break;
  }
  if (!s.properties.empty()) {
    base::Json props = base::Json::object();
    for (const auto& p : s.properties) props[p.key] = SchemaJson(p.schema);
    out["properties"] = std::move(props);
  }
  // A list without an item schema gets no "items", and Check accepts whatever elements it holds.
  if (s.type == Schema::Type::kList && s.items) out["items"] = SchemaJson(*s.items);
  if (!s.description.empty()) out["description"] = s.description;
  if (!s.required.empty()) out["required"] = s.required;
  // Declares the rule Check enforces when it refuses unknown keys.
  if (s.type == Schema::Type::kObject) out["additionalProperties"] = false;
  return out;
}

base::Status Validate(const Schema& schema, const Value& value) { return ValidateAny(schema, value); }
base::Status Validate(const Schema& schema, const base::Json& value) { return ValidateAny(schema, value); }

std::string JsonTypeName(const Value& value) { return TypeName(value); }

std::string PlainText(const Value& value) {
  std::string out;
  AppendPlain(out, value);
  return out;
}

}  // namespace qiv::mcp
