// The listening socket, and starting and stopping the event threads.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "relay/http/message.h"
#include "relay/http/server_impl.h"

namespace qiv::relay::http {

// Opens the listening socket, runs the event threads on it and stops them, and keeps the table
// through which connections from one address share a Peer. Bind must succeed before Run, which
// otherwise returns at once. Run builds the workers, drives the first on the calling thread and
// joins the others; Stop sets a flag and wakes them through an eventfd that each worker's epoll
// watches. The flag stays set, so Run after Stop serves nothing.
std::shared_ptr<Peer> PeerTable::Get(const std::string& address) {
  std::lock_guard lock(mu_);
  // The table holds weak pointers, so a peer lives only as long as something else, such as a
  // connection or a lease, holds it.
  std::weak_ptr<Peer>& slot = peers_[address];
  std::shared_ptr<Peer> p = slot.lock();
  if (!p) {
    p = std::make_shared<Peer>();
    slot = p;
  }
  // Gone peers leave empty entries: cleared whenever the table has doubled.
  if (peers_.size() >= prune_at_) {
    std::erase_if(peers_, [](const auto& e) { return e.second.expired(); });
    // If 1500 peers survive, the next clearing comes at 3000 entries; p keeps the one being
    // returned alive through this one.
    prune_at_ = std::max<std::size_t>(1024, 2 * peers_.size());
  }
  return p;
}

bool Server::Impl::Trusted(const std::string& address) const {
  for (const std::string& t : limits.trusted_proxies) {
    // Compared in the canonical form accepted addresses have; an entry that has none is compared
    // as written.
    if (CanonicalAddress(t).value_or(t) == address) return true;
  }
  return false;
}

Server::Server(Limits limits, int threads, Handlers handlers)
    : impl_(std::make_unique<Impl>(limits,
                                   threads > 0 ? threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                                   std::move(handlers))) {
  impl_->stop_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

Server::~Server() {
  Stop();
  impl_->listen_fd.reset();
  impl_->stop_fd.reset();
}

std::size_t Server::buffered() const { return impl_->budget.used(); }
std::size_t Server::connections() const { return impl_->open_connections.load(std::memory_order_relaxed); }
Budget& Server::budget() { return impl_->budget; }

base::Result<int> Server::Bind(const std::string& host, int port) {
  const auto fail = [&](int err) {
    std::string text = "cannot listen on " + host + ":" + std::to_string(port);
    if (err != 0) text += ": " + std::string(std::strerror(err));
    return base::Fail(text);
  };
  // The error number only supplies the message's text here.
  if (impl_->listen_fd) return fail(EISCONN);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Fail("cannot listen on " + host + ":" + service + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  base::UniqueFd fd;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd.reset(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // Only SO_REUSEADDR: a port another process holds must fail here.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), SOMAXCONN) == 0) break;
    // Saved before reset, since closing the socket may change errno. If every address fails, the
    // last error is reported.
    err = errno;
    fd.reset();
  }
  ::freeaddrinfo(list);
  if (!fd) return fail(err);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Asked of the socket because port 0 lets the kernel choose.
  const int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  impl_->listen_fd = std::move(fd);
  return bound;
}

void Server::Run() {
  Impl& s = *impl_;
  if (!s.listen_fd || !s.stop_fd || s.stopping.load()) return;
  for (int i = 0; i < s.threads; ++i) {
    s.workers.push_back(std::make_unique<Worker>(s, i));
    // A worker that could not set up its descriptors ends the building; the server runs with those
    // it has, or returns if there are none.
    if (!s.workers.back()->ok()) {
      s.workers.pop_back();
      break;
    }
  }
  if (!s.workers.empty()) {
    std::vector<std::thread> extra;
    // Threads start only once the list is complete: Pick indexes it without a lock.
    for (std::size_t i = 1; i < s.workers.size(); ++i) extra.emplace_back([w = s.workers[i].get()] { w->Loop(); });
    s.workers[0]->Loop();
    for (auto& t : extra) t.join();
  }
  // A connection handed to a worker that had already finished.
  for (auto& w : s.workers) w->CloseAll();
  // Destroying a worker closes its mailbox, so answers posted later are dropped.
  s.workers.clear();
  s.listen_fd.reset();
}

void Server::Stop() {
  Impl& s = *impl_;
  // Set before the write, so that a worker woken by it finds the flag.
  s.stopping.store(true, std::memory_order_release);
  if (s.stop_fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(s.stop_fd.get(), &one, sizeof one);
  }
}

}  // namespace qiv::relay::http
