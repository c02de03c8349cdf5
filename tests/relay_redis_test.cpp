// Several qiv-relay processes on one Redis: what one stores the others
// serve, burns and inbox caps hold across them, a nonce seen by one is
// refused by the others, and a Redis that crashes and comes back loses no
// acknowledged write while the relays answer 503 and recover by themselves.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "support/redis_server.h"
#include "support/relay_harness.h"
#include "support/relay_data.h"
#include "support/timed_call.h"

namespace qiv::relay {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

using testing::AgeFile;
using testing::BlobBody;
using Agent = testing::TestAgent;

using testing::TimedAnswer;

TimedAnswer Call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                 const httplib::Headers& headers = {}) {
  return testing::TimedCall(port, method, target, body, headers, 10);
}

std::string IdOf(const TimedAnswer& a) { return base::JsonParse(a.body)->at("id").get<std::string>(); }
base::Bytes CiphertextOf(const TimedAnswer& a) { return base::JsonBytes(*base::JsonParse(a.body), "ciphertext").value(); }

class TwoRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RedisServer::Installed()) GTEST_SKIP() << "no " << testing::kRedisServer;
    ASSERT_TRUE(redis_.ok()) << redis_.error();
    for (auto* r : {&a_, &b_}) {
      *r = std::make_unique<testing::RelayProcess>(
          testing::RelayOptions{false, "", {"--max-inbox", "3"}, {}, redis_.URL(1)});
      ASSERT_TRUE((*r)->ok()) << (*r)->error();
    }
  }
  int A() const { return a_->port(); }
  int B() const { return b_->port(); }

  testing::RedisServer redis_;
  std::unique_ptr<testing::RelayProcess> a_, b_;
};

TEST_F(TwoRelays, ShareStoredThroughOneIsServedByTheOtherAndBurnsOnce) {
  const auto ct = AgeFile(1000);
  const TimedAnswer created = Call(A(), "POST", "/v1/shares", BlobBody(ct));
  ASSERT_EQ(created.status, 201) << created.body;
  const TimedAnswer read = Call(B(), "GET", "/v1/shares/" + IdOf(created));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(CiphertextOf(read), ct);

  // A burn-after-read share fetched through both at once reaches exactly one.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const auto secret = AgeFile(500);
    const TimedAnswer burn = Call(round % 2 ? A() : B(), "POST", "/v1/shares", BlobBody(secret, 0, true));
    ASSERT_EQ(burn.status, 201) << burn.body;
    const std::string target = "/v1/shares/" + IdOf(burn);
    TimedAnswer got[2];
    std::thread other([&] { got[1] = Call(B(), "GET", target); });
    got[0] = Call(A(), "GET", target);
    other.join();
    std::multiset<int> statuses = {got[0].status, got[1].status};
    ASSERT_EQ(statuses, (std::multiset<int>{200, 404})) << got[0].body << got[1].body;
    const TimedAnswer& winner = got[0].status == 200 ? got[0] : got[1];
    const TimedAnswer& loser = got[0].status == 200 ? got[1] : got[0];
    EXPECT_EQ(CiphertextOf(winner), secret);
    EXPECT_EQ(loser.body, R"({"error":"not found"})");
  }
}

TEST_F(TwoRelays, ANonceSeenByOneIsRefusedByTheOther) {
  Agent agent;
  ASSERT_EQ(Call(A(), "POST", "/v1/agents", agent.RegistrationBody(),
                 {{"Authorization", agent.Sign("POST", "/v1/agents", agent.RegistrationBody())}})
                .status,
            200);
  const httplib::Headers signed_once = {{"Authorization", agent.Sign("GET", "/v1/inbox")}};
  const TimedAnswer first = Call(A(), "GET", "/v1/inbox", "", signed_once);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"messages":[]})");
  const TimedAnswer replayed = Call(B(), "GET", "/v1/inbox", "", signed_once);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.body, R"({"error":"replayed request"})");
  EXPECT_EQ(Call(B(), "GET", "/v1/inbox", "", {{"Authorization", agent.Sign("GET", "/v1/inbox")}}).status, 200)
      << "a fresh nonce passes";
}

// A listing waiting on one relay wakes when a message is posted through
// the other, also after Redis went away and came back (the subscription is
// made anew, and a wait held meanwhile looks again and waits on).
TEST_F(TwoRelays, APostThroughOneWakesAWaiterOnTheOther) {
  Agent bob;
  const auto wait = [&](int port) {
    return std::async(std::launch::async, [&bob, port] {
      return Call(port, "GET", "/v1/inbox?wait=8", "", {{"Authorization", bob.Sign("GET", "/v1/inbox?wait=8")}});
    });
  };
  const auto round = [&](const std::string& what) {
    SCOPED_TRACE(what);
    auto waiting = wait(B());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = Clock::now();
    const TimedAnswer posted = Call(A(), "POST", "/v1/agents/" + bob.id + "/inbox", BlobBody(AgeFile(10)));
    ASSERT_EQ(posted.status, 201) << posted.body;
    const TimedAnswer got = waiting.get();
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3)) << "woken by the post on the other relay";
    ASSERT_EQ(got.status, 200) << got.body;
    const auto list = base::JsonParse(got.body).value()["messages"];
    ASSERT_EQ(list.size(), 1u) << got.body;
    EXPECT_EQ(list[0]["id"], IdOf(posted));
    const std::string target = "/v1/inbox/" + IdOf(posted);
    httplib::Client cli("127.0.0.1", B());
    auto deleted = cli.Delete(target, {{"Authorization", bob.Sign("DELETE", target)}});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 204);
  };
  const auto registered = [&] {
    return Call(A(), "POST", "/v1/agents", bob.RegistrationBody(),
                {{"Authorization", bob.Sign("POST", "/v1/agents", bob.RegistrationBody())}})
        .status;
  };
  ASSERT_EQ(registered(), 200);
  round("first");

  // Held across the outage: woken to look again when the link is back, it
  // finds nothing and waits on until the post.
  auto across = wait(B());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  redis_.Kill();
  ASSERT_TRUE(redis_.Restart()) << redis_.error();
  // This Redis keeps nothing across a restart: bob registers again.
  for (int i = 0; i < 100 && registered() != 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(registered(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(across.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it waits on";
  round("after a restart");
  const TimedAnswer rest = across.get();
  EXPECT_EQ(rest.status, 200);
}

// A wait with a cursor on one relay is woken by every post through the
// other, and ends only for a message its client does not know yet.
TEST_F(TwoRelays, ACursorWaitOnOneEndsOnlyForANewPostThroughTheOther) {
  Agent bob;
  ASSERT_EQ(Call(A(), "POST", "/v1/agents", bob.RegistrationBody(),
                 {{"Authorization", bob.Sign("POST", "/v1/agents", bob.RegistrationBody())}})
                .status,
            200);
  const auto post = [&] { return Call(A(), "POST", "/v1/agents/" + bob.id + "/inbox", BlobBody(AgeFile(10))); };
  const TimedAnswer kept = post();
  ASSERT_EQ(kept.status, 201) << kept.body;
  const TimedAnswer list = Call(B(), "GET", "/v1/inbox", "", {{"Authorization", bob.Sign("GET", "/v1/inbox")}});
  ASSERT_EQ(list.status, 200) << list.body;
  const auto created = base::ParseRFC3339(base::JsonParse(list.body)->at("messages")[0]["created_at"].get<std::string>());
  ASSERT_TRUE(created);
  const std::string target =
      "/v1/inbox?wait=8&after=" + std::to_string(base::UnixSeconds(created->at)) + "&seen=" + IdOf(kept);
  auto waiting = std::async(std::launch::async, [&] {
    return Call(B(), "GET", target, "", {{"Authorization", bob.Sign("GET", target)}});
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "ended by the message it knows";
  const auto sent = Clock::now();
  const TimedAnswer fresh = post();
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  const TimedAnswer got = waiting.get();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3)) << "woken by the post on the other relay";
  ASSERT_EQ(got.status, 200) << got.body;
  const Json listed = base::JsonParse(got.body).value();
  std::set<std::string> ids;
  for (const auto& m : listed.at("messages")) ids.insert(m["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{IdOf(kept), IdOf(fresh)})) << got.body;
}

TEST_F(TwoRelays, AnInboxCapHoldsAcrossRelays) {
  Agent agent;
  ASSERT_EQ(Call(B(), "POST", "/v1/agents", agent.RegistrationBody(),
                 {{"Authorization", agent.Sign("POST", "/v1/agents", agent.RegistrationBody())}})
                .status,
            200);
  constexpr int kPosts = 12;
  std::vector<TimedAnswer> got(kPosts);
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.emplace_back([&, i] {
      got[i] = Call(i % 2 ? A() : B(), "POST", "/v1/agents/" + agent.id + "/inbox", BlobBody(AgeFile(100)));
    });
  }
  for (auto& t : posts) t.join();
  std::map<int, int> by_status;
  for (const TimedAnswer& a : got) {
    ++by_status[a.status];
    if (a.status == 429) {
      EXPECT_EQ(a.body, R"({"error":"inbox full"})");
    }
  }
  EXPECT_EQ(by_status, (std::map<int, int>{{201, 3}, {429, kPosts - 3}}));
  const TimedAnswer list = Call(A(), "GET", "/v1/inbox", "", {{"Authorization", agent.Sign("GET", "/v1/inbox")}});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(base::JsonParse(list.body)->at("messages").size(), 3u);
}

// Redis killed with SIGKILL under a steady load of uploads through two
// relays, then started again on its append-only file (synced on every
// write): every upload that was answered 201 is still there; meanwhile the
// relays answer 503 (never 500, never late), a relay started while Redis
// was down reports it on /healthz, and all of them recover on their own.
TEST(RedisCrash, NoAcknowledgedWriteIsLostAndRelaysRecover) {
  if (!testing::RedisServer::Installed()) GTEST_SKIP() << "no " << testing::kRedisServer;
  testing::RedisServer redis(/*append_only=*/true);
  ASSERT_TRUE(redis.ok()) << redis.error();
  const testing::RelayOptions opts{false, "", {}, {}, redis.URL()};
  testing::RelayProcess a(opts), b(opts);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();

  std::mutex mu;
  std::vector<std::pair<std::string, base::Bytes>> stored;
  std::map<int, int> statuses;
  Clock::duration slowest{};
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const auto ct = AgeFile(1000);
        const TimedAnswer r = Call((t + i) % 2 ? a.port() : b.port(), "POST", "/v1/shares", BlobBody(ct));
        std::lock_guard lock(mu);
        ++statuses[r.status];
        slowest = std::max(slowest, r.took);
        if (r.status == 201) stored.emplace_back(IdOf(r), ct);
        if (r.status == 503) {
          EXPECT_EQ(r.body, R"({"error":"store unavailable"})");
        }
      }
    });
  }
  const auto count = [&](int status) {
    std::lock_guard lock(mu);
    return statuses[status];
  };
  const auto wait_for = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return count(201) >= 20; }));
  redis.Kill();
  ASSERT_TRUE(wait_for([&] { return count(503) >= 20; }));
  EXPECT_EQ(Call(a.port(), "GET", "/healthz").status, 503);

  testing::RelayOptions late = opts;
  late.wait_healthy = false;
  testing::RelayProcess c(late);
  ASSERT_TRUE(c.ok()) << "a relay starts while Redis is down: " << c.error();
  const TimedAnswer down = Call(c.port(), "GET", "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"error":"store unavailable"})");

  ASSERT_TRUE(redis.Restart()) << redis.error();
  const int before = count(201);
  ASSERT_TRUE(wait_for([&] { return count(201) >= before + 20; })) << "uploads resume without a relay restart";
  stop = true;
  for (auto& t : load) t.join();

  // A relay that found Redis down waits a moment before it connects again.
  for (const auto* relay : {&a, &b, &c}) {
    EXPECT_TRUE(wait_for([&] { return Call(relay->port(), "GET", "/healthz").status == 200; })) << relay->port();
  }
  EXPECT_EQ(statuses.count(500), 0u) << "a store that cannot be reached is a 503";
  EXPECT_EQ(statuses.count(0), 0u) << "every request was answered";
  for (const auto& [status, n] : statuses) EXPECT_TRUE(status == 201 || status == 503) << status << " x" << n;
  EXPECT_LT(slowest, std::chrono::seconds(5)) << "no request waited past the store's timeouts";
  for (const auto& [id, ct] : stored) {
    const TimedAnswer r = Call(c.port(), "GET", "/v1/shares/" + id);
    ASSERT_EQ(r.status, 200) << "acknowledged share " << id << " lost: " << r.body;
    EXPECT_EQ(CiphertextOf(r), ct);
  }
}

// Loopback to a port, over a link that stalls: the answers on a connection
// stop for 4 s once 64 KiB of them have passed (longer than the store's
// command timeout), then go on. Small answers and requests pass at once.
class SlowLink {
 public:
  explicit SlowLink(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    accept_ = std::thread([this] { Accept(); });
  }
  ~SlowLink() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    accept_.join();  // no pump is added after it
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      const int in = ::accept(listen_, nullptr, nullptr);
      if (in < 0) return;
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_));
      std::lock_guard lock(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::shutdown(in, SHUT_RDWR);
        continue;
      }
      threads_.emplace_back([this, in, out] { Pump(in, out, false); });
      threads_.emplace_back([this, in, out] { Pump(out, in, true); });
    }
  }
  // Copies from -> to; with `stall`, stops for 4 s once past 64 KiB.
  void Pump(int from, int to, bool stall) {
    std::vector<char> buf(16 << 10);
    std::size_t passed = 0;
    for (;;) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0 || stop_ || ::send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      const bool was_below = passed < (64 << 10);
      passed += static_cast<std::size_t>(n);
      if (stall && was_below && passed >= (64 << 10)) {
        for (int i = 0; i < 40 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread accept_;
  std::vector<std::thread> threads_;  // the pumps
};

// A read of a large blob over a link that stalls runs past the command timeout:
// that request fails, but Redis still answers, so the breaker stays shut
// and every other request goes on.
TEST(RedisSlowLink, OneSlowCommandDoesNotTripTheBreaker) {
  if (!testing::RedisServer::Installed()) GTEST_SKIP() << "no " << testing::kRedisServer;
  testing::RedisServer redis;
  ASSERT_TRUE(redis.ok()) << redis.error();
  SlowLink link(redis.port());
  ASSERT_NE(link.port(), 0);
  testing::RelayProcess relay(
      testing::RelayOptions{false, "", {}, {}, "redis://127.0.0.1:" + std::to_string(link.port()) + "/0"});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const TimedAnswer small = Call(relay.port(), "POST", "/v1/shares", BlobBody(AgeFile(54)));
  ASSERT_EQ(small.status, 201) << small.body;
  const TimedAnswer large = Call(relay.port(), "POST", "/v1/shares", BlobBody(AgeFile(1'000'000)));
  ASSERT_EQ(large.status, 201) << large.body;

  const TimedAnswer slow = Call(relay.port(), "GET", "/v1/shares/" + IdOf(large));
  EXPECT_EQ(slow.status, 503) << "the read stalls past the command timeout";
  for (int i = 0; i < 5; ++i) {
    const TimedAnswer r = Call(relay.port(), "GET", "/v1/shares/" + IdOf(small));
    EXPECT_EQ(r.status, 200) << i << " " << r.body;
  }
  EXPECT_EQ(Call(relay.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(relay.Log().find("unreachable"), std::string::npos) << relay.Log().substr(0, 2000);
}

// Redis paused (SIGSTOP: it takes connections but never answers) under a
// load of 32 clients: /healthz says so within a second from the start; the
// first requests wait out the command timeout, after which the breaker
// answers every request 503 at once; on SIGCONT service returns within a
// second, and the log tells both turns.
TEST(RedisPause, TheBreakerAnswersAtOnceAndServiceReturnsOnContinue) {
  if (!testing::RedisServer::Installed()) GTEST_SKIP() << "no " << testing::kRedisServer;
  testing::RedisServer redis;
  ASSERT_TRUE(redis.ok()) << redis.error();
  testing::RelayProcess relay(testing::RelayOptions{false, "", {}, {}, redis.URL()});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const TimedAnswer created = Call(relay.port(), "POST", "/v1/shares", BlobBody(AgeFile(54)));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string share = "/v1/shares/" + IdOf(created);

  ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{redis.pid()};
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 32; ++t) {
    load.emplace_back([&] {
      while (!stop) {
        const TimedAnswer r = Call(relay.port(), "POST", "/v1/shares", BlobBody(AgeFile(100)));
        EXPECT_TRUE(r.status == 503 || r.status == 201) << r.status << " " << r.body;
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // Before the breaker trips, the health probe itself hangs.
  const TimedAnswer health = Call(relay.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"error":"store unavailable"})");
  EXPECT_LT(health.took, std::chrono::seconds(1));

  // Tripped once a command has timed out: a request is then answered at once.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  TimedAnswer r;
  do {
    r = Call(relay.port(), "GET", share);
  } while ((r.status != 503 || r.took > std::chrono::milliseconds(100)) && Clock::now() < deadline);
  ASSERT_EQ(r.status, 503) << r.body;
  for (const std::string& target : {share, std::string("/v1/shares/") + "AAAAAAAAAAAAAAAAAAAAAA", std::string("/healthz")}) {
    for (int i = 0; i < 5; ++i) {
      const TimedAnswer a = Call(relay.port(), "GET", target);
      EXPECT_EQ(a.status, 503) << target;
      EXPECT_EQ(a.body, R"({"error":"store unavailable"})") << target;
      // /healthz may still wait for a probe that began before the breaker
      // tripped, at most its patience.
      EXPECT_LT(a.took, target == "/healthz" ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100)) << target;
    }
  }
  const int before = answered;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(answered, before + 32) << "the load is answered at once too";

  ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);
  const auto resumed = Clock::now();
  TimedAnswer back;
  do {
    back = Call(relay.port(), "GET", share);
  } while (back.status != 200 && Clock::now() - resumed < std::chrono::seconds(5));
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_LT(Clock::now() - resumed, std::chrono::seconds(1));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(Call(relay.port(), "GET", "/healthz").status, 200);
  const std::string log = relay.Log();
  EXPECT_NE(log.find("qiv-relay: store: redis at 127.0.0.1:" + std::to_string(redis.port()) + " is unreachable (no answer within 3000 ms)"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("is back"), std::string::npos);
}

}  // namespace
}  // namespace qiv::relay
