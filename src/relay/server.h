// The relay as a whole: the HTTP server, the request thread pool, the
// request log and the expiry sweeper, wired over one Store with one Config
// (config.h). The routes themselves are in handlers.h.
#pragma once

#include <atomic>
#include <chrono>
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
#include "relay/config.h"
#include "relay/store.h"

namespace qiv::relay {

class Relay {
 public:
  Relay(Config config, Store& store);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; the sweeper runs meanwhile. Returns once every
  // connection has been closed.
  void Run();
  // Stops accepting; in-flight requests finish (Run returns after them).
  // Safe from any thread, and before or after Run.
  void Stop();
  // Client connections open now, and how long Stop lets the requests under
  // way run before it cuts them.
  std::size_t Connections() const;
  std::chrono::milliseconds DrainTimeout() const;
  // Inbox listings waiting for a message now.
  std::size_t Waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::relay
