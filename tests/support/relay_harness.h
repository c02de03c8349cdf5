// A real qiv-relay process for tests: started on a free loopback port with
// a throw-away store, ready once GET /healthz answers 200 (or, if asked,
// answers at all), stopped with
// SIGTERM when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qiv::testing {

struct RelayOptions {
  bool sqlite = false;           // a temporary sqlite file instead of memory:
  std::string base_path;         // passed as --base-path when not empty
  std::vector<std::string> args; // further flags
  std::map<std::string, std::string> env;
  std::string store;             // a --store value of its own (a redis:// URL), when not empty
  bool wait_healthy = true;      // false: ready on any answer to /healthz (a store that is down is a 503)
  std::string listen_host = "127.0.0.1";  // an address that includes loopback: the harness asks there
};

class RelayProcess {
 public:
  explicit RelayProcess(RelayOptions opts = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // False when the relay did not come up; error() says why.
  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // "http://127.0.0.1:PORT" followed by the base path, if any.
  std::string BaseURL() const;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the relay wrote to standard error so far.
  std::string Log() const;
  // The sqlite file, when there is one.
  std::string StorePath() const;

  // SIGTERM and wait; the exit status (128+signal when killed), or -1 when
  // not running.
  int Stop();
  // SIGKILL and reap: a crash.
  void Kill();
  // Starts again on the same port and store.
  bool Restart();

 private:
  bool Start(bool new_port);

  RelayOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qiv::testing
