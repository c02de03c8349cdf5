// A small event-driven HTTP/1.1 server: a few threads, each with its own
// epoll, sharing one listening socket. Requests are handled synchronously
// on the thread that read them; the handler must not block for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qiv::relay::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // exactly as in the request line
  int minor_version = 1;
  Headers headers;
  std::string body;

  // Header names compare case-insensitively; the first one wins.
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  const std::string* find_header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;  // besides Content-Type, Content-Length and Connection
  std::string content_type;
  std::string body;

  void set_header(std::string_view name, std::string_view value);
  void set_content(std::string content, std::string_view type);
};

struct Limits {
  std::size_t max_request_line = 8 << 10;  // longer: 414
  std::size_t max_head = 32 << 10;         // request line and headers; more: 431
  std::size_t max_header_lines = 100;      // more: 431
  std::size_t max_body = 16 << 20;         // more: 413, decided from the headers
  std::size_t max_connections = 4096;      // more are closed as soon as accepted
  // The request head must arrive within read_timeout of its first byte; a
  // body and a response may take longer while they keep moving, each step
  // waiting at most read_timeout / write_timeout.
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds idle_timeout{5'000};    // between keep-alive requests
  std::chrono::milliseconds drain_timeout{10'000};  // how long Stop waits for requests under way
  std::chrono::milliseconds sweep_interval{1'000};  // how often timeouts are checked
};

struct Handlers {
  // Answers one complete request.
  std::function<void(const Request&, Response&)> handle;
  // Fills in a refusal the server makes itself (400, 413, 414, 431, 500...).
  std::function<void(int status, Response&)> refuse;
  // Called once per response, after it has been queued for writing; the
  // request holds whatever had been parsed (method and target may be empty).
  std::function<void(const Request&, const Response&, double handler_ms)> log;
};

class Server {
 public:
  Server(Limits limits, int threads, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and listens; returns the port.
  base::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; then stops accepting, closes idle connections, lets
  // requests under way finish (up to drain_timeout) and returns.
  void Run();
  // Safe from any thread, before, during or after Run.
  void Stop();

  struct Impl;  // opaque; public only so that the event threads can see it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::relay::http
