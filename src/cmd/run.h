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

// The file of -o: written whole or not at all. Create makes a temporary
// file beside the path (mode 0600) before anything is fetched, so that a
// path that cannot be written fails before a burn-after-read share or
// message is spent; Commit writes the content to it, syncs it and renames
// it into place. Until then the temporary file is removed when the object
// goes, and on an interrupt. A symlink is written through: the temporary
// file goes beside its target and replaces that. A path that is no
// regular file (a device, a pipe) is opened as it is and written directly.
class OutputFile {
 public:
  static base::Result<OutputFile> Create(const std::string& path);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();
  Status Commit(std::string_view content);
  const std::string& path() const { return path_; }

 private:
  OutputFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string target_;  // path_ with its symlinks followed
  std::string tmp_;     // empty when written in place, once committed, or moved from
  int fd_ = -1;
};

// Writes content to a new file STEM.bin in the current directory (STEM-1.bin,
// STEM-2.bin ... when that exists), mode 0600, whole or not at all; returns
// its path.
base::Result<std::string> SaveNewFile(const std::string& stem, std::string_view content);

// The JSON record of a command that wrote its content to a file: the
// record as usual, with "file" (the path) and "size" (bytes) in place of
// "content".
Json WithFile(const Json& record, const std::string& path, std::size_t size);

// --file/-f, --ttl and --burn of the commands that upload content.
struct BlobFlags {
  static void Register(cli::Command& c);
  static BlobFlags From(const cli::Command& c);
  std::string File;
  base::Duration TTL{0};
  bool Burn = false;
};

}  // namespace qiv::cmd
