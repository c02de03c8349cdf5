// The redis:// URL a relay is given for its store (conn.h).
#include <charconv>

#include "base/hostport.h"
#include "base/text.h"
#include "relay/redis/conn.h"

namespace qiv::relay::redis {

using base::Fail;
using base::Result;

Result<Target> ParseRedisURL(std::string_view url) {
  // The reasons passed in are fixed texts, never pieces of the URL, so a password cannot end up in
  // an error.
  const auto bad = [](std::string why) { return Fail("store: bad redis URL (" + why + "; want redis://HOST:PORT[/DB])"); };
  if (url.starts_with("rediss://")) return Fail("store: rediss:// asks for TLS, which this build has no support for with Redis");
  if (!url.starts_with("redis://")) return bad("not redis://");
  std::string_view rest = url.substr(8);
  Target t;
  // The last @ ends the credentials, so a password may hold a bare @, / or ?.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = cred.find(':');
    if (colon == std::string_view::npos) return bad("credentials without a password");
    // Decoded only after the split, so %3A in a user name is not taken for the separator.
    auto user = base::PercentDecode(cred.substr(0, colon));
    auto pass = base::PercentDecode(cred.substr(colon + 1));
    if (!user || !pass) return bad("a malformed escape in the credentials");
    t.user = std::move(*user);
    t.password = std::move(*pass);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("options are not supported");
  std::string_view hostport = rest.substr(0, rest.find('/'));
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      // A database left out keeps the default in Target; 2x or 2/3 stops short of the end and is
      // refused.
      const auto r = std::from_chars(db.data(), db.data() + db.size(), t.db);
      if (r.ec != std::errc() || r.ptr != db.data() + db.size() || t.db < 0) return bad("the database is not a number");
    }
  }
  const auto split = base::SplitHostPort(hostport);
  if (!split) {
    switch (split.error()) {
      case base::HostPortError::kUnclosedBracket: return bad("an unclosed [");
      case base::HostPortError::kJunkAfterBracket: return bad("junk after ]");
      case base::HostPortError::kEmptyBrackets: return bad("no host");
      case base::HostPortError::kColonInHost: return bad("an IPv6 host must be in brackets");
    }
  }
  t.host = split->host;
  if (t.host.empty()) return bad("no host");
  if (split->port) {
    const auto port = base::ParsePort(*split->port);
    if (!port || *port < 1) return bad("the port is not a number from 1 to 65535");
    t.port = *port;
  }
  return t;
}

}  // namespace qiv::relay::redis
