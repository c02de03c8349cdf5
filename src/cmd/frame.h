// The command frame of qiv shared by its two builds: the global flags, run,
// emit, readInput, the blob flags and the command tree itself.
//
// qiv is two programs: the front (`qiv`, static, started for every command)
// runs the local commands itself and hands the commands that talk to the
// relay, and `mcp`, to `qiv-net` beside it, which carries the network stack.
// Local commands so never pay for loading libcurl and its TLS libraries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/version.h"
#include "cli/command.h"
#include "ops/ops.h"

namespace qiv::cmd {

using base::Json;
using base::Status;
using Args = std::vector<std::string>;

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8080";

// Global flags, bound by the root and read by run, emit and main.
extern std::string g_server;
extern bool g_json;
// The process's own command line, for handing it on unchanged.
extern std::vector<char*> g_argv;

void Write(std::string_view s);
void WriteErr(std::string_view s);

// Prints the result as indented JSON with --json, else through the command's
// own text printer.
void emit(const Json& value, const std::function<void()>& text);

using Body = std::function<Status(const base::Context&, const ops::Ops&)>;
// Builds the operations context and runs one operation under a 60-second
// deadline; a command that first waits (up to `wait`) gets that long more.
Status run(const Body& body, base::Duration wait = base::Duration::zero());

// Content from --file (unless empty or "-"), else the words, else stdin.
base::Result<std::string> readInput(const std::string& file, const Args& args);

// --file/-f, --ttl and --burn of the commands that upload content.
struct blobFlags {
  static void Register(cli::Command& c);
  std::string file;
  base::Duration ttl{0};
  bool burn = false;
  static blobFlags From(const cli::Command& c);
};

Json InfoJson(const ops::IdentityInfo& i);

// The action of a command that talks to the relay (and of `mcp`): the
// operation itself in qiv-net, a hand-over to qiv-net in the front.
cli::Action relayAction(std::string_view command);

int Main(int argc, char** argv);

}  // namespace qiv::cmd
