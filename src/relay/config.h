// The relay's configuration: what the server runs with (Config), where it
// listens and which store it opens (Options), and how both are read from
// the command line and QIV_RELAY_* environment variables. Each default is
// written once: in Config or Options, or, for the limits the HTTP layer
// keeps on its own too, in http::Limits; the flags' help shows those.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "relay/http.h"

namespace qiv::relay {

// The HTTP layer's own defaults, which the relay's are taken from.
inline const http::Limits kHttpDefaults{};

struct Config {
  std::string base_path;  // "" or "/a/b": every route is served under it
  std::size_t max_blob = 16 << 20;
  base::Duration default_ttl = std::chrono::hours(24);
  base::Duration max_ttl = std::chrono::hours(168);
  std::size_t max_inbox = 1000;
  // Of those, at most this many from one signed sender, and this many
  // unsigned (InboxLimits).
  std::size_t max_inbox_per_sender = 500;
  std::size_t max_inbox_anonymous = 100;
  base::Duration clock_skew = std::chrono::minutes(5);
  int threads = 0;  // event threads; 0: one per core
  // Request bodies and answers held in memory at once; past it, 503.
  std::size_t max_buffered = kHttpDefaults.buffer_budget;
  // Bodies and answers slower than this (bytes a second, over 5 s
  // windows) lose their connection; 0: no minimum.
  std::size_t min_rate = kHttpDefaults.min_rate;
  // While the buffer budget is saturated, an upload or download must also
  // average this many bytes a second from its first byte (judged at the end
  // of each 5 s window); 0: no minimum.
  std::size_t min_average_rate = 32 << 10;
  std::size_t max_connections = kHttpDefaults.max_connections;
  // Connections one client address may hold open; 0: no cap.
  std::size_t max_peer_connections = 128;
  // What one client address's large bodies and answers may hold of
  // max_buffered; 0: an eighth of it. A sixteenth of max_buffered is kept
  // for small bodies and answers alone.
  std::size_t max_peer_buffered = 0;
  // A request's head must arrive within this of its first byte.
  base::Duration head_timeout = kHttpDefaults.head_timeout;
  // Addresses of proxies in front: a request on one of their connections
  // counts as the client's that the proxy names in trusted_proxy_header
  // ("X-Real-IP" or "X-Forwarded-For", whichever the proxy sets).
  std::vector<std::string> trusted_proxies;
  std::string trusted_proxy_header = kHttpDefaults.trusted_proxy_header;
  base::Duration sweep_interval = std::chrono::minutes(1);
  // An inbox listing with ?wait= waits at most this long for a message;
  // at most max_waiters such requests wait at once, kMaxWaitsPerAgent for
  // one agent and max_peer_waits from one client (an address, an IPv6 /64,
  // or the client a trusted proxy names). A wait past a cap is answered
  // with the listing at once.
  base::Duration max_wait = std::chrono::seconds(60);
  std::size_t max_waiters = 1024;
  std::size_t max_peer_waits = 64;
  // Seams for tests.
  std::function<base::Instant()> now = base::Now;
  std::ostream* log = nullptr;  // the request log; null means standard error
};

inline constexpr std::size_t kMaxWaitsPerAgent = 16;


// "/a/b/" -> "/a/b", "/" or "" -> ""; refuses what a client could not
// put verbatim in a URL path.
base::Result<std::string> NormalizeBasePath(std::string_view p);
// "16MiB", "1.5MB", "1024", "64k"; at least 1 byte.
base::Result<std::size_t> ParseByteSize(std::string_view s);
// The shortest of "NGiB", "NMiB", "NKiB" or "N" that ParseByteSize reads
// back as n.
std::string FormatByteSize(std::size_t n);
// A size as people read it, for messages: "16 MiB", "1.5 KiB", "21.39 MiB"
// (two decimals at most, trailing zeros dropped); below 1 KiB, "N bytes"
// ("1 byte").
std::string ReadableByteSize(std::size_t n);
// Whole seconds in the form the duration flags take: "168h", "1h30m",
// "90s" reads "1m30s", 0 reads "0s".
std::string ReadableSeconds(std::int64_t seconds);
// The largest request body accepted for a given blob limit.
std::size_t MaxBodySize(std::size_t max_blob);
// The HTTP layer's limits for a relay configured so.
http::Limits HttpLimits(const Config& c);

struct ListenAddress {
  std::string host;
  int port = 0;
};
// "host:port", "[v6]:port" or ":port" (every interface).
base::Result<ListenAddress> ParseListen(std::string_view s);
// Whether a listen host is reachable from this machine alone: "localhost",
// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104. Any other name or address
// (0.0.0.0 and :: among them) may be reached from elsewhere.
bool IsLoopbackHost(std::string_view host);

// What qiv-relay runs with.
struct Options {
  ListenAddress listen{"127.0.0.1", 8080};
  std::string store = "sqlite:";
  std::size_t read_cache = std::size_t{64} << 20;
  Config config;
};

// The options for `args` (the command line without the program's name), or
// nothing when --help, --version or __man has been answered on `out`.
base::Result<std::optional<Options>> ParseArgs(const std::vector<std::string>& args, std::ostream& out);
// The long names of every flag ParseArgs takes.
std::vector<std::string> FlagNames();

}  // namespace qiv::relay
