// The relay wired together: the HTTP server's handlers hand each request to
// the API (inline for local reads, else on the request pool), /healthz to
// the health prober, and waiting listings to the waiters; a thread sweeps
// expired objects. The configuration is read in config.cpp.
#include "relay/server.h"

#include <algorithm>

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

constexpr std::size_t kSweepBatch = 1000;
// Requests waiting for a pool thread; more are answered 503 at once.
constexpr std::size_t kMaxQueuedRequests = 4096;
// /healthz answers within a second whatever the store does: a probe that
// takes longer reports the store unavailable.
constexpr auto kHealthPatience = std::chrono::milliseconds(800);

}  // namespace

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

struct Relay::Impl {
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
        http(HttpLimits(cfg), cfg.threads, Handlers()),
        api(cfg, store, http.budget()),
        health(store, kHealthPatience),
        waiters(
            cfg.max_waiters, kMaxWaitsPerAgent, cfg.max_peer_waits,
            [this](Waiters::Task t) { return pool.Post(std::move(t)); },
            [this](const std::string& agent, const Waiters::PeerRef& peer, http::Responder r,
                   Waiters::Clock::time_point until,
                   const Waiters::Cursor& cursor) { api.AnswerWait(agent, peer, std::move(r), until, cursor); },
            [this](http::Responder r, const Waiters::Cursor& cursor) { api.AnswerWaitEmpty(std::move(r), cursor); }) {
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
    h.refuse = [this](int status, http::Response& res) {
      Refuse(res, status, status == 413 ? BodyTooLargeText(cfg) : DefaultErrorText(status));
    };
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

Relay::Relay(Config config, Store& store) : impl_(std::make_unique<Impl>(std::move(config), store)) {}

Relay::~Relay() { Stop(); }

Result<int> Relay::Bind(const std::string& host, int port) { return impl_->http.Bind(host, port); }

void Relay::Run() {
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

std::size_t Relay::Connections() const { return impl_->http.connections(); }
std::chrono::milliseconds Relay::DrainTimeout() const { return HttpLimits(impl_->cfg).drain_timeout; }
std::size_t Relay::Waiting() const { return impl_->waiters.size(); }

void Relay::Stop() {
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
