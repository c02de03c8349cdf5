// One HTTP request to a relay on loopback, timed: for tests that assert how
// long the relay took to answer (waits, breakers, slow links).
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace qiv::testing {

struct TimedAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::chrono::steady_clock::duration took{};
};

// GET, or POST with a JSON body; the target is sent as written.
inline TimedAnswer TimedCall(int port, const std::string& method, const std::string& target,
                             const std::string& body = "", const httplib::Headers& headers = {},
                             int read_timeout_seconds = 60) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_url_encode(false);
  cli.set_connection_timeout(10, 0);
  cli.set_read_timeout(read_timeout_seconds, 0);
  const auto start = std::chrono::steady_clock::now();
  httplib::Result res = method == "POST" ? cli.Post(target, headers, body, "application/json")
                                         : cli.Get(target, headers);
  TimedAnswer a;
  a.took = std::chrono::steady_clock::now() - start;
  if (res) {
    a.status = res->status;
    a.body = res->body;
  }
  return a;
}

}  // namespace qiv::testing
