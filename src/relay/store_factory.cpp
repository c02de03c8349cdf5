// Which store a --store value names, and where the default one lives.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/read_cache.h"
#include "relay/redis/conn.h"
#include "relay/store.h"

namespace qiv::relay {

using base::Fail;
using base::Result;

// With XDG_DATA_HOME=/data this gives /data/qiv-relay/relay.db, otherwise the same tail under
// $HOME/.local/share. It only builds the string; OpenStore makes the directory.
Result<std::string> DefaultStorePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  // Like the XDG spec: a relative XDG_DATA_HOME is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (home == nullptr || home[0] == '\0') return Fail("neither $XDG_DATA_HOME nor $HOME is set");
    base = base::JoinPath(home, ".local/share");
  }
  return base::JoinPath(base, "qiv-relay/relay.db");
}

// The read cache wraps only the SQLite store; memory and Redis stores are returned as opened,
// whatever read_cache says.
Result<std::unique_ptr<Store>> OpenStore(std::string_view spec, std::size_t read_cache) {
  if (spec == "memory:") return NewMemoryStore();
  if (spec.starts_with("sqlite:")) {
    std::string path(spec.substr(7));
    if (path.empty()) {
      auto def = DefaultStorePath();
      if (!def) return std::unexpected(def.error());
      path = *def;
      // Only the default path gets its directory made here, open to its owner alone; a path given
      // in the spec is passed on as it is.
      if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return std::unexpected(st.error());
    }
    auto store = OpenSqliteStore(path);
    // A failed open leaves here with its error, so the dereference below has a store to move.
    if (!store || read_cache == 0) return store;
    return WithReadCache(std::move(*store), read_cache);
  }
  if (spec.starts_with("redis://") || spec.starts_with("rediss://")) return OpenRedisStore(spec);
  // Whatever follows the scheme is left out: it may hold a password.
  const auto colon = spec.find(':');
  const std::string_view shown = colon == std::string_view::npos ? spec : spec.substr(0, colon + 1);
  return Fail("unknown store " + base::Quote(shown) + " (want memory:, sqlite:PATH or redis://HOST:PORT[/DB])");
}

std::string DescribeStore(std::string_view spec) {
  if (spec.starts_with("sqlite:")) {
    std::string path(spec.substr(7));
    if (path.empty()) path = DefaultStorePath().value_or("");
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    // Run from /srv, sqlite:a/../b.db reads sqlite:/srv/b.db. When no absolute path can be worked
    // out, the path stays as given.
    return "sqlite:" + (ec ? path : abs.lexically_normal().string());
  }
  if (spec.starts_with("redis://")) {
    auto t = redis::ParseRedisURL(spec);
    // A URL that does not parse is cut to its scheme, so none of its text is echoed.
    if (!t) return "redis://";
    crypto::Wipe(t->password);
    return "redis://" + t->Name() + "/" + std::to_string(t->db);
  }
  return std::string(spec);
}

}  // namespace qiv::relay
