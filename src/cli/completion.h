// Shell completion: the scripts each shell loads, and the reply the program
// gives them when they ask for candidates.
//
// A script calls "<program> __complete <words...>" with the words typed after
// the program's name up to the cursor, the last one being the word under the
// cursor (empty after a blank). The reply is one candidate per line, as
// "value" or "value<TAB>description", then a line ":<directive>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace qiv::cli {

enum class Shell { kBash, kZsh, kFish, kPowerShell };

inline constexpr std::string_view kCompleteWord = "__complete";

// Directive bits.
inline constexpr int kCompleteError = 1;    // offer nothing at all
inline constexpr int kCompleteNoSpace = 2;  // do not add a blank after the candidate
inline constexpr int kCompleteNoFiles = 4;  // no file-name completion when there is no candidate

std::string CompletionScript(Shell shell, std::string_view program);

// The "completion" command with one subcommand per shell.
Command CompletionCommand(std::string_view program);

}  // namespace qiv::cli
