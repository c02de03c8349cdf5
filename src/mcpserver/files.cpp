/*
 * Decides which directories the tools may touch and words the refusals. FileAccess::Dirs joins the
 * configured directories with the client roots that FileURIPath can turn into local paths, opens
 * them as one confined set and bars hidden names. FileRefusal rewrites three kinds of error into
 * advice for the user and keeps the original as the cause.
 */
#include "mcpserver/files.h"

#include <sys/stat.h>

#include <cctype>

#include "base/text.h"

namespace qiv::mcpserver {
namespace {

constexpr const char* kHowToAllow =
    "Ask the user to allow the directory: add `--allow-dir DIR` to the `qiv mcp` command in the MCP client's "
    "configuration, or use a client that offers its workspace roots.";

}  // namespace

std::optional<std::string> FileURIPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  // The scheme matches in either case; the cast matters because tolower is undefined for negative
  // char values.
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  // file:///path, or file://localhost/path; any other host is not this machine.
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  if (!uri.starts_with('/')) return std::nullopt;
  // Cut before decoding, so an escaped mark stays in the name: /a%23b?x becomes /a#b.
  if (const auto q = uri.find_first_of("?#"); q != std::string_view::npos) uri = uri.substr(0, q);
  auto path = base::PercentDecode(uri);
  // A decoded NUL would end the path early at c_str(), and stat would then look at a different
  // path.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

base::Result<base::ConfinedDirs> FileAccess::Dirs(const Roots& roots) const {
  std::vector<std::string> dirs = allow_dirs_;
  if (roots) {
    // A failed answer adds nothing, and the configured directories still stand.
    if (auto uris = roots()) {
      for (const auto& uri : *uris) {
        auto path = FileURIPath(uri);
        if (!path) continue;
        // A root that is gone or not a directory is left out, not fatal.
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(*path);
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
  // Allowing another directory would not help here, so this message leaves out kHowToAllow.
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
