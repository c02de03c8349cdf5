// What every action of qiv's commands uses: the global flags' values, the
// output (text or --json), the operations under a deadline, and the input
// of the commands that upload content.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "cli/command.h"
#include "ops/ops.h"
#include "ops/records.h"

namespace qiv::cmd {

using base::Json;
using base::Status;
using Args = std::vector<std::string>;

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8080";

// The global flags, bound by the root command, and the process's own
// command line, for handing it on unchanged.
struct GlobalFlags {
  std::string Server;
  bool JSON = false;
  std::vector<char*> Argv;  // null-terminated
};
GlobalFlags& Globals();

void Write(std::string_view s);
void WriteErr(std::string_view s);

// Prints the value as indented JSON with --json, else through the command's
// own text printer.
void Emit(const Json& value, const std::function<void()>& text);
// The same for an operation's result, as its record shows it to the command
// line; encoded only when --json asks for it.
template <typename T>
void EmitRecord(const base::Record<T>& record, const T& value, const std::function<void()>& text) {
  if (Globals().JSON) {
    Emit(record.For(ops::kCommandView).Encode(value), nullptr);
  } else {
    text();
  }
}

using Body = std::function<Status(const base::Context&, const ops::Ops&)>;
// Builds the operations context and runs one operation under a 60-second
// deadline; a command that first waits (up to `wait`) gets that long more.
Status Run(const Body& body, base::Duration wait = base::Duration::zero());

// Content from --file (unless empty or "-"), else the words, else stdin.
base::Result<std::string> ReadInput(const std::string& file, const Args& args);

// --file/-f, --ttl and --burn of the commands that upload content.
struct BlobFlags {
  static void Register(cli::Command& c);
  static BlobFlags From(const cli::Command& c);
  std::string File;
  base::Duration TTL{0};
  bool Burn = false;
};

}  // namespace qiv::cmd
