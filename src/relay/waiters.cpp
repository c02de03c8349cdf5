#include "relay/waiters.h"

#include <algorithm>
#include <memory>

namespace qiv::relay {

Waiters::Waiters(std::size_t max_total, std::size_t max_per_agent, std::size_t max_per_peer, Post post,
                 Relist relist, Expire expire)
    : max_total_(max_total),
      max_per_agent_(max_per_agent),
      max_per_peer_(max_per_peer),
      post_(std::move(post)),
      relist_(std::move(relist)),
      expire_(std::move(expire)) {
  timer_ = std::thread([this] { TimerLoop(); });
}

Waiters::~Waiters() { Stop(); }

std::uint64_t Waiters::Arm(const std::string& agent, const PeerRef& peer, Refused& why) {
  std::lock_guard lock(mu_);
  why = Refused::kNone;
  if (stopping_) {
    why = Refused::kStopping;
  } else if (entries_.size() >= max_total_) {
    why = Refused::kFull;
  } else if (auto it = by_agent_.find(agent); it != by_agent_.end() && it->second.size() >= max_per_agent_) {
    why = Refused::kAgentFull;
  } else if (auto p = peer ? by_peer_.find(peer.get()) : by_peer_.end(); p != by_peer_.end() && p->second >= max_per_peer_) {
    why = Refused::kPeerFull;
  }
  if (why != Refused::kNone) return 0;
  const std::uint64_t id = next_++;
  entries_.emplace(id, Entry{agent, peer, false, false, false, {}, {}, {}});
  by_agent_[agent].push_back(id);
  if (peer) ++by_peer_[peer.get()];
  return id;
}

void Waiters::Uncount(const PeerRef& peer) {
  if (!peer) return;
  auto p = by_peer_.find(peer.get());
  if (p == by_peer_.end()) return;
  if (--p->second == 0) by_peer_.erase(p);
}

Waiters::Held Waiters::Hold(std::uint64_t ticket, http::Responder& r, Clock::time_point until, const Cursor& cursor,
                            bool requeue) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return Held::kStopped;  // Stop cleared every entry
  Entry& e = it->second;
  if (e.gone) {
    const std::string agent = std::move(e.agent);
    Uncount(e.peer);
    entries_.erase(it);
    Unlink(ticket, agent);
    lock.unlock();
    http::Responder dropped = std::move(r);  // its connection is closed: nobody reads the answer
    return Held::kTaken;
  }
  if (e.woken && !requeue) {
    e.woken = false;
    return Held::kWoken;
  }
  e.held = true;
  e.r = std::move(r);
  e.until = until;
  e.cursor = cursor;
  if (e.woken) {
    Ended woken;
    const std::string agent = e.agent;
    TakeLocked(ticket, woken);
    Unlink(ticket, agent);
    lock.unlock();
    Dispatch(std::move(woken));
    return Held::kTaken;
  }
  const bool first = timers_.empty() || until < timers_.begin()->first;
  timers_.emplace(until, ticket);
  lock.unlock();
  if (first) cv_.notify_one();
  return Held::kTaken;
}

void Waiters::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end() || it->second.held) return;
  const std::string agent = std::move(it->second.agent);
  Uncount(it->second.peer);
  entries_.erase(it);
  Unlink(ticket, agent);
}

void Waiters::Gone(std::uint64_t ticket) {
  http::Responder dropped;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (!e.held) {
      e.gone = true;
      return;
    }
    const std::string agent = e.agent;
    Ended out;
    TakeLocked(ticket, out);
    Unlink(ticket, agent);
    dropped = std::move(out.front().r);
  }
  // Dropped outside the lock: a responder's drop reaches its event thread.
}

void Waiters::Unlink(std::uint64_t id, const std::string& agent) {
  auto a = by_agent_.find(agent);
  if (a == by_agent_.end()) return;
  std::erase(a->second, id);
  if (a->second.empty()) by_agent_.erase(a);
}

void Waiters::TakeLocked(std::uint64_t id, Ended& out) {
  auto it = entries_.find(id);
  Entry& e = it->second;
  timers_.erase({e.until, id});
  Uncount(e.peer);
  out.push_back(Woken{std::move(e.agent), std::move(e.peer), std::move(e.r), e.until, std::move(e.cursor)});
  entries_.erase(it);
}

// Wakes the waits of one agent: a held one is taken into `woken` (and off
// `ids`), one not yet held is marked so that it does not hold.
void Waiters::WakeLocked(std::vector<std::uint64_t>& ids, Ended& woken) {
  std::erase_if(ids, [&](std::uint64_t id) {
    Entry& e = entries_.at(id);
    if (!e.held) {
      e.woken = true;
      return false;
    }
    TakeLocked(id, woken);
    return true;
  });
}

void Waiters::Wake(std::string_view agent) {
  Ended woken;
  {
    std::lock_guard lock(mu_);
    auto a = by_agent_.find(std::string(agent));
    if (a == by_agent_.end()) return;
    WakeLocked(a->second, woken);
    if (a->second.empty()) by_agent_.erase(a);
  }
  Dispatch(std::move(woken));
}

void Waiters::WakeAll() {
  Ended woken;
  {
    std::lock_guard lock(mu_);
    for (auto a = by_agent_.begin(); a != by_agent_.end();) {
      WakeLocked(a->second, woken);
      a = a->second.empty() ? by_agent_.erase(a) : std::next(a);
    }
  }
  Dispatch(std::move(woken));
}

// The listing is read off this thread (a store read may wait on another
// process); when nothing can take it, the wait ends as if its time had run
// out: the message stays, and the client's next look finds it.
// A task dropped unrun (refused now, or left queued when the pool stops)
// still answers.
void Waiters::Dispatch(Ended woken) {
  struct Job {
    Waiters* w;
    Woken x;
    bool ran = false;
    ~Job() {
      if (!ran) w->expire_(std::move(x.r), x.cursor);
    }
  };
  for (auto& x : woken) {
    std::shared_ptr<Job> job(new Job{this, std::move(x)});
    (void)post_([job] {
      job->ran = true;
      job->w->relist_(job->x.agent, job->x.peer, std::move(job->x.r), job->x.until, job->x.cursor);
    });
  }
}

// A wait with a cursor may have been held beside messages its client
// already knew: its answer is the listing, never an empty one.
void Waiters::End(Ended ended) {
  Ended listed;
  for (auto& w : ended) {
    if (w.cursor) {
      listed.push_back(std::move(w));
    } else {
      expire_(std::move(w.r), nullptr);
    }
  }
  if (!listed.empty()) Dispatch(std::move(listed));
}

void Waiters::Stop() {
  std::lock_guard once(stop_mu_);  // a second Stop waits for the first
  Ended ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !timer_.joinable()) return;
    stopping_ = true;
    for (auto& [id, e] : entries_) {
      if (e.held) {
        ended.push_back(Woken{std::move(e.agent), std::move(e.peer), std::move(e.r), e.until, std::move(e.cursor)});
      }
    }
    entries_.clear();
    by_agent_.clear();
    by_peer_.clear();
    timers_.clear();
  }
  cv_.notify_all();
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  End(std::move(ended));
}

std::size_t Waiters::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Waiters::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = timers_.begin()->first;
    if (Clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    Ended ended;
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      const std::uint64_t id = timers_.begin()->second;
      const std::string agent = entries_.at(id).agent;
      TakeLocked(id, ended);
      Unlink(id, agent);
    }
    lock.unlock();
    End(std::move(ended));
    lock.lock();
  }
}

}  // namespace qiv::relay
