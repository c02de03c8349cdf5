// Records: plain structs described once, field by field, from which the
// JSON Schema, the decoder and the encoder all follow.
//
//   struct Item { std::string name; std::int64_t size = 0; };
//   struct In { std::string text; bool loud = false; std::vector<Item> items; };
//
//   const auto kItem = mcp::Record<Item>()
//       .Field(&Item::name, "name")
//       .Field(&Item::size, "size", "size in bytes");
//   const auto kIn = mcp::Record<In>()
//       .Field(&In::text, "text", "what to say")
//       .Optional(&In::loud, "loud")           // not required; omitted when false
//       .Field(&In::items, "items", kItem);    // a list of records
//
// Field types: std::string, std::int64_t, bool, std::vector<std::string>
// and std::vector<R> of a described record R. A Field is required; an
// Optional field is left out of "required" and, when empty (empty text, 0,
// false, empty list), out of the encoded JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/schema.h"

namespace qiv::mcp {

template <typename T>
class Record;

namespace detail {

// Decoding: JSON null and absent keys leave the zero value; any other value
// of the wrong type is an error naming the field by its dotted key path.
base::Status DecodeString(const Value& v, std::string& out, const std::string& path);
base::Status DecodeInt(const Value& v, std::int64_t& out, const std::string& path);
base::Status DecodeBool(const Value& v, bool& out, const std::string& path);
base::Status DecodeStringList(const Value& v, std::vector<std::string>& out, const std::string& path);
// The text for a value that cannot go where `want` is expected.
base::Error DecodeError(const Value& v, const std::string& path, std::string_view want);

// Encoding: text is coerced to valid UTF-8, each invalid byte becoming U+FFFD.
base::Json EncodeString(const std::string& s);
base::Json EncodeStringList(const std::vector<std::string>& list);

template <typename M>
constexpr bool kScalarField = std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t> ||
                              std::is_same_v<M, bool> || std::is_same_v<M, std::vector<std::string>>;

template <typename M>
Schema ScalarSchema() {
  Schema s;
  if constexpr (std::is_same_v<M, std::string>) {
    s.type = Schema::Type::kString;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    s.type = Schema::Type::kInteger;
  } else if constexpr (std::is_same_v<M, bool>) {
    s.type = Schema::Type::kBoolean;
  } else {
    s.type = Schema::Type::kList;
    s.items = std::make_shared<const Schema>(ScalarSchema<std::string>());
  }
  return s;
}

template <typename M>
base::Status DecodeScalar(const Value& v, M& out, const std::string& path) {
  if constexpr (std::is_same_v<M, std::string>) {
    return DecodeString(v, out, path);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return DecodeInt(v, out, path);
  } else if constexpr (std::is_same_v<M, bool>) {
    return DecodeBool(v, out, path);
  } else {
    return DecodeStringList(v, out, path);
  }
}

template <typename M>
base::Json EncodeScalar(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return EncodeString(v);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return EncodeStringList(v);
  } else {
    return base::Json(v);
  }
}

template <typename M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

inline std::string JoinPath(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

}  // namespace detail

template <typename T>
class Record {
 public:
  // A required field of a scalar type or a list of strings.
  template <typename M>
  Record& Field(M T::*member, std::string key, std::string description = {}) {
    return AddScalar(member, std::move(key), std::move(description), false);
  }
  template <typename M>
  Record& Optional(M T::*member, std::string key, std::string description = {}) {
    return AddScalar(member, std::move(key), std::move(description), true);
  }
  // A list of records, each described by `element`.
  template <typename E>
  Record& Field(std::vector<E> T::*member, std::string key, const Record<E>& element, std::string description = {}) {
    return AddList(member, std::move(key), element, std::move(description), false);
  }
  template <typename E>
  Record& Optional(std::vector<E> T::*member, std::string key, const Record<E>& element,
                   std::string description = {}) {
    return AddList(member, std::move(key), element, std::move(description), true);
  }

  // "type" "object", the fields as "properties" in declared order, the
  // required ones in "required", no additional properties.
  Schema schema() const {
    Schema s;
    s.type = Schema::Type::kObject;
    for (const auto& f : fields_) {
      s.properties.push_back({f.key, f.schema});
      if (!f.optional) s.required.push_back(f.key);
    }
    return s;
  }

  // Keys match exactly; unknown keys are ignored, absent ones leave the
  // zero value.
  base::Result<T> Decode(const Value& v) const {
    T out{};
    if (auto st = DecodeInto(v, out, ""); !st) return std::unexpected(st.error());
    return out;
  }

  // Declared order, empty optional fields left out, lists always as arrays.
  base::Json Encode(const T& v) const {
    base::Json out = base::Json::object();
    for (const auto& f : fields_) f.encode(v, out);
    return out;
  }

 private:
  template <typename>
  friend class Record;

  struct Slot {
    std::string key;
    bool optional = false;
    Schema schema;
    std::function<base::Status(const Value&, T&, const std::string&)> decode;
    std::function<void(const T&, base::Json&)> encode;
  };

  base::Status DecodeInto(const Value& v, T& out, const std::string& path) const {
    if (v.is_null()) return {};
    if (!v.is_object()) return std::unexpected(detail::DecodeError(v, path, "object"));
    for (const auto& f : fields_) {
      const auto it = v.find(f.key);
      if (it == v.end()) continue;
      if (auto st = f.decode(*it, out, detail::JoinPath(path, f.key)); !st) return st;
    }
    return {};
  }

  template <typename M>
  Record& AddScalar(M T::*member, std::string key, std::string description, bool optional) {
    static_assert(detail::kScalarField<M>,
                  "a record field is std::string, std::int64_t, bool, std::vector<std::string> or a list of records");
    Slot s;
    s.key = key;
    s.optional = optional;
    s.schema = detail::ScalarSchema<M>();
    s.schema.description = std::move(description);
    s.decode = [member](const Value& v, T& out, const std::string& path) {
      return detail::DecodeScalar(v, out.*member, path);
    };
    s.encode = [member, key, optional](const T& in, base::Json& obj) {
      if (optional && detail::IsEmpty(in.*member)) return;
      obj[key] = detail::EncodeScalar(in.*member);
    };
    fields_.push_back(std::move(s));
    return *this;
  }

  template <typename E>
  Record& AddList(std::vector<E> T::*member, std::string key, const Record<E>& element, std::string description,
                  bool optional) {
    Slot s;
    s.key = key;
    s.optional = optional;
    s.schema.type = Schema::Type::kList;
    s.schema.items = std::make_shared<const Schema>(element.schema());
    s.schema.description = std::move(description);
    s.decode = [member, element](const Value& v, T& out, const std::string& path) -> base::Status {
      auto& list = out.*member;
      list.clear();
      if (v.is_null()) return {};
      if (!v.is_array()) return std::unexpected(detail::DecodeError(v, path, "list"));
      list.reserve(v.size());
      for (const auto& e : v) {
        list.emplace_back();
        if (auto st = element.DecodeInto(e, list.back(), path); !st) return st;
      }
      return {};
    };
    s.encode = [member, element, key, optional](const T& in, base::Json& obj) {
      const auto& list = in.*member;
      if (optional && list.empty()) return;
      base::Json arr = base::Json::array();
      for (const auto& e : list) arr.push_back(element.Encode(e));
      obj[key] = std::move(arr);
    };
    fields_.push_back(std::move(s));
    return *this;
  }

  std::vector<Slot> fields_;
};

}  // namespace qiv::mcp
