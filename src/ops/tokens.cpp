/*
 * Stores delete tokens in a text file guarded by a separate lock file. The functions that take an
 * Ops choose the directory, normalise the server through serverKey and pass the current time to
 * KeepTokens, FindToken and ForgetToken. Adding normally just appends lines, while look-ups,
 * removals and compaction go through withTokens, which parses the whole file, prunes it and
 * rewrites it if something changed. Since appending does not remove older lines, an object can
 * have several, and the last one counts.
 */
#include "ops/tokens.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "base/fs.h"
#include "client/client.h"
#include "identity/read_record.h"
#include "ops/ops.h"

namespace qiv::ops {
namespace {

constexpr std::string_view kTokensHeader = "qiv-tokens-v1";

// A server fits the rest of a line: printable ASCII, no line break.
bool plainServer(std::string_view s) {
  // Works whether char is signed or not: a byte of 0x80 or more is negative and fails the first
  // test, or is too large and fails the second. Spaces are refused as well.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Applied both before writing and after parsing, so KeepTokens does not put down a line that
// ParseTokens would then reject, which would make the whole file unreadable.
bool writable(const KeptToken& e) {
  return (e.Kind == kShareToken || e.Kind == kMessageToken) && client::PlainToken(e.ID) &&
         client::PlainToken(e.Token) && plainServer(e.Server);
}

// Token and expiry are left out, so a new token for the same object replaces the old one. Servers
// are compared byte for byte, which is why callers pass them through serverKey first.
bool same(const KeptToken& e, std::string_view kind, std::string_view server, std::string_view id) {
  return e.Kind == kind && e.Server == server && e.ID == id;
}

// The expiry comes second, unlike in KeptToken: kind "share", id "a1", token "t9", expiry 100 and
// server "S" give "share 100 a1 t9 S". ParseTokens relies on this order.
std::string formatLine(const KeptToken& e) {
  return e.Kind + " " + std::to_string(e.ExpiresAt) + " " + e.ID + " " + e.Token + " " + e.Server + "\n";
}

// Tokens are appended until the file reaches this size; the next one
// rewrites it whole, pruned.
constexpr std::size_t kCompactAt = std::size_t{1} << 20;

// A look-up needs no directory, lock file or token file made.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 || errno != ENOENT; }

// Runs `fn` on the entries under the file's lock, and writes them back
// (pruned) when it says they changed.
base::Status withTokens(const std::string& dir, std::int64_t now,
                        const std::function<bool(std::vector<KeptToken>&)>& fn) {
  const std::string path = TokensPath(dir);
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(lock.error());
  std::vector<KeptToken> entries;
  // A missing file counts as an empty list. One that cannot be read or parsed ends the call before
  // anything is written, so its contents are left as they were.
  if (auto text = base::ReadFile(path); text) {
    auto parsed = ParseTokens(*text);
    if (!parsed) return base::FailWrap("delete tokens " + path + ": ", parsed.error());
    entries = std::move(*parsed);
  } else if (!text.error().Is(base::kNotExist)) {
    return base::Fail(text.error());
  }
  const std::size_t before = entries.size();
  PruneTokens(entries, now);
  // fn must come first in the test so that it always runs. With 5 entries of which 2 have expired,
  // before is 5 and the size is now 3, so the file is rewritten even if fn returns false. An fn
  // that alters entries without changing their number must return true.
  if (!fn(entries) && entries.size() == before) return {};
  // Each token was also printed, so a crash that loses the last ones loses
  // no way to revoke: not worth a sync.
  return base::WriteFileReplacing(path, FormatTokens(entries), base::Durability::kCached);
}

}  // namespace

// An empty variable counts as unset. QIV_HOME is used as it stands, without "qiv" added, and a
// relative XDG_DATA_HOME is an error, not a reason to fall back to HOME.
base::Result<std::string> DataDir() {
  if (const char* home = std::getenv("QIV_HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return base::Fail("path in $XDG_DATA_HOME is relative");
    return base::JoinPath(xdg, "qiv");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return base::JoinPath(base::JoinPath(base::JoinPath(home, ".local"), "share"), "qiv");
  return base::Fail("neither $XDG_DATA_HOME nor $HOME are defined");
}

base::Result<std::string> Ops::TokenDirectory() const {
  if (!TokenDir.empty()) return TokenDir;
  if (!Dir.empty()) return Dir;
  return DataDir();
}

base::Result<std::vector<KeptToken>> ParseTokens(std::string_view text) {
  std::vector<KeptToken> out;
  auto lines = base::ParseLines(text, kTokensHeader, "not a delete token file",
                                [&out](std::size_t, std::string_view line) -> std::optional<std::string> {
                                  // Four words, then the server as the rest of the line.
                                  std::string_view w[4];
                                  // Each round cuts one word off the front, so "share 100 a1 t9 S"
                                  // leaves the four words in w and "S" in line.
                                  for (auto& word : w) {
                                    const auto sp = line.find(' ');
                                    if (sp == std::string_view::npos) return "bad entry";
                                    word = line.substr(0, sp);
                                    line.remove_prefix(sp + 1);
                                  }
                                  KeptToken e{std::string(w[0]), std::string(w[2]), std::string(w[3]), 0,
                                              std::string(line)};
                                  const auto r = std::from_chars(w[1].data(), w[1].data() + w[1].size(), e.ExpiresAt);
                                  // from_chars stops quietly at the first character that is not
                                  // part of the number, so "100x" would pass as 100 without the
                                  // check on r.ptr.
                                  if (w[1].empty() || r.ec != std::errc() || r.ptr != w[1].data() + w[1].size() ||
                                      !writable(e))
                                    return "bad entry";
                                  out.push_back(std::move(e));
                                  return std::nullopt;
                                });
  if (!lines) return base::Fail(lines.error());
  if (*lines < 1) return base::Fail("line 1: missing");
  return out;
}

// Keeps the entries in order, because FindToken lets the last match win.
std::string FormatTokens(const std::vector<KeptToken>& entries) {
  std::string out = std::string(kTokensHeader) + "\n";
  for (const auto& e : entries) out += formatLine(e);
  return out;
}

// An entry that expires exactly at now goes: with now at 100, an expiry of 100 is dropped and 101
// stays. KeepTokens uses the same boundary.
void PruneTokens(std::vector<KeptToken>& entries, std::int64_t now) {
  std::erase_if(entries, [now](const KeptToken& e) { return e.ExpiresAt <= now; });
}

std::string TokensPath(const std::string& dir) { return base::JoinPath(dir, "delete-tokens"); }

base::Status KeepTokens(const std::string& dir, const std::vector<KeptToken>& add, std::int64_t now) {
  // A share or a send appends its lines (a later line for the same id wins
  // a look-up); the file is rewritten, pruned, once it reaches kCompactAt.
  {
    std::string lines;
    for (const auto& e : add)
      if (writable(e) && e.ExpiresAt > now) lines += formatLine(e);
    const std::string path = TokensPath(dir);
    if (auto s = base::MkdirAll(dir, 0700); !s) return s;
    // Held only to the end of this block, because withTokens below takes the same lock again. The
    // directory is made first, since the lock file lives in it.
    auto lock = base::FileLock::Acquire(path + ".lock");
    if (!lock) return base::Fail(lock.error());
    auto appended = base::AppendLines(path, lines, kCompactAt);
    if (!appended) return base::Fail(appended.error());
    if (*appended || lines.empty()) return {};
  }
  return withTokens(dir, now, [&](std::vector<KeptToken>& entries) {
    bool changed = false;
    for (const auto& e : add) {
      if (!writable(e) || e.ExpiresAt <= now) continue;
      // Removing before adding leaves one entry per object, even when add itself names an object
      // twice; the later one stays.
      std::erase_if(entries, [&](const KeptToken& old) { return same(old, e.Kind, e.Server, e.ID); });
      entries.push_back(e);
      changed = true;
    }
    return changed;
  });
}

base::Result<std::optional<std::string>> FindToken(const std::string& dir, std::string_view kind,
                                                   std::string_view server, std::string_view id, std::int64_t now) {
  std::optional<std::string> found;
  if (!exists(TokensPath(dir))) return found;
  auto s = withTokens(dir, now, [&](std::vector<KeptToken>& entries) {
    // Deliberately runs to the end: if "t1" and then "t2" were appended for one id, the answer is
    // "t2".
    for (const auto& e : entries) {
      if (same(e, kind, server, id)) found = e.Token;
    }
    return false;
  });
  if (!s) return base::Fail(s.error());
  return found;
}

base::Status ForgetToken(const std::string& dir, std::string_view kind, std::string_view server, std::string_view id,
                         std::int64_t now) {
  if (!exists(TokensPath(dir))) return {};
  return withTokens(dir, now, [&](std::vector<KeptToken>& entries) {
    // Removes every line for the object; taking only the newest would bring an older token back
    // into use.
    return std::erase_if(entries, [&](const KeptToken& e) { return same(e, kind, server, id); }) > 0;
  });
}

namespace {

// The server as the client writes its requests' URLs.
std::string serverKey(std::string_view server) { return client::New(server).BaseURL; }

}  // namespace

base::Status KeepToken(const Ops& o, std::string_view kind, std::string_view server, const std::string& id,
                       const std::string& token, const base::Timestamp& expires) {
  auto dir = o.TokenDirectory();
  if (!dir) return base::Fail(dir.error());
  const std::int64_t now = base::UnixSeconds(base::Now());
  // The relay's time is its word: a token is kept a year at most.
  constexpr std::int64_t kLongest = 366 * 24 * 3600;
  // An expiry beyond 366 days (31,622,400 seconds) is cut to that. One already past goes through
  // unchanged, and KeepTokens then leaves the entry out.
  const std::int64_t until = expires.IsZero() ? now + identity::kMessageLifetime.count()
                                              : std::min(base::UnixSeconds(expires.at), now + kLongest);
  return KeepTokens(*dir, {KeptToken{std::string(kind), id, token, until, serverKey(server)}}, now);
}

base::Result<std::string> KeptTokenFor(const Ops& o, std::string_view kind, std::string_view server,
                                       const std::string& id) {
  auto dir = o.TokenDirectory();
  if (!dir) return base::Fail(dir.error());
  auto found = FindToken(*dir, kind, serverKey(server), id, base::UnixSeconds(base::Now()));
  if (!found) return base::Fail(found.error());
  if (!*found)
    return base::Fail("no delete token is stored on this machine for " + std::string(kind) + " " + id +
                      ": pass --token");
  return **found;
}

base::Status ForgetKeptToken(const Ops& o, std::string_view kind, std::string_view server, const std::string& id) {
  auto dir = o.TokenDirectory();
  if (!dir) return base::Fail(dir.error());
  return ForgetToken(*dir, kind, serverKey(server), id, base::UnixSeconds(base::Now()));
}

}  // namespace qiv::ops
