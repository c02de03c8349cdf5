// The event threads: reading, handing requests to the handler, writing
// answers, timeouts and the minimum transfer rate.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "relay/http/message.h"
#include "relay/http/server_impl.h"

namespace qiv::relay::http {
namespace {

constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kBodyReadChunk = 256 << 10;
// Pipelined requests are answered until this much output waits; then the
// connection is written out before more is read.
constexpr std::size_t kOutHighWater = 64 << 10;
// Requests one connection may have answered in one turn before the other
// connections of its thread get theirs.
constexpr int kTurnRequests = 32;
// A streamed body is produced in pieces of this size as the socket drains.
constexpr std::size_t kStreamPiece = 128 << 10;
// The first room a body gets; it doubles as the bytes arrive.
constexpr std::size_t kFirstRoom = 64 << 10;
// After a refusal the client may still be sending; reading (and dropping)
// its data for a moment keeps our answer from being lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr int kMaxEvents = 128;
constexpr int kAcceptBatch = 64;
// The answer to a connection past the cap, written as any other answer
// once, and sent as it is to each.
std::string_view TooManyConnections() {
  static const std::string bytes = [] {
    Response res;
    res.status = 503;
    res.SetContent(R"({"error":"too many connections"})", "application/json");
    Buffer out;
    WriteHead(out, res, 1, true);
    out.append(res.body);
    return std::string(out.view());
  }();
  return bytes;
}

// Bytes sent on a socket that its peer has not acknowledged yet.
std::size_t Unacked(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// An accepted connection's address, in its one text form.
std::string AddressOf(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return CanonicalAddress(text).value_or(text);
}

// Distinct addresses that tag the listening socket and the wake-up events.
char g_listen_tag, g_stop_tag, g_mail_tag;

// The connection whose request the handler is being called with on this
// thread: an answer sent before the handler returns goes straight to it.
thread_local Conn* t_serving = nullptr;
thread_local bool t_answered = false;
thread_local std::unique_ptr<Response> t_answer;

// A worker's lists of connections: each knows its place, so it leaves in
// one step (the last one takes its place).
void Insert(std::vector<std::unique_ptr<Conn>>& list, std::unique_ptr<Conn> c) {
  c->slot = list.size();
  list.push_back(std::move(c));
}
std::unique_ptr<Conn> Remove(std::vector<std::unique_ptr<Conn>>& list, Conn* c) {
  const std::size_t at = c->slot;
  std::unique_ptr<Conn> out = std::move(list[at]);
  if (at + 1 != list.size()) {
    list[at] = std::move(list.back());
    list[at]->slot = at;
  }
  list.pop_back();
  return out;
}

}  // namespace

// ---- answers from any thread ----

void detail::Mailbox::Post(Completion c) {
  std::lock_guard lock(mu);
  if (!open) return;
  const bool was_empty = items.empty();
  items.push_back(std::move(c));
  if (was_empty) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd.get(), &one, sizeof one);
  }
}

std::vector<detail::Completion> detail::Mailbox::Take() {
  std::vector<Completion> out;
  std::lock_guard lock(mu);
  out.swap(items);
  std::uint64_t drained;
  [[maybe_unused]] const auto n = ::read(wake_fd.get(), &drained, sizeof drained);
  return out;
}

void detail::Mailbox::Close() {
  std::lock_guard lock(mu);
  open = false;
  items.clear();
}

void detail::HangUpWatch::Set(std::function<void()> f) {
  {
    std::lock_guard lock(mu);
    if (!fired) {
      fn = std::move(f);
      return;
    }
  }
  if (f) f();
}

void detail::HangUpWatch::Fire() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu);
    if (fired) return;
    fired = true;
    f = std::exchange(fn, nullptr);
  }
  if (f) f();
}

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (mailbox_) Deliver(nullptr);
    mailbox_ = std::move(o.mailbox_);
    conn_ = o.conn_;
    serial_ = o.serial_;
    watch_ = std::move(o.watch_);
  }
  return *this;
}

Responder::~Responder() {
  if (mailbox_) Deliver(nullptr);
}

void Responder::Send(Response res) {
  if (mailbox_) Deliver(std::make_unique<Response>(std::move(res)));
}

// The connection is told through the mailbox, as answers are, so the
// request is watched from the first event after it; a handler running on
// the connection's own event thread attaches it directly.
void Responder::OnHangUp(std::function<void()> fn) {
  if (!mailbox_) return;
  if (watch_) return watch_->Set(std::move(fn));
  if (!fn) return;
  watch_ = std::make_shared<detail::HangUpWatch>();
  watch_->fn = std::move(fn);
  if (t_serving == conn_ && conn_ != nullptr) {
    conn_->watch = watch_;
    if (conn_->peer_shut || conn_->read_eof) watch_->Fire();
    return;
  }
  mailbox_->Post({conn_, serial_, nullptr, watch_});
}

void Responder::Deliver(std::unique_ptr<Response> res) {
  auto mailbox = std::move(mailbox_);
  if (t_serving == conn_ && conn_ != nullptr) {
    t_answered = true;
    t_answer = std::move(res);
    return;
  }
  mailbox->Post({conn_, serial_, std::move(res), nullptr});
}

// ---- the event thread ----

Worker& Server::Impl::Pick() {
  return *workers[next_worker.fetch_add(1, std::memory_order_relaxed) % workers.size()];
}

Worker::Worker(Server::Impl& srv, int index) : srv_(srv), index_(index), mailbox_(std::make_shared<detail::Mailbox>()) {
  mailbox_->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_ || !mailbox_->wake_fd) return;
  epoll_event lev{};
  // Exclusive: one new connection wakes one waiting worker, not all.
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = &g_listen_tag;
  epoll_event sev{};
  sev.events = EPOLLIN | EPOLLET;
  sev.data.ptr = &g_stop_tag;
  epoll_event mev{};
  mev.events = EPOLLIN;
  mev.data.ptr = &g_mail_tag;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, srv_.listen_fd.get(), &lev) != 0 ||
      ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, srv_.stop_fd.get(), &sev) != 0 ||
      ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, mailbox_->wake_fd.get(), &mev) != 0) {
    ep_.reset();
  }
}

Worker::~Worker() {
  mailbox_->Close();
  CloseAll();
  zombies_.clear();
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->wake_fd.reset();
  }
  ep_.reset();
}

void Worker::CloseAll() {
  Adopt();
  while (!conns_.empty()) Close(conns_.back().get(), true);
}

void Worker::Give(std::unique_ptr<Conn> c) {
  Conn* const conn = c.get();
  const int fd = c->fd.get();
  {
    std::lock_guard lock(inbox_mu_);
    inbox_.push_back(std::move(c));
    has_inbox_.store(true, std::memory_order_release);
  }
  // Registered after it is in the inbox, so its first event finds it there.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = conn;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Worker::Adopt() {
  if (!has_inbox_.load(std::memory_order_acquire)) return;
  std::vector<std::unique_ptr<Conn>> taken;
  {
    std::lock_guard lock(inbox_mu_);
    taken.swap(inbox_);
    has_inbox_.store(false, std::memory_order_relaxed);
  }
  for (auto& c : taken) Insert(conns_, std::move(c));
}

void Worker::Accept() {
  // Told so and closed at once: descriptors and buffers stay bounded
  // however many clients pile up.
  const auto turn_away = [](base::UniqueFd& fd) {
    char drop[4096];
    while (::recv(fd.get(), drop, sizeof drop, 0) > 0) {
    }
    const std::string_view busy = TooManyConnections();
    [[maybe_unused]] const auto n = ::send(fd.get(), busy.data(), busy.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
  };
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    base::UniqueFd fd(::accept4(srv_.listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &addr_len,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the socket would stay readable and spin us;
        // listen again at the next sweep.
        ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, srv_.listen_fd.get(), nullptr);
        accept_paused_ = true;
      }
      return;
    }
    if (srv_.open_connections.fetch_add(1, std::memory_order_relaxed) >= srv_.limits.max_connections) {
      srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
      turn_away(fd);
      continue;
    }
    // One address cannot take every slot either (a proxy's connections
    // carry many clients: it limits them itself).
    const std::string address = AddressOf(addr);
    const bool via_proxy = srv_.Trusted(address);
    std::shared_ptr<Peer> peer = srv_.peers.Get(PeerKey(address));
    const std::size_t cap = srv_.limits.max_peer_connections;
    if (peer->connections.fetch_add(1, std::memory_order_relaxed) >= cap && cap != 0 && !via_proxy) {
      peer->connections.fetch_sub(1, std::memory_order_relaxed);
      srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
      turn_away(fd);
      continue;
    }
    // Head and body often leave in one write, but a small answer must never
    // wait for the client's delayed ACK.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(srv_.limits);
    c->fd = std::move(fd);
    c->peer = std::move(peer);
    c->via_proxy = via_proxy;
    c->wait = Wait::kIdle;
    c->deadline = Clock::now() + srv_.limits.idle_timeout;
    // Round robin, so that a burst of connections spreads over every worker.
    srv_.Pick().Give(std::move(c));
  }
}

// A connection the relay cuts (too slow, timed out, shut down) is reset:
// whatever it still has queued is dropped now, not left in the kernel
// trickling to a client that may never read it.
void Worker::Close(Conn* c, bool reset) {
  LogSent(*c, true);
  if (reset && c->fd) {
    const linger now{1, 0};
    ::setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  c->fd.reset();  // also leaves the epoll set
  if (c->peer) c->peer->connections.fetch_sub(1, std::memory_order_relaxed);
  c->peer.reset();
  c->req_peer.reset();
  if (c->ready) {
    std::erase(ready_, c);
    c->ready = false;
  }
  srv_.open_connections.fetch_sub(1, std::memory_order_relaxed);
  std::unique_ptr<Conn> owned = Remove(conns_, c);
  const std::shared_ptr<detail::HangUpWatch> watch = std::move(c->watch);
  if (c->busy) {
    // The handler still has its request and will answer this address.
    c->zombie = true;
    c->stream.reset();
    c->out_lease.Release();
    c->in = Buffer();
    c->out = Buffer();
    Insert(zombies_, std::move(owned));
  }
  // Told once the connection is a zombie: the handler may drop its
  // responder right away, and that answer frees it.
  if (watch) watch->Fire();
}

void Worker::Free(Conn* c) { Remove(zombies_, c); }

void Worker::SetWait(Conn& c, Wait w, Clock::time_point now) {
  if (c.wait == w) return;  // the running deadline stands
  c.wait = w;
  const auto& l = srv_.limits;
  switch (w) {
    case Wait::kIdle: c.deadline = now + l.idle_timeout; break;
    case Wait::kRead: c.deadline = now + (c.parser.in_body() ? l.read_timeout : l.head_timeout); break;
    case Wait::kWrite: c.deadline = now + l.write_timeout; break;
    case Wait::kLinger: c.deadline = now + kLinger; break;
    case Wait::kHandler:
    case Wait::kNone: c.deadline = Clock::time_point::max(); break;
  }
}

void Worker::OnEvent(Conn* c, std::uint32_t ev) {
  if (c->lingering) return Linger(*c);
  if ((ev & EPOLLERR) != 0) return Close(c);
  const bool shut = (ev & (EPOLLRDHUP | EPOLLHUP)) != 0;
  if (shut) c->peer_shut = true;
  // A request whose handler asked to be told (a wait held open) is given
  // up as soon as its client leaves, not when the wait ends. Data alone (a
  // live client's next request) is no hang-up.
  if (shut && c->busy && c->watch) return Close(c);
  // A short read normally means the socket is drained; not when the peer's
  // FIN may be waiting behind the data.
  Drive(*c, shut);
}

void Worker::OnMail() {
  for (auto& m : mailbox_->Take()) {
    Conn* c = m.conn;
    if (c->serial != m.serial || !c->busy) continue;
    if (m.watch) {
      // Posted before the request's answer, so its connection is still
      // here, live or a zombie; one whose client left already is told now.
      if (c->zombie) {
        m.watch->Fire();
      } else {
        c->watch = std::move(m.watch);
        if (c->peer_shut || c->read_eof) Close(c);
      }
      continue;
    }
    if (c->zombie) {
      Free(c);
      continue;
    }
    Complete(*c, std::move(m.res));
    Drive(*c, false);
  }
}

bool Worker::Flush(Conn& c) {
  for (;;) {
    if (c.stream && c.out.size() < kStreamPiece) {
      const std::size_t n = c.stream->Read(c.out.prepare(kStreamPiece), kStreamPiece);
      c.out.commit(n);
      if (n == 0) c.stream.reset();
    }
    if (c.out.empty()) break;
    const auto v = c.out.view();
    const ssize_t n = ::send(c.fd.get(), v.data(), v.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.consume(static_cast<std::size_t>(n));
      c.moved += static_cast<std::size_t>(n);
      c.sent += static_cast<std::size_t>(n);
      // The write timeout bounds one stall; the rate rule a slow reader.
      if (c.wait == Wait::kWrite) c.deadline = Clock::now() + srv_.limits.write_timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LogSent(c, false);
      return true;
    }
    return false;
  }
  c.out_lease.Release();
  c.out.trim();
  LogSent(c, false);
  return true;
}

// Gives the body being read room for `room` bytes in all from the budget.
bool Worker::Admit(Conn& c, std::size_t room) {
  Lease& lease = c.parser.request().lease;
  if (room > lease.size() && !lease.Grow(srv_.budget, room - lease.size())) return false;
  c.parser.Allow(lease.size());
  return true;
}

Response Worker::Refusal(int status) {
  Response res;
  srv_.handlers.refuse(status, res);
  res.status = status;
  return res;
}

// Room for the body being read, at its head (kHead) or when the bytes at
// hand pass what it has (kWantRoom); false when the budget has none.
bool Worker::RoomForBody(Conn& c, Parsed p) {
  RequestParser& parser = c.parser;
  const std::size_t most = parser.chunked() ? srv_.limits.max_body : parser.content_length();
  if (p == Parsed::kHead) {
    BindPeer(c);
    BeginTransfer(c);
    // The head is in: the body's stalls are bounded by read_timeout.
    if (c.wait == Wait::kRead) c.deadline = Clock::now() + srv_.limits.read_timeout;
    // A body is refused at once when its declared size does not fit now
    // (in what is left outside the reserve, and in its peer's share);
    // otherwise it takes room as its bytes arrive, so a client that only
    // claims a large body holds little.
    const std::size_t declared = parser.content_length();
    const Budget& b = srv_.budget;
    if (!parser.chunked() && declared > kSmallLease &&
        (declared > b.available() || declared > b.per_peer() ||
         c.req_peer->held.load(std::memory_order_relaxed) > b.per_peer() - declared)) {
      return false;
    }
    return Admit(c, std::min(kFirstRoom, most));
  }
  const std::size_t have = parser.request().lease.size();
  return Admit(c, std::min(std::max(parser.room_wanted(), 2 * have), most)) || Admit(c, parser.room_wanted());
}

// The peer the request being read counts as, and so charges.
void Worker::BindPeer(Conn& c) {
  if (c.req_peer) return;
  if (c.via_proxy) {
    if (auto client = ForwardedClient(c.parser.request(), srv_.limits.trusted_proxy_header)) c.req_peer = srv_.peers.Get(PeerKey(*client));
  }
  if (!c.req_peer) c.req_peer = c.peer;
  c.parser.request().lease.ChargeTo(c.req_peer);
}

void Worker::RefuseAndClose(Conn& c, int status) {
  Response res = Refusal(status);
  c.method = c.parser.request().method;
  c.minor_version = c.parser.request().minor_version;
  Answer(c, res, true);
}

// Reads, answers and writes until the connection must wait for its peer
// or for the handler.
void Worker::Drive(Conn& c, bool peer_closing) {
  bool maybe_more = true;
  int served = 0;
  for (;;) {
    if (!Flush(c)) return Close(&c);
    if (!c.out.empty() || c.stream) return SetWait(c, Wait::kWrite, Clock::now());
    if (c.close_after) return BeginClose(c);
    if (c.busy) return SetWait(c, Wait::kHandler, Clock::now());

    bool progressed = false;
    // A streamed body must be written out before the next answer.
    while (!c.close_after && !c.busy && !c.stream && c.out.size() < kOutHighWater) {
      const Parsed p = c.parser.Parse(c.in);
      if (p == Parsed::kNeedMore) break;
      progressed = true;
      if (p == Parsed::kHead || p == Parsed::kWantRoom) {
        if (!RoomForBody(c, p)) {
          RefuseAndClose(c, 503);
        } else if (p == Parsed::kHead && c.parser.expects_continue() && c.parser.request().minor_version == 1) {
          c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
        }
      } else if (p == Parsed::kRequest) {
        Serve(c);
        if (++served >= kTurnRequests) {
          // Enough for one turn: the rest waits behind the other connections.
          if (!c.ready) {
            c.ready = true;
            ready_.push_back(&c);
          }
          return;
        }
      } else {
        RefuseAndClose(c, c.parser.refusal());
      }
    }
    if (progressed || !c.out.empty()) continue;  // a 100 Continue also goes out now

    if (c.read_eof) return BeginClose(c);  // what is left can never complete
    if (!maybe_more) {
      c.in.trim();
      return SetWait(c, c.parser.partial() || !c.in.empty() ? Wait::kRead : Wait::kIdle, Clock::now());
    }
    const bool body = c.parser.in_body();
    const std::size_t want = body ? std::clamp(c.parser.body_remaining(), kReadChunk, kBodyReadChunk) : kReadChunk;
    char* p = c.in.prepare(want);
    const ssize_t n = ::recv(c.fd.get(), p, want, 0);
    if (n > 0) {
      c.in.commit(static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < want) maybe_more = peer_closing;
      if (c.wait == Wait::kIdle) {
        // A request has begun, unless all that came is the blank lines
        // the parser skips: those must not keep an idle connection alive.
        const std::string_view got(p, static_cast<std::size_t>(n));
        if (got.find_first_not_of("\r\n") != std::string_view::npos) c.wait = Wait::kNone;
      } else if (body) {
        c.moved += static_cast<std::size_t>(n);
        // One stall; the rate rules do the rest.
        if (c.wait == Wait::kRead) c.deadline = Clock::now() + srv_.limits.read_timeout;
      }
      continue;
    }
    if (n == 0) {
      c.read_eof = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      maybe_more = false;
      continue;
    }
    return Close(&c);
  }
}

void Worker::Serve(Conn& c) {
  c.busy = true;
  ++c.serial;
  c.handed_at = Clock::now();
  c.keep_alive = c.parser.keep_alive();
  t_serving = &c;
  t_answered = false;
  t_answer.reset();
  BindPeer(c);
  {
    // A handler that makes room for a large answer here charges this peer.
    Budget::Charging charge(c.req_peer);
    // Gone before the answer is queued, with its share of the budget.
    Request req = c.parser.Take();
    req.peer = c.req_peer;
    c.method = req.method;
    c.minor_version = req.minor_version;
    try {
      srv_.handlers.handle(std::move(req), Responder(mailbox_, &c, c.serial));
    } catch (...) {
      // The responder, dropped on the way out, has answered 500 (or whoever
      // it was moved to answers).
    }
  }
  t_serving = nullptr;
  if (t_answered) {
    t_answered = false;
    Complete(c, std::move(t_answer));
  }
}

void Worker::Complete(Conn& c, std::unique_ptr<Response> res) {
  c.busy = false;
  c.watch.reset();
  c.wait = Wait::kNone;  // the next request gets a fresh deadline
  if (!res) res = std::make_unique<Response>(Refusal(500));
  // Stop may have come while the handler ran.
  bool close = !c.keep_alive || srv_.stopping.load(std::memory_order_relaxed);
  for (const auto& [k, v] : res->headers) {
    if (base::EqualFoldASCII(k, "Connection") && base::EqualFoldASCII(v, "close")) close = true;
  }
  Answer(c, *res, close);
}

void Worker::Answer(Conn& c, Response& res, bool close) {
  const double ms = c.handed_at == Clock::time_point{}
                        ? 0
                        : std::chrono::duration<double, std::milli>(Clock::now() - c.handed_at).count();
  // A large answer needs room in the budget.
  const std::size_t held = res.held();
  std::shared_ptr<Peer> peer = std::move(c.req_peer);
  if (res.lease.size() > 0) {
    c.out_lease = std::move(res.lease);  // the handler made room already
  } else if (held > kSmallAnswer && !srv_.budget.TryTake(held, 0, peer.get())) {
    res = Refusal(503);
  } else if (held > kSmallAnswer) {
    c.out_lease = Lease(&srv_.budget, held, std::move(peer));
  }
  BeginTransfer(c);
  WriteHead(c.out, res, c.minor_version, close);
  // Logged once the body has gone out: a streamed one is written long
  // after this, and a client may leave half way.
  const std::uint64_t body_from = c.sent + c.out.size();
  const std::size_t body_size = c.method == "HEAD" ? 0 : res.body_size();
  if (c.method != "HEAD") {
    c.out.append(res.body);
    c.stream = std::move(res.stream);
  }
  if (close) c.close_after = true;
  c.unlogged.push_back({c.method, res.route, res.status, ms, body_from, body_size});
  c.handed_at = {};
}

void Worker::LogSent(Conn& c, bool all) {
  std::size_t done = 0;
  for (const auto& u : c.unlogged) {
    if (!all && c.sent < u.body_from + u.body_size) break;
    LogLine line;
    line.method = u.method;
    line.route = u.route;
    line.status = u.status;
    line.bytes = c.sent <= u.body_from ? 0 : std::min(c.sent - u.body_from, u.body_size);
    line.ms = u.ms;
    srv_.handlers.log(line);
    ++done;
  }
  c.unlogged.erase(c.unlogged.begin(), c.unlogged.begin() + static_cast<std::ptrdiff_t>(done));
}

// Lingers until the client has closed its side and has all of the answer;
// an answer it stops reading is cut by the rate rule or the timeouts, as
// one the relay was still writing.
void Worker::BeginClose(Conn& c) {
  ::shutdown(c.fd.get(), SHUT_WR);
  c.lingering = true;
  SetWait(c, Wait::kLinger, Clock::now());
  Linger(c);
}

void Worker::Linger(Conn& c) {
  char buf[16 << 10];
  while (!c.read_eof) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return Close(&c);
    c.read_eof = true;
  }
  if (Unacked(c.fd.get()) == 0) Close(&c);
}

// The minimum transfer rate, over windows of rate_window, while a body is
// read or an answer written: a connection below it gets its deadline now.
// An answer's bytes count as moved once the client has acknowledged them:
// what it leaves in the kernel's queue is still being transferred, after
// the relay has written all of it, too.
// While the budget is saturated (no room for the largest body), a transfer
// must also average min_average_rate from its start, judged at the end of
// each window: a client that moves most of a body fast and trickles the
// rest cannot hold its room for long when others need it, and an honest
// slow link is left alone while there is room.
void Worker::Meter(Conn& c, Clock::time_point now, std::size_t unacked) {
  const auto& l = srv_.limits;
  const bool transferring =
      !c.busy && ((c.wait == Wait::kRead && c.parser.in_body()) || c.wait == Wait::kWrite || unacked > 0);
  if ((l.min_rate == 0 && l.min_average_rate == 0) || !transferring) {
    c.metering = false;
    return;
  }
  const std::uint64_t moved = c.moved - unacked;
  if (!c.metering) {
    c.metering = true;
    c.window_start = now;
    c.window_mark = moved;
    return;
  }
  const auto elapsed = now - c.window_start;
  if (elapsed < l.rate_window) return;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double total = std::chrono::duration<double>(now - c.transfer_start).count();
  // Signed: bytes of an earlier answer may still have been unacknowledged
  // when this transfer began.
  const double since_start = static_cast<double>(moved) - static_cast<double>(c.transfer_mark);
  const bool pressed = l.min_average_rate != 0 && srv_.budget.saturated();
  if (static_cast<double>(moved - c.window_mark) < static_cast<double>(l.min_rate) * secs ||
      (pressed && since_start < static_cast<double>(l.min_average_rate) * total)) {
    c.cut = true;
    c.deadline = now;  // too slow: closed by the sweep
    return;
  }
  c.window_start = now;
  c.window_mark = moved;
}

// A body or an answer begins: the average rate is counted from here.
void Worker::BeginTransfer(Conn& c) {
  c.transfer_start = Clock::now();
  c.transfer_mark = c.moved;
}

void Worker::Sweep(Clock::time_point now) {
  if (accept_paused_ && !draining_) {
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    lev.data.ptr = &g_listen_tag;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, srv_.listen_fd.get(), &lev) == 0) accept_paused_ = false;
  }
  // From the end: a closed connection's place goes to one already seen.
  for (std::size_t i = conns_.size(); i-- > 0;) {
    Conn* c = conns_[i].get();
    const std::size_t unacked = c->fd ? Unacked(c->fd.get()) : 0;
    Meter(*c, now, unacked);
    // Done writing, but the client is still reading: the stall is forgiven
    // while it moves (the rate rule judges its pace).
    const bool written = c->wait == Wait::kIdle || c->wait == Wait::kLinger;
    if (now >= c->deadline && !c->cut && written && unacked > 0 && c->moved - unacked != c->stall_mark) {
      c->stall_mark = c->moved - unacked;
      c->deadline = now + srv_.limits.write_timeout;
    }
    const bool drop = now >= c->deadline || (draining_ && (c->wait == Wait::kIdle || now >= drain_deadline_));
    // Only a connection that is done, and whose client has everything,
    // closes gracefully.
    if (drop) Close(c, !(written && !c->cut && unacked == 0));
  }
}

void Worker::Loop() {
  epoll_event events[kMaxEvents];
  auto next_sweep = Clock::now() + srv_.limits.sweep_interval;
  for (;;) {
    if (!draining_ && srv_.stopping.load(std::memory_order_acquire)) {
      draining_ = true;
      if (!accept_paused_) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, srv_.listen_fd.get(), nullptr);
      drain_deadline_ = Clock::now() + srv_.limits.drain_timeout;
      Adopt();
      Sweep(Clock::now());
    }
    if (draining_ && conns_.empty()) {
      Adopt();
      if (conns_.empty()) return;
    }
    int timeout = 50;  // while draining, idle connections go soon
    if (!ready_.empty()) {
      timeout = 0;
    } else if (!draining_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 60'000));
    }
    const int n = ::epoll_wait(ep_.get(), events, kMaxEvents, timeout);
    Adopt();
    bool mail = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &g_listen_tag) {
        if (!draining_) Accept();
      } else if (tag == &g_mail_tag) {
        mail = true;  // after the batch: an answer may close a connection the batch still names
      } else if (tag != &g_stop_tag) {
        OnEvent(static_cast<Conn*>(tag), events[i].events);
      }
    }
    if (mail) OnMail();
    if (!ready_.empty()) {
      std::vector<Conn*> turn;
      turn.swap(ready_);
      for (Conn* c : turn) c->ready = false;
      // A Drive closes at most its own connection, so the others stay valid.
      for (Conn* c : turn) Drive(*c, false);
    }
    const auto now = Clock::now();
    if (draining_ || now >= next_sweep) {
      Sweep(now);
      next_sweep = now + srv_.limits.sweep_interval;
    }
  }
}

}  // namespace qiv::relay::http
