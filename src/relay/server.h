// The relay as a whole: its configuration, the HTTP server, the request
// thread pool, the request log and the expiry sweeper, wired over one
// Store. The routes themselves are in handlers.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "relay/store.h"

namespace qiv::relay {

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
  std::size_t max_buffered = std::size_t{512} << 20;
  // Bodies and answers slower than this (bytes a second, over 5 s
  // windows) lose their connection; 0: no minimum.
  std::size_t min_rate = 1024;
  // While the buffer budget is saturated, an upload or download must also
  // average this many bytes a second from its first byte (judged at the end
  // of each 5 s window); 0: no minimum.
  std::size_t min_average_rate = 32 << 10;
  std::size_t max_connections = 4096;
  // Connections one client address may hold open; 0: no cap.
  std::size_t max_peer_connections = 128;
  // What one client address's large bodies and answers may hold of
  // max_buffered; 0: an eighth of it. A sixteenth of max_buffered is kept
  // for small bodies and answers alone.
  std::size_t max_peer_buffered = 0;
  // A request's head must arrive within this of its first byte.
  base::Duration head_timeout = std::chrono::seconds(10);
  // Addresses of proxies in front: a request on one of their connections
  // counts as the client's that the proxy names in trusted_proxy_header
  // ("X-Real-IP" or "X-Forwarded-For", whichever the proxy sets).
  std::vector<std::string> trusted_proxies;
  std::string trusted_proxy_header = "X-Real-IP";
  base::Duration sweep_interval = std::chrono::minutes(1);
  // An inbox listing with ?wait= waits at most this long for a message;
  // at most max_waiters such requests wait at once (more: 503), and at
  // most kMaxWaitsPerAgent for one agent.
  base::Duration max_wait = std::chrono::seconds(60);
  std::size_t max_waiters = 1024;
  // Seams for tests.
  std::function<base::Instant()> now = base::Now;
  std::ostream* log = nullptr;  // the request log; null means standard error
};

inline constexpr std::size_t kMaxWaitsPerAgent = 16;
// Waiting listings one client (an address, an IPv6 /64, or the client a
// trusted proxy names) may hold at once: a client that hangs up mid-wait
// keeps its place until the wait ends, so one client must not be able to
// take every place.
inline constexpr std::size_t kMaxWaitsPerPeer = 64;

// "/a/b/" -> "/a/b", "/" or "" -> ""; refuses what a client could not
// put verbatim in a URL path.
base::Result<std::string> NormalizeBasePath(std::string_view p);
// "16MiB", "1.5MB", "1024", "64k"; at least 1 byte.
base::Result<std::size_t> ParseByteSize(std::string_view s);
// The largest request body accepted for a given blob limit.
std::size_t MaxBodySize(std::size_t max_blob);

class Server {
 public:
  Server(Config config, Store& store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; the sweeper runs meanwhile. Returns once every
  // connection has been closed.
  void Run();
  // Stops accepting; in-flight requests finish (Run returns after them).
  // Safe from any thread, and before or after Run.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::relay
