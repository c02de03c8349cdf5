#include "relay/server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "relay/answer.h"
#include "relay/handlers.h"
#include "relay/health.h"
#include "relay/http.h"
#include "relay/access_log.h"
#include "relay/task_pool.h"

namespace qiv::relay {

using base::Fail;
using base::Result;

namespace {

// Room for the JSON around the Base64 text: keys, the other two fields
// and a little white space.
constexpr std::size_t kBodySlack = 64 << 10;
constexpr std::size_t kSweepBatch = 1000;
// Requests waiting for a pool thread; more are answered 503 at once.
constexpr std::size_t kMaxQueuedRequests = 4096;
// /healthz answers within a second whatever the store does: a probe that
// takes longer reports the store unavailable.
constexpr auto kHealthPatience = std::chrono::milliseconds(800);

}  // namespace

// ---- configuration helpers -------------------------------------------------

Result<std::string> NormalizeBasePath(std::string_view p) {
  if (p.empty()) return std::string();
  if (p[0] != '/') return Fail("base path " + base::Quote(p) + " does not start with /");
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string_view rest = p;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.empty() || seg == "." || seg == "..") return Fail("base path " + base::Quote(p) + " has an empty, . or .. segment");
    for (char c : seg) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
      if (!ok) return Fail("base path " + base::Quote(p) + " has a character that needs escaping");
    }
    rest.remove_prefix(seg.size());
  }
  return std::string(p);
}

Result<std::size_t> ParseByteSize(std::string_view s) {
  const std::string orig(s);
  const auto bad = [&] { return Fail("invalid size " + base::Quote(orig) + " (want e.g. 16MiB, 1MB, 65536)"); };
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0) return bad();
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + i, value);
  if (r.ec != std::errc() || r.ptr != s.data() + i) return bad();
  std::string unit(s.substr(i));
  unit = base::LowerASCII(unit);
  static const std::pair<const char*, double> kUnits[] = {
      {"", 1},           {"b", 1},           {"k", 1024},          {"kb", 1e3},         {"kib", 1024},
      {"m", 1 << 20},    {"mb", 1e6},        {"mib", 1 << 20},     {"g", 1 << 30},      {"gb", 1e9},
      {"gib", 1 << 30},
  };
  for (const auto& [name, mult] : kUnits) {
    if (unit != name) continue;
    const double bytes = value * mult;
    if (!(bytes >= 1) || bytes > 1e18 || bytes != std::floor(bytes)) return bad();
    return static_cast<std::size_t>(bytes);
  }
  return bad();
}

std::size_t MaxBodySize(std::size_t max_blob) { return base::Base64StdLen(max_blob) + kBodySlack; }

// ---- the server -------------------------------------------------------------

// A request on its way to the pool.
struct Pending {
  http::Request req;
  http::Responder r;
  Pending(http::Request q, http::Responder s) : req(std::move(q)), r(std::move(s)) {}
  ~Pending() {
    if (!r) return;
    http::Response busy;
    Refuse(busy, 503, DefaultErrorText(503));
    r.Send(std::move(busy));
  }
};

struct Server::Impl {
  Config cfg;
  Store& store;
  AccessLog log;
  // Requests are answered on these threads, not on the event threads: a
  // write waits here for its group's commit to reach the disk, and more
  // threads than cores let more writes share one commit. Only reads the
  // store serves locally are answered where they arrive.
  TaskPool pool;
  http::Server http;
  Api api;
  StoreHealth health;
  // Listings waiting for a message; they hold no pool thread while they wait.
  Waiters waiters;

  std::atomic<bool> stopping{false};
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;

  Impl(Config c, Store& s)
      : cfg(std::move(c)),
        store(s),
        log(cfg.log),
        // Measured: 16 threads on 2 cores let enough writes share each
        // commit to keep POST throughput where answering on 8 event threads had it.
        pool(static_cast<int>(std::max(16u, 8 * std::thread::hardware_concurrency())), kMaxQueuedRequests),
        http(Limits(cfg), cfg.threads, Handlers()),
        api(cfg, store, http.budget()),
        health(store, kHealthPatience),
        waiters(
            cfg.max_waiters, kMaxWaitsPerAgent, kMaxWaitsPerPeer,
            [this](Waiters::Task t) { return pool.Post(std::move(t)); },
            [this](const std::string& agent, const Waiters::PeerRef& peer, http::Responder r,
                   Waiters::Clock::time_point until) { api.AnswerWait(agent, peer, std::move(r), until); },
            [this](http::Responder r) { api.AnswerWaitEmpty(std::move(r)); }) {
    api.SetWaiters(&waiters);
    store.WatchPosts([this](std::string_view agent) { waiters.Wake(agent); }, [this] { waiters.WakeAll(); });
  }
  // The pool's tasks use the api and the http server's budget, and the log
  // holds views of the api's route patterns: both stop first. The store
  // outlives us: it stops telling us of posts before anything goes.
  ~Impl() {
    health.Stop();
    store.WatchPosts(nullptr, nullptr);
    waiters.Stop();
    pool.Stop();
    log.Close();
  }

  static http::Limits Limits(const Config& c) {
    http::Limits l;
    // Bodies past this are refused from their Content-Length (or as soon as
    // a chunked body passes it), before they are held in memory.
    l.max_body = MaxBodySize(c.max_blob);
    l.buffer_budget = c.max_buffered;
    l.budget_reserve = c.max_buffered / 16;
    l.max_peer_buffered = c.max_peer_buffered != 0 ? c.max_peer_buffered : c.max_buffered / 8;
    l.min_rate = c.min_rate;
    l.min_average_rate = c.min_average_rate;
    l.max_connections = c.max_connections;
    l.max_peer_connections = c.max_peer_connections;
    l.head_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.head_timeout);
    l.trusted_proxies = c.trusted_proxies;
    l.trusted_proxy_header = c.trusted_proxy_header;
    return l;
  }

  http::Handlers Handlers() {
    http::Handlers h;
    h.handle = [this](http::Request&& req, http::Responder r) {
      if (api.IsHealth(req)) {
        return health.Ask([this, r = std::move(r)](const base::Status& st) mutable {
          http::Response res;
          api.HealthAnswer(st, res);
          r.Send(std::move(res));
        });
      }
      if (http::Response res; api.HandleInline(req, res)) return r.Send(std::move(res));
      // A request the pool cannot take (its queue is full, or it is
      // stopping) is answered 503 when its task is dropped unrun.
      auto pending = std::make_unique<Pending>(std::move(req), std::move(r));
      pool.Post([this, p = std::move(pending)]() mutable {
        // Room a large answer takes counts against its client's share.
        http::Budget::Charging charge(p->req.peer);
        http::Response res;
        api.Handle(p->req, res, &p->r);
        p->req = http::Request{};  // its budget share goes back before the answer takes one
        if (!p->r) return;         // a listing that waits: answered when its wait ends
        std::exchange(p->r, {}).Send(std::move(res));
      });
    };
    // Refusals made by the HTTP layer (400, 413, 414, 431, 503...) get the
    // same JSON body as ours.
    h.refuse = [](int status, http::Response& res) { Refuse(res, status, DefaultErrorText(status)); };
    h.log = [this](const http::LogLine& l) { log.Add(l.method, l.route, l.status, l.bytes, l.ms); };
    return h;
  }

  // ---- sweeper ----

  void SweepLoop() {
    std::unique_lock lock(sweep_mu);
    while (!stopping) {
      sweep_cv.wait_for(lock, cfg.sweep_interval, [this] { return stopping.load(); });
      if (stopping) break;
      lock.unlock();
      // Batches keep each transaction (and the store lock) short.
      for (;;) {
        auto n = store.SweepExpired(base::UnixSeconds(cfg.now()), kSweepBatch);
        if (!n || *n < kSweepBatch || stopping) break;
      }
      lock.lock();
    }
  }
};

Server::Server(Config config, Store& store) : impl_(std::make_unique<Impl>(std::move(config), store)) {}

Server::~Server() { Stop(); }

Result<int> Server::Bind(const std::string& host, int port) { return impl_->http.Bind(host, port); }

void Server::Run() {
  Impl& s = *impl_;
  if (s.stopping) return;
  std::thread sweeper([&s] { s.SweepLoop(); });
  s.health.Start();
  s.http.Run();
  s.health.Stop();
  // Requests still queued are dropped unanswered; the running ones finish
  // before the store closes.
  s.pool.Stop();
  s.log.Close();
  {
    std::lock_guard lock(s.sweep_mu);
    s.stopping = true;
  }
  s.sweep_cv.notify_all();
  sweeper.join();
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.sweep_mu);
    s.stopping = true;
  }
  s.sweep_cv.notify_all();
  s.http.Stop();
  // Waiting listings are answered now (as if their time had run out), so
  // the drain does not wait for them.
  s.waiters.Stop();
}

}  // namespace qiv::relay
