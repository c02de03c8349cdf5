// A throw-away redis-server for tests: started on a free loopback port with
// no persistence (or, when asked, an append-only file synced on every
// write), ready once it answers PING, killed when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/test_support.h"

namespace qiv::testing {

inline constexpr const char* kRedisServer = "/usr/bin/redis-server";

class RedisServer {
 public:
  // False from ok() (and a reason in error()) when it did not come up.
  explicit RedisServer(bool append_only = false);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // True when redis-server is installed; tests that need it skip otherwise.
  static bool Installed();

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string URL(int db = 0) const { return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db); }

  // One command in Redis's inline form ("FLUSHALL"); the first line of
  // the answer, or "" when there was none.
  std::string Command(const std::string& line) const;

  // SIGKILL and reap: a crash, with no chance to write anything more.
  void Kill();
  // Starts again on the same port and directory (so with the same
  // append-only file).
  bool Restart();

 private:
  bool Start();

  bool append_only_;
  std::unique_ptr<TempDir> dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One server for the whole test program, started on first use; null when
// redis-server is missing or did not start (the reason in *why).
RedisServer* SharedRedis(std::string* why);

}  // namespace qiv::testing
