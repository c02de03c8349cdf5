// Records: plain structs described once, field by field, from which the
// JSON Schema, the decoder and the encoder all follow.
//
//   struct Item { std::string name; std::int64_t size = 0; };
//   struct In { std::string text; bool loud = false; std::vector<Item> items; };
//
//   const auto kItem = base::Record<Item>()
//       .Field(&Item::name, "name")
//       .Field(&Item::size, "size", "size in bytes");
//   const auto kIn = base::Record<In>()
//       .Field(&In::text, "text", "what to say")
//       .Optional(&In::loud, "loud")           // not required; omitted when false
//       .Field(&In::items, "items", kItem);    // a list of records
//
// Field types: std::string, std::int64_t, bool, std::vector<std::string>,
// Bytes (shown as text), Timestamp and Instant (written as the view says)
// and std::vector<R> of a described record R. A Field is required; an
// Optional field is left out of "required" and, when empty (empty text, 0,
// false, empty list), out of the encoded JSON. A Constant is a text that
// every encoding carries, whatever the value.
//
// Views: one result may be shown to several readers that want slightly
// different shapes. A field added after In(mask) belongs to those views
// only; For(view) yields the record as that view sees it (its fields, its
// time format). Without For, every field is encoded, times in RFC 3339 as
// given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace qiv::base {

// A JSON Schema of the shape records yield: objects of strings, integers,
// booleans and lists, closed to unknown keys.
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

// Inbound JSON, as records decode it. Objects keep their keys in a sorted
// map: a large object parses in n log n (an insertion-ordered object would
// take n squared), and unknown keys come out in a stable order.
using JsonValue = nlohmann::json;

// Who a record is shown to: a bit of its own, and how that reader writes
// times (a Timestamp keeps the offset it came with; an Instant is UTC).
struct View {
  unsigned mask = ~0u;
  std::string (*timestamp)(const Timestamp&) = nullptr;  // null: RFC 3339 as given, year 1 for the zero time
  std::string (*instant)(Instant) = nullptr;              // null: RFC 3339 in UTC
};
inline constexpr unsigned kAllViews = ~0u;

template <typename T>
class Record;

// The decoders' error for a value that cannot go where `want` is expected,
// naming the field by its dotted key path (none: the value itself).
Error DecodeError(const JsonValue& v, const std::string& path, std::string_view want);

namespace detail {

// Decoding: JSON null and absent keys leave the zero value; any other value
// of the wrong type is an error naming the field by its dotted key path.
base::Status DecodeString(const JsonValue& v, std::string& out, const std::string& path);
base::Status DecodeInt(const JsonValue& v, std::int64_t& out, const std::string& path);
base::Status DecodeBool(const JsonValue& v, bool& out, const std::string& path);
base::Status DecodeStringList(const JsonValue& v, std::vector<std::string>& out, const std::string& path);

base::Status DecodeBytes(const JsonValue& v, Bytes& out, const std::string& path);
base::Status DecodeTimestamp(const JsonValue& v, Timestamp& out, const std::string& path);
base::Status DecodeInstant(const JsonValue& v, Instant& out, const std::string& path);

// Encoding: text is coerced to valid UTF-8, each invalid byte becoming U+FFFD.
base::Json EncodeString(std::string_view s);
base::Json EncodeStringList(const std::vector<std::string>& list);
std::string FormatTime(const View& view, const Timestamp& t);
std::string FormatTime(const View& view, Instant t);

template <typename M>
constexpr bool kTextField = std::is_same_v<M, std::string> || std::is_same_v<M, Bytes> ||
                            std::is_same_v<M, Timestamp> || std::is_same_v<M, Instant>;

template <typename M>
constexpr bool kScalarField = kTextField<M> || std::is_same_v<M, std::int64_t> || std::is_same_v<M, bool> ||
                              std::is_same_v<M, std::vector<std::string>>;

template <typename M>
Schema ScalarSchema() {
  Schema s;
  if constexpr (kTextField<M>) {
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
base::Status DecodeScalar(const JsonValue& v, M& out, const std::string& path) {
  if constexpr (std::is_same_v<M, std::string>) {
    return DecodeString(v, out, path);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return DecodeBytes(v, out, path);
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    return DecodeTimestamp(v, out, path);
  } else if constexpr (std::is_same_v<M, Instant>) {
    return DecodeInstant(v, out, path);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return DecodeInt(v, out, path);
  } else if constexpr (std::is_same_v<M, bool>) {
    return DecodeBool(v, out, path);
  } else {
    return DecodeStringList(v, out, path);
  }
}

template <typename M>
base::Json EncodeScalar(const M& v, const View& view) {
  if constexpr (std::is_same_v<M, std::string>) {
    return EncodeString(v);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return EncodeString(AsText(v));
  } else if constexpr (std::is_same_v<M, Timestamp> || std::is_same_v<M, Instant>) {
    return base::Json(FormatTime(view, v));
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
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<M, Instant>) {
    return v.time_since_epoch().count() == 0;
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
  // The fields of a member record, written among this record's own as if
  // declared here (in the views being added, and in the sub-record's).
  template <typename M>
  Record& Inline(M T::*member, const Record<M>& sub) {
    for (const auto& f : sub.fields_) {
      Slot s = NewSlot(f.key, f.optional);
      s.views &= f.views;
      s.schema = f.schema;
      if (f.element_schema) s.element_schema = f.element_schema;
      s.decode = [member, d = f.decode](const JsonValue& v, T& out, const std::string& path) {
        return d(v, out.*member, path);
      };
      s.encode = [member, e = f.encode](const T& in, base::Json& obj, const View& view) { e(in.*member, obj, view); };
      fields_.push_back(std::move(s));
    }
    return *this;
  }
  // A required text that every encoding carries as given; decoding skips it.
  Record& Constant(std::string key, std::string text, std::string description = {}) {
    Slot s = NewSlot(std::move(key), false);
    s.schema = detail::ScalarSchema<std::string>();
    s.schema.description = std::move(description);
    s.decode = [](const JsonValue&, T&, const std::string&) -> base::Status { return {}; };
    s.encode = [key = s.key, text = std::move(text)](const T&, base::Json& obj, const View&) { obj[key] = text; };
    fields_.push_back(std::move(s));
    return *this;
  }
  // The fields added from here on belong to the views in `mask` only.
  Record& In(unsigned mask) {
    adding_ = mask;
    return *this;
  }

  // This record as `view` shows it: its fields only, times its way.
  Record For(const View& view) const {
    Record r = *this;
    r.view_ = view;
    return r;
  }

  // "type" "object", the fields as "properties" in declared order, the
  // required ones in "required", no additional properties.
  Schema schema() const { return SchemaIn(view_); }

  // Keys match exactly; unknown keys are ignored, absent ones leave the
  // zero value.
  base::Result<T> Decode(const JsonValue& v) const {
    T out{};
    if (auto st = DecodeInto(v, out, ""); !st) return std::unexpected(st.error());
    return out;
  }

  // Declared order, empty optional fields left out, lists always as arrays.
  base::Json Encode(const T& v) const { return EncodeIn(v, view_); }

 private:
  template <typename>
  friend class Record;

  struct Slot {
    std::string key;
    bool optional = false;
    unsigned views = kAllViews;
    Schema schema;                                     // of a scalar
    std::function<Schema(const View&)> element_schema;  // of a list of records
    std::function<base::Status(const JsonValue&, T&, const std::string&)> decode;
    std::function<void(const T&, base::Json&, const View&)> encode;
  };

  Slot NewSlot(std::string key, bool optional) const {
    Slot s;
    s.key = std::move(key);
    s.optional = optional;
    s.views = adding_;
    return s;
  }

  Schema SchemaIn(const View& view) const {
    Schema s;
    s.type = Schema::Type::kObject;
    for (const auto& f : fields_) {
      if ((f.views & view.mask) == 0) continue;
      Schema fs = f.schema;
      if (f.element_schema) fs.items = std::make_shared<const Schema>(f.element_schema(view));
      s.properties.push_back({f.key, std::move(fs)});
      if (!f.optional) s.required.push_back(f.key);
    }
    return s;
  }

  base::Json EncodeIn(const T& v, const View& view) const {
    base::Json out = base::Json::object();
    for (const auto& f : fields_)
      if ((f.views & view.mask) != 0) f.encode(v, out, view);
    return out;
  }

  base::Status DecodeInto(const JsonValue& v, T& out, const std::string& path) const {
    if (v.is_null()) return {};
    if (!v.is_object()) return std::unexpected(DecodeError(v, path, "object"));
    for (const auto& f : fields_) {
      if ((f.views & view_.mask) == 0) continue;
      const auto it = v.find(f.key);
      if (it == v.end()) continue;
      if (auto st = f.decode(*it, out, detail::JoinPath(path, f.key)); !st) return st;
    }
    return {};
  }

  template <typename M>
  Record& AddScalar(M T::*member, std::string key, std::string description, bool optional) {
    static_assert(detail::kScalarField<M>,
                  "a record field is std::string, std::int64_t, bool, std::vector<std::string>, Bytes, Timestamp, "
                  "Instant or a list of records");
    Slot s = NewSlot(std::move(key), optional);
    s.schema = detail::ScalarSchema<M>();
    s.schema.description = std::move(description);
    s.decode = [member](const JsonValue& v, T& out, const std::string& path) {
      return detail::DecodeScalar(v, out.*member, path);
    };
    s.encode = [member, key = s.key, optional](const T& in, base::Json& obj, const View& view) {
      if (optional && detail::IsEmpty(in.*member)) return;
      obj[key] = detail::EncodeScalar(in.*member, view);
    };
    fields_.push_back(std::move(s));
    return *this;
  }

  template <typename E>
  Record& AddList(std::vector<E> T::*member, std::string key, const Record<E>& element, std::string description,
                  bool optional) {
    Slot s = NewSlot(std::move(key), optional);
    s.schema.type = Schema::Type::kList;
    s.schema.description = std::move(description);
    s.element_schema = [element](const View& view) { return element.SchemaIn(view); };
    s.decode = [member, element](const JsonValue& v, T& out, const std::string& path) -> base::Status {
      auto& list = out.*member;
      list.clear();
      if (v.is_null()) return {};
      if (!v.is_array()) return std::unexpected(DecodeError(v, path, "list"));
      list.reserve(v.size());
      for (const auto& e : v) {
        list.emplace_back();
        if (auto st = element.DecodeInto(e, list.back(), path); !st) return st;
      }
      return {};
    };
    s.encode = [member, element, key = s.key, optional](const T& in, base::Json& obj, const View& view) {
      const auto& list = in.*member;
      if (optional && list.empty()) return;
      base::Json arr = base::Json::array();
      for (const auto& e : list) arr.push_back(element.EncodeIn(e, view));
      obj[key] = std::move(arr);
    };
    fields_.push_back(std::move(s));
    return *this;
  }

  std::vector<Slot> fields_;
  unsigned adding_ = kAllViews;
  View view_;
};

}  // namespace qiv::base
