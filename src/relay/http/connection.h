// One client connection's state, owned by the event thread that serves it,
// and the mailbox through which answers made on other threads reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "relay/http.h"
#include "relay/http/buffer.h"
#include "relay/http/parser.h"

namespace qiv::relay::http {

using Clock = std::chrono::steady_clock;

namespace detail {

struct Completion {
  Conn* conn;
  std::uint64_t serial;
  std::unique_ptr<Response> res;  // null: the handler dropped the request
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
  Buffer in, out;
  RequestParser parser;
  // An answer's streamed body, written after `out`, and the budget the
  // answer holds until it is all written.
  std::unique_ptr<BodyStream> stream;
  Lease out_lease;

  // The request the handler has, if any.
  bool busy = false;
  std::uint64_t serial = 0;
  std::string method;
  int minor_version = 1;
  bool keep_alive = true;
  Clock::time_point handed_at;

  bool close_after = false;  // close once the output is written
  bool read_eof = false;
  bool lingering = false;
  bool zombie = false;  // closed while the handler had its request
  bool ready = false;   // on its worker's list to be driven again
  Wait wait = Wait::kNone;
  Clock::time_point deadline;

  // The minimum transfer rate: body and answer bytes moved, and the mark
  // the current window started from.
  std::uint64_t moved = 0;
  bool metering = false;
  Clock::time_point window_start;
  std::uint64_t window_mark = 0;

  // Its place in the worker's list of live or of zombie connections.
  std::size_t slot = 0;
};

}  // namespace qiv::relay::http
