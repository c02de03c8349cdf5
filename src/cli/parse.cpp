#include "cli/parse.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace qiv::cli::internal {

namespace {

constexpr auto npos = std::string_view::npos;

// A byte quoted as a character literal in single quotes, the byte read as
// the code point of the same number (as a one-byte shorthand is reported).
std::string QuoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  char buf[16];
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string{'\'', static_cast<char>(c), '\''};
  if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    return buf;
  }
  // U+0080..U+009F are controls, U+00A0 and U+00AD print as nothing visible.
  if (c < 0xa0 || c == 0xa0 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
    return buf;
  }
  return std::string{'\'', static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)), '\''};
}

// `env` names the variable the value came from, if not the command line.
base::Error InvalidArgument(const Flag& f, std::string_view value, const base::Error& cause,
                            std::string_view env = {}) {
  std::string name = "--" + f.name();
  if (f.shorthand() != 0) name = std::string("-") + f.shorthand() + ", " + name;
  std::string text = "invalid argument " + base::Quote(value) + " for " + base::Quote(name) + " flag";
  if (!env.empty()) text += " (from " + std::string(env) + ")";
  return base::Error::WithCause(text + ": " + cause.message(), cause);
}

// A flag that only a subcommand declares may still be written before that
// subcommand's name; its type decides whether the next word is its value.
const Flag* FindBelow(const Command& cmd, std::string_view name, char shorthand) {
  for (const auto& child : cmd.commands()) {
    for (const FlagSet* set : {&child->Flags(), &child->PersistentFlags()}) {
      if (const Flag* f = shorthand ? set->LookupShort(shorthand) : set->Lookup(name)) return f;
    }
    if (const Flag* f = FindBelow(*child, name, shorthand)) return f;
  }
  return nullptr;
}

const Flag* LookupAnywhere(const Command& cmd, std::string_view name, char shorthand) {
  if (const Flag* f = shorthand ? cmd.LookupShortFlag(shorthand) : cmd.LookupFlag(name)) return f;
  return FindBelow(cmd, name, shorthand);
}

// Whether the flag word `s` takes the following word as its value.
bool ConsumesNext(const Command& cmd, std::string_view s) {
  if (s.find('=') != npos) return false;
  if (s.starts_with("--")) {
    const Flag* f = LookupAnywhere(cmd, s.substr(2), 0);
    // Unknown flags are assumed to take a value: the flag error that follows
    // is more telling than reading the value as a command name.
    return f == nullptr || f->TakesValue();
  }
  const std::string_view shorts = s.substr(1);
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const Flag* f = LookupAnywhere(cmd, {}, shorts[i]);
    if (f == nullptr) return shorts.size() == 1;
    if (f->TakesValue()) return i + 1 == shorts.size();
  }
  return false;
}

// Index of the first word in `args` that may name a subcommand.
std::size_t FirstWord(const Command& cmd, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.size() > 1 && s[0] == '-') {
      if (ConsumesNext(cmd, s)) ++i;
      continue;
    }
    if (!s.empty() && s != "-") return i;
  }
  return args.size();
}

}  // namespace

Resolution Resolve(Command& root, const std::vector<std::string>& args) {
  Resolution r{&root, args, std::nullopt};
  for (;;) {
    const std::size_t i = FirstWord(*r.cmd, r.rest);
    if (i == r.rest.size()) break;
    Command* next = r.cmd->FindCommand(r.rest[i]);
    if (next == nullptr) {
      r.stray = r.rest[i];
      break;
    }
    r.rest.erase(r.rest.begin() + static_cast<std::ptrdiff_t>(i));
    r.cmd = next;
  }
  return r;
}

Parsed ParseFlags(const Command& cmd, const std::vector<std::string>& args) {
  Parsed p;
  auto set = [&p](Flag& f, std::string_view value) {
    if (auto st = f.Set(value); !st) p.error = InvalidArgument(f, value, st.error());
    return !p.error;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      p.positional.push_back(s);
      continue;
    }
    if (s == "--") {
      p.saw_terminator = true;
      p.positional.insert(p.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    const bool has_next = i + 1 < args.size();
    if (s[1] == '-') {
      const std::string_view body = std::string_view(s).substr(2);
      if (body[0] == '-' || body[0] == '=') {
        p.error = base::Error("bad flag syntax: " + s);
        return p;
      }
      const auto eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Flag* f = cmd.LookupFlag(name);
      if (f == nullptr) {
        p.error = base::Error("unknown flag: --" + std::string(name));
        return p;
      }
      if (eq != npos) {
        if (!set(*f, body.substr(eq + 1))) return p;
      } else if (!f->TakesValue()) {
        if (!set(*f, "true")) return p;
      } else if (has_next) {
        if (!set(*f, args[++i])) return p;
      } else {
        p.pending = f;
        p.error = base::Error("flag needs an argument: " + s);
        return p;
      }
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    if (shorts[0] == '=') {
      p.error = base::Error("bad flag syntax: " + s);
      return p;
    }
    // A cluster: bools in a row, the last letter may take a value.
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* f = cmd.LookupShortFlag(c);
      if (f == nullptr) {
        p.error = base::Error("unknown shorthand flag: " + QuoteChar(c) + " in -" + std::string(shorts));
        return p;
      }
      std::string_view rest = shorts.substr(1);
      bool ok = true;
      if (shorts.size() > 2 && shorts[1] == '=') {
        ok = set(*f, shorts.substr(2));
        rest = {};
      } else if (!f->TakesValue()) {
        ok = set(*f, "true");
      } else if (shorts.size() > 1) {
        ok = set(*f, shorts.substr(1));
        rest = {};
      } else if (has_next) {
        ok = set(*f, args[++i]);
      } else {
        p.pending = f;
        p.error = base::Error("flag needs an argument: " + QuoteChar(c) + " in -" + std::string(shorts));
        return p;
      }
      if (!ok) return p;
      shorts = rest;
    }
  }
  return p;
}

std::optional<base::Error> ApplyEnv(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->parent()) {
    std::vector<const FlagSet*> sets{&c->PersistentFlags()};
    if (c == &cmd) sets.push_back(&c->Flags());
    for (const FlagSet* set : sets) {
      for (const auto& f : set->flags()) {
        // A nearer flag of the same name shadows this one.
        if (f->env().empty() || f->changed() || cmd.LookupFlag(f->name()) != f.get()) continue;
        const char* value = std::getenv(f->env().c_str());
        if (value == nullptr) continue;
        if (auto st = f->Set(value); !st) return InvalidArgument(*f, value, st.error(), f->env());
      }
    }
  }
  return std::nullopt;
}

}  // namespace qiv::cli::internal
