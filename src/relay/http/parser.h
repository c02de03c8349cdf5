// The HTTP/1.1 request parser: bytes in; a request head, a whole request,
// a wish for more body room, a refusal with its status, or a wish for more
// bytes out. No sockets and no clock, so every framing rule is a table
// test and a fuzz target away. Strict where a proxy in front of us could
// read the same bytes differently: CRLF only, one Host, one Content-Length,
// never both framings, no folded lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "relay/http.h"
#include "relay/http/buffer.h"

namespace qiv::relay::http {

enum class Parsed {
  kNeedMore,  // every byte of the input is used; feed more
  kHead,      // a head whose body follows; the caller admits it (Allow) or refuses it
  kWantRoom,  // a chunk would pass the room allowed; Allow more, or refuse
  kRequest,   // request() is complete; Take it before parsing on
  kRefused,   // refusal() is the status; the connection must close
};

class RequestParser {
 public:
  explicit RequestParser(const Limits& limits) : limits_(limits) {}

  // Consumes what it can of `in`.
  Parsed Parse(Buffer& in);

  // Lets the body grow to `room` bytes in all (kHead, kWantRoom).
  void Allow(std::size_t room);
  std::size_t room_wanted() const { return room_wanted_; }

  Request& request() { return req_; }
  Request Take();
  int refusal() const { return refusal_; }
  // Valid from kHead or kRequest on.
  bool keep_alive() const { return keep_alive_; }
  bool expects_continue() const { return expect_continue_; }
  bool chunked() const { return phase_ >= Phase::kChunkSize && phase_ <= Phase::kTrailer; }
  // Declared body size (0 for a chunked body).
  std::size_t content_length() const { return content_length_; }
  // Bytes of the body (or the current chunk) still to come.
  std::size_t body_remaining() const { return remaining_; }
  // Somewhere inside a request: bytes of it have been seen.
  bool partial() const { return phase_ != Phase::kHead || scan_ > 0; }
  // Reading a body (the rate rule applies).
  bool in_body() const { return phase_ != Phase::kHead; }

 private:
  enum class Phase { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  Parsed Refuse(int status) {
    refusal_ = status;
    return Parsed::kRefused;
  }
  Parsed ParseHead(std::string_view head);
  std::optional<Parsed> ChunkSize(Buffer& in);
  std::optional<Parsed> Trailer(Buffer& in);
  Parsed Finish();

  const Limits& limits_;
  Request req_;
  Phase phase_ = Phase::kHead;
  std::size_t scan_ = 0;       // head bytes already searched for line ends
  std::size_t lines_ = 0;      // lines of the head or trailer seen so far
  std::size_t remaining_ = 0;  // body or chunk bytes still to come
  std::size_t content_length_ = 0;
  std::size_t room_ = 0;  // body bytes allowed so far
  std::size_t room_wanted_ = 0;
  bool admitted_ = false;  // Allow has been called for this head
  int refusal_ = 0;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
};

}  // namespace qiv::relay::http
