// The command-line parsing steps shared by execution and completion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace qiv::cli::internal {

struct Resolution {
  Command* cmd = nullptr;
  // The line without the subcommand names that selected `cmd`.
  std::vector<std::string> rest;
  // The first word after `cmd`'s flags that named none of its subcommands.
  std::optional<std::string> stray;
};

// Walks down the tree along the words of the line, skipping flags and the
// values they take, so that flags may come before or after a subcommand.
Resolution Resolve(Command& root, const std::vector<std::string>& args);

struct Parsed {
  std::vector<std::string> positional;
  // The first flag error; parsing stops there.
  std::optional<base::Error> error;
  // A flag at the very end of the line still waiting for its value.
  Flag* pending = nullptr;
  bool saw_terminator = false;
};

// Parses the flags `cmd` accepts, left to right, setting each as it goes.
Parsed ParseFlags(const Command& cmd, const std::vector<std::string>& args);

// Sets each flag `cmd` accepts that the command line left unset from its
// environment variable, if that is set; the first value refused.
std::optional<base::Error> ApplyEnv(const Command& cmd);

// A flag's description as help shows it, with its default when not zero.
std::string FlagHelp(const Flag& f);

// The reply to "__complete words..." on a tree whose built-ins are in place.
std::string CompletionReply(Command& root, const std::vector<std::string>& words);

}  // namespace qiv::cli::internal
