#include "mcpserver/files.h"

#include <cctype>

#include "base/text.h"

namespace qiv::mcpserver {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kHowToAllow =
    "Ask the user to allow the directory: add `--allow-dir DIR` to the `qiv mcp` command in the MCP client's "
    "configuration, or use a client that offers its workspace roots.";

}  // namespace

std::optional<std::string> FileURIPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  // file:///path, or file://localhost/path; any other host is not this machine.
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with('/')) return std::nullopt;
  if (const auto q = uri.find_first_of("?#"); q != std::string_view::npos) uri = uri.substr(0, q);
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hexValue(uri[i + 1]), lo = hexValue(uri[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  return path;
}

base::Result<base::ConfinedDirs> FileAccess::Dirs(const Roots& roots) const {
  std::vector<std::string> dirs = allow_dirs_;
  if (roots) {
    if (auto uris = roots()) {
      for (const auto& uri : *uris) {
        auto path = FileURIPath(uri);
        if (!path) continue;
        // A root that is gone or not a directory is left out, not fatal.
        if (auto one = base::ConfinedDirs::Open({*path})) dirs.push_back(*path);
      }
    }
  }
  auto opened = base::ConfinedDirs::Open(dirs);
  // Settings and secrets live in hidden files (.env, .git, .ssh): a model
  // steered by another agent's words shall not carry them off.
  if (opened) opened->SetRefuseHidden(true);
  return opened;
}

base::Error FileRefusal(const base::Error& err, const base::ConfinedDirs& dirs) {
  if (err.Is(base::kNoAllowedDirs))
    return base::Error::WithCause(
        "file access is off: this MCP server reads and writes files only under directories the user allows, and "
        "none is allowed. " + std::string(kHowToAllow),
        err);
  if (err.Is(base::kHiddenName))
    return base::Error::WithCause(err.message() + ": the tools never read or write hidden files. If the user wants "
                                  "it shared, they can copy it to a name that does not start with \".\".",
                                  err);
  if (err.Is(base::kOutsideAllowed)) {
    std::string list;
    for (const auto& d : dirs.dirs()) list += (list.empty() ? "" : ", ") + base::Quote(d);
    return base::Error::WithCause(err.message() + " (allowed: " + list + "). " + kHowToAllow, err);
  }
  return err;
}

}  // namespace qiv::mcpserver
