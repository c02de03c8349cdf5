// qiv's command tree, shared by its two programs: the root and its global
// flags, every command's node and flags, and which action each one runs.
//
// qiv is two programs: the front (`qiv`, static, started for every command)
// runs the local commands itself and hands the commands that talk to the
// relay, and `mcp`, to `qiv-net` beside it, which carries the network stack.
// Local commands so never pay for loading libcurl and its TLS libraries.
//
// Each program has one file of network actions (front_main.cpp hands them
// on, net_main.cpp runs them) and passes it to Main; the local actions are
// in local_actions.cpp. Both kinds are chosen by a `switch` over the enums
// below, built with -Werror=switch, so a command without its action does not
// compile.
#pragma once

#include "base/error.h"
#include "cli/command.h"

namespace qiv::cmd {

// The commands that run in qiv-net.
enum class NetCommand { kShare, kFetch, kDelete, kRegister, kSetup, kSend, kInbox, kRead, kRetract, kMcp };
// The commands that either program runs itself.
enum class LocalCommand { kInit, kWhoami, kContactsAdd, kContactsList, kContactsRemove };

// How MCP clients name the server `qiv mcp` runs (its serverInfo), for
// help; a test holds these to what the server itself announces.
inline constexpr const char* kMcpServerName = "driftwell";
inline constexpr const char* kMcpServerTitle = "Driftwell";

using NetActions = cli::Action (*)(NetCommand);
cli::Action LocalAction(LocalCommand command);

// An action's error that the action has already written out itself
// (a partial send's JSON): Main only sets the exit status.
inline constexpr base::ErrorKind kReported{"already reported"};

// Parses the command line once and runs what it names; the exit status.
int Main(int argc, char** argv, NetActions net);

}  // namespace qiv::cmd
