// The API's writes under store faults: each write is sent again and again
// with a fault on its first store call, then its second, and so on, until
// it goes through untouched. A request that met a fault must be refused,
// must leave its whole effect or none of it, must not use up its nonce,
// and the relay must go on serving.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/server.h"
#include "relay/store.h"
#include "sigauth/sigauth.h"
#include "support/faulty_store.h"
#include "support/redis_server.h"
#include "support/relay_data.h"
#include "support/test_support.h"

namespace qiv::relay {
namespace {

using testing::AgeFile;
using testing::BlobBody;
using testing::TestAgent;

// One request, sent as the same bytes every time.
struct Request {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
};

struct SweepAnswer {
  int status = 0;
  std::string raw;
  base::Json body;
};

// Whether a request's effect is in the store.
enum class Effect { kNone, kWhole, kPartial };

const char* EffectName(Effect e) {
  switch (e) {
    case Effect::kNone: return "none";
    case Effect::kWhole: return "whole";
    case Effect::kPartial: return "partial";
  }
  return "?";
}

class FaultSweepTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string spec;
    if (GetParam() == "memory") {
      spec = "memory:";
    } else if (GetParam() == "sqlite") {
      spec = "sqlite:" + (dir_ / "relay.db");
    } else {
      std::string why;
      testing::RedisServer* redis = testing::SharedRedis(&why);
      if (redis == nullptr) GTEST_SKIP() << "no redis-server for the redis store: " << why;
      ASSERT_EQ(redis->Command("FLUSHALL"), "+OK");
      spec = redis->URL();
    }
    // As the relay opens it: a sqlite store gets its read cache in front.
    auto beneath = OpenStore(spec, std::size_t{1} << 20);
    ASSERT_TRUE(beneath) << beneath.error().message();
    store_ = std::make_unique<testing::FaultyStore>(std::move(*beneath));

    Config c;
    c.threads = 2;
    c.sweep_interval = std::chrono::hours(1);
    // Only signed posts get into an inbox: a signed post that lost its
    // signature on the way (its nonce used up by an earlier failure) is
    // refused, where it would otherwise be stored as unsigned.
    c.max_inbox_anonymous = 0;
    c.now = [this] { return now_; };
    c.log = &log_;
    server_ = std::make_unique<Relay>(c, *store_);
    auto port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    runner_ = std::thread([this] { server_->Run(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    runner_.join();
  }

  SweepAnswer Send(const Request& r) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = r.method;
    req.path = r.target;
    req.headers = r.headers;
    if (r.method == "POST") {
      req.body = r.body;
      req.set_header("Content-Type", "application/json");
    }
    auto res = cli.send(req);
    SweepAnswer a;
    if (!res) {
      ADD_FAILURE() << r.method << " " << r.target << ": " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.raw = res->body;
    if (auto j = base::JsonParse(a.raw)) a.body = *j;
    return a;
  }

  Request Signed(const TestAgent& a, const std::string& method, const std::string& target,
                 const std::string& body = "") {
    return {method, target, body,
            {{"Authorization", sigauth::Sign(a.seed, a.id, method, target, base::AsBytes(body), now_)}}};
  }
  void Register(const TestAgent& a) {
    ASSERT_EQ(Send(Signed(a, "POST", "/v1/agents", a.RegistrationBody())).status, 200);
  }
  // A blob stored through the API, without faults (signed by `from` when
  // given); its id and token.
  std::pair<std::string, std::string> Upload(const std::string& target, const base::Bytes& ct, bool burn,
                                             const TestAgent* from = nullptr) {
    const std::string body = BlobBody(ct, 0, burn);
    const SweepAnswer a = Send(from != nullptr ? Signed(*from, "POST", target, body) : Request{"POST", target, body, {}});
    EXPECT_EQ(a.status, 201) << a.raw;
    if (a.status != 201) return {};
    return {a.body["id"].get<std::string>(), a.body["delete_token"].get<std::string>()};
  }

  Store& Beneath() { return store_->Beneath(); }
  std::int64_t NowSeconds() const { return base::UnixSeconds(now_); }

  // The one share or message with this id: none when it is not there,
  // whole when it holds these bytes, partial otherwise.
  Effect Stored(BlobKind kind, const std::string& id, const std::string& owner, const base::Bytes& ct) {
    if (id.empty()) return Effect::kNone;
    FetchOptions peek;
    peek.read_only = true;  // a burn-after-read blob is then refused, and left, rather than burnt
    auto b = Beneath().Fetch(kind, id, owner, NowSeconds(), peek);
    if (!b && b.error().Is(kNeedsWrite)) {
      if (kind != BlobKind::kShare) return Effect::kPartial;  // the sweep burns no message
      auto meta = Beneath().PeekShare(id, NowSeconds());
      if (!meta || !*meta) return Effect::kPartial;
      return (*meta)->Size == static_cast<std::int64_t>(ct.size()) ? Effect::kWhole : Effect::kPartial;
    }
    if (!b) {
      ADD_FAILURE() << "the store beneath failed: " << b.error().message();
      return Effect::kPartial;
    }
    if (!*b) return Effect::kNone;
    return (*b)->Ciphertext == ct ? Effect::kWhole : Effect::kPartial;
  }
  // The messages of an inbox the sweep made for one run alone.
  std::size_t InboxSize(const std::string& owner) {
    auto list = Beneath().ListInbox(owner, NowSeconds());
    EXPECT_TRUE(list) << list.error().message();
    return list ? list->size() : 0;
  }

  // A frozen clock: a request signed once stays fresh for every resend.
  const base::Instant now_ = std::chrono::time_point_cast<std::chrono::seconds>(base::Now());
  testing::TempDir dir_;
  std::ostringstream log_;
  std::unique_ptr<testing::FaultyStore> store_;
  std::unique_ptr<Relay> server_;
  std::thread runner_;
  int port_ = 0;
};

// One write of the API as the sweep drives it. `prepare` puts in place, with
// no fault armed, what one run needs and returns its request; `effect`
// tells from the store beneath whether that request's effect is there (the
// answer is the success's, or the refusal's).
struct Flow {
  std::string name;
  int ok;  // the status of a success
  std::function<Request()> prepare;
  std::function<Effect(const SweepAnswer&)> effect;
};

TEST_P(FaultSweepTest, EveryWriteSurvivesAFaultOnEachOfItsStoreCalls) {
  const base::Bytes ct = AgeFile(300);
  TestAgent sender;
  Register(sender);
  // Each run gets its own recipient, blob and signature; a flow's state
  // lives here between its prepare and its effect.
  TestAgent agent;
  std::string id, token;

  const auto fresh_recipient = [&] {
    agent = TestAgent();
    Register(agent);
    return "/v1/agents/" + agent.id + "/inbox";
  };
  const Flow flows[] = {
      {"upload a share", 201,
       [&] { return Request{"POST", "/v1/shares", BlobBody(ct), {}}; },
       [&](const SweepAnswer& a) {
         const std::string got = a.status == 201 ? a.body["id"].get<std::string>() : store_->LastShareID();
         return Stored(BlobKind::kShare, got, "", ct);
       }},
      {"post a signed message", 201,
       [&] {
         const std::string inbox = fresh_recipient();
         return Signed(sender, "POST", inbox, BlobBody(ct));
       },
       [&](const SweepAnswer&) {
         auto list = Beneath().ListInbox(agent.id, NowSeconds());
         if (!list || list->size() > 1) return Effect::kPartial;
         if (list->empty()) return Effect::kNone;
         return Stored(BlobKind::kMessage, list->front().ID, agent.id, ct);
       }},
      {"register an agent", 200,
       [&] {
         agent = TestAgent();
         return Signed(agent, "POST", "/v1/agents", agent.RegistrationBody());
       },
       [&](const SweepAnswer&) {
         auto got = Beneath().GetAgent(agent.id);
         if (!got) return Effect::kPartial;
         if (!*got) return Effect::kNone;
         return (*got)->SignPub == agent.pub && (*got)->AgeRecipient == agent.recipient ? Effect::kWhole
                                                                                        : Effect::kPartial;
       }},
      // For the reads that burn and the deletes, the effect is the blob gone.
      {"fetch and burn a message", 200,
       [&] {
         std::tie(id, token) = Upload(fresh_recipient(), ct, true, &sender);
         return Signed(agent, "GET", "/v1/inbox/" + id);
       },
       [&](const SweepAnswer& a) {
         if (a.status == 200 && base::JsonBytes(a.body, "ciphertext").value_or(base::Bytes()) != ct) {
           return Effect::kPartial;
         }
         return InboxSize(agent.id) == 0 ? Effect::kWhole : Effect::kNone;
       }},
      {"fetch and burn a share", 200,
       [&] {
         std::tie(id, token) = Upload("/v1/shares", ct, true);
         return Request{"GET", "/v1/shares/" + id, "", {}};
       },
       [&](const SweepAnswer& a) {
         if (a.status == 200 && base::JsonBytes(a.body, "ciphertext").value_or(base::Bytes()) != ct) {
           return Effect::kPartial;
         }
         const Effect left = Stored(BlobKind::kShare, id, "", ct);
         return left == Effect::kWhole ? Effect::kNone : left == Effect::kNone ? Effect::kWhole : left;
       }},
      {"delete a message, signed", 204,
       [&] {
         std::tie(id, token) = Upload(fresh_recipient(), ct, false, &sender);
         return Signed(agent, "DELETE", "/v1/inbox/" + id);
       },
       [&](const SweepAnswer&) { return InboxSize(agent.id) == 0 ? Effect::kWhole : Effect::kNone; }},
      {"delete a share with its token", 204,
       [&] {
         std::tie(id, token) = Upload("/v1/shares", ct, false);
         return Request{"DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", token}}};
       },
       [&](const SweepAnswer&) {
         const Effect left = Stored(BlobKind::kShare, id, "", ct);
         return left == Effect::kWhole ? Effect::kNone : left == Effect::kNone ? Effect::kWhole : left;
       }},
  };

  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    bool through = false;
    int faults = 0;
    for (int n = 1; n <= 20 && !through; ++n) {
      SCOPED_TRACE("fault on store call " + std::to_string(n));
      const Request req = flow.prepare();
      if (::testing::Test::HasFatalFailure()) return;
      store_->FailCall(n);
      const SweepAnswer first = Send(req);
      store_->Disarm();
      const std::string failed = store_->Failed();
      if (failed.empty()) {
        // Fewer than n calls: the request ran untouched, and is the success.
        through = true;
        EXPECT_EQ(first.status, flow.ok) << first.raw;
        EXPECT_EQ(flow.effect(first), Effect::kWhole);
        continue;
      }
      ++faults;
      SCOPED_TRACE("the failed call: " + failed);
      EXPECT_EQ(first.status, 500) << first.raw;
      EXPECT_EQ(first.raw, R"({"error":"store error"})");
      const Effect after = flow.effect(first);
      // A burnt blob that went to nobody would be lost, and a deleted one
      // would be a delete the client was told had failed: every flow's
      // write is its last store call, so a fault leaves none of it.
      EXPECT_EQ(after, Effect::kNone) << EffectName(after);
      // The same request again, signature and nonce included, once the
      // fault is gone.
      const SweepAnswer again = Send(req);
      EXPECT_EQ(again.status, flow.ok) << again.raw;
      EXPECT_EQ(flow.effect(again), Effect::kWhole) << "after the retry";
      EXPECT_EQ(Send({"GET", "/healthz", "", {}}).status, 200);
    }
    EXPECT_TRUE(through) << "still failing after 20 calls";
    EXPECT_GE(faults, 1) << "the request made no store call";
  }
}

// A post whose store step may have written before it failed keeps its
// nonce: a copy of the request must not deliver the message a second time.
TEST_P(FaultSweepTest, APostThatMayHaveBeenStoredIsNotTakenTwice) {
  const base::Bytes ct = AgeFile(300);
  TestAgent sender, agent;
  Register(sender);
  Register(agent);
  const Request req = Signed(sender, "POST", "/v1/agents/" + agent.id + "/inbox", BlobBody(ct));
  store_->LoseTheNextPostsAnswer();
  const SweepAnswer first = Send(req);
  store_->Disarm();
  EXPECT_EQ(first.status, 503) << first.raw;
  EXPECT_EQ(InboxSize(agent.id), 1u);
  // Its signature is spent, so the copy counts as unsigned, and this
  // relay takes no unsigned posts.
  const SweepAnswer again = Send(req);
  EXPECT_EQ(again.status, 429) << again.raw;
  EXPECT_EQ(again.raw,
            R"({"error":"inbox holds as many unsigned messages as it takes; sign the post as a registered agent"})");
  EXPECT_EQ(InboxSize(agent.id), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, FaultSweepTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qiv::relay
