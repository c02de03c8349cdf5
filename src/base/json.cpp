/*
 * Reads and writes JSON under one set of rules. Parsing checks the limits in a scan over the raw
 * bytes, repairs invalid UTF-8, then lets the library's SAX parser drive DomBuilder, which builds
 * the tree; the typed readers fetch members from that tree through JsonField. Writing walks a tree
 * recursively in Encode, with AppendString doing the escapes. JsonStringMember and
 * JsonWithoutString work on the text itself, so that one large string can be taken out before the
 * rest is parsed.
 */
#include "base/json.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/json_limits.h"
#include "base/text.h"

namespace qiv::base {
namespace {

// Appends raw as a quoted string. The repaired copy is made only for invalid input; an empty
// `fixed` therefore means that raw can be used as it is. The checks below that look one or two
// bytes ahead rely on the text being valid UTF-8 by then.
void AppendString(std::string& out, std::string_view raw) {
  const std::string fixed = ValidUTF8(raw) ? std::string() : ToValidUTF8(raw);
  const std::string_view s = fixed.empty() ? raw : std::string_view(fixed);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (const char* e = BackslashEscape(c)) {
      out += e;
      continue;
    }
    switch (c) {
      case '<':
      case '>':
      case '&':
        // The two leading zeros are fixed because these characters are below 0x100: '<' is 0x3C,
        // so the digits for 3 and 12 follow. The `continue` goes on with the loop, so the raw
        // character is not added as well.
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F): JSON may carry them raw, but a
      // terminal showing the output could act on them.
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After a 0xC2 lead byte the second byte equals the code point: C2 85 is U+0085 and gets the
      // digits 8 and 5. The extra step of i passes over that second byte.
      out += "\\u00";
      out += kHexDigits[c1 >> 4];
      out += kHexDigits[c1 & 15];
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Recurses once per nesting level. `depth` is the level of v itself: members go on lines indented
// for depth + 1 and the closing bracket returns to depth. With indent 2, an array inside the
// outermost object has its elements after 4 blanks and its "]" after 2. With indent 0 no line
// breaks are written.
void Encode(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += v.dump(); break;
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: AppendString(out, Base64Std(v.get_binary())); break;
    case Json::value_t::array:
    case Json::value_t::object: {
      const bool object = v.is_object();
      // Empty containers are written closed at once, so an indented output has no blank line
      // between their brackets.
      if (v.empty()) {
        out += object ? "{}" : "[]";
        break;
      }
      out += object ? '{' : '[';
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it != v.begin()) out += ',';
        newline(depth + 1);
        if (object) {
          AppendString(out, it.key());
          out += indent ? ": " : ":";
        }
        Encode(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += object ? '}' : ']';
      break;
    }
  }
}

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The library's error text without its "[json.exception.parse_error.101] "
// tag, and without the excerpt of the input it quotes: the input may be a
// secret (an identity file) or a stranger's bytes. The position stays.
std::string TrimParseError(std::string msg) {
  if (const auto p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) msg.erase(0, p + 2);
  if (const auto p = msg.find("; last read: "); p != std::string::npos) msg.erase(p);
  return msg;
}

// Builds the document as the classic decoder reads one: of members with
// equal keys the later wins, and stands where the later stood, so that a
// lookup without regard to case also finds the last such key. Members are
// appended without the container's own key search, which is linear: a wide
// object costs linear time, duplicates included.
class DomBuilder : public nlohmann::json_sax<Json> {
  // An object's members as the vector they are, without the map's search.
  using Members = Json::object_t::Container;

 public:
  Json root;
  std::string error;

  bool null() override { return Put(Json(nullptr)); }
  bool boolean(bool v) override { return Put(Json(v)); }
  bool number_integer(number_integer_t v) override { return Put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(Json(v)); }
  bool string(string_t& v) override { return Put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // JSON text holds none
  bool start_object(std::size_t) override {
    // Placed in its parent first, which uses up the pending key before the keys of this object
    // arrive.
    Json* j = Place(Json::object());
    frames_.push_back({j, {}, false});
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame& f = frames_.back();
    // For {"a":1,"b":2,"a":3} the members lie at 0, 1 and 2 and `last` holds a=2, b=1, so index 0
    // is dropped and b:2, a:3 remain. Without duplicates the whole pass is skipped.
    if (f.duplicates) {
      // Keep each key's last member, in document order.
      Members& members = f.container->get_ref<Json::object_t&>();
      Members kept;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (f.last.at(members[i].first) == i) kept.emplace_back(members[i].first, std::move(members[i].second));
      }
      members.swap(kept);
    }
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* j = Place(Json::array());
    frames_.push_back({j, {}, false});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept as text for JsonParse to trim; returning false ends the parse.
    error = e.what();
    return false;
  }

 private:
  // One open container, innermost at the back of frames_. The container pointer leads into the
  // parent's storage, which could move if the parent grew. It stays valid because values are added
  // only to the innermost container, so a parent cannot grow until the child's frame is popped.
  struct Frame {
    Json* container;
    std::unordered_map<std::string, std::size_t> last;  // object member index by key
    bool duplicates;
  };

  bool Put(Json&& v) {
    Place(std::move(v));
    return true;
  }
  // Stores a value where the parse stands: as the root when no container is open, at the end of an
  // array, or under key_ in an object. The pointer returned is for opening a frame on a new
  // container and holds only until its parent next grows.
  Json* Place(Json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.container->is_array()) {
      f.container->push_back(std::move(v));
      return &f.container->back();
    }
    Members& members = f.container->get_ref<Json::object_t&>();
    // try_emplace copies the key here, since key_ is moved into the member further down. For a
    // repeated key the index is moved on to the new member and the older one stays until
    // end_object removes it.
    auto [it, fresh] = f.last.try_emplace(key_, members.size());
    if (!fresh) {
      it->second = members.size();
      f.duplicates = true;
    }
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  std::vector<Frame> frames_;
  std::string key_;
};

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    // Integers, unsigned numbers and floats share one name in messages.
    default: return "number";
  }
}

Error TypeError(const Json& v, std::string_view key, const char* want) {
  return UnmarshalError(TypeName(v), "field " + Quote(key) + " of type " + want);
}

}  // namespace

Error UnmarshalError(std::string_view found, std::string_view target) {
  return Error("json: cannot unmarshal " + std::string(found) + " into " + std::string(target));
}

std::string JsonCompact(const Json& v) {
  std::string out;
  Encode(out, v, 0, 0);
  return out;
}

std::string JsonIndent(const Json& v) {
  std::string out;
  Encode(out, v, 2, 0);
  return out;
}

Result<Json> JsonParse(std::string_view text) { return JsonParse(text, 0); }

Result<Json> JsonParse(std::string_view text, std::size_t max_values) {
  return JsonParse(text, JsonLimits{.max_values = max_values});
}

Result<Json> JsonParse(std::string_view text, JsonLimits limits) {
  // Counted before parsing, in one pass over the bytes: every value but the
  // outermost follows a '[', ',' or ':' outside strings, so that count (an
  // upper bound) is what the limit applies to. The parser's own callback
  // would do, but costs time quadratic in an array's length.
  if (limits.max_values != 0 || limits.max_depth != 0) {
    // Starts at 1 for the outermost value. "[1,2]" counts 3, which is exact; "[]" counts 2 and
    // {"a":1,"b":2} counts 4, each one more than it holds, so a text close to the limit can be
    // refused early.
    std::size_t values = 1, depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
        continue;
      }
      // The increment stands before the test for 0, so values are counted even when only the depth
      // is limited. With max_depth 2, the third "[" of "[[[" is refused by the next check.
      if ((c == '[' || c == ',' || c == ':') && ++values > limits.max_values && limits.max_values != 0) {
        return Fail(Error("json: more than " + std::to_string(limits.max_values) + " values", &kJsonOverLimit));
      }
      if ((c == '[' || c == '{') && ++depth > limits.max_depth && limits.max_depth != 0) {
        return Fail(Error("json: nested deeper than " + std::to_string(limits.max_depth) + " levels", &kJsonOverLimit));
      }
      if ((c == ']' || c == '}') && depth > 0) --depth;
    }
  }
  // Invalid UTF-8 inside strings reads as U+FFFD rather than failing.
  std::string fixed;
  // `text` is pointed at the repaired copy, which is declared outside this block so that it lives
  // until the parse is done.
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  DomBuilder builder;
  try {
    // sax_parse also fails when anything but white space follows the value.
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root);
    return Fail("json: " + TrimParseError(builder.error));
  } catch (const Json::exception& e) {
    return Fail("json: " + TrimParseError(e.what()));
  }
}

const Json* JsonField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    // No early exit: a later match has to replace an earlier one, so {"Size":1,"size":2} yields 2
    // for "size". The pointer leads into obj and is good only while obj is unchanged.
    if (EqualFoldASCII(k, key)) found = &v;
  }
  return found;
}

Result<std::string> JsonString(const Json& obj, std::string_view key) {
  const Json* v = JsonField(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  return v->get<std::string>();
}

Result<std::int64_t> JsonInt(const Json& obj, std::string_view key) {
  const Json* v = JsonField(obj, key);
  if (v == nullptr || v->is_null()) return std::int64_t{0};
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Fail("json: number out of range in field " + Quote(key));
    return static_cast<std::int64_t>(u);
  }
  // A number written with a fraction or an exponent is parsed as a float, so 1.5 and also 1e3 end
  // here.
  return Fail(TypeError(*v, key, "integer"));
}

Result<bool> JsonBool(const Json& obj, std::string_view key) {
  const Json* v = JsonField(obj, key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  return v->get<bool>();
}

Result<Bytes> JsonBytes(const Json& obj, std::string_view key) {
  const Json* v = JsonField(obj, key);
  if (v == nullptr || v->is_null()) return Bytes();
  if (!v->is_string()) return Fail(TypeError(*v, key, "bytes"));
  auto b = DecodeBase64Std(v->get_ref<const std::string&>());
  if (!b) return Fail("json: illegal base64 data in field " + Quote(key));
  return std::move(*b);
}

Result<Timestamp> JsonTime(const Json& obj, std::string_view key) {
  const Json* v = JsonField(obj, key);
  if (v == nullptr || v->is_null()) return Timestamp{};
  if (!v->is_string()) return Fail(TypeError(*v, key, "time"));
  // A malformed time returns the error of ParseRFC3339 as it is, without the key.
  return ParseRFC3339(v->get_ref<const std::string&>());
}

Result<std::optional<std::vector<std::string>>> JsonStringList(const Json& obj, std::string_view key) {
  const Json* v = JsonField(obj, key);
  // A missing key or null gives no list at all, which callers can tell from the empty list that []
  // gives.
  if (v == nullptr || v->is_null()) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(TypeError(*v, key, "list of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(TypeError(e, key, "string"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Walks the top-level members with one index, i, that the two helpers move forward. Any doubt
// about the text ends in nothing, which sends the caller to the full decoder. In {"a":"xy"} the
// value's quotes are at 5 and 8, so the span is 6 to 8.
std::optional<JsonSpan> JsonStringMember(std::string_view b, std::string_view key) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  auto ws = [&] {
    while (i < n && JsonSpace(b[i])) ++i;
  };
  // Past a string whose opening quote is at i; false when it never closes.
  auto skipString = [&](bool& escaped) {
    escaped = false;
    ++i;
    for (;;) {
      // The next quote by memchr, which runs far faster than a byte loop
      // over a long Base64 text; a backslash before it means escapes.
      const void* q = i < n ? std::memchr(b.data() + i, '"', n - i) : nullptr;
      if (q == nullptr) return false;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - b.data());
      const void* bs = std::memchr(b.data() + i, '\\', end - i);
      if (bs == nullptr) {
        i = end + 1;
        return true;
      }
      escaped = true;
      // The search starts again behind the escape, so a quote that was itself escaped is not taken
      // for the end.
      i = static_cast<std::size_t>(static_cast<const char*>(bs) - b.data()) + 2;  // past the escaped byte
    }
  };
  ws();
  if (i >= n || b[i] != '{') return std::nullopt;
  ++i;
  std::optional<JsonSpan> found;
  bool first = true;
  for (;;) {
    ws();
    // "}" is accepted here only before the first member; after a comma a key must follow, so
    // {"a":"x",} is refused.
    if (i < n && b[i] == '}' && first) {
      ++i;
      break;
    }
    if (i >= n || b[i] != '"') return std::nullopt;
    const std::size_t key_begin = i + 1;
    bool escaped = false;
    if (!skipString(escaped) || escaped) return std::nullopt;  // escaped keys: leave them to the full decoder
    const std::string_view k = b.substr(key_begin, i - 1 - key_begin);
    ws();
    if (i >= n || b[i] != ':') return std::nullopt;
    ++i;
    ws();
    if (i >= n) return std::nullopt;
    const bool match = EqualFoldASCII(k, key);
    if (b[i] == '"') {
      const std::size_t v_begin = i + 1;
      if (!skipString(escaped)) return std::nullopt;
      // The latest match decides, even if it is unusable: an escaped value clears a span found
      // earlier. The non-string branch does the same, so {"a":"x","a":1} gives nothing.
      if (match) found = escaped ? std::nullopt : std::optional<JsonSpan>(JsonSpan{v_begin, i - 1});
    } else {
      if (match) found = std::nullopt;
      int depth = 0;
      // Passes over a value that is not a string, up to the "," or closing bracket at its own
      // level. Strings inside are skipped whole, so brackets and commas in them do not count. Both
      // bracket kinds share one depth and are not matched against each other.
      while (i < n) {
        const char c = b[i];
        if (c == '"') {
          if (!skipString(escaped)) return std::nullopt;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth == 0) break;
          --depth;
        } else if (c == ',' && depth == 0) {
          break;
        }
        ++i;
      }
      if (depth != 0) return std::nullopt;
    }
    first = false;
    ws();
    if (i < n && b[i] == ',') {
      ++i;
      continue;
    }
    if (i < n && b[i] == '}') {
      ++i;
      break;
    }
    return std::nullopt;
  }
  ws();
  // Only white space may follow the object.
  if (i != n) return std::nullopt;
  return found;
}

// Both quotes stay: begin is behind the opening one and end is on the closing one, so {"a":"xy"}
// with span 6 to 8 becomes {"a":""}. The span must come from this same text.
std::string JsonWithoutString(std::string_view text, JsonSpan span) {
  std::string rest;
  rest.reserve(text.size() - (span.end - span.begin));
  rest.append(text.substr(0, span.begin));
  rest.append(text.substr(span.end));
  return rest;
}

}  // namespace qiv::base
