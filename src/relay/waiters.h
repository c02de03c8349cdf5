// Inbox listings held open until a message arrives for their agent or
// their time runs out. A held request keeps no thread: its responder
// waits here, a post wakes it, and one timer thread answers those whose
// time ran out. A wait whose client hangs up leaves at once (Gone), so the
// caps count only clients still waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/http.h"

namespace qiv::relay {

struct InboxCursor;

class Waiters {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;
  // Runs a task off the waking thread; false when it cannot take it (the
  // task is then dropped unrun).
  using Post = std::function<bool(Task)>;
  // The client a wait is counted against (null: none).
  using PeerRef = std::shared_ptr<http::Peer>;
  // What the client knows of its inbox already (null: nothing; any
  // message ends the wait). Waiters only carry it.
  using Cursor = std::shared_ptr<const InboxCursor>;
  // Answers a woken request with its agent's listing, or holds it again
  // until `until`; runs through Post. A wait with a cursor also ends
  // through here when its time runs out (`until` has passed then): it is
  // answered with the listing, which may hold messages it already knew.
  using Relist = std::function<void(const std::string& agent, const PeerRef& peer, http::Responder r,
                                    Clock::time_point until, const Cursor& cursor)>;
  // Answers a request whose wait ended without a store read; must not
  // block. Without a cursor its inbox was empty (it waited for that); with
  // one, its listing could not be read.
  using Expire = std::function<void(http::Responder r, const Cursor& cursor)>;

  // At most `max_total` requests wait at once, `max_per_agent` of them for
  // one agent and `max_per_peer` from one client.
  Waiters(std::size_t max_total, std::size_t max_per_agent, std::size_t max_per_peer, Post post, Relist relist,
          Expire expire);
  ~Waiters();
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  enum class Refused { kNone, kFull, kAgentFull, kPeerFull, kStopping };
  // Registers a wait for `agent` before its inbox is looked at, so that a
  // post landing between that look and Hold is not missed. 0 when refused,
  // with the reason in `why`.
  std::uint64_t Arm(const std::string& agent, const PeerRef& peer, Refused& why);
  enum class Held { kTaken, kWoken, kStopped };
  // Takes the responder until a message comes or `until` passes (kTaken).
  // kWoken, with the responder left, when a message came since Arm (or the
  // last Hold): the caller looks at the inbox again, still armed; with
  // `requeue`, such a wait is taken all the same and relisted through Post
  // instead. A wait whose client is gone is taken and dropped. kStopped,
  // with the responder left and the ticket ended, when the waiters stopped
  // since Arm: the caller answers with what it read.
  Held Hold(std::uint64_t ticket, http::Responder& r, Clock::time_point until, const Cursor& cursor = nullptr,
            bool requeue = false);
  // Gives up a ticket that was not held.
  void Disarm(std::uint64_t ticket);
  // The client of a wait hung up: a held wait leaves now, its responder
  // dropped unanswered; one not yet held leaves at its Hold (or Disarm).
  // Any thread; a ticket that has ended already is ignored.
  void Gone(std::uint64_t ticket);

  // A message was stored for `agent`.
  void Wake(std::string_view agent);
  // Messages may have been stored unseen: every waiter looks again.
  void WakeAll();
  // Answers every held request as ended and refuses new ones. Idempotent.
  void Stop();

  // Requests armed or held now.
  std::size_t size();

 private:
  struct Entry {
    std::string agent;
    PeerRef peer;
    bool woken = false;
    bool held = false;
    bool gone = false;
    http::Responder r;
    Clock::time_point until;
    Cursor cursor;
  };
  struct Woken {
    std::string agent;
    PeerRef peer;
    http::Responder r;
    Clock::time_point until;
    Cursor cursor;
  };
  using Ended = std::vector<Woken>;

  void TakeLocked(std::uint64_t id, Ended& out);  // removes a held entry into `out`
  void WakeLocked(std::vector<std::uint64_t>& ids, Ended& woken);
  void Unlink(std::uint64_t id, const std::string& agent);
  void Uncount(const PeerRef& peer);
  void Dispatch(Ended woken);
  // Answers waits that ended with nothing: as Expire, or for a wait with a
  // cursor, with its listing (Dispatch).
  void End(Ended ended);
  void TimerLoop();

  const std::size_t max_total_, max_per_agent_, max_per_peer_;
  Post post_;
  Relist relist_;
  Expire expire_;

  std::mutex stop_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_agent_;
  std::unordered_map<const http::Peer*, std::size_t> by_peer_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
  std::uint64_t next_ = 1;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace qiv::relay
