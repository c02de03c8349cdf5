// A tiny HTTP/1.1 server for tests where a misbehaving relay is the point:
// each request is handed to a function that returns the exact answer
// bytes, or nothing to leave the connection hanging until the server stops.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qiv::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_lines;       // as received
  std::string body;
};

class FakeServer {
 public:
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;
  explicit FakeServer(Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string URL() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }
  std::vector<RawRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_; }

 private:
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
};

// "HTTP/1.1 <status>[ <reason>]" with Content-Type and Content-Length; the
// connection stays open for the next request.
std::string Answer(int status, const std::string& reason, const std::string& body,
                   const std::string& content_type = "application/json");

// Passes the request on to a server on 127.0.0.1:port and returns its answer
// bytes unchanged: a proxy that tests can bend one route of.
std::string Forward(int port, const RawRequest& r);

}  // namespace qiv::testing
