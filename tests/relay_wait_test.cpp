// Inbox listings that wait for a message: the query, the registry of
// waiters, and the route on each store.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "relay/routes.h"
#include "relay/server.h"
#include "relay/store.h"
#include "relay/waiters.h"
#include "sigauth/sigauth.h"
#include "support/redis_server.h"
#include "support/relay_data.h"
#include "support/test_support.h"
#include "support/timed_call.h"

namespace qiv::relay {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AgeFile;
using testing::BlobBody;
using testing::TestAgent;

TEST(WaitParamTest, ReadsOneWholeCountAndRefusesTheRest) {
  struct Case {
    const char* target;
    std::optional<std::int64_t> want;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"/v1/inbox", std::nullopt, nullptr},
      {"/v1/inbox?", std::nullopt, nullptr},
      {"/v1/inbox?other=1", std::nullopt, nullptr},
      {"/v1/inbox?wait=0", 0, nullptr},
      {"/v1/inbox?wait=30", 30, nullptr},
      {"/v1/inbox?a=b&wait=007&c", 7, nullptr},
      {"/v1/inbox?wait=99999999999999999999999", INT64_MAX, nullptr},
      {"/v1/inbox?wait=", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait=-1", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait=1.5", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait=10s", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait=%31", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait=+1", std::nullopt, "wait is not a whole number of seconds"},
      {"/v1/inbox?wait=1&wait=1", std::nullopt, "wait given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = WaitParam(c.target);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The registry alone, with responders that answer nobody: what matters is
// which callback each wait ends through.
struct Ends {
  std::mutex mu;
  std::vector<std::string> relisted;
  int expired = 0;
};

std::unique_ptr<Waiters> NewWaiters(Ends& ends, std::size_t total = 10, std::size_t per_agent = 2,
                                    std::size_t per_peer = 10) {
  return std::make_unique<Waiters>(
      total, per_agent, per_peer, [](Waiters::Task t) { t(); return true; },
      [&ends](const std::string& agent, const Waiters::PeerRef&, http::Responder, Waiters::Clock::time_point) {
        std::lock_guard lock(ends.mu);
        ends.relisted.push_back(agent);
      },
      [&ends](http::Responder) {
        std::lock_guard lock(ends.mu);
        ++ends.expired;
      });
}

TEST(WaitersTest, AWakeBetweenTheLookAndTheHoldSendsTheCallerToLookAgain) {
  Ends ends;
  auto w = NewWaiters(ends);
  Waiters::Refused why;
  const auto far = Clock::now() + seconds(60);
  const std::uint64_t t = w->Arm("bob", nullptr, why);
  ASSERT_NE(t, 0u);
  w->Wake("alice");  // another inbox: no effect
  w->Wake("bob");
  http::Responder r;
  EXPECT_FALSE(w->Hold(t, r, far)) << "the post after Arm must not be missed";
  EXPECT_TRUE(w->Hold(t, r, far)) << "still armed, and nothing new since";
  w->Wake("bob");
  std::lock_guard lock(ends.mu);
  EXPECT_EQ(ends.relisted, std::vector<std::string>{"bob"});
  EXPECT_EQ(w->size(), 0u);
}

// One client holds at most its share of the places, whatever the agents it
// waits for; a place comes back when its wait ends.
TEST(WaitersTest, OneClientHoldsAtMostItsShare) {
  Ends ends;
  auto w = NewWaiters(ends, 10, 5, 2);
  Waiters::Refused why;
  http::Responder r;
  const auto mallory = std::make_shared<http::Peer>(), alice = std::make_shared<http::Peer>();
  const std::uint64_t m1 = w->Arm("a", mallory, why), m2 = w->Arm("b", mallory, why);
  ASSERT_NE(m1, 0u);
  ASSERT_NE(m2, 0u);
  EXPECT_EQ(w->Arm("c", mallory, why), 0u);
  EXPECT_EQ(why, Waiters::Refused::kPeerFull);
  EXPECT_NE(w->Arm("c", alice, why), 0u) << "another client still gets in";
  w->Disarm(m2);
  const std::uint64_t m3 = w->Arm("c", mallory, why);
  ASSERT_NE(m3, 0u) << "a disarmed wait gives its place back";
  ASSERT_TRUE(w->Hold(m1, r, Clock::now() + seconds(60)));
  w->Wake("a");  // ended (relisted): its place comes back too
  EXPECT_NE(w->Arm("d", mallory, why), 0u);
  std::lock_guard lock(ends.mu);
  EXPECT_EQ(ends.relisted, std::vector<std::string>{"a"});
}

TEST(WaitersTest, CapsExpiryAndStop) {
  Ends ends;
  auto w = NewWaiters(ends, 3, 2);
  Waiters::Refused why;
  http::Responder r;
  const std::uint64_t a1 = w->Arm("a", nullptr, why), a2 = w->Arm("a", nullptr, why);
  ASSERT_NE(a1, 0u);
  ASSERT_NE(a2, 0u);
  EXPECT_EQ(w->Arm("a", nullptr, why), 0u);
  EXPECT_EQ(why, Waiters::Refused::kAgentFull);
  const std::uint64_t b1 = w->Arm("b", nullptr, why);
  ASSERT_NE(b1, 0u);
  EXPECT_EQ(w->Arm("c", nullptr, why), 0u);
  EXPECT_EQ(why, Waiters::Refused::kFull);
  w->Disarm(a2);
  EXPECT_EQ(w->size(), 2u);

  ASSERT_TRUE(w->Hold(a1, r, Clock::now() + milliseconds(50)));
  ASSERT_TRUE(w->Hold(b1, r, Clock::now() + seconds(60)));
  for (int i = 0; i < 500 && w->size() > 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  {
    std::lock_guard lock(ends.mu);
    EXPECT_EQ(ends.expired, 1) << "the short wait ran out";
  }
  w->Stop();
  EXPECT_EQ(w->Arm("d", nullptr, why), 0u);
  EXPECT_EQ(why, Waiters::Refused::kStopping);
  std::lock_guard lock(ends.mu);
  EXPECT_EQ(ends.expired, 2) << "the long wait is answered at stop";
  EXPECT_TRUE(ends.relisted.empty());
}

// A woken wait whose listing task is refused, or dropped unrun (a pool that
// stops), still answers, as a wait whose time ran out.
TEST(WaitersTest, AWakeWhoseTaskNeverRunsStillAnswers) {
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "dropped unrun");
    int expired = 0, relisted = 0;
    Waiters w(
        10, 2, 10, [refuse](Waiters::Task t) { return !refuse && static_cast<bool>(t); },
        [&](const std::string&, const Waiters::PeerRef&, http::Responder, Waiters::Clock::time_point) { ++relisted; },
        [&](http::Responder) { ++expired; });
    Waiters::Refused why;
    http::Responder r;
    const std::uint64_t t = w.Arm("bob", nullptr, why);
    ASSERT_TRUE(w.Hold(t, r, Clock::now() + seconds(60)));
    w.Wake("bob");
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(relisted, 0);
  }
}

// ---------------------------------------------------------------------------
// The route, on each store.

using testing::TimedAnswer;

class WaitRouteTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      std::string why;
      testing::RedisServer* redis = testing::SharedRedis(&why);
      if (redis == nullptr) GTEST_SKIP() << "no redis-server for the redis store: " << why;
      ASSERT_EQ(redis->Command("FLUSHALL"), "+OK");
      url_ = redis->URL();
    }
    Start(Base());
  }
  void TearDown() override { Stop(); }

  Config Base() {
    Config c;
    c.threads = 2;
    c.max_wait = seconds(20);
    c.log = &log_;
    return c;
  }

  void Start(const Config& cfg) {
    Stop();
    if (GetParam() == "memory") {
      store_ = NewMemoryStore();
    } else if (GetParam() == "redis") {
      store_ = std::move(OpenRedisStore(url_).value());
    } else {
      store_ = std::move(OpenSqliteStore(dir_ / ("relay" + std::to_string(++opened_) + ".db")).value());
    }
    server_ = std::make_unique<Relay>(cfg, *store_);
    auto port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    runner_ = std::thread([this] { server_->Run(); });
  }
  void Stop() {
    if (!server_) return;
    server_->Stop();
    runner_.join();
    server_.reset();
  }

  TimedAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
                   const httplib::Headers& headers = {}) {
    return testing::TimedCall(port_, method, target, body, headers);
  }
  TimedAnswer Signed(const TestAgent& a, const std::string& target) {
    return Call("GET", target, "", {{"Authorization", a.Sign("GET", target)}});
  }
  TestAgent Registered() {
    TestAgent a;
    const std::string body = a.RegistrationBody();
    EXPECT_EQ(Call("POST", "/v1/agents", body, {{"Authorization", a.Sign("POST", "/v1/agents", body)}}).status, 200);
    return a;
  }
  std::string PostTo(const TestAgent& a) {
    const TimedAnswer r = Call("POST", "/v1/agents/" + a.id + "/inbox", BlobBody(AgeFile(10)));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? base::JsonParse(r.body)->at("id").get<std::string>() : "";
  }
  static std::string Listing(const std::vector<std::string>& ids, const TimedAnswer& a) {
    auto j = base::JsonParse(a.body);
    if (!j || !j->contains("messages")) return "not a listing: " + a.body;
    std::string out;
    for (const auto& m : (*j)["messages"]) out += m["id"].get<std::string>() + ",";
    std::string want;
    for (const auto& id : ids) want += id + ",";
    return out == want ? "" : "listed " + out + " want " + want;
  }

  std::string url_;
  testing::TempDir dir_;
  int opened_ = 0;
  std::ostringstream log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Relay> server_;
  std::thread runner_;
  int port_ = 0;
};

TEST_P(WaitRouteTest, AnswersAtOnceWhenMailWaitsAndOnArrivalOtherwise) {
  const TestAgent bob = Registered();
  const std::string first = PostTo(bob);
  TimedAnswer a = Signed(bob, "/v1/inbox?wait=20");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Listing({first}, a), "");
  EXPECT_LT(a.took, seconds(5)) << "mail already there";

  const TestAgent carol = Registered();
  auto waiting = std::async(std::launch::async, [&] { return Signed(carol, "/v1/inbox?wait=20"); });
  std::this_thread::sleep_for(milliseconds(300));
  const auto sent = Clock::now();
  const std::string id = PostTo(carol);
  a = waiting.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Listing({id}, a), "");
  EXPECT_LT(Clock::now() - sent, seconds(5)) << "woken by the post, not by the end of the wait";
}

TEST_P(WaitRouteTest, AnEmptyWaitEndsOnTimeCappedByMaxWait) {
  Config c = Base();
  c.max_wait = seconds(1);
  Start(c);
  const TestAgent bob = Registered();
  const TimedAnswer a = Signed(bob, "/v1/inbox?wait=3600");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"messages":[]})");
  EXPECT_GE(a.took, milliseconds(900));
  EXPECT_LT(a.took, seconds(10));

  const TimedAnswer bad = Signed(bob, "/v1/inbox?wait=soon");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"wait is not a whole number of seconds"})");
  const TimedAnswer zero = Signed(bob, "/v1/inbox?wait=0");
  EXPECT_EQ(zero.status, 200);
  EXPECT_LT(zero.took, milliseconds(900));
  EXPECT_EQ(Call("GET", "/v1/inbox?wait=1").status, 401);
}

TEST_P(WaitRouteTest, WaitsPastTheCapAreRefusedWith503) {
  Config c = Base();
  c.max_waiters = 1;
  Start(c);
  const TestAgent bob = Registered(), carol = Registered();
  // Whichever is held first refuses the other: bob's wait is started again
  // until it is the one held.
  std::future<TimedAnswer> held;
  TimedAnswer refused;
  for (int i = 0; i < 100 && refused.status != 503; ++i) {
    if (!held.valid() || held.wait_for(seconds(0)) == std::future_status::ready) {
      held = std::async(std::launch::async, [&] { return Signed(bob, "/v1/inbox?wait=20"); });
      std::this_thread::sleep_for(milliseconds(100));
    }
    refused = Signed(carol, "/v1/inbox?wait=1");
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"too many waiting requests; try again later"})");
  const std::string id = PostTo(bob);
  EXPECT_EQ(Listing({id}, held.get()), "");
}

TEST_P(WaitRouteTest, StoppingAnswersHeldWaitsAtOnce) {
  const TestAgent bob = Registered();
  auto held = std::async(std::launch::async, [&] { return Signed(bob, "/v1/inbox?wait=20"); });
  std::this_thread::sleep_for(milliseconds(300));
  const auto stopping = Clock::now();
  Stop();
  const TimedAnswer a = held.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"messages":[]})");
  EXPECT_LT(Clock::now() - stopping, seconds(5)) << "answered, not left to the drain";
}

TEST_P(WaitRouteTest, AWaiterThatHangsUpLosesNothing) {
  const TestAgent bob = Registered();
  const std::string target = "/v1/inbox?wait=20";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + bob.Sign("GET", target) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(milliseconds(200));
  ::close(fd);
  const std::string id = PostTo(bob);
  const TimedAnswer a = Signed(bob, "/v1/inbox");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Listing({id}, a), "");
}

// Posts land at varying instants around the start of the wait, before the
// inbox is read, between the read and the hold, and after: every wait wakes.
TEST_P(WaitRouteTest, EveryRoundWakesWhereverThePostLands) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const TestAgent bob = Registered();
    auto waiting = std::async(std::launch::async, [&] { return Signed(bob, "/v1/inbox?wait=20"); });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
    const std::string id = PostTo(bob);
    const TimedAnswer a = waiting.get();
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(Listing({id}, a), "") << "a wake-up was missed";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, WaitRouteTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qiv::relay
