// A tree of commands with typed flags, help, version and shell completion.
//
// Typical use:
//   cli::Command root("tool", "Does things");
//   root.SetVersion("1.0");
//   root.PersistentFlags().Bool("json", &json, "machine-readable output");
//   cli::Command get("get <id>", "Fetch one thing");
//   get.SetArgs(cli::ExactArgs(1)).SetAction([](cli::Command&, const auto& args) { ... });
//   root.AddCommand(std::move(get));
//   auto st = cli::Execute(root, std::vector<std::string>(argv + 1, argv + argc), std::cout);
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/flag.h"

namespace qiv::cli {

class Command;

using Action = std::function<base::Status(Command& cmd, const std::vector<std::string>& args)>;

// How many positional arguments a command accepts; max < 0 means no limit.
struct ArgRule {
  int min = 0;
  int max = -1;
};
constexpr ArgRule AnyArgs() { return {}; }
constexpr ArgRule ExactArgs(int n) { return {n, n}; }

// One shell completion offer.
struct Candidate {
  std::string value;
  std::string description;
};
// Completes a command's positional arguments; `args` are those already typed.
using ArgCompleter =
    std::function<std::vector<Candidate>(Command& cmd, const std::vector<std::string>& args, std::string_view word)>;

class Command {
 public:
  // `use` starts with the command's name, e.g. "get <id> [--all]".
  explicit Command(std::string use, std::string short_desc = {});
  Command(Command&& other) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  Command& operator=(Command&&) = delete;

  Command& SetLong(std::string text);
  // Lines to type, shown under "Examples:" in help and in the manual page;
  // each line is indented there as given.
  Command& SetExample(std::string text);
  // An environment variable the command reads, with what it does; shown
  // under "Environment:" in help and in the manual page.
  Command& AddEnv(std::string name, std::string description);
  // On the root: enables -v/--version.
  Command& SetVersion(std::string version);
  // Hidden commands run but are left out of help, suggestions and completion.
  Command& SetHidden(bool on = true);
  Command& SetArgs(ArgRule rule);
  // Without an action a command prints its help.
  Command& SetAction(Action action);
  Command& SetArgCompleter(ArgCompleter completer);
  // Takes the child over; returns it where it now lives.
  Command& AddCommand(Command child);

  FlagSet& Flags() { return flags_; }
  // Flags inherited by every command below this one.
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  std::string_view Name() const;
  // The names from the root down, blank-separated.
  std::string CommandPath() const;
  std::string UseLine() const;
  const std::string& use() const { return use_; }
  const std::string& short_desc() const { return short_; }
  const std::string& long_desc() const { return long_; }
  const std::string& example() const { return example_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  const std::string& version() const { return version_; }
  bool hidden() const { return hidden_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  const std::optional<ArgRule>& arg_rule() const { return args_; }
  const ArgCompleter& arg_completer() const { return completer_; }

  Command* parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  // A direct subcommand by name, hidden ones included.
  Command* FindCommand(std::string_view name) const;

  // The flags this command accepts: its own, then the persistent flags of
  // its ancestors, nearest first.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(char c) const;
  // Own flags (local and persistent) and inherited ones, each sorted by
  // name, without hidden flags; help shows them in this split.
  std::vector<Flag*> LocalFlags() const;
  std::vector<Flag*> InheritedFlags() const;

  // Where help and other normal output of the running execution go.
  std::ostream& out() const;

  std::string HelpText() const;
  std::string UsageText() const;

 private:
  friend base::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err);

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string version_;
  bool hidden_ = false;
  std::optional<ArgRule> args_;
  Action action_;
  ArgCompleter completer_;
  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  Flag* help_flag_ = nullptr;
  Flag* version_flag_ = nullptr;
};

// Runs one command line (`args` without the program name) on the tree under
// `root`: picks the command, parses its flags, sets those left unset from
// their environment variables, checks the argument count and the required
// flags, then calls its action. Help, version and completion
// output go to `out`; "__man DIR [DATE]" writes the tree's manual pages
// (cli/man.h). Nothing is printed for an error: it is returned, and
// flag values parsed before it stay set (for an unknown command, the
// flags of the line up to the first flag error, so that an output-format
// flag on it still counts). A group given a word that names none of its
// subcommands shows its help; where the word looks like a subcommand's
// name, the suggestion goes to `err`.
base::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err = std::cerr);

}  // namespace qiv::cli
