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
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/timefmt.h"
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

// WaitParam has three outcomes: an empty optional when the query has no wait, the count when it
// has a good one, and an error text otherwise. No wait and wait=0 stay distinct, since an empty
// optional does not equal 0.
TEST(WaitParamTest, ReadsOneWholeCountAndRefusesTheRest) {
  struct Case {
    const char* target;
    std::optional<std::int64_t> want;
    const char* error;  // null: accepted
  };
  // Leading zeros are fine (007 is 7), and a count too large for 64 bits becomes INT64_MAX instead
  // of an error. The value is taken as written, without percent-decoding: %31 would decode to 1,
  // yet it is refused. A repeated wait is refused even when both values agree.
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
      // ASSERT leaves the test here, so error() is not read from a result that holds a value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      // Both sides are optionals, so a row that wants no value fails if any count comes back, 0
      // included.
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Two well-formed ids (22 characters of URL-safe Base64 for 16 bytes).
constexpr const char* kIdA = "AAAAAAAAAAAAAAAAAAAAAA";
// Contains both - and _, the two characters that set URL-safe Base64 apart from the ordinary
// alphabet, so the id check has to accept them.
constexpr const char* kIdB = "-_9zZ0123456789abcdefw";

// The result is nested: the outer layer says whether the query was well formed, the inner optional
// whether it held a cursor at all. A query without after is therefore a success with nothing
// inside, not an error.
TEST(CursorParamsTest, ReadsAfterAndSeenAndNamesTheBadOne) {
  struct Case {
    std::string target;
    std::int64_t after;  // -1: no cursor
    std::vector<std::string> seen;
    const char* error;  // null: accepted
  };
  const std::string a = kIdA, b = kIdB;
  std::string many = a;
  // The list starts with one id and the loop adds 63, which makes 64, the longest list accepted.
  // The refused row further down appends one more for 65. Entries are counted, not distinct ids,
  // as all of them are the same here.
  for (int i = 1; i < 64; ++i) many += "," + a;
  // The two parameters may come in either order, and the commas in seen may be plain or escaped as
  // %2C or %2c. Repeated ids are kept as given. An empty seen means no ids, but it still needs
  // after beside it. The malformed rows miss by little: 21 characters, 23 characters, an empty
  // entry at either end, a + from the ordinary alphabet, and a cut-off escape.
  const Case cases[] = {
      {"/v1/inbox", -1, {}, nullptr},
      {"/v1/inbox?wait=5", -1, {}, nullptr},
      {"/v1/inbox?after=0", 0, {}, nullptr},
      {"/v1/inbox?wait=5&after=1700000000", 1700000000, {}, nullptr},
      {"/v1/inbox?after=1700000000&seen=", 1700000000, {}, nullptr},
      {"/v1/inbox?seen=" + a + "&after=17", 17, {a}, nullptr},
      {"/v1/inbox?after=17&seen=" + a + "," + b, 17, {a, b}, nullptr},
      {"/v1/inbox?after=17&seen=" + a + "%2C" + b + "%2c" + a, 17, {a, b, a}, nullptr},
      {"/v1/inbox?after=17&seen=" + many, 17, std::vector<std::string>(64, a), nullptr},
      {"/v1/inbox?after=99999999999999999999999", INT64_MAX, {}, nullptr},
      {"/v1/inbox?after=", -1, {}, "after is not a Unix time in whole seconds"},
      {"/v1/inbox?after", -1, {}, "after is not a Unix time in whole seconds"},
      {"/v1/inbox?after=-1", -1, {}, "after is not a Unix time in whole seconds"},
      {"/v1/inbox?after=1.5", -1, {}, "after is not a Unix time in whole seconds"},
      {"/v1/inbox?after=2024-01-01T00:00:00Z", -1, {}, "after is not a Unix time in whole seconds"},
      {"/v1/inbox?after=1&after=1", -1, {}, "after given more than once"},
      {"/v1/inbox?seen=" + a, -1, {}, "seen given without after"},
      {"/v1/inbox?seen=", -1, {}, "seen given without after"},
      {"/v1/inbox?after=1&seen=" + a + "&seen=" + b, -1, {}, "seen given more than once"},
      {"/v1/inbox?after=1&seen=" + many + "," + a, -1, {}, "seen lists more than 64 message ids"},
      {"/v1/inbox?after=1&seen=" + a + ",", -1, {}, "seen holds a malformed message id"},
      {"/v1/inbox?after=1&seen=," + a, -1, {}, "seen holds a malformed message id"},
      {"/v1/inbox?after=1&seen=" + a.substr(1), -1, {}, "seen holds a malformed message id"},
      {"/v1/inbox?after=1&seen=" + a + "A", -1, {}, "seen holds a malformed message id"},
      {"/v1/inbox?after=1&seen=" + a.substr(1) + "+", -1, {}, "seen holds a malformed message id"},
      // The last character carries 4 bits of padding, which must be zero.
      {"/v1/inbox?after=1&seen=" + a.substr(1) + "B", -1, {}, "seen holds a malformed message id"},
      {"/v1/inbox?after=1&seen=" + a + "%2", -1, {}, "seen holds a malformed message id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = CursorParams(c.target);
    // The error is tested first because refused rows also carry -1 in after, and would otherwise
    // be taken for rows without a cursor.
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else if (c.after < 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->after, c.after);
      EXPECT_EQ((*got)->seen, c.seen);
    }
  }
}

// Times are whole seconds, so they cannot order messages within one second; the list of seen ids
// settles those. With the cursor at 100 and kIdA seen, a message of second 99 is old whatever its
// id, and at 100 kIdA is known but kIdB is new. At 101 even kIdA is new, since seen counts for
// second 100 alone.
TEST(CursorParamsTest, NewIsLaterOrUnseenInTheSameSecond) {
  const InboxCursor c{100, {kIdA}};
  struct Case {
    std::int64_t created_at;
    const char* id;
    bool want;
  } cases[] = {
      {99, kIdB, false}, {100, kIdA, false}, {100, kIdB, true}, {101, kIdA, true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.IsNew(k.created_at, k.id), k.want) << k.created_at << " " << k.id;
  }
}

// The registry alone, with responders that answer nobody: what matters is
// which callback each wait ends through.
struct Ends {
  // Guards both results below. A wait can run out while the test thread sleeps, so the callbacks
  // need not run on the thread that reads them.
  std::mutex mu;
  // Agents in the order their waits were relisted; one test checks that order.
  std::vector<std::string> relisted;
  int expired = 0;
};

// Builds a registry whose task runner runs the task on the spot and reports it accepted, so a
// relist has been recorded by the time Wake returns. The callbacks keep a reference to `ends`,
// which must outlive the registry; the tests declare it first for that reason. They also lock
// ends.mu, so a test must not hold that lock while it calls Wake or Stop.
std::unique_ptr<Waiters> NewWaiters(Ends& ends, std::size_t total = 10, std::size_t per_agent = 2,
                                    std::size_t per_peer = 10) {
  return std::make_unique<Waiters>(
      total, per_agent, per_peer, [](Waiters::Task t) { t(); return true; },
      [&ends](const std::string& agent, const Waiters::PeerRef&, http::Responder, Waiters::Clock::time_point,
              const Waiters::Cursor&) {
        std::lock_guard lock(ends.mu);
        ends.relisted.push_back(agent);
      },
      [&ends](http::Responder, const Waiters::Cursor&) {
        std::lock_guard lock(ends.mu);
        ++ends.expired;
      });
}

// A wait is made in two steps: Arm takes a ticket before the inbox is read, and Hold parks the
// responder once the read found nothing. A wake between the two has no responder to answer yet, so
// the ticket must remember it until Hold.
TEST(WaitersTest, AWakeBetweenTheLookAndTheHoldSendsTheCallerToLookAgain) {
  Ends ends;
  auto w = NewWaiters(ends);
  Waiters::Refused why;
  const auto far = Clock::now() + seconds(60);
  // Arm returns 0 when it refuses, and `why` then tells which limit was hit. On success the tests
  // do not read `why`.
  const std::uint64_t t = w->Arm("bob", nullptr, why);
  ASSERT_NE(t, 0u);
  w->Wake("alice");  // another inbox: no effect
  w->Wake("bob");
  http::Responder r;
  // kWoken hands the decision back to the caller and uses up the remembered wake. The ticket stays
  // armed, so the same Hold succeeds on the next line.
  EXPECT_EQ(w->Hold(t, r, far), Waiters::Held::kWoken) << "the post after Arm must not be missed";
  EXPECT_EQ(w->Hold(t, r, far), Waiters::Held::kTaken) << "still armed, and nothing new since";
  // This time the wait is held, so the wake ends it through the relist callback and its place is
  // freed.
  w->Wake("bob");
  std::lock_guard lock(ends.mu);
  EXPECT_EQ(ends.relisted, std::vector<std::string>{"bob"});
  EXPECT_EQ(w->size(), 0u);
}

// One client holds at most its share of the places, whatever the agents it
// waits for; a place comes back when its wait ends.
TEST(WaitersTest, OneClientHoldsAtMostItsShare) {
  Ends ends;
  // Room for 10 waits in all and 5 for an agent, but 2 for a client, so the client's share is the
  // one limit this test can reach.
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
  // Disarming m2 took mallory from 2 places to 1, and this ticket brings the count back to 2. The
  // wake of "a" below lowers it to 1 again, which leaves room for "d".
  const std::uint64_t m3 = w->Arm("c", mallory, why);
  ASSERT_NE(m3, 0u) << "a disarmed wait gives its place back";
  ASSERT_EQ(w->Hold(m1, r, Clock::now() + seconds(60)), Waiters::Held::kTaken);
  w->Wake("a");  // ended (relisted): its place comes back too
  EXPECT_NE(w->Arm("d", mallory, why), 0u);
  // Locked after the last Wake, because the relist callback runs inside Wake and takes the same
  // mutex.
  std::lock_guard lock(ends.mu);
  EXPECT_EQ(ends.relisted, std::vector<std::string>{"a"});
}

// The limits are 3 in all and 2 for an agent. The third wait for "a" fails on the agent's limit
// while one place is still free; "b" then takes that place, and "c" fails on the total.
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
  // Armed waits count towards size() before they are held: three tickets less this one leaves 2.
  w->Disarm(a2);
  EXPECT_EQ(w->size(), 2u);

  ASSERT_EQ(w->Hold(a1, r, Clock::now() + milliseconds(50)), Waiters::Held::kTaken);
  ASSERT_EQ(w->Hold(b1, r, Clock::now() + seconds(60)), Waiters::Held::kTaken);
  // Polls for up to about 5 seconds (500 times 10 ms) until the 50 ms wait has left, so a slow
  // machine does not fail the test and a broken timer does not hang it.
  for (int i = 0; i < 500 && w->size() > 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  {
    // The inner block releases the lock before Stop, which ends the remaining wait through the
    // expiry callback and so needs the same mutex.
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
  // The first round makes the runner return false. The second returns true for the task it was
  // given, then destroys it without having called it, as a pool does with tasks still queued when
  // it stops.
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "dropped unrun");
    // Declared before the registry, which refers to them through its callbacks and so must be
    // destroyed first.
    int expired = 0, relisted = 0;
    Waiters w(
        10, 2, 10, [refuse](Waiters::Task t) { return !refuse && static_cast<bool>(t); },
        [&](const std::string&, const Waiters::PeerRef&, http::Responder, Waiters::Clock::time_point,
            const Waiters::Cursor&) { ++relisted; },
        [&](http::Responder, const Waiters::Cursor&) { ++expired; });
    Waiters::Refused why;
    http::Responder r;
    const std::uint64_t t = w.Arm("bob", nullptr, why);
    ASSERT_EQ(w.Hold(t, r, Clock::now() + seconds(60)), Waiters::Held::kTaken);
    w.Wake("bob");
    // The count is 1, not 0 or 2: the responder is neither lost with the task nor answered twice,
    // although the deadline is still a minute away.
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(relisted, 0);
  }
}

// A client that hangs up gives its places back at once, whether its wait is
// held or still being looked at; a ticket that has ended is ignored.
TEST(WaitersTest, AClientThatHangsUpGivesItsPlacesBackAtOnce) {
  Ends ends;
  // All three limits are 2, so the two waits below fill the total and the client's share together.
  // A place that failed to come back would show up as a refused Arm later on.
  auto w = NewWaiters(ends, 2, 2, 2);
  Waiters::Refused why;
  http::Responder r;
  const auto far = Clock::now() + seconds(60);
  const auto peer = std::make_shared<http::Peer>();
  const std::uint64_t held = w->Arm("a", peer, why), looking = w->Arm("b", peer, why);
  ASSERT_EQ(w->Hold(held, r, far), Waiters::Held::kTaken);
  EXPECT_EQ(w->Arm("c", nullptr, why), 0u);
  EXPECT_EQ(why, Waiters::Refused::kFull);
  w->Gone(held);
  EXPECT_EQ(w->size(), 1u) << "a held wait leaves at once";
  // This wait is armed but not held, so the registry has no responder to drop yet. The ticket is
  // marked instead, and the Hold that follows takes the responder and discards it. The caller sees
  // kTaken and must not answer either.
  w->Gone(looking);
  EXPECT_EQ(w->Hold(looking, r, far), Waiters::Held::kTaken) << "taken, and dropped";
  EXPECT_EQ(w->size(), 0u);
  // Ending a ticket a second time must change nothing; if it freed a place again, the counts would
  // fall below the number of live waits.
  w->Gone(held);
  const std::uint64_t again = w->Arm("a", peer, why), more = w->Arm("a", peer, why);
  EXPECT_NE(again, 0u) << "the client's own count came back too";
  EXPECT_NE(more, 0u);
  w->Disarm(again);
  w->Disarm(more);
  // Nobody waits for either agent any more, so these wakes must reach neither callback. Had a wait
  // of the gone client stayed behind, it would be relisted here.
  w->Wake("a");
  w->Wake("b");
  std::lock_guard lock(ends.mu);
  EXPECT_TRUE(ends.relisted.empty());
  EXPECT_EQ(ends.expired, 0) << "a gone client's wait is not answered";
}

// A wait with a cursor may be held beside messages its client knows: its
// time running out, and the relay stopping, end it with its listing (a
// relist), never the empty one. A wake that came before its hold, past a
// few rounds, is relisted instead of looked at again on the same thread.
TEST(WaitersTest, AWaitWithACursorEndsWithItsListing) {
  Ends ends;
  auto w = NewWaiters(ends);
  Waiters::Refused why;
  http::Responder r;
  // Shared and immutable, so several waits can carry the same cursor, as the two holds below do.
  const auto cursor = std::make_shared<const InboxCursor>(InboxCursor{5, {}});
  const auto far = Clock::now() + seconds(60);
  // Three endings side by side: "a" has a cursor and runs out, "b" has a cursor and lasts until
  // Stop, and "c" has no cursor and also lasts until Stop.
  const std::uint64_t soon = w->Arm("a", nullptr, why), late = w->Arm("b", nullptr, why),
                      plain = w->Arm("c", nullptr, why);
  ASSERT_EQ(w->Hold(soon, r, Clock::now() + milliseconds(50), cursor), Waiters::Held::kTaken);
  ASSERT_EQ(w->Hold(late, r, far, cursor), Waiters::Held::kTaken);
  ASSERT_EQ(w->Hold(plain, r, far), Waiters::Held::kTaken);
  for (int i = 0; i < 500 && w->size() > 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  {
    std::lock_guard lock(ends.mu);
    EXPECT_EQ(ends.relisted, std::vector<std::string>{"a"});
    EXPECT_EQ(ends.expired, 0);
  }
  const std::uint64_t woken = w->Arm("d", nullptr, why);
  w->Wake("d");
  // The last argument asks for a relist where Hold would otherwise return kWoken. The wake came
  // before this Hold, so the wait is taken and relisted at once.
  EXPECT_EQ(w->Hold(woken, r, far, cursor, true), Waiters::Held::kTaken);
  w->Stop();
  std::lock_guard lock(ends.mu);
  // The order follows the events: "a" ran out, "d" was woken before its hold, and "b" was ended by
  // Stop. "c" is missing because it went to the expiry callback.
  EXPECT_EQ(ends.relisted, (std::vector<std::string>{"a", "d", "b"}));
  EXPECT_EQ(ends.expired, 1) << "the wait without a cursor ends empty, as ever";
}

// ---------------------------------------------------------------------------
// The route, on each store.

using testing::TimedAnswer;

// Runs a real Relay on a loopback port, with its loop on a thread of its own, over the store that
// the test parameter names. Tests talk to it over HTTP and look inside through Waiting() alone.
class WaitRouteTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      std::string why;
      testing::RedisServer* redis = testing::SharedRedis(&why);
      if (redis == nullptr) GTEST_SKIP() << "no redis-server for the redis store: " << why;
      // The Redis server is shared between tests, so it is emptied before each one. The expected
      // text is the raw protocol reply, plus sign included.
      ASSERT_EQ(redis->Command("FLUSHALL"), "+OK");
      url_ = redis->URL();
    }
    Start(Base());
  }
  void TearDown() override { Stop(); }

  Config Base() {
    Config c;
    // Fewer threads than some tests have requests open. Tests that hold two waits and then post
    // pass only if a held wait does not keep a thread busy.
    c.threads = 2;
    // As long as the longest wait the tests expect to be honoured. They allow 5 seconds or less
    // for a prompt answer, so a wait that merely ran out cannot be mistaken for one that was
    // woken.
    c.max_wait = seconds(20);
    c.log = &log_;
    return c;
  }

  void Start(const Config& cfg) {
    // SetUp has already started a relay, so a test that wants another configuration simply calls
    // Start again. The old relay must be gone before store_ is replaced, because it works on that
    // store by reference.
    Stop();
    if (GetParam() == "memory") {
      store_ = NewMemoryStore();
    } else if (GetParam() == "redis") {
      store_ = std::move(OpenRedisStore(url_).value());
    } else {
      // The counter gives every start a database file of its own (relay1.db, relay2.db), so a
      // restart begins empty. The Redis store is reopened at the same URL without being emptied,
      // so tests register their agents after their own Start.
      store_ = std::move(OpenSqliteStore(dir_ / ("relay" + std::to_string(++opened_) + ".db")).value());
    }
    server_ = std::make_unique<Relay>(cfg, *store_);
    // Port 0 lets the system pick a free port, and Bind returns the one chosen. This happens
    // before the thread starts, so port_ is set before anything connects.
    auto port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    runner_ = std::thread([this] { server_->Run(); });
  }
  void Stop() {
    // Makes a second call harmless: a test may stop the relay itself and TearDown still follows.
    // It also covers a skipped Redis test, where no relay was ever started.
    if (!server_) return;
    server_->Stop();
    // Run must have returned before the relay is destroyed, hence stop, join and reset in this
    // order.
    runner_.join();
    server_.reset();
  }

  TimedAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
                   const httplib::Headers& headers = {}) {
    return testing::TimedCall(port_, method, target, body, headers);
  }
  TimedAnswer Signed(const TestAgent& a, const std::string& target) {
    // The signature covers the target with its query, so the same string has to be signed and
    // sent.
    return Call("GET", target, "", {{"Authorization", a.Sign("GET", target)}});
  }
  TestAgent Registered() {
    TestAgent a;
    const std::string body = a.RegistrationBody();
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void. A
    // failed registration is reported and the test goes on.
    EXPECT_EQ(Call("POST", "/v1/agents", body, {{"Authorization", a.Sign("POST", "/v1/agents", body)}}).status, 200);
    return a;
  }
  std::string PostTo(const TestAgent& a) {
    // Posting needs no Authorization header, unlike reading an inbox.
    const TimedAnswer r = Call("POST", "/v1/agents/" + a.id + "/inbox", BlobBody(AgeFile(10)));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? base::JsonParse(r.body)->at("id").get<std::string>() : "";
  }
  std::future<TimedAnswer> WaitFor(const TestAgent& a, const std::string& target) {
    // The agent and the target are copied into the task, so temporaries may be passed. The future
    // of std::async blocks in its destructor until the request is done, so a test that leaves
    // early still waits for it before TearDown stops the relay.
    return std::async(std::launch::async, [this, a, target] { return Signed(a, target); });
  }
  // Until the relay holds `n` waits (false when it never does).
  bool Holding(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      // Compares for equality, so the same poll serves for waits arriving (Holding(2)) and for
      // waits leaving (Holding(0)). It gives up after about 5 seconds.
      if (server_->Waiting() == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  // A raw connection that has sent a waiting request for `a` (and `extra`
  // bytes after it); -1 when it could not.
  int SendWait(const TestAgent& a, const std::string& target, const std::string& extra = "") {
    // A bare socket lets the test hang up, half-close or send a partial request at a chosen
    // moment. On success the caller owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + a.Sign("GET", target) + "\r\n\r\n" + extra;
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of killing the
    // test process with SIGPIPE. A short send counts as a failure too.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The listing `a` gets now, and the created_at (Unix seconds) of each id.
  std::map<std::string, std::int64_t> CreatedAt(const TestAgent& a) {
    std::map<std::string, std::int64_t> out;
    const TimedAnswer r = Signed(a, "/v1/inbox");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::JsonParse(r.body);
    if (!j) return out;
    for (const auto& m : (*j)["messages"]) {
      auto t = base::ParseRFC3339(m["created_at"].get<std::string>());
      EXPECT_TRUE(t);
      // The listing gives times as RFC 3339 text, while a cursor counts whole Unix seconds; this
      // conversion lets tests build cursors from what the relay reported.
      if (t) out[m["id"].get<std::string>()] = base::UnixSeconds(t->at);
    }
    return out;
  }
  // The ids listed, in any order (the stores order one second's messages
  // each their own way).
  static std::set<std::string> Ids(const TimedAnswer& a) {
    std::set<std::string> out;
    auto j = base::JsonParse(a.body);
    // An answer that is not a listing becomes a set with one explanatory text, so the comparison
    // fails and prints the body.
    if (!j || !j->contains("messages")) return {"not a listing: " + a.body};
    for (const auto& m : (*j)["messages"]) out.insert(m["id"].get<std::string>());
    return out;
  }
  // Returns an empty string when the listing holds exactly these ids in this order, and otherwise
  // a text that shows both. Tests compare the result with "" so that a failure explains itself.
  // They use it for single messages, where order cannot matter.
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
  // Declared before server_, as log_ is, so that both outlive the relay that uses them when
  // members are destroyed in reverse order.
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
  // Gives the request time to be held before the post. Should it take longer, the message is found
  // on the first look and the test still passes.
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
  // An hour is asked for and max_wait is 1 second, so the answer is due after about 1 second. The
  // lower bound of 900 ms leaves some slack for timers; the upper one shows that the cap was
  // applied.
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
  // A wait of 0 is answered without being held: bob's inbox is empty, yet the answer comes before
  // the 1 second cap could have passed.
  EXPECT_LT(zero.took, milliseconds(900));
  EXPECT_EQ(Call("GET", "/v1/inbox?wait=1").status, 401);
}

// A wait the relay has no place for is answered with the listing at once,
// whichever cap is full: a refusal must never read as an empty inbox.
TEST_P(WaitRouteTest, WaitsPastACapAreAnsweredWithTheListingAtOnce) {
  struct Case {
    const char* name;
    // Each row sets one limit to 1 and leaves the other wide, so a single held wait fills just the
    // limit under test. In the second row bob and carol count as one client although they are
    // different agents: both connect from the loopback address.
    std::size_t max_waiters, max_peer_waits;
  } cases[] = {{"--max-waiters", 1, 64}, {"--max-peer-waits", 1024, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = Base();
    c.max_waiters = k.max_waiters;
    c.max_peer_waits = k.max_peer_waits;
    Start(c);
    const TestAgent bob = Registered(), carol = Registered();
    auto held = WaitFor(bob, "/v1/inbox?wait=20");
    ASSERT_TRUE(Holding(1));
    // Carol's inbox is empty, so with a free place this request would be held for 20 seconds. A
    // prompt answer shows that it was turned away.
    TimedAnswer a = Signed(carol, "/v1/inbox?wait=20");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"messages":[]})");
    EXPECT_LT(a.took, seconds(5)) << "answered, not held";
    const std::string waiting = PostTo(carol);
    a = Signed(carol, "/v1/inbox?wait=20&after=0");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Listing({waiting}, a), "");
    EXPECT_LT(a.took, seconds(5));
    // Bob's wait was accepted before the limit was full, and the refusals since must not have
    // disturbed it.
    const std::string id = PostTo(bob);
    EXPECT_EQ(Listing({id}, held.get()), "");
  }
}

// The caps count live clients only: waits whose clients hung up give their
// places back at once, not when their time runs out.
TEST_P(WaitRouteTest, WaitsWhoseClientsHangUpLeaveAtOnce) {
  Config c = Base();
  c.max_waiters = 2;
  Start(c);
  const TestAgent bob = Registered(), carol = Registered(), dave = Registered();
  // One plain wait and one with a cursor, as the two kinds end by different routes elsewhere. Both
  // inboxes are empty, so both are held.
  const int b = SendWait(bob, "/v1/inbox?wait=20"), k = SendWait(carol, "/v1/inbox?wait=20&after=0");
  ASSERT_GE(b, 0);
  ASSERT_GE(k, 0);
  ASSERT_TRUE(Holding(2));
  ::close(b);
  ::close(k);
  // Holding gives up after about 5 seconds, far short of the 20 second waits, so success means the
  // hang-ups freed the places and not the deadline.
  EXPECT_TRUE(Holding(0)) << "still held: " << server_->Waiting();

  // Both places are free: two new waits are held, and a third is answered.
  auto held_bob = WaitFor(bob, "/v1/inbox?wait=20"), held_carol = WaitFor(carol, "/v1/inbox?wait=20");
  ASSERT_TRUE(Holding(2));
  const std::string waiting = PostTo(dave);
  const TimedAnswer a = Signed(dave, "/v1/inbox?wait=20");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Listing({waiting}, a), "");
  EXPECT_LT(a.took, seconds(5));
  const std::string for_bob = PostTo(bob), for_carol = PostTo(carol);
  EXPECT_EQ(Listing({for_bob}, held_bob.get()), "");
  EXPECT_EQ(Listing({for_carol}, held_carol.get()), "");
}

// More bytes from a live client (its next request, pipelined) are no
// hang-up: the wait goes on and is answered on that connection. A client
// that closes its sending side has hung up.
TEST_P(WaitRouteTest, OnlyTheClientsEndOfSendingIsAHangUp) {
  const TestAgent bob = Registered(), carol = Registered();
  // The second request is cut in the middle of its Host header, so the relay has extra bytes to
  // read but no complete request. The rest is sent after the post.
  const int fd = SendWait(bob, "/v1/inbox?wait=20", "GET /healthz HTTP/1.1\r\nHo");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Holding(1));
  // Long enough for a relay that took the extra bytes for a hang-up to have dropped the wait
  // before the next check.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(server_->Waiting(), 1u);
  const std::string id = PostTo(bob);
  const std::string rest = "st: x\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string got;
  char buf[4096];
  // If an answer never comes, recv fails after 10 seconds and the loop ends, so the test fails
  // instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The answers may arrive in pieces or joined together, so bytes are gathered until the health
  // answer, the last one due, has been seen.
  while (got.find(R"({"status":"ok"})") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find(id), std::string::npos) << "the wait's answer: " << got;
  EXPECT_NE(got.find(R"({"status":"ok"})"), std::string::npos) << "then the next request's: " << got;

  // Uses carol because bob's inbox now holds a message, which would end a plain wait at once.
  const int half = SendWait(carol, "/v1/inbox?wait=20");
  ASSERT_GE(half, 0);
  ASSERT_TRUE(Holding(1));
  ::shutdown(half, SHUT_WR);
  // The client could still read an answer after the half-close, but the relay counts the end of
  // its sending as leaving, and the wait is dropped.
  EXPECT_TRUE(Holding(0));
  ::close(half);
}

// With a cursor, the messages the client knows do not end the wait; one
// that arrives meanwhile does, and the answer is the whole listing.
TEST_P(WaitRouteTest, ACursorWaitsPastTheMessagesItKnows) {
  const TestAgent bob = Registered();
  const std::string old = PostTo(bob);
  const std::int64_t t = CreatedAt(bob).at(old);
  // The cursor stands at the second in which the old message was created and names its id, so
  // nothing in the inbox is new and the wait must be held.
  const std::string past = "/v1/inbox?wait=20&after=" + std::to_string(t) + "&seen=" + old;
  auto waiting = WaitFor(bob, past);
  ASSERT_TRUE(Holding(1));
  EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout) << "ended by a message it knows";
  const auto sent = Clock::now();
  const std::string fresh = PostTo(bob);
  const TimedAnswer a = waiting.get();
  EXPECT_LT(Clock::now() - sent, seconds(1)) << "woken by the post";
  EXPECT_EQ(a.status, 200);
  // The new message ended the wait, but the answer also lists the known one: a cursor decides when
  // to answer, not what is listed.
  EXPECT_EQ(Ids(a), (std::set<std::string>{old, fresh}));

  // Without the cursor, any message ends the wait at once, as ever.
  const TimedAnswer plain = Signed(bob, "/v1/inbox?wait=20");
  EXPECT_EQ(Ids(plain), (std::set<std::string>{old, fresh}));
  EXPECT_LT(plain.took, seconds(5));
}

// The ids in `seen` tell apart the messages of the cursor's own second.
TEST_P(WaitRouteTest, SeenCountsOnlyInTheCursorsSecond) {
  const TestAgent bob = Registered();
  // Both posts usually fall in one second, but a second may turn between them. The lists below are
  // therefore built from the reported times and not assumed.
  const std::string m1 = PostTo(bob), m2 = PostTo(bob);
  const auto at = CreatedAt(bob);
  const std::int64_t t2 = at.at(m2);
  // What the client knows of second t2: every id there but m2's, or all.
  std::string all_of_t2, but_m2;
  // If both messages are from second 500, all_of_t2 holds both ids and but_m2 holds m1's. If m1 is
  // from 499, all_of_t2 holds m2's id and but_m2 is empty, which gives an empty seen, still a
  // valid cursor.
  for (const auto& [id, t] : at) {
    if (t != t2) continue;
    all_of_t2 += (all_of_t2.empty() ? "" : ",") + id;
    if (id != m2) but_m2 += (but_m2.empty() ? "" : ",") + id;
  }
  struct Case {
    std::string query;
    // True when the stored messages alone end the wait. In the first row m2 is unseen in its own
    // second. In the second the cursor is one second earlier, so m2 is later than it and being
    // listed in seen does not help. In the third everything is known, so the wait is held.
    bool ends;
  } cases[] = {
      {"after=" + std::to_string(t2) + "&seen=" + but_m2, true},
      {"after=" + std::to_string(t2 - 1) + "&seen=" + all_of_t2, true},
      {"after=" + std::to_string(t2) + "&seen=" + all_of_t2, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto waiting = WaitFor(bob, "/v1/inbox?wait=20&" + k.query);
    if (k.ends) {
      ASSERT_EQ(waiting.wait_for(seconds(5)), std::future_status::ready);
    } else {
      ASSERT_TRUE(Holding(1));
      EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout);
      // Ends the held wait: the new message is either from a later second or an unlisted id in
      // second t2, and both count as new.
      PostTo(bob);
    }
    const TimedAnswer a = waiting.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(m1), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(m2), std::string::npos) << a.body;
  }
}

// A post that is not new by the cursor (the client's cursor is ahead of
// this relay's clock) wakes the wait, which looks, finds nothing new and
// waits on; at its end it answers the whole listing, not an empty one.
TEST_P(WaitRouteTest, AWakeWithNothingNewWaitsOnAndEndsWithTheListing) {
  const TestAgent bob = Registered();
  const std::int64_t ahead = base::UnixSeconds(base::Now()) + 3600;
  // The cursor is an hour ahead, so no message posted now is new by it. One second keeps the test
  // short yet leaves Holding time to see the wait.
  auto waiting = WaitFor(bob, "/v1/inbox?wait=1&after=" + std::to_string(ahead));
  ASSERT_TRUE(Holding(1));
  const std::string id = PostTo(bob);
  EXPECT_EQ(waiting.wait_for(milliseconds(300)), std::future_status::timeout) << "ended by a message it counts as known";
  const TimedAnswer a = waiting.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Listing({id}, a), "");
  // Nearly the full second went by, so the wake did not end the wait early, and the message still
  // appears in the final listing.
  EXPECT_GE(a.took, milliseconds(900));
}

// Malformed cursors are refused (before the signature is looked at); a
// cursor without a wait only lists.
TEST_P(WaitRouteTest, CursorParametersAreChecked) {
  const TestAgent bob = Registered();
  const std::string id = PostTo(bob);
  // Rows without wait show that the cursor is checked even when nothing is held. The last two rows
  // put the cursor far in the future, where no message is new, and still expect the whole listing:
  // a cursor does not filter it.
  struct Case {
    std::string query;
    int status;
    std::string body;  // empty: the listing
  } cases[] = {
      {"after=x&wait=5", 400, R"({"error":"after is not a Unix time in whole seconds"})"},
      {"wait=5&after=-3", 400, R"({"error":"after is not a Unix time in whole seconds"})"},
      {"wait=5&seen=" + id, 400, R"({"error":"seen given without after"})"},
      {"wait=5&after=1&seen=" + id + ",nope", 400, R"({"error":"seen holds a malformed message id"})"},
      {"wait=5&after=1&after=2", 400, R"({"error":"after given more than once"})"},
      {"after=1&seen=" + id + "&seen=" + id, 400, R"({"error":"seen given more than once"})"},
      {"after=99999999999", 200, ""},
      {"wait=0&after=99999999999&seen=" + id, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    const TimedAnswer a = Signed(bob, "/v1/inbox?" + k.query);
    EXPECT_EQ(a.status, k.status);
    if (k.body.empty()) {
      EXPECT_EQ(Listing({id}, a), "");
      EXPECT_LT(a.took, seconds(5));
    } else {
      EXPECT_EQ(a.body, k.body);
    }
  }
  std::string many = "after=1&seen=" + id;
  for (int i = 0; i < 64; ++i) many += "," + id;
  // Sent unsigned, yet the answer names the parameter, since the query is checked first. The list
  // holds 65 ids, one too many. The next request is well formed and unsigned, so it gets as far as
  // the 401.
  EXPECT_EQ(Call("GET", "/v1/inbox?" + many).body, R"({"error":"seen lists more than 64 message ids"})");
  EXPECT_EQ(Call("GET", "/v1/inbox?after=1").status, 401);
}

TEST_P(WaitRouteTest, StoppingAnswersHeldWaitsAtOnce) {
  const TestAgent bob = Registered(), carol = Registered();
  const std::string kept = PostTo(carol);
  auto held = std::async(std::launch::async, [&] { return Signed(bob, "/v1/inbox?wait=20"); });
  // A wait with a cursor beside a message its client knows ends with the
  // listing, never an empty one.
  auto past = WaitFor(carol, "/v1/inbox?wait=20&after=" + std::to_string(CreatedAt(carol).at(kept)) + "&seen=" + kept);
  // Both waits must be held before the stop; a request that arrived later would test something
  // else.
  ASSERT_TRUE(Holding(2));
  const auto stopping = Clock::now();
  Stop();
  const TimedAnswer a = held.get();
  EXPECT_EQ(a.status, 200);
  // Bob's wait has no cursor, so it ends with the fixed empty listing, which is true here because
  // nothing was posted to bob.
  EXPECT_EQ(a.body, R"({"messages":[]})");
  const TimedAnswer c = past.get();
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(Listing({kept}, c), "");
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
  // Posted after the waiting client has gone. The wake must not use the message up: it stays
  // stored, and the next plain request lists it.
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
    // A new agent for each round starts with an empty inbox, so the listing can hold only this
    // round's message.
    const TestAgent bob = Registered();
    auto waiting = std::async(std::launch::async, [&] { return Signed(bob, "/v1/inbox?wait=20"); });
    // The delay grows by 40 microseconds a round, from 0 to 3960, to sweep the post across the
    // steps of the waiting request.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
    const std::string id = PostTo(bob);
    const TimedAnswer a = waiting.get();
    ASSERT_EQ(a.status, 200);
    // A plain wait that runs out is answered with an empty listing, so a lost wake fails here and
    // not as a bad status.
    ASSERT_EQ(Listing({id}, a), "") << "a wake-up was missed";
  }
}

// The names double as test name suffixes and as the choice made in Start, where anything but
// memory and redis opens SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, WaitRouteTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qiv::relay
