// One client connection's state, owned by the event thread that serves it,
// and the mailbox through which answers made on other threads reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "relay/http.h"
#include "relay/http/buffer.h"
#include "relay/http/parser.h"

namespace qiv::relay::http {

using Clock = std::chrono::steady_clock;

namespace detail {

// The hang-up callback of one request (Responder::OnHangUp), shared by its
// responder and its connection.
struct HangUpWatch {
  std::mutex mu;
  std::function<void()> fn;
  bool fired = false;

  // Sets the callback, or runs it now when the client is gone already.
  void Set(std::function<void()> f);
  // Runs the callback, once.
  void Fire();
};

struct Completion {
  Conn* conn;
  std::uint64_t serial;
  std::unique_ptr<Response> res;  // null: the handler dropped the request
  // Set: not an answer, but a request to be told of a hang-up.
  std::shared_ptr<HangUpWatch> watch;
};

// Answers for one event thread, posted from any thread. The event thread
// wakes on `wake_fd`; once it has finished, posts are dropped.
struct Mailbox {
  std::mutex mu;
  std::vector<Completion> items;
  base::UniqueFd wake_fd;
  bool open = true;

  void Post(Completion c);
  std::vector<Completion> Take();
  void Close();
};

}  // namespace detail

// What a connection waits for; each has its own timeout.
enum class Wait { kNone, kIdle, kRead, kWrite, kLinger, kHandler };

struct Conn {
  explicit Conn(const Limits& l) : parser(l) {}

  base::UniqueFd fd;
  // The address it comes from; a trusted proxy's connection carries many
  // clients' requests, each counted as its own peer's (req_peer).
  std::shared_ptr<Peer> peer;
  bool via_proxy = false;
  std::shared_ptr<Peer> req_peer;
  Buffer in, out;
  RequestParser parser;
  // An answer's streamed body, written after `out`, and the budget the
  // answer holds until it is all written.
  std::unique_ptr<StreamedBody> stream;
  Lease out_lease;
  // Answer bytes written to the socket so far.
  std::uint64_t sent = 0;
  // Answers whose log lines wait until their bodies have gone out, or the
  // connection ends: a line counts the body bytes actually sent. Their
  // bodies span [body_from, body_from + body_size) of the bytes sent.
  struct Unlogged {
    std::string method;
    std::string_view route;
    int status;
    double ms;
    std::uint64_t body_from, body_size;
  };
  std::vector<Unlogged> unlogged;

  // The request the handler has, if any.
  bool busy = false;
  std::uint64_t serial = 0;
  std::string method;
  int minor_version = 1;
  bool keep_alive = true;
  Clock::time_point handed_at;

  bool close_after = false;  // close once the output is written
  bool read_eof = false;
  // The client closed its side (its FIN seen by epoll, maybe not read yet).
  bool peer_shut = false;
  // Who to tell when the request the handler has loses its client.
  std::shared_ptr<detail::HangUpWatch> watch;
  bool lingering = false;
  bool zombie = false;  // closed while the handler had its request
  bool ready = false;   // on its worker's list to be driven again
  Wait wait = Wait::kNone;
  Clock::time_point deadline;

  // The minimum transfer rate: body bytes read and answer bytes sent, and
  // the marks the current window and the whole transfer started from
  // (answer bytes count once the client has them).
  std::uint64_t moved = 0;
  bool metering = false;
  Clock::time_point window_start, transfer_start;
  std::uint64_t window_mark = 0, transfer_mark = 0;
  // What the client had when a stall was last forgiven (an answer it is
  // still reading after the relay has written it all).
  std::uint64_t stall_mark = 0;
  bool cut = false;  // too slow: closed by the sweep, however it waits

  // Its place in the worker's list of live or of zombie connections.
  std::size_t slot = 0;
};

}  // namespace qiv::relay::http
