// The JSON conventions every file, relay body and output of ours follows,
// in one place ("classic" below and elsewhere names exactly these rules).
//
// Encoding: fields in declared order; `<`, `>`, `&`, DEL, the C1 controls,
// U+2028 and U+2029 escaped; invalid UTF-8 written as U+FFFD; byte strings
// as padded standard Base64; times as RFC 3339.
//
// Decoding, "the classic decoder": a record's field takes the value of each
// key equal to its name without regard to ASCII case, so of several such
// keys the last in the text wins; keys that name no field are ignored; a
// missing key or a null leaves the field at its zero value; a value of the
// wrong type is an error naming the key; invalid UTF-8 in strings reads as
// U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace qiv::base {

using Json = nlohmann::ordered_json;

// Compact: no whitespace, no trailing newline.
std::string JsonCompact(const Json& v);
// Indented by two blanks per level, keys followed by ": ", no trailing newline.
std::string JsonIndent(const Json& v);

// Parses exactly one JSON value (white space around it allowed). Errors are
// short texts naming the problem; nothing here throws.
Result<Json> JsonParse(std::string_view text);
// The same, refusing text that holds more than `max_values` values (objects,
// arrays and scalars alike, counted by the separators that precede them) in
// a linear scan before parsing: parsed, each costs far more than its text.
Result<Json> JsonParse(std::string_view text, std::size_t max_values);
// Both limits at once, 0 meaning none: values as above, and how deeply
// arrays and objects nest (the outermost is depth 1), so that a body of
// nothing but "[" is refused before any tree is built.
struct JsonLimits {
  std::size_t max_values = 0;
  std::size_t max_depth = 0;
};
Result<Json> JsonParse(std::string_view text, JsonLimits limits);

// Object field lookup as the classic decoder assigns fields: every key
// equal without regard to ASCII case sets the field, so the last such key
// wins. Null when absent or when `obj` is not an object.
const Json* JsonField(const Json& obj, std::string_view key);

// Typed readers in the classic decoder's manner: a missing key or null
// leaves the default; a wrong type is an error naming the key.
Result<std::string> JsonString(const Json& obj, std::string_view key);
Result<std::int64_t> JsonInt(const Json& obj, std::string_view key);
Result<bool> JsonBool(const Json& obj, std::string_view key);
Result<Bytes> JsonBytes(const Json& obj, std::string_view key);  // padded standard Base64
Result<Timestamp> JsonTime(const Json& obj, std::string_view key);
Result<std::optional<std::vector<std::string>>> JsonStringList(const Json& obj, std::string_view key);

// For decoders that read a record field after field and stop at the first
// failure: moves a reader's value into the field and returns true, or keeps
// its error in `err` and returns false.
//
//   if (!TakeField(JsonInt(j, "v"), m.V, err) || !TakeField(...)) return Fail(err);
template <typename T, typename Field>
bool TakeField(Result<T> r, Field& field, Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  field = std::move(*r);
  return true;
}

// Where the value of a top-level member lies when it is a plain string (no
// escapes): the last key equal to `key` without regard to ASCII case, as
// the classic decoder assigns fields. Nothing when the text is not an
// object, has no such member, or its value is anything else; callers then
// decode the whole text the ordinary way. For large Base64 members, which
// can then be decoded where they lie instead of through a DOM. A pure
// scan: the rest of the text is validated by whoever parses it.
struct JsonSpan {
  std::size_t begin = 0;  // first byte after the opening quote
  std::size_t end = 0;    // the closing quote
};
std::optional<JsonSpan> JsonStringMember(std::string_view text, std::string_view key);
// The text with that string's value cut out (left as ""), to be parsed
// while the value itself is decoded where it lies.
std::string JsonWithoutString(std::string_view text, JsonSpan span);

// The decoders' one text for a value of the wrong type: "json: cannot
// unmarshal <found> into <target>", e.g. found "string" and target `field
// "size" of type int64`.
Error UnmarshalError(std::string_view found, std::string_view target);

// Value builders.
inline Json JsonBytesValue(std::span<const std::uint8_t> b) { return Json(Base64Std(b)); }

}  // namespace qiv::base
