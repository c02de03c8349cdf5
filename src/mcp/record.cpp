/*
 * Turns JSON values into C++ field values and back, for the scalar and string-list fields of a
 * Record. In the decoders null counts as absent and succeeds, while a value of another type yields
 * a DecodeError built from the field's path and the type wanted. The encoders repair text, so what
 * they return holds valid UTF-8.
 */
#include "mcp/record.h"

#include <limits>

#include "base/text.h"

namespace qiv::mcp::detail {
namespace {

// What the decoder found, as its messages name it: "number 1.5", "string"...
std::string Found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number " + v.dump();
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

base::Error DecodeError(const Value& v, const std::string& path, std::string_view want) {
  std::string msg = "json: cannot unmarshal " + Found(v) + " into ";
  // A top-level value has no path: a string where an object is wanted gives "json: cannot
  // unmarshal string into object".
  if (!path.empty()) msg += "field " + base::Quote(path) + " of type ";
  return base::Error(msg + std::string(want));
}

base::Status DecodeString(const Value& v, std::string& out, const std::string& path) {
  // `out` keeps what it held, so the zero value comes from the caller; DecodeStringList differs
  // and clears it.
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(DecodeError(v, path, "string"));
  out = v.get<std::string>();
  return {};
}

base::Status DecodeInt(const Value& v, std::int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  // is_number_integer is true for unsigned numbers too, and the parser stores integers without a
  // minus sign as unsigned. So -5 goes through here and 5 through the next branch, where
  // 9223372036854775808 is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  // Unsigned, out of range, or written with a fraction or an exponent.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  return std::unexpected(DecodeError(v, path, "int64"));
}

base::Status DecodeBool(const Value& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(DecodeError(v, path, "bool"));
  out = v.get<bool>();
  return {};
}

base::Status DecodeStringList(const Value& v, std::vector<std::string>& out, const std::string& path) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(DecodeError(v, path, "list of strings"));
  out.reserve(v.size());
  for (const auto& e : v) {
    // A null element is an error, unlike a null field. The error names the list, not the index.
    if (!e.is_string()) return std::unexpected(DecodeError(e, path, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Json EncodeString(const std::string& s) { return base::Json(base::ValidUTF8(s) ? s : base::ToValidUTF8(s)); }

base::Json EncodeStringList(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  base::Json arr = base::Json::array();
  for (const auto& s : list) arr.push_back(EncodeString(s));
  return arr;
}

}  // namespace qiv::mcp::detail
