// Where the tools may read and write files: only under the directories the
// user gave with `qiv mcp --allow-dir`, and under the roots the MCP client
// offers. The paths come from a model, which another agent's words may
// have steered, so every path is resolved beneath one of those directories
// (base/confined.h); with none, every file input is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined.h"
#include "base/context.h"
#include "base/error.h"

namespace qiv::mcpserver {

// The path a file:// URI names (percent-decoded, local host only);
// nothing for another scheme, a remote host or a path that is not absolute.
std::optional<std::string> FileURIPath(std::string_view uri);

class FileAccess {
 public:
  // The URIs of the roots the client offers now; an error when it offers
  // none (or could not say).
  using Roots = std::function<base::Result<std::vector<std::string>>()>;

  explicit FileAccess(std::vector<std::string> allow_dirs) : allow_dirs_(std::move(allow_dirs)) {}

  // The directories a call may use: the allowed ones, then the client's
  // file roots. A root that is not there is skipped (a client may offer a
  // workspace that was removed); an allowed directory that is not there is
  // an error, as the user named it.
  base::Result<base::ConfinedDirs> Dirs(const Roots& roots) const;

  const std::vector<std::string>& allow_dirs() const { return allow_dirs_; }

 private:
  std::vector<std::string> allow_dirs_;
};

// A refusal from base/confined.h in the tools' words: what the user can do
// to allow the path, where that is the cure.
base::Error FileRefusal(const base::Error& err, const base::ConfinedDirs& dirs);

}  // namespace qiv::mcpserver
