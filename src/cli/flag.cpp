/*
 * Implements typed flags that convert text and store it through a pointer, plus the sets that own
 * them. Set parses the text according to the pointer's type, writes the result, marks the flag as
 * changed and then runs the optional callback; ValueText turns the stored value back into text. A
 * pointer that is null at declaration is replaced by storage inside the flag, so later code need
 * not check for it. List flags read and write their items as one CSV record, using the reader and
 * writer at the end.
 */
#include "cli/flag.h"

#include <cassert>
#include <type_traits>
#include <utility>

#include "base/text.h"

namespace qiv::cli {

namespace {

using Owned = std::variant<std::string, bool, base::Duration, std::vector<std::string>>;

// Just these spellings count, so "yes" or "tRUE" is an error. They and the error text match Go's
// strconv.ParseBool.
base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail("strconv.ParseBool: parsing " + base::Quote(s) + ": invalid syntax");
}

// Points a null target at storage the flag owns, so the rest of the code
// only ever deals with pointers.
Flag::Target Adopt(Flag::Target target, std::unique_ptr<Owned>& owned) {
  return std::visit(
      [&owned](auto* p) -> Flag::Target {
        using T = std::remove_pointer_t<decltype(p)>;
        if (p != nullptr) return p;
        // T{} starts the owned value at its zero: empty, false or no items. It lives on the heap,
        // so the pointer stays valid even if the owning unique_ptr is moved.
        owned = std::make_unique<Owned>(T{});
        return &std::get<T>(*owned);
      },
      target);
}

}  // namespace

// Adopt fills owned_ while target_ is being initialised, so owned_ must be declared before target_
// in the class; the other way round, its own initialisation would come later and lose the storage.
Flag::Flag(std::string name, Target target, std::string usage)
    : name_(std::move(name)), usage_(std::move(usage)), target_(Adopt(target, owned_)) {
  // The default is recorded as text once, here, so a caller's variable must already hold its
  // default when the flag is declared.
  default_text_ = ValueText();
}

Flag& Flag::Short(char c) {
  shorthand_ = c;
  return *this;
}

Flag& Flag::Required(bool on) {
  required_ = on;
  return *this;
}

Flag& Flag::Hidden(bool on) {
  hidden_ = on;
  return *this;
}

// The function is kept and called when values are being completed, so it can return what exists at
// that moment.
Flag& Flag::Complete(std::function<std::vector<std::string>()> values) {
  complete_ = std::move(values);
  return *this;
}

Flag& Flag::Env(std::string var) {
  env_ = std::move(var);
  return *this;
}

Flag& Flag::OnSet(std::function<base::Status(const Flag&)> fn) {
  on_set_ = std::move(fn);
  return *this;
}

// The variant's index is the type, so the FlagType enumerators and the alternatives of Target must
// stay in the same order.
FlagType Flag::type() const { return static_cast<FlagType>(target_.index()); }

std::string_view Flag::TypeName() const {
  switch (type()) {
    case FlagType::kString: return "string";
    case FlagType::kBool: return "";
    case FlagType::kDuration: return "duration";
    case FlagType::kStringList: return "strings";
  }
  return "";
}

// Looks at the recorded default and not at the current value, so the answer does not change after
// Set.
bool Flag::DefaultIsZero() const {
  switch (type()) {
    case FlagType::kString: return default_text_.empty();
    case FlagType::kBool: return default_text_ == "false";
    case FlagType::kDuration: return default_text_ == "0s";
    case FlagType::kStringList: return default_text_ == "[]";
  }
  return true;
}

// Text that fails to parse leaves the target and changed_ as they were. An error from the callback
// is different: by then the value is stored and the flag counts as changed.
base::Status Flag::Set(std::string_view value) {
  switch (type()) {
    case FlagType::kString:
      *std::get<std::string*>(target_) = std::string(value);
      break;
    case FlagType::kBool: {
      auto b = ParseBool(value);
      if (!b) return std::unexpected(b.error());
      *std::get<bool*>(target_) = *b;
      break;
    }
    case FlagType::kDuration: {
      auto d = base::ParseDuration(value);
      if (!d) return std::unexpected(d.error());
      *std::get<base::Duration*>(target_) = *d;
      break;
    }
    case FlagType::kStringList: {
      std::vector<std::string> items;
      // Empty text means no items; passed to ReadCSVRecord it would fail with "EOF".
      if (!value.empty()) {
        auto rec = ReadCSVRecord(value);
        if (!rec) return std::unexpected(rec.error());
        items = std::move(*rec);
      }
      auto& list = *std::get<std::vector<std::string>*>(target_);
      // The first use replaces the default and later ones append: with default x, setting "a,b"
      // and then "c" leaves a, b, c.
      if (!changed_) list.clear();
      list.insert(list.end(), items.begin(), items.end());
      break;
    }
  }
  // Set after the list branch has read the old state, and before the callback, which thus sees the
  // flag as changed.
  changed_ = true;
  if (on_set_) return on_set_(*this);
  return {};
}

std::string Flag::ValueText() const {
  switch (type()) {
    case FlagType::kString: return *std::get<std::string*>(target_);
    case FlagType::kBool: return *std::get<bool*>(target_) ? "true" : "false";
    case FlagType::kDuration: return base::FormatDuration(*std::get<base::Duration*>(target_));
    case FlagType::kStringList: return "[" + WriteCSVRecord(*std::get<std::vector<std::string>*>(target_)) + "]";
  }
  return "";
}

// Asked of a flag of another type, this and the three getters below return an empty or zero value
// instead of throwing.
std::string Flag::StringValue() const {
  auto p = std::get_if<std::string*>(&target_);
  return p ? **p : std::string();
}

bool Flag::BoolValue() const {
  auto p = std::get_if<bool*>(&target_);
  return p ? **p : false;
}

base::Duration Flag::DurationValue() const {
  auto p = std::get_if<base::Duration*>(&target_);
  return p ? **p : base::Duration{};
}

std::vector<std::string> Flag::ListValue() const {
  auto p = std::get_if<std::vector<std::string>*>(&target_);
  return p ? **p : std::vector<std::string>{};
}

Flag& FlagSet::Add(std::string name, Flag::Target target, std::string usage) {
  // The check vanishes in builds with NDEBUG; a second flag of the same name would then be added
  // but never found, as Lookup returns the first match.
  assert(Lookup(name) == nullptr && "flag declared twice");
  // Each flag has its own allocation, so the returned reference survives growth of the vector.
  flags_.push_back(std::make_unique<Flag>(std::move(name), target, std::move(usage)));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, std::string* target, std::string usage) {
  return Add(std::move(name), target, std::move(usage));
}

Flag& FlagSet::Bool(std::string name, bool* target, std::string usage) {
  return Add(std::move(name), target, std::move(usage));
}

Flag& FlagSet::Duration(std::string name, base::Duration* target, std::string usage) {
  return Add(std::move(name), target, std::move(usage));
}

Flag& FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string usage) {
  return Add(std::move(name), target, std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) const {
  // Zero marks a flag without a shorthand, so searching for it would match the first such flag.
  if (c == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand() == c) return f.get();
  }
  return nullptr;
}

// The CSV reader follows Go's encoding/csv line by line (empty lines
// skipped, CRLF folded, a quoted field may span lines) so that its error
// positions come out the same.
namespace {

// Holds a view, so the text must outlive the reader. Lines keep their newline, which callers
// measure with LengthNL.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // False at the end of the input; counts the attempt as a line either way.
  bool Next(std::string& line) {
    ++num_line_;
    if (rest_.empty()) {
      line.clear();
      return false;
    }
    const auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = std::string(rest_);
      rest_ = {};
      if (line.back() == '\r') line.pop_back();
    } else {
      line = std::string(rest_.substr(0, nl + 1));
      rest_.remove_prefix(nl + 1);
    }
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    }
    return true;
  }
  int num_line() const { return num_line_; }

 private:
  std::string_view rest_;
  int num_line_ = 0;
};

std::size_t LengthNL(std::string_view s) { return !s.empty() && s.back() == '\n' ? 1 : 0; }

std::unexpected<base::Error> CSVError(int start_line, int line, std::size_t column, std::string_view what) {
  std::string msg;
  if (start_line != line) msg = "record on line " + std::to_string(start_line) + "; ";
  msg += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  msg += what;
  return base::Fail(std::move(msg));
}

constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kExtraQuote = "extraneous or missing \" in quoted-field";

}  // namespace

// Reads the first non-empty record and ignores what follows it: "a\nb" gives just a. Columns count
// bytes from 1.
base::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text) {
  LineReader reader(text);
  std::string buf;
  bool more = false;
  while ((more = reader.Next(buf)) && buf.size() == LengthNL(buf)) {
  }
  if (!more) return base::Fail("EOF");

  std::vector<std::string> fields;
  const int record_line = reader.num_line();
  int pos_line = reader.num_line();
  std::size_t col = 1;
  std::string_view line = buf;
  for (;;) {
    if (line.empty() || line[0] != '"') {
      const auto comma = line.find(',');
      std::string_view field =
          comma != std::string_view::npos ? line.substr(0, comma) : line.substr(0, line.size() - LengthNL(line));
      // A quote may open a field only as its first byte. In a,b"c the second field starts at
      // column 3 and the quote is at offset 1, so column 4 is reported.
      if (const auto q = field.find('"'); q != std::string_view::npos) {
        return CSVError(record_line, reader.num_line(), col + q, kBareQuote);
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) break;
      // After a trailing comma the rest is empty and the loop adds one more field, so "a," gives a
      // and an empty string.
      line.remove_prefix(comma + 1);
      col += comma + 1;
      continue;
    }
    line.remove_prefix(1);
    col += 1;
    std::string field;
    bool record_done = false;
    for (;;) {
      const auto q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        col += q + 1;
        if (!line.empty() && line[0] == '"') {
          field.push_back('"');
          line.remove_prefix(1);
          col += 1;
        } else if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          col += 1;
          break;
        } else if (LengthNL(line) == line.size()) {
          record_done = true;
          break;
        } else {
          // One is subtracted because col is already past the quote: for "a"b it is 4 and the
          // closing quote is at 3.
          return CSVError(record_line, reader.num_line(), col - 1, kExtraQuote);
        }
      } else if (!line.empty()) {
        // The text is copied before Next overwrites buf, which line points into. At the end of the
        // input line becomes empty, and the next pass reports the unclosed quote at the position
        // kept in pos_line and col.
        field.append(line);
        col += line.size();
        reader.Next(buf);
        line = buf;
        if (!line.empty()) {
          ++pos_line;
          col = 1;
        }
      } else {
        return CSVError(record_line, pos_line, col, kExtraQuote);
      }
    }
    fields.push_back(std::move(field));
    if (record_done) break;
  }
  return fields;
}

namespace {

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // U+0085 and U+00A0 are the other spaces a field may start with.
  return f.size() >= 2 && c == 0xC2 && (f[1] == '\x85' || f[1] == '\xA0');
}

}  // namespace

// Writes one record without a final newline, doubling inner quotes: the fields a and b"c become
// a,"b""c".
std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace qiv::cli
