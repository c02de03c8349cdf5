// The Redis store's connections: a small pool shared by every thread; each
// has a connect and a command timeout, and one that failed is dropped (with
// the idle ones, which most likely failed too) and made anew on the next
// use. A server that cannot be reached is an error of kind
// kStoreUnavailable.
//
// A server that cannot be reached, or that stops answering (a timeout:
// paused, or cut off without a reset), opens a breaker: every call fails at
// once instead of waiting out its own timeout, while one call at a time
// tries a new connection (and a PING) until one works. A command that
// timed out opens it only when a PING on a new connection goes unanswered
// too: one slow command (a large blob on a slow link) fails alone. The
// relay's log says when the server goes away and when it is back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "relay/redis/conn.h"

namespace qiv::relay::redis {

inline constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
// Long enough for the largest blob to cross a slow link, short enough that
// a stalled server frees the request threads soon.
inline constexpr auto kCommandTimeout = std::chrono::milliseconds(3000);

class Pool {
 public:
  // `ready` runs on every new connection once it is on its database and
  // answers (the store loads its scripts); false, with `why`, drops it.
  using Ready = std::function<bool(redisContext* c, std::string& why)>;
  // `name` ("store: redis at host:port") starts every error.
  Pool(Target t, std::string name, Ready ready);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Sends the commands in one round trip and returns their replies. A
  // connection that fails is dropped; when `retry_safe` (a read) and the
  // connection had been idle in the pool, the commands go once more on a
  // new one, since an idle connection may have outlived its server.
  base::Result<std::vector<Reply>> Run(const std::vector<Cmd>& cmds, bool retry_safe);

  const Target& target() const { return t_; }

 private:
  using Clock = std::chrono::steady_clock;
  // A connection taken from the pool, for one call.
  struct ConnLoan {
    Conn conn;
    bool fresh = false;
    std::uint64_t gen = 0;
  };

  base::Result<ConnLoan> Take();
  void Give(ConnLoan loan, bool failed);
  void Retire(ConnLoan loan);
  void GoneLocked(const std::string& why);
  bool ServerAnswers();
  Conn Open(std::string& why);

  Target t_;
  const std::string name_;
  Ready ready_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::size_t open_ = 0;   // idle and in use
  std::uint64_t gen_ = 0;  // counts failures; an older connection is not kept
  // The breaker: open while down_, tried again by one call (probing_) at a
  // time once down_until_ has passed.
  bool down_ = false;
  bool probing_ = false;
  // A call is checking whether a timed-out server still answers.
  bool checking_ = false;
  Clock::time_point down_until_{};
  std::string down_why_;
};

}  // namespace qiv::relay::redis
