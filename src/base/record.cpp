/*
 * Converts single JSON values to and from the field types of records. Each decoder takes the
 * value, the field to fill and the field's path, which serves only for error texts; a failure
 * comes back as a Status, built by DecodeError when the type is wrong. The decoders for bytes and
 * times build on DecodeString. On the way out, strings are made valid UTF-8 and times pass through
 * the formatters of a View where it has them.
 */
#include "base/record.h"

#include <limits>

#include "base/text.h"

namespace qiv::base {
namespace {

// What the decoder found, as its messages name it: "number 1.5", "string"...
std::string found(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float: return "number " + v.dump();
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace

Error DecodeError(const JsonValue& v, const std::string& path, std::string_view want) {
  // An empty path leaves out the field part. With path "size", 1.5 for an integer reads: json:
  // cannot unmarshal number 1.5 into field "size" of type int64.
  if (path.empty()) return UnmarshalError(found(v), want);
  return UnmarshalError(found(v), "field " + Quote(path) + " of type " + std::string(want));
}

namespace detail {

base::Status DecodeString(const JsonValue& v, std::string& out, const std::string& path) {
  // Null succeeds without touching out, so the field keeps what it held; the callers below must
  // therefore test for null themselves.
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(DecodeError(v, path, "string"));
  out = v.get<std::string>();
  return {};
}

base::Status DecodeInt(const JsonValue& v, std::int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  // is_number_integer is also true for unsigned values, hence the second test. Those go to the
  // range check below: 9223372036854775807 still fits, one more is an error.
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

base::Status DecodeBool(const JsonValue& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(DecodeError(v, path, "bool"));
  out = v.get<bool>();
  return {};
}

base::Status DecodeStringList(const JsonValue& v, std::vector<std::string>& out, const std::string& path) {
  // Cleared before the null check, so unlike the other decoders a null empties the field. After an
  // error, out holds the strings read before the bad element.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(DecodeError(v, path, "list of strings"));
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(DecodeError(e, path, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Status DecodeBytes(const JsonValue& v, Bytes& out, const std::string& path) {
  std::string text;
  if (auto st = DecodeString(v, text, path); !st) return st;
  // The string's bytes are taken as they are, with no Base64 decoding.
  if (!v.is_null()) out.assign(text.begin(), text.end());
  return {};
}

base::Status DecodeTimestamp(const JsonValue& v, Timestamp& out, const std::string& path) {
  std::string text;
  if (auto st = DecodeString(v, text, path); !st) return st;
  // DecodeString accepts null and leaves text empty, which must not reach the time parser.
  if (v.is_null()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

base::Status DecodeInstant(const JsonValue& v, Instant& out, const std::string& path) {
  Timestamp t;
  if (auto st = DecodeTimestamp(v, t, path); !st) return st;
  if (!v.is_null()) out = t.at;
  return {};
}

base::Json EncodeString(std::string_view s) {
  // Repaired before it enters the tree, because the library's own dump() by default throws on
  // invalid UTF-8.
  return base::Json(base::ValidUTF8(s) ? std::string(s) : base::ToValidUTF8(s));
}

std::string FormatTime(const View& view, const Timestamp& t) {
  // A formatter set in the view gets every time, the zero one included; the fixed zero text is
  // used only without it.
  if (view.timestamp != nullptr) return view.timestamp(t);
  return t.IsZero() ? kZeroTimeRFC3339 : FormatRFC3339(t);
}

std::string FormatTime(const View& view, Instant t) {
  return view.instant != nullptr ? view.instant(t) : FormatRFC3339UTC(t);
}

base::Json EncodeStringList(const std::vector<std::string>& list) {
  base::Json arr = base::Json::array();
  for (const auto& s : list) arr.push_back(EncodeString(s));
  return arr;
}

}  // namespace detail
}  // namespace qiv::base
