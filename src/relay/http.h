// A small event-driven HTTP/1.1 server: one event thread per core by
// default, each with its own epoll, sharing one listening socket. Requests
// are parsed by a pure parser (relay/http/parser.h) and handed to the
// handler, which answers at once or later from any thread; the event
// threads never wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/http/budget.h"

namespace qiv::relay::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers no larger than this always go out; larger ones need room in the
// server's buffer budget.
inline constexpr std::size_t kSmallAnswer = kSmallLease;

struct Request {
  std::string method;
  std::string target;  // exactly as in the request line
  int minor_version = 1;
  Headers headers;
  std::string body;
  // The body's share of the server's buffer budget, given back when the
  // request is dropped.
  Lease lease;
  // The client it came from (through a trusted proxy: the one the proxy
  // names), whose share of the budget a large answer takes.
  std::shared_ptr<Peer> peer;

  // Header names compare case-insensitively; the first one wins.
  bool HasHeader(std::string_view name) const;
  std::string HeaderValue(std::string_view name) const;
  const std::string* FindHeader(std::string_view name) const;
};

// A body produced as it is written, so a large answer is never held twice.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // Bytes it produces in all.
  virtual std::size_t size() const = 0;
  // Bytes it keeps in memory until it is done.
  virtual std::size_t held() const = 0;
  // The next bytes, at most `cap` (never less than 4 KiB) of them; 0 only
  // once all are written.
  virtual std::size_t Read(char* out, std::size_t cap) = 0;
};

struct Response {
  int status = 200;
  Headers headers;  // besides Content-Type, Content-Length and Connection
  std::string content_type;
  std::string body;
  std::unique_ptr<StreamedBody> stream;  // follows `body` when set
  // What the request log names the route by; "-" when empty.
  std::string_view route;
  // Room the handler took from the server's budget() for this answer
  // before building it; kept until the answer is written. Without it, a
  // large answer takes its room when queued.
  Lease lease;

  void SetHeader(std::string_view name, std::string_view value);
  void SetContent(std::string content, std::string_view type);
  std::size_t body_size() const { return body.size() + (stream ? stream->size() : 0); }
  // Bytes it keeps in memory until written.
  std::size_t held() const { return body.size() + (stream ? stream->held() : 0); }
};

struct Limits {
  std::size_t max_request_line = 8 << 10;  // longer: 414
  std::size_t max_head = 32 << 10;         // request line and headers; more: 431
  std::size_t max_header_lines = 100;      // more: 431
  std::size_t max_body = 16 << 20;         // more: 413, decided from the headers
  std::size_t max_connections = 4096;      // more get a 503 and are closed
  // Connections from one address (by PeerKey: an IPv6 /64); 0: no cap. A
  // trusted proxy's connections are counted but never refused: they carry
  // many clients, whom the proxy limits itself.
  std::size_t max_peer_connections = 0;
  // Request bodies and answers waiting to be written, over all connections;
  // a body that does not fit is refused with 503, as is a large answer.
  std::size_t buffer_budget = std::size_t{512} << 20;
  // The part of it only small bodies and answers (kSmallLease) may use, and
  // what one peer's large ones may hold at most.
  std::size_t budget_reserve = 0;
  std::size_t max_peer_buffered = std::numeric_limits<std::size_t>::max();
  // Addresses whose connections are a proxy's: a request on one is counted
  // as the client's that its trusted_proxy_header names (X-Real-IP, or
  // X-Forwarded-For's last hop); no other header is consulted, since the
  // proxy passes on whatever the client sent in the ones it does not set.
  std::vector<std::string> trusted_proxies;
  std::string trusted_proxy_header = "X-Real-IP";
  // The request head must arrive within head_timeout of its first byte. A
  // body or an answer may take longer, but no single wait may pass
  // read_timeout / write_timeout, after the first rate_window each window
  // must move at least min_rate bytes a second, and while the buffer budget
  // is saturated it must also average min_average_rate from its first byte.
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds idle_timeout{5'000};    // between keep-alive requests
  std::chrono::milliseconds drain_timeout{10'000};  // how long Stop waits for requests under way
  std::chrono::milliseconds sweep_interval{1'000};  // how often timeouts are checked
  std::size_t min_rate = 1024;                      // bytes per second; 0: no minimum
  std::size_t min_average_rate = 0;                 // bytes per second; 0: no minimum
  std::chrono::milliseconds rate_window{5'000};
};

struct Conn;
namespace detail {
struct Mailbox;
struct HangUpWatch;
}

// The handle on one request's answer. Send it once, from any thread; a
// responder dropped unanswered answers 500.
class Responder {
 public:
  Responder() = default;
  Responder(std::shared_ptr<detail::Mailbox> mailbox, Conn* conn, std::uint64_t serial)
      : mailbox_(std::move(mailbox)), conn_(conn), serial_(serial) {}
  Responder(Responder&& o) noexcept = default;
  Responder& operator=(Responder&& o) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void Send(Response res);
  explicit operator bool() const { return mailbox_ != nullptr; }
  // Calls `fn` once if the client hangs up before this answer is sent: its
  // side of the connection closes (FIN), or the connection fails. A
  // request is otherwise answered to a half-closed connection as to any;
  // only one that asked to be told is cut. `fn` runs on the event thread,
  // or at once on this one when the client has gone already, so it must be
  // short and must not wait for the thread that sends the answer. A later
  // call replaces `fn` (null: no longer told).
  void OnHangUp(std::function<void()> fn);

 private:
  void Deliver(std::unique_ptr<Response> res);
  std::shared_ptr<detail::Mailbox> mailbox_;
  Conn* conn_ = nullptr;  // names the connection; its event thread owns it
  std::uint64_t serial_ = 0;
  std::shared_ptr<detail::HangUpWatch> watch_;
};

struct LogLine {
  std::string_view method;  // as the request line had it; empty when unparsed
  std::string_view route;   // Response::route
  int status = 0;
  std::size_t bytes = 0;  // the answer's body bytes sent (a client may leave half way); 0 for HEAD
  double ms = 0;          // from the complete request to the queued answer
};

struct Handlers {
  // Takes one complete request; answers through the responder.
  std::function<void(Request&& req, Responder res)> handle;
  // Fills in a refusal the server makes itself (400, 413, 414, 431, 503...).
  std::function<void(int status, Response&)> refuse;
  // Once per answer, on an event thread once its body has gone out (or
  // its connection has ended): keep it short.
  std::function<void(const LogLine&)> log;
};

class Server {
 public:
  // threads 0: one per core.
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
  // Bytes of the buffer budget in use now.
  std::size_t buffered() const;
  // Client connections open now.
  std::size_t connections() const;
  // The budget itself, for handlers that reserve room before they build
  // a large answer.
  Budget& budget();

  struct Impl;  // opaque; public only so that the event threads can see it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::relay::http
