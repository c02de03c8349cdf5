// Typed command-line flags bound to the caller's variables.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qiv::cli {

enum class FlagType { kString, kBool, kDuration, kStringList };

class Flag {
 public:
  using Target = std::variant<std::string*, bool*, base::Duration*, std::vector<std::string>*>;

  // A null pointer inside `target` makes the flag keep its own value.
  Flag(std::string name, Target target, std::string usage);
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  // Builder-style settings, chained after declaration.
  Flag& Short(char c);
  Flag& Required(bool on = true);
  Flag& Hidden(bool on = true);
  // The environment variable the flag falls back to when the command line
  // does not give it. Only the value that wins is parsed.
  Flag& Env(std::string var);
  // Called after each value is stored, from the command line or the
  // environment, to check it or to convert it into the caller's own type;
  // an error refuses the value as a parse error does.
  Flag& OnSet(std::function<base::Status(const Flag&)> fn);
  // The values shell completion offers for the flag, asked for when the
  // user completes one (for a list, the item after the last comma).
  Flag& Complete(std::function<std::vector<std::string>()> values);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagType type() const;
  bool required() const { return required_; }
  bool hidden() const { return hidden_; }
  const std::string& env() const { return env_; }
  const std::function<std::vector<std::string>()>& completer() const { return complete_; }
  // Set on the command line during the latest execution.
  bool changed() const { return changed_; }
  // The value at declaration, in the form help shows it.
  const std::string& default_text() const { return default_text_; }
  bool DefaultIsZero() const;

  // Parses and stores one command-line value. The first value given to a
  // list replaces its default; later ones append. The error is the bare
  // parse error; the parser adds which flag it was.
  base::Status Set(std::string_view value);
  void ResetChanged() { changed_ = false; }

  // A bool flag may stand alone; every other type needs a value.
  bool TakesValue() const { return type() != FlagType::kBool; }
  // "string", "duration", "strings", or empty for a bool.
  std::string_view TypeName() const;
  // The current value as text.
  std::string ValueText() const;

  // Typed reads of the current value; the zero value for another type.
  std::string StringValue() const;
  bool BoolValue() const;
  base::Duration DurationValue() const;
  std::vector<std::string> ListValue() const;

 private:
  std::string name_;
  std::string usage_;
  char shorthand_ = 0;
  bool required_ = false;
  bool hidden_ = false;
  bool changed_ = false;
  std::string env_;
  std::function<base::Status(const Flag&)> on_set_;
  std::function<std::vector<std::string>()> complete_;
  // Declared before target_, which may point into it.
  std::unique_ptr<std::variant<std::string, bool, base::Duration, std::vector<std::string>>> owned_;
  Target target_;
  std::string default_text_;
};

// The flags declared on one command, in declaration order.
class FlagSet {
 public:
  // The target's value at declaration is the flag's default. Pass nullptr to
  // let the flag hold its value itself (read it back through Lookup).
  Flag& String(std::string name, std::string* target, std::string usage);
  Flag& Bool(std::string name, bool* target, std::string usage);
  Flag& Duration(std::string name, base::Duration* target, std::string usage);
  // Each value is read as one CSV record, so "--to a,b --to c" gives a, b, c.
  Flag& StringList(std::string name, std::vector<std::string>* target, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char c) const;
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& Add(std::string name, Flag::Target target, std::string usage);

  std::vector<std::unique_ptr<Flag>> flags_;
};

// The first record of `text` read as CSV (comma-separated, RFC 4180 quotes),
// with the reader errors of Go's encoding/csv.
base::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text);
// The inverse, quoting only the fields that need it.
std::string WriteCSVRecord(const std::vector<std::string>& fields);

}  // namespace qiv::cli
