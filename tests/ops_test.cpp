// The inbox operations against a real qiv-relay: replayed and stale copies
// of a message are refused and removed, the sender signs its posts (so a
// flood of unsigned posts cannot lock it out), and a purge removes what
// cannot be opened while keeping every message that can.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "age/keys.h"
#include "client/client.h"
#include "crypto/crypto.h"
#include "envelope/envelope.h"
#include "identity/identity.h"
#include "identity/read_record.h"
#include "ops/ops.h"
#include "support/fake_http.h"
#include "support/redis_server.h"
#include "support/relay_data.h"
#include "support/relay_harness.h"
#include "support/test_support.h"

namespace qiv::ops {
namespace {

using namespace std::chrono_literals;

base::Context Ctx() { return base::Context::WithTimeout(30s); }

// What opening junk, or a message sealed for others, says.
const std::string kJunk = "envelope: decrypt: malformed age header: header is truncated";
const std::string kNoMatch =
    "envelope: decrypt: identity did not match any of the recipients: incorrect identity for recipient block";

struct Agent {
  Ops ops;
  std::string id;
  identity::Identity keys;
};

class InboxOpsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    testing::RelayOptions opts{GetParam() == "sqlite", "", Args(), {}, ""};
    if (GetParam() == "redis") {
      std::string why;
      testing::RedisServer* redis = testing::SharedRedis(&why);
      if (redis == nullptr) GTEST_SKIP() << "no redis-server for the redis store: " << why;
      ASSERT_EQ(redis->Command("FLUSHALL"), "+OK");
      opts.store = redis->URL();
    }
    relay_ = std::make_unique<testing::RelayProcess>(opts);
    ASSERT_TRUE(relay_->ok()) << relay_->error();
  }
  virtual std::vector<std::string> Args() { return {}; }

  Agent Make(const std::string& name) {
    Agent a{Ops{relay_->BaseURL(), tmp_ / name}, "", {}};
    auto reg = a.ops.Setup(Ctx());
    EXPECT_TRUE(reg) << reg.error().message();
    auto keys = identity::Load(a.ops.Dir);
    EXPECT_TRUE(keys);
    a.keys = *keys;
    a.id = a.keys.ID();
    return a;
  }
  // Posts a ciphertext into an inbox as anyone can: unsigned.
  std::string PostRaw(const std::string& to, const base::Bytes& ct, bool burn = false) {
    auto r = client::New(relay_->BaseURL()).PostMessage(Ctx(), to, ct, 0ns, burn);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : "";
  }
  // Ed25519 signatures are deterministic: two envelopes with the same
  // sender, recipients, second and content are the same envelope, so each
  // test message carries content of its own.
  base::Bytes Seal(const Agent& from, const std::vector<const Agent*>& to, base::Instant at) {
    const std::string content = "hello " + std::to_string(++sealed_);
    std::vector<std::string> ids;
    std::vector<age::X25519Recipient> rcpts;
    for (const Agent* a : to) {
      ids.push_back(a->id);
      rcpts.push_back(a->keys.AgeID.Recipient());
    }
    auto sealed = envelope::SealMessage(from.keys.Sender(), ids, content, rcpts, at);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : base::Bytes();
  }
  std::vector<std::string> InboxIDs(const Agent& a) {
    std::vector<std::string> ids;
    auto list = a.ops.Inbox(Ctx());
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return ids;
    for (const auto& m : *list) ids.push_back(m.ID);
    return ids;
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::RelayProcess> relay_;
  int sealed_ = 0;
};

// A co-recipient posts its own copy again into bob's inbox: the same
// envelope, signature and all. Bob reads the first copy; the second is
// refused and removed. A copy read with keep may be read again.
TEST_P(InboxOpsTest, AReplayedCopyIsRefusedAndDeleted) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  SendResult sent;
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id, carol.id}, "for both of you", 0ns, false, sent));
  ASSERT_EQ(sent.Delivered.size(), 2u);
  auto carols = client::New(relay_->BaseURL(), &carol.keys).GetMessage(Ctx(), sent.Delivered[1].MessageID);
  ASSERT_TRUE(carols) << carols.error().message();
  const std::string replay = PostRaw(bob.id, carols->Ciphertext);

  auto first = bob.ops.Read(Ctx(), sent.Delivered[0].MessageID, true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Content, "for both of you");
  auto again = bob.ops.Read(Ctx(), sent.Delivered[0].MessageID, false);
  ASSERT_TRUE(again) << "the copy read with keep, read again: " << again.error().message();

  auto second = bob.ops.Read(Ctx(), replay, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "message refused: a copy of a message already read (replayed); it was deleted from the relay");
  EXPECT_TRUE(InboxIDs(bob).empty());
  // Carol has read nothing yet: her own copy opens.
  EXPECT_TRUE(carol.ops.Read(Ctx(), sent.Delivered[1].MessageID, false));
}

// The relay names message ids: a copy read and deleted that the relay
// serves again under the same id is a replay, not the same copy. A relay
// in front of the real one keeps what it served and serves it again.
TEST_P(InboxOpsTest, ACopyReadAndDeletedComesBackUnderItsIdAsAReplay) {
  std::map<std::string, std::string> served;
  std::mutex mu;
  testing::FakeServer bent([&](const testing::RawRequest& r) -> std::optional<std::string> {
    std::string answer = testing::Forward(relay_->port(), r);
    std::lock_guard lock(mu);
    if (r.method != "GET" || !r.target.starts_with("/v1/inbox/")) return answer;
    if (answer.starts_with("HTTP/1.1 200")) served[r.target] = answer;
    if (answer.starts_with("HTTP/1.1 404") && served.contains(r.target)) return served[r.target];
    return answer;
  });
  Agent alice = Make("alice"), bob = Make("bob");
  bob.ops.Server = bent.URL();
  SendResult sent;
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id}, "once", 0ns, false, sent));
  const std::string id = sent.Delivered[0].MessageID;
  auto first = bob.ops.Read(Ctx(), id, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Deleted);
  auto again = bob.ops.Read(Ctx(), id, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "message refused: a copy of a message already read (replayed); it was deleted from the relay");
}

// Messages whose sent time lies outside the window the record covers.
TEST_P(InboxOpsTest, MessagesOutsideTheWindowAreRefusedAndDeleted) {
  Agent alice = Make("alice"), bob = Make("bob");
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(base::Now());
  struct Case {
    base::Instant sent;
    std::string want;
  };
  const Case cases[] = {
      {now - identity::kMessageLifetime - identity::kMessageClockSkew - 10s,
       "longer ago than a relay keeps a message, so it may be a replay"},
      {now + identity::kMessageClockSkew + 60s, "further ahead of this clock than 15m0s"},
  };
  for (const Case& c : cases) {
    const std::string id = PostRaw(bob.id, Seal(alice, {&bob}, c.sent));
    auto r = bob.ops.Read(Ctx(), id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message refused: sent at " + base::FormatRFC3339Seconds(base::UnixSeconds(c.sent)) +
                                       ", " + c.want + "; it was deleted from the relay");
    EXPECT_TRUE(InboxIDs(bob).empty());
  }
  // Just inside the window on either side.
  for (const auto at : {now - identity::kMessageLifetime, now + identity::kMessageClockSkew - 60s}) {
    const std::string id = PostRaw(bob.id, Seal(alice, {&bob}, at));
    auto r = bob.ops.Read(Ctx(), id, false);
    EXPECT_TRUE(r) << r.error().message();
  }
}

// A purge deletes what cannot be shown, with the reason, and keeps the rest;
// a relay that does not answer deletes nothing.
TEST_P(InboxOpsTest, PurgeRemovesWhatCannotBeOpenedAndKeepsTheRest) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  const std::string junk = PostRaw(bob.id, testing::AgeFile(50));
  const std::string for_carol = PostRaw(bob.id, Seal(alice, {&carol}, base::Now()));
  const base::Bytes twice = Seal(alice, {&bob}, base::Now());
  const std::string read_copy = PostRaw(bob.id, twice);
  ASSERT_TRUE(bob.ops.Read(Ctx(), read_copy, true));
  const std::string replay = PostRaw(bob.id, twice);
  const std::string good = PostRaw(bob.id, Seal(alice, {&bob}, base::Now()));
  const std::string burn = PostRaw(bob.id, testing::AgeFile(50), true);

  auto r = bob.ops.Purge(Ctx());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> deleted, kept;
  for (const auto& m : r->Deleted) deleted.push_back(m.ID + ": " + m.Reason);
  for (const auto& m : r->Kept) kept.push_back(m.ID + ": " + m.Reason);
  EXPECT_EQ(deleted, (std::vector<std::string>{
                         junk + ": " + kJunk,
                         for_carol + ": " + kNoMatch,
                         replay + ": a copy of a message already read (replayed)",
                     }));
  EXPECT_EQ(kept, (std::vector<std::string>{read_copy + ": ", good + ": ",
                                            burn + ": burn-after-read: opening it would delete it; read it to open it"}));
  EXPECT_EQ(InboxIDs(bob), (std::vector<std::string>{read_copy, good, burn}));

  ASSERT_EQ(relay_->Stop(), 0);
  auto down = bob.ops.Purge(Ctx());
  EXPECT_FALSE(down);
  ASSERT_TRUE(relay_->Restart());
  if (GetParam() != "memory") {
    EXPECT_EQ(InboxIDs(bob).size(), 3u);
  }
}

// A relay or its proxy that is busy (503), or that cut a wait short (502,
// 504, as a proxy whose read timeout is shorter than the wait does), has
// not refused it: the wait goes on and asks again.
TEST(WaitInboxTest, BusyOrCutWaitsAreAskedAgain) {
  std::atomic<int> asked{0};
  testing::FakeServer relay([&](const testing::RawRequest& r) -> std::optional<std::string> {
    if (!r.target.starts_with("/v1/inbox?wait=")) return testing::Answer(404, "Not Found", R"({"error":"not found"})");
    switch (asked++) {
      case 0: return testing::Answer(504, "Gateway Time-out", "<html>gateway timeout</html>");
      case 1: return testing::Answer(503, "Service Unavailable", R"({"error":"too many waiting requests; try again later"})");
      case 2: return testing::Answer(502, "Bad Gateway", "");
      default:
        return testing::Answer(200, "OK", R"({"messages":[{"id":"m1","size":3,"burn_after_read":false,)"
                                          R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00Z"}]})");
    }
  });
  testing::TempDir tmp;
  Ops o{relay.URL(), tmp / "bob"};
  ASSERT_TRUE(o.Init());
  auto list = o.WaitInbox(Ctx(), 30s);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "m1");
  EXPECT_EQ(asked.load(), 4);
  // Any other refusal ends the wait with it.
  testing::FakeServer refusing([](const testing::RawRequest&) {
    return std::optional<std::string>(testing::Answer(401, "Unauthorized", R"({"error":"unknown agent"})"));
  });
  o.Server = refusing.URL();
  auto refused = o.WaitInbox(Ctx(), 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "server: 401 unknown agent");
}

// A caller's checks see what the listing says of a message before it is
// fetched, and what it holds before it is deleted: refused at either
// point, the message stays in the inbox (a burn-after-read one unfetched).
TEST_P(InboxOpsTest, ChecksRefuseBeforeAnythingIsDeleted) {
  Agent alice = Make("alice"), bob = Make("bob");
  SendResult burn, plain;
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id}, "burn after reading", 0ns, true, burn));
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id}, "keep me", 0ns, false, plain));
  const std::string burn_id = burn.Delivered[0].MessageID, plain_id = plain.Delivered[0].MessageID;
  auto listed = bob.ops.Inbox(Ctx());
  ASSERT_TRUE(listed);
  std::map<std::string, std::int64_t> sizes;
  for (const auto& m : *listed) sizes[m.ID] = m.Size;

  std::vector<std::pair<std::int64_t, bool>> seen;
  const BeforeFetch refuse_before = [&](std::int64_t size, bool b) {
    seen.emplace_back(size, b);
    return base::Status(base::Fail("too large, not opened"));
  };
  auto r = bob.ops.Read(Ctx(), burn_id, false, refuse_before, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too large, not opened");
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{{sizes[burn_id], true}}));

  std::vector<std::string> shown;
  const AfterFetch<ReadResult> refuse_after = [&](const ReadResult& m) {
    shown.push_back(m.Content + (m.Deleted ? " (gone)" : " (kept)"));
    return base::Status(base::Fail("not shown"));
  };
  r = bob.ops.Read(Ctx(), plain_id, false, nullptr, refuse_after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not shown");
  EXPECT_EQ(shown, (std::vector<std::string>{"keep me (kept)"}));
  auto ids = InboxIDs(bob);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{burn_id, plain_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // Both open once nothing refuses; the burn-after-read one is gone after.
  seen.clear();
  const BeforeFetch accept = [&](std::int64_t size, bool b) {
    seen.emplace_back(size, b);
    return base::Status();
  };
  auto opened = bob.ops.Read(Ctx(), burn_id, false, accept, [](const ReadResult&) { return base::Status(); });
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Content, "burn after reading");
  EXPECT_TRUE(opened->Deleted);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{{sizes[burn_id], true}}));
  auto kept = bob.ops.Read(Ctx(), plain_id, false);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Content, "keep me");
  EXPECT_TRUE(InboxIDs(bob).empty());
}

// A fetch with checks asks the relay's meta route first; a relay that does
// not know the route (404, 405) is fetched from unasked, one that leaves the
// size out gives the check -1, any other failure ends it before the share is
// fetched.
TEST(FetchChecksTest, TheMetaRouteIsAskedFirst) {
  const age::X25519Identity key = envelope::NewLinkKey();
  const std::vector<age::X25519Recipient> rcpt{key.Recipient()};
  auto ct = envelope::Encrypt(base::AsBytes(std::string_view("the content")), rcpt);
  ASSERT_TRUE(ct);
  const std::string blob = R"({"id":"s1","ciphertext":")" + base::Base64Std(*ct) + R"(","burn_after_read":true})";
  const struct {
    std::string meta;                 // the meta route's answer
    bool refuse;                      // the before check refuses
    std::string seen;                 // what the before check was given, "" when not called
    std::string error;                // "" when the content is returned
    bool fetched;                     // the share itself was asked for
  } cases[] = {
      {testing::Answer(200, "OK", R"({"burn_after_read":true,"expires_at":"2026-01-02T03:04:05Z","size":4321})"), true,
       "4321 burn", "refused", false},
      {testing::Answer(200, "OK", R"({"burn_after_read":false,"size":0})"), false, "0 keep", "", true},
      {testing::Answer(200, "OK", R"({"burn_after_read":true})"), true, "-1 burn", "refused", false},
      {testing::Answer(200, "OK", R"({"burn_after_read":false})"), false, "-1 keep", "", true},
      {testing::Answer(404, "Not Found", R"({"error":"not found"})"), true, "", "", true},
      {testing::Answer(405, "Method Not Allowed", ""), true, "", "", true},
      {testing::Answer(500, "Internal Server Error", R"({"error":"store failed"})"), false, "", "server: 500 store failed", false},
      {testing::Answer(200, "OK", R"({"size":-5})"), false, "",
       R"(relay answer refused: field "size" is not a byte count (its value is not shown))", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    testing::FakeServer relay([&](const testing::RawRequest& r) -> std::optional<std::string> {
      if (r.target == "/v1/shares/s1/meta") return c.meta;
      if (r.target == "/v1/shares/s1") return testing::Answer(200, "OK", blob);
      return testing::Answer(404, "Not Found", R"({"error":"not found"})");
    });
    Ops o{relay.URL(), ""};
    std::string seen;
    const BeforeFetch before = [&](std::int64_t size, bool burn) {
      seen = std::to_string(size) + (burn ? " burn" : " keep");
      return c.refuse ? base::Status(base::Fail("refused")) : base::Status();
    };
    auto got = o.Fetch(Ctx(), envelope::FormatLink(relay.URL(), "s1", key), before,
                       [](const FetchResult& r) { return base::Status(r.Burned ? base::Status() : base::Fail("not burned")); });
    EXPECT_EQ(seen, c.seen);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(base::AsText(got->Content), "the content");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    std::vector<std::string> targets;
    for (const auto& r : relay.Requests()) targets.push_back(r.method + " " + r.target);
    std::vector<std::string> want{"GET /v1/shares/s1/meta"};
    if (c.fetched) want.push_back("GET /v1/shares/s1");
    EXPECT_EQ(targets, want);
  }
}

// Sets environment variables for one test (null: unset) and puts them back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      if (value != nullptr) {
        ::setenv(name.c_str(), value, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Link shares and retracting a sent message need no identity: they work
// where no identity directory can be found, while an operation that needs
// one says why there is none.
TEST(OpsWithoutIdentity, OnlyTheOperationsThatNeedAnIdentityLookForIt) {
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  testing::TempDir tmp;
  Ops alice{relay.BaseURL(), tmp / "alice"};
  ASSERT_TRUE(alice.Setup(Ctx()));
  SendResult sent;
  ASSERT_TRUE(alice.Send(Ctx(), {alice.Whoami()->AgentID}, "to retract", 0ns, false, sent));
  ASSERT_EQ(sent.Delivered.size(), 1u);

  const ScopedEnv env({{"QIV_HOME", nullptr}, {"XDG_CONFIG_HOME", "relative/dir"}});
  const Ops o = New(relay.BaseURL());
  auto shared = o.Share(Ctx(), "no identity needed", 0ns, false);
  ASSERT_TRUE(shared) << shared.error().message();
  auto fetched = o.Fetch(Ctx(), shared->Link);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(base::AsText(fetched->Content), "no identity needed");
  std::string id;
  auto deleted = o.DeleteShare(Ctx(), shared->Link, shared->DeleteToken, id);
  EXPECT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(id, shared->ID);
  auto retracted = o.Retract(Ctx(), sent.Delivered[0].MessageID, sent.Delivered[0].DeleteToken);
  EXPECT_TRUE(retracted) << retracted.error().message();

  const std::string why = "path in $XDG_CONFIG_HOME is relative";
  EXPECT_EQ(o.IdentityDir().error().message(), why);
  EXPECT_EQ(o.Whoami().error().message(), why);
  EXPECT_EQ(o.Init().error().message(), why);
  EXPECT_EQ(o.ContactsList().error().message(), why);
  EXPECT_EQ(o.Inbox(Ctx()).error().message(), why);
  EXPECT_EQ(o.Setup(Ctx()).error().message(), why);
  // Ops given a directory never look at the environment.
  EXPECT_EQ(alice.IdentityDir().value(), tmp / "alice");
  EXPECT_TRUE(alice.Whoami());
}

// Replies and attachments, against one relay with the memory store.
class ConversationOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay_.ok()) << relay_.error(); }
  Agent Make(const std::string& name) {
    Agent a{Ops{relay_.BaseURL(), tmp_ / name}, "", {}};
    auto reg = a.ops.Setup(Ctx());
    EXPECT_TRUE(reg) << reg.error().message();
    auto keys = identity::Load(a.ops.Dir);
    EXPECT_TRUE(keys);
    a.keys = *keys;
    a.id = a.keys.ID();
    return a;
  }
  SendResult Send(const Agent& from, const std::vector<std::string>& to, const std::string& content,
                  const SendOptions& opts, bool burn = false) {
    SendResult r;
    auto s = from.ops.Send(Ctx(), to, content, 0ns, burn, opts, r);
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }
  ReadResult Read(const Agent& who, const std::string& id) {
    auto r = who.ops.Read(Ctx(), id, false);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ReadResult{};
  }
  static SendOptions Reply(std::string to, bool all = false, std::string thread = "") {
    SendOptions o;
    o.ReplyTo = std::move(to);
    o.ReplyAll = all;
    o.Thread = std::move(thread);
    return o;
  }
  static SendOptions Attach(std::vector<AttachmentFile> files) {
    SendOptions o;
    o.Attachments = std::move(files);
    return o;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  testing::RelayProcess relay_;
  testing::TempDir tmp_;
};

TEST_F(ConversationOpsTest, RepliesAnswerByRefInTheSameThread) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  const SendResult q = Send(alice, {bob.id, carol.id}, "which release?", {});
  ASSERT_EQ(q.Delivered.size(), 2u);
  EXPECT_TRUE(envelope::ValidRef(q.Thread)) << q.Thread;
  const ReadResult bq = Read(bob, q.Delivered[0].MessageID);
  EXPECT_EQ(bq.Ref, q.Ref);
  EXPECT_EQ(bq.Thread, q.Thread);
  EXPECT_EQ(bq.InReplyTo, "");
  const ReadResult cq = Read(carol, q.Delivered[1].MessageID);
  EXPECT_EQ(cq.Ref, q.Ref);  // another copy, the same ref

  // Bob answers by the relay id of his copy, which the read deleted.
  const SendResult a = Send(bob, {}, "1.4", Reply(q.Delivered[0].MessageID));
  ASSERT_EQ(a.Delivered.size(), 1u);
  EXPECT_EQ(a.Delivered[0].To, alice.id);
  EXPECT_EQ(a.Thread, q.Thread);
  const ReadResult aa = Read(alice, a.Delivered[0].MessageID);
  EXPECT_EQ(aa.From, bob.id);
  EXPECT_EQ(aa.InReplyTo, q.Ref);
  EXPECT_EQ(aa.Thread, q.Thread);
  EXPECT_EQ(aa.Ref, a.Ref);

  // Carol answers everyone by the ref: the sender and the other recipient,
  // not herself, and an explicit recipient besides.
  Agent dave = Make("dave");
  const SendResult all = Send(carol, {dave.id}, "agreed", Reply(q.Ref, true));
  std::vector<std::string> reached;
  for (const auto& d : all.Delivered) reached.push_back(d.To);
  EXPECT_EQ(reached, (std::vector<std::string>{alice.id, bob.id, dave.id}));
  const ReadResult dr = Read(dave, all.Delivered[2].MessageID);
  EXPECT_EQ(dr.InReplyTo, q.Ref);
  EXPECT_EQ(dr.Thread, q.Thread);
  EXPECT_EQ(dr.To, Sorted({alice.id, bob.id, dave.id}));

  // The sender of the question answers her own message, to everyone it
  // went to; a thread named explicitly wins over the question's.
  const SendResult own = Send(alice, {}, "thanks", Reply(q.Ref, true, "release-1.4"));
  reached.clear();
  for (const auto& d : own.Delivered) reached.push_back(d.To);
  EXPECT_EQ(Sorted(reached), Sorted({bob.id, carol.id}));
  EXPECT_EQ(own.Thread, "release-1.4");
  const auto to_bob = std::find_if(own.Delivered.begin(), own.Delivered.end(), [&](const Delivery& d) { return d.To == bob.id; });
  ASSERT_NE(to_bob, own.Delivered.end());
  EXPECT_EQ(Read(bob, to_bob->MessageID).Thread, "release-1.4");

  const auto waiting = [&] {
    auto l = alice.ops.Inbox(Ctx());
    EXPECT_TRUE(l);
    return l ? l->size() : 0u;
  };
  const std::size_t before = waiting();
  SendResult none;
  const struct {
    SendOptions opts;
    std::string err;
  } refused[] = {
      {Reply("nope"),
       "reply to \"nope\": no such message on this machine (reply to a message read here or sent from here, by its "
       "message id or ref)"},
      // Dave was not sent the question: its ref means nothing on his machine.
      {Reply(q.Ref),
       "reply to \"" + q.Ref + "\": no such message on this machine (reply to a message read here or sent from here, "
       "by its message id or ref)"},
      {Reply("", false, "has space"), "thread must be 1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\""},
      {Attach({{"../etc", "text/plain", "x"}}),
       "attachment name \"../etc\" is not a plain file name (1 to 255 bytes of UTF-8, no \"/\", no control characters)"},
      {Attach({{"a.txt", "text", "x"}}), "attachment \"a.txt\": \"text\" is not a media type"},
  };
  for (const auto& c : refused) {
    auto s = dave.ops.Send(Ctx(), {alice.id}, "x", 0ns, false, c.opts, none);
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().message(), c.err);
  }
  EXPECT_EQ(waiting(), before);
}

TEST_F(ConversationOpsTest, AttachmentsTravelAsCheckedShares) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  std::string binary(3000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 1);
  const std::vector<AttachmentFile> files{{"notes.md", MediaTypeOf("notes.md", "# hi\n"), "# hi\n"},
                                          {"blob", MediaTypeOf("blob", binary), binary}};
  const SendResult sent = Send(alice, {bob.id}, "see attached", Attach(files), true);
  ASSERT_EQ(sent.Attachments.size(), 2u);
  EXPECT_EQ(sent.Attachments[1].Name, "blob");
  const ReadResult r = Read(bob, sent.Delivered[0].MessageID);
  ASSERT_EQ(r.Attachments.size(), 2u);
  const struct {
    std::string name, type, content;
  } want[] = {{"notes.md", "text/markdown", "# hi\n"}, {"blob", "application/octet-stream", binary}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Attachment& a = r.Attachments[i];
    EXPECT_EQ(a.Name, want[i].name);
    EXPECT_EQ(a.Type, want[i].type);
    EXPECT_EQ(a.Size, static_cast<std::int64_t>(want[i].content.size()));
    EXPECT_EQ(a.SHA256, base::HexLower(crypto::Sha256(want[i].content)));
    EXPECT_NE(a.Link.find("/s/" + sent.Attachments[i].ID + "#"), std::string::npos);
    auto got = bob.ops.FetchAttachment(Ctx(), a);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(base::AsText(*got), want[i].content);
    // Burn-after-read like the message: it went to one recipient alone.
    auto again = bob.ops.FetchAttachment(Ctx(), a);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "attachment " + base::Quote(a.Name) + ": share not found (expired, deleted or already burned)");
  }

  // To two recipients a burn-after-read message's attachments are not
  // burnt by the first fetch. A share that does not hold what the sender
  // signed is refused: another share under the same key, and a signed
  // size that differs.
  const SendResult two = Send(alice, {bob.id, carol.id}, "for both", Attach({files[0]}), true);
  const Attachment a = Read(carol, two.Delivered[1].MessageID).Attachments.at(0);
  ASSERT_TRUE(carol.ops.FetchAttachment(Ctx(), a));
  ASSERT_TRUE(carol.ops.FetchAttachment(Ctx(), a));
  auto key = envelope::ParseLink(a.Link);
  ASSERT_TRUE(key);
  const std::vector<age::X25519Recipient> rcpt{key->Key.Recipient()};
  auto forged = envelope::Encrypt(base::AsBytes(std::string_view("# HI\n")), rcpt);
  ASSERT_TRUE(forged);
  auto other = client::New(relay_.BaseURL()).CreateShare(Ctx(), *forged, 0ns, false);
  ASSERT_TRUE(other) << other.error().message();
  Attachment swapped = a;
  swapped.Link = envelope::FormatLink(relay_.BaseURL(), other->ID, key->Key);
  auto refused = carol.ops.FetchAttachment(Ctx(), swapped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "attachment \"notes.md\": the share's content does not match the SHA-256 the sender signed");
  Attachment longer = a;
  longer.Size = 6;
  refused = carol.ops.FetchAttachment(Ctx(), longer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "attachment \"notes.md\": the share holds 5 bytes, not the 6 the sender signed");
}

TEST(MediaTypes, ByExtensionElseByContent) {
  const struct {
    std::string name, content, type;
  } cases[] = {
      {"a.txt", "", "text/plain"},           {"README.MD", "", "text/markdown"},
      {"x.json", "{}", "application/json"},  {"p.PNG", "\x89PNG", "image/png"},
      {"p.jpeg", "", "image/jpeg"},          {"d.pdf", "%PDF", "application/pdf"},
      {"t.tar.gz", "", "application/gzip"},  {"Makefile", "all:\n", "text/plain"},
      {".bashrc", "x", "text/plain"},        {"noext", std::string("\xff\xfe", 2), "application/octet-stream"},
      {"odd.unknown", "text", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaTypeOf(c.name, c.content), c.type) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Stores, InboxOpsTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

// The relay's default caps: a thousand unsigned posts fill only the share
// unsigned posts have; the sender's signed post still gets in. One sender
// at its own share is refused while another gets in.
class SignedPostTest : public InboxOpsTest {
 protected:
  std::vector<std::string> Args() override { return {"--max-inbox-per-sender", "2"}; }
};

TEST_P(SignedPostTest, AFloodOfUnsignedPostsDoesNotStopASender) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  const base::Bytes junk = testing::AgeFile(20);
  int refused = 0;
  const client::Client anyone = client::New(relay_->BaseURL());
  for (int i = 0; i < 1000; ++i) {
    auto r = anyone.PostMessage(Ctx(), bob.id, junk, 0ns, false);
    if (!r) ++refused;
  }
  EXPECT_EQ(refused, 900);
  SendResult sent;
  auto s = alice.ops.Send(Ctx(), {bob.id}, "real work", 0ns, false, sent);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id}, "more", 0ns, false, sent));
  auto third = alice.ops.Send(Ctx(), {bob.id}, "too much", 0ns, false, sent);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "deliver to " + bob.id +
                                         ": server: 429 inbox holds as many messages from this sender as it takes");
  EXPECT_TRUE(carol.ops.Send(Ctx(), {bob.id}, "mine", 0ns, false, sent));

  auto purged = bob.ops.Purge(Ctx());
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(purged->Deleted.size(), 100u);
  EXPECT_EQ(purged->Kept.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, SignedPostTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qiv::ops
