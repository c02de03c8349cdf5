/*
 * Holds the command tree and runs a command line against it. Execute first completes the tree with
 * the built-in commands and flags and clears the marks of an earlier run, then resolves the words
 * to a command, parses its flags and either prints help or version text or calls the action. Each
 * command owns its children and points back to its parent; flag lookup, command paths and the
 * output stream all follow those parent links. The help text is built from the same lookups, so it
 * shows the flags that a command really accepts, less the hidden ones.
 */
#include "cli/command.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <iostream>
#include <set>
#include <utility>

#include "base/text.h"
#include "cli/completion.h"
#include "cli/man.h"
#include "cli/parse.h"

namespace qiv::cli {

namespace {

constexpr std::size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string Lower(std::string_view s) { return base::LowerASCII(s); }

// Edit distance in a single row: before pass i, row[j] is the cost of turning the first i - 1
// characters of a into the first j of b. diag saves the upper-left value, which the write to row[j
// - 1] has already replaced. "lsit" to "list" costs 2, as a swap counts as two edits.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The pointers are borrowed from cmd and last only as long as its children do.
std::vector<const Command*> VisibleSorted(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.commands()) {
    if (!c->hidden()) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::vector<Flag*> SortedVisible(std::vector<Flag*> flags) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden(); });
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return flags;
}

// One line per flag, descriptions aligned in a column.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // Both forms take six columns before the dashes of the long name, so names line up with or
    // without a short letter.
    std::string left = f->shorthand() != 0 ? std::string("  -") + f->shorthand() + ", --" + f->name()
                                           : "      --" + f->name();
    if (!f->TypeName().empty()) left += " " + std::string(f->TypeName());
    std::string usage = internal::FlagHelp(*f);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    // Pads to the widest left part plus three spaces: 12 characters beside a widest of 20 get 11.
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

// A negative max means no upper limit. Equal bounds get the exact wording; otherwise min 1 and max
// 3 with four arguments gives "accepts at most 3 arg(s), received 4".
base::Status CheckArgCount(const ArgRule& rule, std::size_t n) {
  const auto got = static_cast<int>(n);
  const std::string received = std::to_string(got);
  if (rule.min == rule.max && got != rule.min) {
    return base::Fail("accepts " + std::to_string(rule.min) + " arg(s), received " + received);
  }
  if (got < rule.min) return base::Fail("requires at least " + std::to_string(rule.min) + " arg(s), only received " + received);
  if (rule.max >= 0 && got > rule.max) return base::Fail("accepts at most " + std::to_string(rule.max) + " arg(s), received " + received);
  return {};
}

// Checks the flags that cmd can see: its own, and the persistent ones of each command up to the
// root.
base::Status CheckRequired(const Command& cmd) {
  std::set<std::string> missing;
  std::set<std::string> seen;
  for (const Command* c = &cmd; c != nullptr; c = c->parent()) {
    std::vector<const FlagSet*> sets{&c->PersistentFlags()};
    if (c == &cmd) sets.push_back(&c->Flags());
    for (const FlagSet* set : sets) {
      for (const auto& f : set->flags()) {
        // The nearest command to declare a name settles it, so a required flag further up that is
        // shadowed is not demanded.
        if (!seen.insert(f->name()).second) continue;
        if (f->required() && !f->changed()) missing.insert(f->name());
      }
    }
  }
  if (missing.empty()) return {};
  std::string names;
  // The set keeps the names sorted, so the message does not depend on the order of declaration.
  for (const auto& m : missing) names += (names.empty() ? "\"" : ", \"") + m + "\"";
  return base::Fail("required flag(s) " + names + " not set");
}

// The subcommands of `parent` whose names are close to `word`, one per line
// after a tab; empty when none is.
std::string Suggestions(const Command& parent, const std::string& word) {
  const std::string typed = Lower(word);
  std::string suggestions;
  for (const Command* c : VisibleSorted(parent)) {
    const std::string name = Lower(c->Name());
    // Two edits cover a swapped pair of letters, and the prefix test catches names cut short by
    // more than that. An empty word is a prefix of every name and so matches all visible
    // subcommands.
    if (Levenshtein(typed, name) <= 2 || name.starts_with(typed)) suggestions += "\t" + std::string(c->Name()) + "\n";
  }
  return suggestions;
}

std::string UnknownCommandText(const Command& parent, const std::string& word, const std::string& suggestions) {
  std::string msg = "unknown command " + base::Quote(word) + " for " + base::Quote(parent.CommandPath());
  // Each suggestion brings its own tab and newline, so a message with suggestions already ends in
  // a newline.
  if (!suggestions.empty()) msg += "\n\nDid you mean this?\n" + suggestions;
  return msg;
}

Command HelpCommand(std::string_view program) {
  Command help("help [command]", "Help about any command");
  help.SetLong("Help prints the help of any command, named by its path: \"" + std::string(program) +
               " help <command> [subcommand...]\".");
  // The action captures nothing and finds the tree through self when it runs, so the command may
  // be moved into place after it is built. With no words it prints the root's help.
  help.SetAction([](Command& self, const std::vector<std::string>& args) -> base::Status {
    Command* target = &self.Root();
    for (const auto& word : args) {
      target = target->FindCommand(word);
      if (target == nullptr) {
        std::string topic;
        for (const auto& w : args) topic += (topic.empty() ? "" : " ") + w;
        self.out() << "Unknown help topic " << base::Quote(topic) << "\n" << self.Root().UsageText();
        // An unknown topic prints the root's usage and still counts as success.
        return {};
      }
    }
    self.out() << target->HelpText();
    return {};
  });
  help.SetArgCompleter([](Command& self, const std::vector<std::string>& args, std::string_view) {
    std::vector<Candidate> out;
    Command* at = &self.Root();
    for (const auto& word : args) {
      at = at->FindCommand(word);
      if (at == nullptr) return out;
    }
    // Offers all visible children of the command reached so far, without regard to the word being
    // typed.
    for (const Command* c : VisibleSorted(*at)) out.push_back({std::string(c->Name()), c->short_desc()});
    return out;
  });
  return help;
}

// Adds what every tree gets: help and version flags, the help and
// completion commands. Kept idempotent so a tree can be executed again.
void InstallBuiltins(Command& root) {
  // A program without subcommands gets neither command, and one that defines its own "help" or
  // "completion" keeps it.
  if (!root.commands().empty()) {
    if (root.FindCommand("help") == nullptr) root.AddCommand(HelpCommand(root.Name()));
    if (root.FindCommand("completion") == nullptr) root.AddCommand(CompletionCommand(root.Name()));
  }
}

// The slot records the flag made here, which is the one Execute answers with help text. If the
// program declares its own "help" flag, the slot stays null and Execute prints no help for it. An
// "h" that is already taken is left alone.
void InstallHelpFlag(Command& cmd, Flag*& slot) {
  if (slot == nullptr && cmd.LookupFlag("help") == nullptr) {
    slot = &cmd.Flags().Bool("help", nullptr, "help for " + std::string(cmd.Name()));
    if (cmd.LookupShortFlag('h') == nullptr) slot->Short('h');
  }
}

// IsOn and CheckRequired both rely on changed(), so marks left by an earlier Execute would make
// flags look given on this line.
void ResetChanged(Command& cmd) {
  for (FlagSet* set : {&cmd.Flags(), &cmd.PersistentFlags()}) {
    for (const auto& f : set->flags()) f->ResetChanged();
  }
  for (const auto& c : cmd.commands()) ResetChanged(*c);
}

// A null flag counts as off, and so does one that was explicitly set to false.
bool IsOn(const Flag* f) { return f != nullptr && f->changed() && f->BoolValue(); }

}  // namespace

namespace internal {

std::string FlagHelp(const Flag& f) {
  std::string usage = f.usage();
  if (!f.DefaultIsZero()) {
    // String defaults are quoted, which keeps their spaces visible; other types are printed as
    // they are.
    usage += " (default " + (f.type() == FlagType::kString ? base::Quote(f.default_text()) : f.default_text()) + ")";
  }
  return usage;
}

}  // namespace internal

Command::Command(std::string use, std::string short_desc) : use_(std::move(use)), short_(std::move(short_desc)) {}

Command::Command(Command&& o) noexcept
    : use_(std::move(o.use_)),
      short_(std::move(o.short_)),
      long_(std::move(o.long_)),
      example_(std::move(o.example_)),
      env_(std::move(o.env_)),
      version_(std::move(o.version_)),
      hidden_(o.hidden_),
      args_(o.args_),
      action_(std::move(o.action_)),
      completer_(std::move(o.completer_)),
      flags_(std::move(o.flags_)),
      persistent_(std::move(o.persistent_)),
      children_(std::move(o.children_)),
      parent_(o.parent_),
      out_(o.out_),
      help_flag_(o.help_flag_),
      version_flag_(o.version_flag_) {
  // The children stay where they are on the heap but still point to the old object, so they must
  // be redirected to this one.
  for (auto& c : children_) c->parent_ = this;
}

Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}

Command& Command::AddEnv(std::string name, std::string description) {
  env_.emplace_back(std::move(name), std::move(description));
  return *this;
}

Command& Command::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

Command& Command::SetHidden(bool on) {
  hidden_ = on;
  return *this;
}

Command& Command::SetArgs(ArgRule rule) {
  args_ = rule;
  return *this;
}

Command& Command::SetAction(Action action) {
  action_ = std::move(action);
  return *this;
}

Command& Command::SetArgCompleter(ArgCompleter completer) {
  completer_ = std::move(completer);
  return *this;
}

Command& Command::AddCommand(Command child) {
  // Names must be unique among siblings, as FindCommand returns the first match. The check exists
  // only in builds with assertions on.
  assert(FindCommand(child.Name()) == nullptr && "command added twice");
  children_.push_back(std::make_unique<Command>(std::move(child)));
  children_.back()->parent_ = this;
  // The child was moved to the heap, so this reference stays valid when more siblings are added;
  // the object passed in is no longer the one in the tree.
  return *children_.back();
}

std::string_view Command::Name() const {
  const std::string_view use = use_;
  // Without a space, find gives npos and the whole text is the name; "help [command]" gives
  // "help". The view points into use_, so it must not be kept past a move or the end of the
  // command.
  return use.substr(0, use.find(' '));
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return std::string(Name());
  return parent_->CommandPath() + " " + std::string(Name());
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  // A use text that already places "[flags]" is left as written, and a command with no visible
  // flags gets none.
  if (line.find("[flags]") == std::string::npos && (!LocalFlags().empty() || !InheritedFlags().empty())) {
    line += " [flags]";
  }
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::FindCommand(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Own flags come first, then persistent ones from this command up to the root. A parent's ordinary
// flags are not seen here.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char ch) const {
  if (Flag* f = flags_.LookupShort(ch)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.LookupShort(ch)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (const FlagSet* set : {&flags_, &persistent_}) {
    for (const auto& f : set->flags()) out.push_back(f.get());
  }
  return SortedVisible(std::move(out));
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_.flags()) {
      // A nearer declaration of the same name shadows this one.
      if (LookupFlag(f->name()) == f.get()) out.push_back(f.get());
    }
  }
  return SortedVisible(std::move(out));
}

std::ostream& Command::out() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  // Only the root's stream counts, so a subcommand writes where Execute pointed the root; before
  // any Execute that is std::cout.
  return c->out_ != nullptr ? *c->out_ : std::cout;
}

std::string Command::HelpText() const {
  std::string text;
  // The short description stands in when there is no long one.
  if (std::string desc = TrimRight(!long_.empty() ? long_ : short_); !desc.empty()) text += desc + "\n\n";
  if (Runnable() || !children_.empty()) text += UsageText();
  return text;
}

// Each section opens with its own line breaks and ends without one, which is why the examples and
// flag tables are trimmed. That leaves one blank line between sections and a single newline at the
// end.
std::string Command::UsageText() const {
  const auto subs = VisibleSorted(*this);
  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  if (!subs.empty()) text += "\n  " + CommandPath() + " [command]";
  if (!example_.empty()) text += "\n\nExamples:\n" + TrimRight(example_);
  if (!subs.empty()) {
    std::size_t pad = kMinNamePadding;
    for (const Command* c : subs) pad = std::max(pad, c->Name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      // Names are padded to at least 11 columns plus a space: "help" is followed by 8 spaces
      // unless a longer name widens the column.
      text += "\n  " + std::string(c->Name()) + std::string(pad - c->Name().size() + 1, ' ') + c->short_desc();
    }
  }
  if (auto local = LocalFlags(); !local.empty()) text += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    text += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  }
  if (!env_.empty()) {
    std::size_t width = 0;
    for (const auto& [name, desc] : env_) width = std::max(width, name.size());
    text += "\n\nEnvironment:";
    for (const auto& [name, desc] : env_) text += "\n  " + name + std::string(width - name.size() + 3, ' ') + desc;
  }
  if (!subs.empty()) {
    text += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

base::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The address stays in the root after the call, so the stream must outlive any later use of
  // out() on this tree.
  root.out_ = &out;
  // Runs before the walk below, so that the added commands get a help flag as well.
  InstallBuiltins(root);
  // The stored pointer keeps a second Execute from adding the flag twice, and a program's own
  // "version" flag takes precedence.
  if (!root.version_.empty() && root.version_flag_ == nullptr && root.LookupFlag("version") == nullptr) {
    root.version_flag_ = &root.Flags().Bool("version", nullptr, "version for " + std::string(root.Name()));
    if (root.LookupShortFlag('v') == nullptr) root.version_flag_->Short('v');
  }
  // Parents first, so that a persistent --help higher up is seen below.
  std::vector<Command*> todo{&root};
  while (!todo.empty()) {
    Command* c = todo.back();
    todo.pop_back();
    InstallHelpFlag(*c, c->help_flag_);
    for (const auto& child : c->children_) todo.push_back(child.get());
  }
  ResetChanged(root);

  // Handled before the words are resolved, but after the tree is complete, so completion sees the
  // built-in commands and flags too.
  if (!args.empty() && args[0] == kCompleteWord) {
    out << internal::CompletionReply(root, std::vector<std::string>(args.begin() + 1, args.end()));
    return {};
  }

  // "__man DIR [DATE]": the manual pages of this tree, as the build makes them.
  if (!args.empty() && args[0] == kManWord) {
    if (args.size() < 2 || args.size() > 3) return base::Fail(std::string(kManWord) + " wants DIR [DATE]");
    ManOptions opts;
    if (args.size() == 3) opts.date = args[2];
    return WriteManPages(root, args[1], opts);
  }

  auto found = internal::Resolve(root, args);
  Command& cmd = *found.cmd;
  // Only the root rejects a word that names no subcommand; a group below it
  // shows its help instead.
  if (&cmd == &root && !root.args_ && !root.children_.empty() && found.stray) {
    // The line's flags still count for how the error is reported (an
    // output format asked for on it), up to the first one that is wrong.
    internal::ParseFlags(root, found.rest);
    return base::Fail(UnknownCommandText(root, *found.stray, Suggestions(root, *found.stray)));
  }
  auto parsed = internal::ParseFlags(cmd, found.rest);
  // A flag error wins over help: a line with both a wrong flag and --help reports the error.
  if (parsed.error) return std::unexpected(std::move(*parsed.error));
  // Help and version are answered before the argument and required-flag checks, so they work on a
  // line that is otherwise incomplete.
  if (IsOn(cmd.help_flag_)) {
    out << cmd.HelpText();
    return {};
  }
  if (&cmd == &root && IsOn(root.version_flag_)) {
    out << root.Name() << " version " << root.version_ << "\n";
    return {};
  }
  if (!cmd.Runnable()) {
    out << cmd.HelpText();
    // A near miss of a subcommand's name is worth a word; help alone
    // would leave the typo to be found by eye.
    if (found.stray && !cmd.children_.empty()) {
      if (const std::string s = Suggestions(cmd, *found.stray); !s.empty())
        err << root.Name() << ": " << UnknownCommandText(cmd, *found.stray, s);
    }
    return {};
  }
  // Comes before CheckRequired, so that check and the action see the flags as ApplyEnv leaves
  // them. Inside this if, err is the returned error and hides the stream of the same name.
  if (auto err = internal::ApplyEnv(cmd)) return std::unexpected(std::move(*err));
  // A command without a rule of its own takes AnyArgs().
  if (auto st = CheckArgCount(cmd.args_.value_or(AnyArgs()), parsed.positional.size()); !st) return st;
  if (auto st = CheckRequired(cmd); !st) return st;
  return cmd.action_(cmd, parsed.positional);
}

}  // namespace qiv::cli
