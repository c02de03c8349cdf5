// The server's shared state and its event threads (workers).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/http.h"
#include "relay/http/budget.h"
#include "relay/http/connection.h"

namespace qiv::relay::http {

// The peers with a connection or a lease open, by PeerKey; an entry goes
// with the last of them.
class PeerTable {
 public:
  std::shared_ptr<Peer> Get(const std::string& address);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<Peer>> peers_;
  std::size_t prune_at_ = 1024;
};

// One event thread: its connections, its epoll set and its mailbox.
class Worker {
 public:
  Worker(Server::Impl& srv, int index);
  ~Worker();
  bool ok() const { return static_cast<bool>(ep_); }
  void Loop();
  // Takes a connection accepted by any worker (this one included).
  void Give(std::unique_ptr<Conn> c);
  void CloseAll();

 private:
  void Accept();
  void Adopt();
  void OnEvent(Conn* c, std::uint32_t ev);
  void OnMail();
  void Drive(Conn& c, bool peer_closing);
  bool Flush(Conn& c);
  bool Admit(Conn& c, std::size_t room);
  bool RoomForBody(Conn& c, Parsed p);
  Response Refusal(int status);
  void Serve(Conn& c);
  void Complete(Conn& c, std::unique_ptr<Response> res);
  void Answer(Conn& c, Response& res, bool close);
  // Logs the answers whose bodies have gone out, or with `all` every one
  // still waiting (the connection ends), with the body bytes sent.
  void LogSent(Conn& c, bool all);
  void RefuseAndClose(Conn& c, int status);
  void BeginClose(Conn& c);
  void Linger(Conn& c);
  void Close(Conn* c, bool reset = false);
  void BindPeer(Conn& c);
  void Free(Conn* c);
  void SetWait(Conn& c, Wait w, Clock::time_point now);
  void BeginTransfer(Conn& c);
  void Meter(Conn& c, Clock::time_point now, std::size_t unacked);
  void Sweep(Clock::time_point now);

  Server::Impl& srv_;
  const int index_;
  base::UniqueFd ep_;
  std::shared_ptr<detail::Mailbox> mailbox_;
  // The owners of this worker's connections, each at its Conn::slot; epoll
  // events, the ready list and answers name them by address.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> zombies_;  // closed ones whose request a handler still has
  std::vector<Conn*> ready_;  // to be driven again without waiting for an event
  bool draining_ = false;
  bool accept_paused_ = false;
  Clock::time_point drain_deadline_;

  std::mutex inbox_mu_;
  std::vector<std::unique_ptr<Conn>> inbox_;
  std::atomic<bool> has_inbox_{false};
};

struct Server::Impl {
  Limits limits;
  int threads;
  Handlers handlers;
  Budget budget;
  base::UniqueFd listen_fd;
  base::UniqueFd stop_fd;  // an eventfd in every worker's epoll, written by Stop
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> next_worker{0};
  std::atomic<std::size_t> open_connections{0};
  PeerTable peers;
  std::vector<std::unique_ptr<Worker>> workers;

  Impl(Limits l, int t, Handlers h)
      : limits(l),
        threads(t),
        handlers(std::move(h)),
        budget(l.buffer_budget, l.budget_reserve, l.max_peer_buffered, l.max_body) {}
  bool Trusted(const std::string& address) const;
  Worker& Pick();
};

}  // namespace qiv::relay::http
