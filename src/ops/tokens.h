// Delete tokens kept on this machine, so that `qiv delete` and `qiv
// retract` need no --token for what this user shared or sent. One file,
// delete-tokens, in the data directory: each entry is one share or one
// delivered copy of a message, with the relay that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qiv::ops {

inline constexpr std::string_view kShareToken = "share";
inline constexpr std::string_view kMessageToken = "message";

struct KeptToken {
  std::string Kind;  // kShareToken or kMessageToken
  std::string ID;
  std::string Token;
  std::int64_t ExpiresAt = 0;  // Unix seconds
  std::string Server;          // trailing "/" removed
};

// QIV_HOME when set and non-empty, else $XDG_DATA_HOME/qiv, else
// ~/.local/share/qiv.
base::Result<std::string> DataDir();

// "qiv-tokens-v1\n" then "KIND EXPIRES ID TOKEN SERVER\n" per entry (the
// server is the rest of the line). Anything else is an error naming the
// line.
base::Result<std::vector<KeptToken>> ParseTokens(std::string_view text);
std::string FormatTokens(const std::vector<KeptToken>& entries);
// Drops the entries whose object the relay has dropped by `now`.
void PruneTokens(std::vector<KeptToken>& entries, std::int64_t now);

std::string TokensPath(const std::string& dir);
// Adds the entries (replacing any of the same kind, id and server) and
// prunes, under a lock on delete-tokens.lock; the file is written whole
// (0600, in a directory made 0700). An entry that cannot be written in
// the format (an odd server URL) is left out.
base::Status KeepTokens(const std::string& dir, const std::vector<KeptToken>& add, std::int64_t now);
// The token kept for that object, if any and not expired.
base::Result<std::optional<std::string>> FindToken(const std::string& dir, std::string_view kind,
                                                   std::string_view server, std::string_view id, std::int64_t now);
base::Status ForgetToken(const std::string& dir, std::string_view kind, std::string_view server, std::string_view id,
                         std::int64_t now);

struct Ops;
// For the operations: the same in the Ops' token directory, for a server
// as the user or a link gave it. Keeping is best effort for its callers
// (the token is in their result as well); a relay that gave no expiry has
// the entry kept for as long as a relay keeps anything.
base::Status KeepToken(const Ops& o, std::string_view kind, std::string_view server, const std::string& id,
                       const std::string& token, const base::Timestamp& expires);
// The kept token, or the error that tells the user to pass --token.
base::Result<std::string> KeptTokenFor(const Ops& o, std::string_view kind, std::string_view server,
                                       const std::string& id);
base::Status ForgetKeptToken(const Ops& o, std::string_view kind, std::string_view server, const std::string& id);

}  // namespace qiv::ops
