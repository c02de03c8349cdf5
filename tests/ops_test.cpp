// The inbox operations against a real qiv-relay: replayed and stale copies
// of a message are refused and removed, the sender signs its posts (so a
// flood of unsigned posts cannot lock it out), and a purge removes what
// cannot be opened while keeping every message that can.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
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
#include "ops/cursor.h"
#include "ops/ops.h"
#include "ops/tokens.h"
#include "support/fake_http.h"
#include "support/redis_server.h"
#include "support/relay_data.h"
#include "support/relay_harness.h"
#include "support/test_support.h"

namespace qiv::ops {
namespace {

using namespace std::chrono_literals;

// Makes a new context at each call, so the 30 seconds count for that one operation and not for the
// test as a whole.
base::Context Ctx() { return base::Context::WithTimeout(30s); }

// What opening junk, or a message sealed for others, says.
const std::string kJunk = "envelope: decrypt: malformed age header: header is truncated";
const std::string kNoMatch =
    "envelope: decrypt: identity did not match any of the recipients: incorrect identity for recipient block";

// One participant: the operations under test, its id, and its keys loaded from disk. The keys let
// a test seal envelopes or call the relay client directly, going round Ops where Ops would record
// or delete something.
struct Agent {
  Ops ops;
  std::string id;
  identity::Identity keys;
};

// Runs each test against a real relay process, once per store. The parameter names the store, and
// each test gets a fixture of its own with a new directory and a new relay.
class InboxOpsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // "sqlite" sets the first option and "redis" replaces the store with a URL below. "memory"
    // matches neither comparison, so it runs with both left as they are here.
    testing::RelayOptions opts{GetParam() == "sqlite", "", Args(), {}, ""};
    if (GetParam() == "redis") {
      std::string why;
      testing::RedisServer* redis = testing::SharedRedis(&why);
      if (redis == nullptr) GTEST_SKIP() << "no redis-server for the redis store: " << why;
      // The redis server outlives a single test, so its data is wiped before the relay starts;
      // otherwise messages and registrations of an earlier test would show up in this one.
      ASSERT_EQ(redis->Command("FLUSHALL"), "+OK");
      opts.store = redis->URL();
    }
    relay_ = std::make_unique<testing::RelayProcess>(opts);
    ASSERT_TRUE(relay_->ok()) << relay_->error();
  }
  // Extra relay arguments for a derived fixture. SetUp calls it, not the constructor, so the
  // override of the derived class is the one that runs.
  virtual std::vector<std::string> Args() { return {}; }

  // Setup has to come first: it fills the directory that identity::Load then reads. The id is
  // taken from the loaded keys, so it belongs to the identity that Ops uses.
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
    // The client is built without keys, which is what leaves the post unsigned. A refused post
    // marks the test failed and returns an empty id.
    auto r = client::New(relay_->BaseURL()).PostMessage(Ctx(), to, ct, 0ns, burn);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : "";
  }
  // Ed25519 signatures are deterministic: two envelopes with the same
  // sender, recipients, second and content are the same envelope, so each
  // test message carries content of its own.
  base::Bytes Seal(const Agent& from, const std::vector<const Agent*>& to, base::Instant at) {
    // The counter makes the first envelope of a test say "hello 1" and the next "hello 2", so two
    // sealed in the same second by the same sender still differ. A test that wants a replay must
    // post one sealed result twice.
    const std::string content = "hello " + std::to_string(++sealed_);
    std::vector<std::string> ids;
    std::vector<age::X25519Recipient> rcpts;
    for (const Agent* a : to) {
      ids.push_back(a->id);
      rcpts.push_back(a->keys.AgeID.Recipient());
    }
    // Ids and age recipients were filled by the same loop, so they name the same agents in the
    // same order. Nothing here ties them to the inbox the envelope is later posted to, which lets
    // a test put a message for carol into bob's.
    auto sealed = envelope::SealMessage(from.keys.Sender(), ids, content, rcpts, at);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : base::Bytes();
  }
  // Keeps the order of the listing, which the purge test compares. A failed listing returns an
  // empty vector but also marks the test failed, so a check that the inbox is empty cannot pass
  // because of an error.
  std::vector<std::string> InboxIDs(const Agent& a) {
    std::vector<std::string> ids;
    auto list = a.ops.Inbox(Ctx());
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return ids;
    for (const auto& m : *list) ids.push_back(m.ID);
    return ids;
  }

  // Members are destroyed in reverse order, so the relay object goes before the temporary
  // directory that holds the agents' files.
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
  // Carol's copy is fetched with the plain client, not with Ops::Read, so it is neither recorded
  // as read nor deleted. The last check of this test needs it still there.
  auto carols = client::New(relay_->BaseURL(), &carol.keys).GetMessage(Ctx(), sent.Delivered[1].MessageID);
  ASSERT_TRUE(carols) << carols.error().message();
  const std::string replay = PostRaw(bob.id, carols->Ciphertext);

  // The third argument is keep: the copy stays on the relay, so the same id can be read once more
  // below. That second read passes false and removes it.
  auto first = bob.ops.Read(Ctx(), sent.Delivered[0].MessageID, true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Content, "for both of you");
  auto again = bob.ops.Read(Ctx(), sent.Delivered[0].MessageID, false);
  ASSERT_TRUE(again) << "the copy read with keep, read again: " << again.error().message();

  // This id has never been read, so the refusal must rest on the envelope itself and not on the id
  // the relay gave it.
  auto second = bob.ops.Read(Ctx(), replay, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "message refused: a copy of a message already read (replayed); it was deleted from the relay");
  // Both copies are gone by now: the original through the read without keep, the replay through
  // its refusal.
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
  // Forwards each request to the real relay and then decides whether to change the answer. The
  // lock is taken after forwarding, so it guards just the map of served answers and is not held
  // across the network call.
  testing::FakeServer bent([&](const testing::RawRequest& r) -> std::optional<std::string> {
    std::string answer = testing::Forward(relay_->port(), r);
    std::lock_guard lock(mu);
    // The trailing slash limits this to GETs of a single message. Listings pass through, and so do
    // deletions, so the real relay does delete the message.
    if (r.method != "GET" || !r.target.starts_with("/v1/inbox/")) return answer;
    if (answer.starts_with("HTTP/1.1 200")) served[r.target] = answer;
    // After the deletion the real relay answers 404 for the message. The stored 200 goes out in
    // its place, which brings the deleted copy back under its old id.
    if (answer.starts_with("HTTP/1.1 404") && served.contains(r.target)) return served[r.target];
    return answer;
  });
  Agent alice = Make("alice"), bob = Make("bob");
  // Switched after Make, so bob's Setup went to the real relay directly. From here on his reads
  // pass through the relay in front, while alice keeps posting to the real one.
  bob.ops.Server = bent.URL();
  SendResult sent;
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id}, "once", 0ns, false, sent));
  const std::string id = sent.Delivered[0].MessageID;
  auto first = bob.ops.Read(Ctx(), id, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Deleted);
  // The same id again, as with a kept copy, but here the first read deleted the message. That
  // difference is what turns a permitted second read into a replay.
  auto again = bob.ops.Read(Ctx(), id, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "message refused: a copy of a message already read (replayed); it was deleted from the relay");
}

// Messages whose sent time lies outside the window the record covers.
TEST_P(InboxOpsTest, MessagesOutsideTheWindowAreRefusedAndDeleted) {
  Agent alice = Make("alice"), bob = Make("bob");
  // Cut to whole seconds, so the sent times built from it have no fraction and match the text in
  // seconds that the refusal quotes.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(base::Now());
  struct Case {
    base::Instant sent;
    std::string want;
  };
  // The margins allow for time passing while the test runs. The old message only moves further out
  // of the window, so 10 seconds will do; the future one drifts towards it, so it starts a full
  // minute beyond the limit.
  const Case cases[] = {
      {now - identity::kMessageLifetime - identity::kMessageClockSkew - 10s,
       "longer ago than a relay keeps a message, so it may be a replay"},
      {now + identity::kMessageClockSkew + 60s, "further ahead of this clock than 15m0s"},
  };
  for (const Case& c : cases) {
    const std::string id = PostRaw(bob.id, Seal(alice, {&bob}, c.sent));
    // keep is true here, yet the message is deleted all the same: a refusal overrides the wish to
    // keep the copy.
    auto r = bob.ops.Read(Ctx(), id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "message refused: sent at " + base::FormatRFC3339Seconds(base::UnixSeconds(c.sent)) +
                                       ", " + c.want + "; it was deleted from the relay");
    EXPECT_TRUE(InboxIDs(bob).empty());
  }
  // Just inside the window on either side.
  for (const auto at : {now - identity::kMessageLifetime, now + identity::kMessageClockSkew - 60s}) {
    // With a skew of 15 minutes, the later of the two is dated 14 minutes ahead. The earlier one
    // is a full lifetime old and still has the whole skew to spare before the lower limit.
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
  // Sealed for carol alone but posted to bob, so it is a well-formed age file that none of his
  // keys can open. The junk above fails earlier, at the header.
  const std::string for_carol = PostRaw(bob.id, Seal(alice, {&carol}, base::Now()));
  const base::Bytes twice = Seal(alice, {&bob}, base::Now());
  // One envelope is posted twice and gets two ids. Reading the first with keep, before the second
  // is posted, records the envelope, so the purge must tell a read copy it may keep from a replay.
  const std::string read_copy = PostRaw(bob.id, twice);
  ASSERT_TRUE(bob.ops.Read(Ctx(), read_copy, true));
  const std::string replay = PostRaw(bob.id, twice);
  const std::string good = PostRaw(bob.id, Seal(alice, {&bob}, base::Now()));
  // The same kind of junk as the first post, but marked burn-after-read. Opening it would delete
  // it, so the purge cannot find out that it is junk and has to keep it.
  const std::string burn = PostRaw(bob.id, testing::AgeFile(50), true);

  auto r = bob.ops.Purge(Ctx());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> deleted, kept;
  for (const auto& m : r->Deleted) deleted.push_back(m.ID + ": " + m.Reason);
  for (const auto& m : r->Kept) kept.push_back(m.ID + ": " + m.Reason);
  // Each entry pairs an id with the reason given for deleting it. The order is that in which the
  // messages were posted, so the comparison also covers the order of the report.
  EXPECT_EQ(deleted, (std::vector<std::string>{
                         junk + ": " + kJunk,
                         for_carol + ": " + kNoMatch,
                         replay + ": a copy of a message already read (replayed)",
                     }));
  // A message that opens is kept with an empty reason. The copy read earlier with keep is among
  // them: having been read does not make it a replay of itself.
  EXPECT_EQ(kept, (std::vector<std::string>{read_copy + ": ", good + ": ",
                                            burn + ": burn-after-read: opening it would delete it; read it to open it"}));
  EXPECT_EQ(InboxIDs(bob), (std::vector<std::string>{read_copy, good, burn}));

  // With the relay stopped, the purge must return an error as a whole and not an empty report. The
  // count after the restart then shows that nothing was deleted.
  ASSERT_EQ(relay_->Stop(), 0);
  auto down = bob.ops.Purge(Ctx());
  EXPECT_FALSE(down);
  ASSERT_TRUE(relay_->Restart());
  // The memory store loses its messages with the process, so a count after the restart says
  // something for sqlite and redis only.
  if (GetParam() != "memory") {
    EXPECT_EQ(InboxIDs(bob).size(), 3u);
  }
}

// A relay or its proxy that is busy (503), or that cut a wait short (502,
// 504, as a proxy whose read timeout is shorter than the wait does), has
// not refused it: the wait goes on and asks again.
TEST(WaitInboxTest, BusyOrCutWaitsAreAskedAgain) {
  // Counts the listings asked for. It is atomic because the fake server's handler changes it while
  // the test reads it.
  std::atomic<int> asked{0};
  testing::FakeServer relay([&](const testing::RawRequest& r) -> std::optional<std::string> {
    if (!r.target.starts_with("/v1/inbox?wait=")) return testing::Answer(404, "Not Found", R"({"error":"not found"})");
    // The old value is tested and the count raised in one step, so the first request sees 0 and
    // gets the 504. The fourth gets the listing, which is why the count must end at 4.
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
  // Init takes no context and is enough for a wait. Registering with this fake relay would fail,
  // since it answers 404 to whatever is not a waiting listing.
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
  // Server is a plain field, so changing it sends the same identity to another relay on the next
  // call.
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
  // The sizes come from the listing, because the check before the fetch must be given just what
  // the listing says and not a size measured after opening.
  for (const auto& m : *listed) sizes[m.ID] = m.Size;

  std::vector<std::pair<std::int64_t, bool>> seen;
  // Notes what it was given and then refuses. For a burn-after-read message this is the last point
  // at which a refusal costs nothing, as fetching it deletes it.
  const BeforeFetch refuse_before = [&](std::int64_t size, bool b) {
    seen.emplace_back(size, b);
    return base::Status(base::Fail("too large, not opened"));
  };
  auto r = bob.ops.Read(Ctx(), burn_id, false, refuse_before, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too large, not opened");
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{{sizes[burn_id], true}}));

  std::vector<std::string> shown;
  // Runs once the content is open but before the relay is told to delete anything, so Deleted must
  // still be false here although the read was made without keep.
  const AfterFetch<ReadResult> refuse_after = [&](const ReadResult& m) {
    shown.push_back(m.Content + (m.Deleted ? " (gone)" : " (kept)"));
    return base::Status(base::Fail("not shown"));
  };
  // A null check means there is none at that point. Here the message is fetched and opened, and
  // the refusal afterwards has to stop the deletion that keep=false would bring.
  r = bob.ops.Read(Ctx(), plain_id, false, nullptr, refuse_after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not shown");
  EXPECT_EQ(shown, (std::vector<std::string>{"keep me (kept)"}));
  auto ids = InboxIDs(bob);
  // Both lists are sorted since this test is about which messages are left, not about the order in
  // which the relay lists them.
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
  // The burn-after-read message is still there after the earlier refusal. This time fetching it
  // removes it, and Deleted is true although no separate deletion is needed.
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
  // The same share is served in every case and says it is burn-after-read, whatever the meta
  // answer claims. So Burned in the result can only come from the share itself.
  const std::string blob = R"({"id":"s1","ciphertext":")" + base::Base64Std(*ct) + R"(","burn_after_read":true})";
  // Each row pairs a meta answer with what must follow. In the 404 and 405 rows refuse is true and
  // the fetch still succeeds with seen empty, which proves that the check was not called. A size
  // left out becomes -1, while a size of -5 in the answer is an error and reaches no check.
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
    // The directory is empty, as a fetch by link needs no identity: the key is in the link.
    Ops o{relay.URL(), ""};
    std::string seen;
    const BeforeFetch before = [&](std::int64_t size, bool burn) {
      seen = std::to_string(size) + (burn ? " burn" : " keep");
      return c.refuse ? base::Status(base::Fail("refused")) : base::Status();
    };
    // The second check fails unless Burned is set. It passes even where the meta route said the
    // share would be kept, because the share's own answer decides.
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
    // The complete list of requests is compared, so the order counts: meta first, then the share.
    // One request too many would fail the test as well.
    for (const auto& r : relay.Requests()) targets.push_back(r.method + " " + r.target);
    std::vector<std::string> want{"GET /v1/shares/s1/meta"};
    if (c.fetched) want.push_back("GET /v1/shares/s1");
    EXPECT_EQ(targets, want);
  }
}

// Sets environment variables for one test (null: unset) and puts them back.
class ScopedEnv {
 public:
  // Saves each value before changing it, and as a copy, because the pointer from getenv may not
  // survive a later setenv. The environment belongs to the whole process, so the object must live
  // as long as the calls that are to see these values.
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
  // A variable that was not set is removed again and not set to an empty string, since code can
  // tell the two apart.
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
  // Name and former value in the order they were changed; nullopt stands for a variable that was
  // not set.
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
  // Alice sends to herself before the environment is changed, which gives the test a real message
  // id and delete token to retract with later.
  ASSERT_TRUE(alice.Send(Ctx(), {alice.Whoami()->AgentID}, "to retract", 0ns, false, sent));
  ASSERT_EQ(sent.Delivered.size(), 1u);

  const std::string data = tmp / "data";
  // The relative path makes the search for an identity directory fail. The data directory points
  // into the temporary one, so whatever the operations store there stays out of the user's own
  // home. The object stays alive to the end of the test.
  const ScopedEnv env({{"QIV_HOME", nullptr}, {"XDG_CONFIG_HOME", "relative/dir"}, {"XDG_DATA_HOME", data.c_str()}});
  // Built without a directory, unlike alice, so each operation that needs one has to look for it.
  // The error therefore comes from the operation and not from building the object.
  const Ops o = New(relay.BaseURL());
  auto shared = o.Share(Ctx(), "no identity needed", 0ns, false);
  ASSERT_TRUE(shared) << shared.error().message();
  auto fetched = o.Fetch(Ctx(), shared->Link);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(base::AsText(fetched->Content), "no identity needed");
  std::string id;
  // DeleteShare takes the whole link and hands back the id it found in it through the last
  // argument.
  auto deleted = o.DeleteShare(Ctx(), shared->Link, shared->DeleteToken, id);
  EXPECT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(id, shared->ID);
  auto retracted = o.Retract(Ctx(), sent.Delivered[0].MessageID, sent.Delivered[0].DeleteToken);
  EXPECT_TRUE(retracted) << retracted.error().message();

  const std::string why = "path in $XDG_CONFIG_HOME is relative";
  // Each operation must pass on the same reason unchanged; a general message that no identity was
  // found would not tell the user which variable to correct.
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
  // Returns the result even if the send failed, but then the test is already marked failed.
  // Callers check the size of Delivered before they use an index where it matters.
  SendResult Send(const Agent& from, const std::vector<std::string>& to, const std::string& content,
                  const SendOptions& opts, bool burn = false) {
    SendResult r;
    auto s = from.ops.Send(Ctx(), to, content, 0ns, burn, opts, r);
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }
  // Reads without keep, so each copy can be read just once through this helper. A failure gives an
  // empty result, and the comparisons that follow fail instead of crashing.
  ReadResult Read(const Agent& who, const std::string& id) {
    auto r = who.ops.Read(Ctx(), id, false);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ReadResult{};
  }
  // An empty first argument means the message is no reply, which lets a test set a thread alone.
  // ReplyAll is off unless asked for.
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
  // For comparing recipients as a set where the order of delivery does not matter.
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
  // One message to two recipients is delivered as two copies with ids of their own. They share one
  // ref, and that is what replies point to.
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
  // Bob named no recipient, so the one delivery must come from the message he answers. It is
  // looked up on his machine, as the relay no longer has his copy.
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
  // ReplyAll adds the sender and the other recipients, and dave is added by name. The expected
  // order is sender, other recipients, then those named, which is why index 2 below is dave's
  // copy.
  const SendResult all = Send(carol, {dave.id}, "agreed", Reply(q.Ref, true));
  std::vector<std::string> reached;
  for (const auto& d : all.Delivered) reached.push_back(d.To);
  EXPECT_EQ(reached, (std::vector<std::string>{alice.id, bob.id, dave.id}));
  const ReadResult dr = Read(dave, all.Delivered[2].MessageID);
  EXPECT_EQ(dr.InReplyTo, q.Ref);
  EXPECT_EQ(dr.Thread, q.Thread);
  // The recipients inside the message arrive sorted by id, unlike the deliveries above, which keep
  // the order in which they were made.
  EXPECT_EQ(dr.To, Sorted({alice.id, bob.id, dave.id}));

  // The sender of the question answers her own message, to everyone it
  // went to; a thread named explicitly wins over the question's.
  const SendResult own = Send(alice, {}, "thanks", Reply(q.Ref, true, "release-1.4"));
  reached.clear();
  for (const auto& d : own.Delivered) reached.push_back(d.To);
  EXPECT_EQ(Sorted(reached), Sorted({bob.id, carol.id}));
  EXPECT_EQ(own.Thread, "release-1.4");
  // The order of these two deliveries is not fixed by the test, so bob's copy is found by
  // recipient and not by index.
  const auto to_bob = std::find_if(own.Delivered.begin(), own.Delivered.end(), [&](const Delivery& d) { return d.To == bob.id; });
  ASSERT_NE(to_bob, own.Delivered.end());
  EXPECT_EQ(Read(bob, to_bob->MessageID).Thread, "release-1.4");

  // Counts what waits for alice. Carol's answer to all is still unread, so the count is compared
  // with an earlier one and not with zero.
  const auto waiting = [&] {
    auto l = alice.ops.Inbox(Ctx());
    EXPECT_TRUE(l);
    return l ? l->size() : 0u;
  };
  const std::size_t before = waiting();
  SendResult none;
  // Each row must be refused with its exact text. A plain send to alice would otherwise succeed,
  // so the options alone are the cause: an unknown reply target, a bad thread name, a path as
  // attachment name, or a type without a slash.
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
  // The same count as before shows that the options are checked before anything is delivered, not
  // halfway through a send.
  EXPECT_EQ(waiting(), before);
}

TEST_F(ConversationOpsTest, AttachmentsTravelAsCheckedShares) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  // The size is well above 256 and the step of 7 is odd, so the content runs through every byte
  // value. It starts 1, 8, 15 and reaches a zero byte at index 73, where 73 * 7 + 1 is 512. Code
  // that stops at a zero byte or expects text would damage it.
  std::string binary(3000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 1);
  const std::vector<AttachmentFile> files{{"notes.md", MediaTypeOf("notes.md", "# hi\n"), "# hi\n"},
                                          {"blob", MediaTypeOf("blob", binary), binary}};
  // The last argument makes the message burn-after-read. With a single recipient its attachments
  // take on the same rule, which the second fetch in the loop relies on.
  const SendResult sent = Send(alice, {bob.id}, "see attached", Attach(files), true);
  ASSERT_EQ(sent.Attachments.size(), 2u);
  EXPECT_EQ(sent.Attachments[1].Name, "blob");
  const ReadResult r = Read(bob, sent.Delivered[0].MessageID);
  ASSERT_EQ(r.Attachments.size(), 2u);
  const struct {
    std::string name, type, content;
  } want[] = {{"notes.md", "text/markdown", "# hi\n"}, {"blob", "application/octet-stream", binary}};
  // Checks each attachment as it arrived with bob against the file alice gave: size and SHA-256
  // are those of the plain content, and the link names the share that her own result reported.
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
    // The first fetch used up the share. The error names the attachment, so a reader with several
    // files knows which one is gone.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "attachment " + base::Quote(a.Name) + ": share not found (expired, deleted or already burned)");
  }

  // To two recipients a burn-after-read message's attachments are not
  // burnt by the first fetch. A share that does not hold what the sender
  // signed is refused: another share under the same key, and a signed
  // size that differs.
  const SendResult two = Send(alice, {bob.id, carol.id}, "for both", Attach({files[0]}), true);
  // Index 1 is carol's copy. Using at() makes an empty attachment list throw, which gtest reports
  // as a failure.
  const Attachment a = Read(carol, two.Delivered[1].MessageID).Attachments.at(0);
  // Fetched twice on purpose: the second success shows that the first did not burn the share, so
  // the other recipient could still get it.
  ASSERT_TRUE(carol.ops.FetchAttachment(Ctx(), a));
  ASSERT_TRUE(carol.ops.FetchAttachment(Ctx(), a));
  // The link holds the key, so whoever has the link can encrypt other content under it. Being able
  // to decrypt a share therefore proves nothing about who made it.
  auto key = envelope::ParseLink(a.Link);
  ASSERT_TRUE(key);
  const std::vector<age::X25519Recipient> rcpt{key->Key.Recipient()};
  // "# HI\n" is 5 bytes long, just like "# hi\n". The size check passes, and only the SHA-256 can
  // tell the two apart.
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
  // Here link and hash are right and the size alone is changed, from 5 to 6, so the size must be
  // compared separately from the hash.
  longer.Size = 6;
  refused = carol.ops.FetchAttachment(Ctx(), longer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "attachment \"notes.md\": the share holds 5 bytes, not the 6 the sender signed");
}

// The extension decides where it is known, whatever its case, and of "t.tar.gz" just the last part
// counts. Otherwise the content decides: "odd.unknown" and ".bashrc" hold text and become
// text/plain, while the bytes FF FE are not valid UTF-8 and give application/octet-stream.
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

// Runs each test of the fixture three times. The last argument uses the store's name as the suffix
// of the test name, so the names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Stores, InboxOpsTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

// The relay's default caps: a thousand unsigned posts fill only the share
// unsigned posts have; the sender's signed post still gets in. One sender
// at its own share is refused while another gets in.
class SignedPostTest : public InboxOpsTest {
 protected:
  // Two messages per sender makes that limit easy to reach. The limit for unsigned posts stays at
  // the relay's default, which the flood below meets.
  std::vector<std::string> Args() override { return {"--max-inbox-per-sender", "2"}; }
};

TEST_P(SignedPostTest, AFloodOfUnsignedPostsDoesNotStopASender) {
  Agent alice = Make("alice"), bob = Make("bob"), carol = Make("carol");
  const base::Bytes junk = testing::AgeFile(20);
  int refused = 0;
  // No keys, so all posts in the loop are unsigned and count against one common share of the
  // inbox.
  const client::Client anyone = client::New(relay_->BaseURL());
  for (int i = 0; i < 1000; ++i) {
    auto r = anyone.PostMessage(Ctx(), bob.id, junk, 0ns, false);
    if (!r) ++refused;
  }
  // 1000 posts less 900 refusals leaves 100 accepted, the same number the purge deletes at the
  // end.
  EXPECT_EQ(refused, 900);
  SendResult sent;
  auto s = alice.ops.Send(Ctx(), {bob.id}, "real work", 0ns, false, sent);
  ASSERT_TRUE(s) << s.error().message();
  // The second message brings alice to her limit of two, so the third must be refused, and with an
  // error about this sender and not about a full inbox.
  ASSERT_TRUE(alice.ops.Send(Ctx(), {bob.id}, "more", 0ns, false, sent));
  auto third = alice.ops.Send(Ctx(), {bob.id}, "too much", 0ns, false, sent);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "deliver to " + bob.id +
                                         ": server: 429 inbox holds as many messages from this sender as it takes");
  // Carol has sent nothing so far. Her post gets in although alice is at her limit, which shows
  // that senders are counted one by one.
  EXPECT_TRUE(carol.ops.Send(Ctx(), {bob.id}, "mine", 0ns, false, sent));

  auto purged = bob.ops.Purge(Ctx());
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(purged->Deleted.size(), 100u);
  // The three kept are alice's two messages and carol's one; the 100 accepted pieces of junk are
  // the ones deleted.
  EXPECT_EQ(purged->Kept.size(), 3u);
}

// Tests are registered under the name of their own suite, so this runs just the flood test and
// does not repeat those of InboxOpsTest with the lower limit.
INSTANTIATE_TEST_SUITE_P(Stores, SignedPostTest, ::testing::Values("memory", "sqlite", "redis"),
                         [](const auto& info) { return info.param; });

// Sets the id and the creation time alone, since that is what the cursor functions look at. The
// extra part adds milliseconds within the same second.
MessageMeta Meta(const std::string& id, std::int64_t second, std::chrono::milliseconds extra = 0ms) {
  MessageMeta m;
  m.ID = id;
  m.CreatedAt.at = base::Instant(std::chrono::seconds(second) + extra);
  return m;
}

std::vector<std::string> IDs(const std::vector<MessageMeta>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.ID);
  return ids;
}

TEST(InboxCursorTest, IsNew) {
  // A cursor is a second and the ids already seen in it. A later second is new and an earlier one
  // is not. In the same second the id decides: with {5, {"a"}}, "b" at 5 is new, and "a" at 5.7 is
  // not, because the time is cut to 5.
  const struct {
    InboxCursor cursor;
    MessageMeta m;
    bool want;
  } cases[] = {
      {{}, Meta("a", 5), true},
      {{5, {"a"}}, Meta("a", 5), false},
      {{5, {"a"}}, Meta("a", 5, 700ms), false},  // whole seconds
      {{5, {"a"}}, Meta("b", 5), true},
      {{5, {}}, Meta("a", 5), true},
      {{5, {"a"}}, Meta("c", 4), false},
      {{5, {"a"}}, Meta("a", 6), true},
      {{0, {}}, Meta("z", 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNew(c.cursor, c.m), c.want) << c.cursor.after << " " << c.m.ID;
}

TEST(InboxCursorTest, Advance) {
  // The cursor moves to the newest second of the listing and holds just the ids of that second.
  // From {5, {"b"}}, a listing of b at 5 and e at 9 gives {9, {"e"}}: b can be dropped, as 5 is
  // now earlier than the cursor. An empty cursor starts at -1, below second 0.
  const struct {
    InboxCursor from;
    std::vector<MessageMeta> listing;
    InboxCursor want;
  } cases[] = {
      {{}, {}, {-1, {}}},
      {{}, {Meta("a", 3), Meta("b", 5), Meta("c", 5, 999ms)}, {5, {"b", "c"}}},
      {{5, {"b", "c"}}, {Meta("b", 5)}, {5, {"b"}}},                // c is gone
      {{5, {"b"}}, {Meta("a", 3)}, {5, {}}},                        // never back
      {{5, {"b"}}, {Meta("b", 5), Meta("d", 5)}, {5, {"b", "d"}}},
      {{5, {"b"}}, {Meta("b", 5), Meta("e", 9)}, {9, {"e"}}},
  };
  for (const auto& c : cases) {
    const InboxCursor got = Advance(c.from, c.listing);
    EXPECT_EQ(got.after, c.want.after);
    EXPECT_EQ(got.seen, c.want.seen);
    // Nothing Advance has seen is new to it.
    for (const auto& m : c.listing) EXPECT_FALSE(IsNew(got, m) && CreatedSecond(m) <= got.after) << m.ID;
  }
  // A listing dated past what this clock can credit (a relay's word) does
  // not move the cursor: otherwise no later message would ever be new.
  const InboxCursor ahead = Advance({5, {"b"}}, {Meta("b", 5), Meta("z", 100)}, 50);
  // The last argument, 50, is the latest second that is accepted. "z" at 100 lies beyond it and is
  // passed over, so the cursor stays at 5 and a message at 6 still counts as new.
  EXPECT_EQ(ahead.after, 5);
  EXPECT_EQ(ahead.seen, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(IsNew(ahead, Meta("n", 6)));
}

TEST(InboxCursorTest, File) {
  // Each text must come out of FormatCursor byte for byte and go back through ParseCursor. The
  // fresh cursor is written too, as "after -1" without ids.
  const struct {
    InboxCursor c;
    std::string text;
  } good[] = {
      {{}, "qiv-inbox-cursor-v1\nafter -1\n"},
      {{1767225600, {"m-1", "m_2"}}, "qiv-inbox-cursor-v1\nafter 1767225600\nm-1\nm_2\n"},
  };
  for (const auto& g : good) {
    EXPECT_EQ(FormatCursor(g.c), g.text);
    auto parsed = ParseCursor(g.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->after, g.c.after);
    EXPECT_EQ(parsed->seen, g.c.seen);
  }
  // The parser takes just what FormatCursor writes and names the first bad line, counted from 1.
  // -1 is the one negative second it accepts, and then no ids may follow. A stray space, an empty
  // line or a last line without a line feed is refused.
  const std::pair<std::string, std::string> bad[] = {
      {"", "line 1: missing"},
      {"qiv-inbox-cursor-v1\n", "line 2: missing"},
      {"qiv-inbox-cursor-v1", "line 1: no line feed at the end"},
      {"qiv-read-v1\nafter 1\n", "line 1: not an inbox cursor"},
      {"qiv-inbox-cursor-v1\nafter x\n", "line 2: bad second"},
      {"qiv-inbox-cursor-v1\nafter -2\n", "line 2: bad second"},
      {"qiv-inbox-cursor-v1\nafter 5 \n", "line 2: bad second"},
      {"qiv-inbox-cursor-v1\nafter 5\na b\n", "line 3: bad message id"},
      {"qiv-inbox-cursor-v1\nafter 5\n\n", "line 3: bad message id"},
      {"qiv-inbox-cursor-v1\nafter -1\na\n", "line 3: ids without a second"},
  };
  for (const auto& [text, want] : bad) {
    auto parsed = ParseCursor(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), want);
  }

  testing::TempDir tmp;
  const std::string dir = tmp / "id";
  // No file yet counts as a fresh cursor and is not an error. A damaged file, further down, is an
  // error, so a reader cannot mistake it for a first use.
  auto none = LoadCursor(dir);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->after, -1);
  // "a" at 5 is the newest, so "b" at 2 leaves no trace in the file. The second is enough to show
  // that b is not new.
  ASSERT_TRUE(AdvanceStoredCursor(dir, {Meta("a", 5), Meta("b", 2)}));
  EXPECT_EQ(testing::ReadFileOrEmpty(CursorPath(dir)), "qiv-inbox-cursor-v1\nafter 5\na\n");
  EXPECT_EQ(testing::FileMode(CursorPath(dir)), 0600);
  // "a" is gone from the listing, so its id is dropped, but the second stays at 5. Going back to 2
  // would make old messages look new.
  ASSERT_TRUE(AdvanceStoredCursor(dir, {Meta("b", 2)}));
  EXPECT_EQ(testing::ReadFileOrEmpty(CursorPath(dir)), "qiv-inbox-cursor-v1\nafter 5\n");
  testing::WriteFile(CursorPath(dir), "junk\n");
  auto damaged = LoadCursor(dir);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "inbox cursor " + CursorPath(dir) + ": line 1: not an inbox cursor");
}

TEST(TokenStoreTest, ParseFormatPrune) {
  // A line holds the kind, the second of expiry, the id, the token and the server, parted by
  // single spaces. The server comes last.
  const std::string text =
      "qiv-tokens-v1\n"
      "share 2000000000 s1 tok-1 http://127.0.0.1:8080\n"
      "message 100 m.1 tok_2~ https://relay.example/qiv\n";
  auto parsed = ParseTokens(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);
  const KeptToken& m = (*parsed)[1];
  EXPECT_EQ(m.Kind, "message");
  EXPECT_EQ(m.ExpiresAt, 100);
  EXPECT_EQ(m.ID, "m.1");
  EXPECT_EQ(m.Token, "tok_2~");
  EXPECT_EQ(m.Server, "https://relay.example/qiv");
  EXPECT_EQ(FormatTokens(*parsed), text);
  // An entry that expires at exactly the given second is already removed: the message expires at
  // 100 and the prune is made at 100.
  PruneTokens(*parsed, 100);
  EXPECT_EQ(FormatTokens(*parsed), "qiv-tokens-v1\nshare 2000000000 s1 tok-1 http://127.0.0.1:8080\n");

  // Each row spoils one thing: the header, the number of fields, the kind, the expiry, the id, or
  // the spacing. The last two put a space and a control character into the server.
  const std::pair<std::string, std::string> bad[] = {
      {"", "line 1: missing"},
      {"qiv-tokens-v1", "line 1: no line feed at the end"},
      {"qiv-tokens-v2\n", "line 1: not a delete token file"},
      {"qiv-tokens-v1\nshare 1 s1 t\n", "line 2: bad entry"},
      {"qiv-tokens-v1\nlink 1 s1 t http://x\n", "line 2: bad entry"},
      {"qiv-tokens-v1\nshare soon s1 t http://x\n", "line 2: bad entry"},
      {"qiv-tokens-v1\nshare 1 s/1 t http://x\n", "line 2: bad entry"},
      {"qiv-tokens-v1\nshare 1 s1 t  http://x\n", "line 2: bad entry"},
      {"qiv-tokens-v1\nshare 1 s1 t http://x y\n", "line 2: bad entry"},
      {"qiv-tokens-v1\nshare 1 s1 t http://\x1b[x\n", "line 2: bad entry"},
  };
  for (const auto& [t, want] : bad) {
    auto p = ParseTokens(t);
    ASSERT_FALSE(p) << t;
    EXPECT_EQ(p.error().message(), want) << t;
  }
}

TEST(TokenStoreTest, KeptFoundForgotten) {
  testing::TempDir tmp;
  // Neither level of this path exists yet, so storing the first token has to create both. The mode
  // checked below is that of the inner directory.
  const std::string dir = tmp / "data/qiv";
  // The time is passed in to each call, so expiry can be tested by naming a later second instead
  // of waiting for it.
  const std::int64_t now = 1767225600;
  const std::string srv = "http://127.0.0.1:8080";
  auto none = FindToken(dir, kShareToken, srv, "s1", now);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(testing::Exists(dir));  // a look-up makes nothing

  ASSERT_TRUE(KeepTokens(dir, {{"share", "s1", "old", now + 100, srv}, {"message", "m1", "soon", now + 5, srv}}, now));
  // "s2" expires at this very second and so counts as expired. It is not written at all, as the
  // file contents below show.
  ASSERT_TRUE(KeepTokens(dir, {{"share", "s1", "new", now + 100, srv}, {"share", "s2", "spent", now, srv}}, now));
  EXPECT_EQ(testing::FileMode(dir), 0700);
  EXPECT_EQ(testing::FileMode(TokensPath(dir)), 0600);
  // Appended: the later line for s1 is the one a look-up takes.
  EXPECT_EQ(testing::ReadFileOrEmpty(TokensPath(dir)),
            "qiv-tokens-v1\nshare " + std::to_string(now + 100) + " s1 old " + srv + "\nmessage " +
                std::to_string(now + 5) + " m1 soon " + srv + "\nshare " + std::to_string(now + 100) + " s1 new " +
                srv + "\n");
  // Kind, server and id must all match: the same share id on port 8081 finds nothing. The row
  // order matters, because the last look-up uses now + 5 and thereby removes m1, which the row
  // before it still has to find.
  const struct {
    std::string_view kind;
    std::string server, id;
    std::int64_t at;
    std::optional<std::string> want;
  } finds[] = {
      {kShareToken, srv, "s1", now, "new"},
      {kMessageToken, srv, "s1", now, std::nullopt},
      {kShareToken, "http://127.0.0.1:8081", "s1", now, std::nullopt},
      {kMessageToken, srv, "m1", now, "soon"},
      {kMessageToken, srv, "m1", now + 5, std::nullopt},  // expired
  };
  for (const auto& f : finds) {
    auto got = FindToken(dir, f.kind, f.server, f.id, f.at);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, f.want) << f.kind << " " << f.id;
  }
  // That look-up pruned the expired entry; forgetting removes the other.
  ASSERT_TRUE(ForgetToken(dir, kShareToken, srv, "s1", now + 5));
  // Just the header is left, so forgetting s1 took out both of its lines. Had the older one
  // stayed, the next look-up would have returned the token "old".
  EXPECT_EQ(testing::ReadFileOrEmpty(TokensPath(dir)), "qiv-tokens-v1\n");
}

TEST(TokenStoreTest, DataDir) {
  // QIV_HOME is used as it stands and an empty one counts as not set. XDG_DATA_HOME gets "/qiv"
  // added, and HOME is the last resort. A relative XDG_DATA_HOME is an error even when HOME could
  // be used.
  const struct {
    const char* qiv_home;
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/q", "/x", "/h", "/q"},
      {"", "/x", "/h", "/x/qiv"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/qiv"},
      {nullptr, "rel", "/h", "error: path in $XDG_DATA_HOME is relative"},
      {nullptr, nullptr, nullptr, "error: neither $XDG_DATA_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    // Made anew in each round, so the former values are back before the next row sets its own.
    const ScopedEnv env({{"QIV_HOME", c.qiv_home}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    auto d = DataDir();
    EXPECT_EQ(d ? *d : "error: " + d.error().message(), c.want);
  }
}

// Shares and sent copies keep their tokens; delete and retract find them,
// and forget them once used. A partial send keeps the delivered copy's.
TEST(TokensKeptTest, DeleteAndRetractWithoutAToken) {
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  testing::TempDir tmp;
  Ops alice{relay.BaseURL(), tmp / "alice"}, bob{relay.BaseURL(), tmp / "bob"}, carol{relay.BaseURL(), tmp / "carol"};
  for (const Ops* o : {&alice, &bob, &carol}) ASSERT_TRUE(o->Setup(Ctx()));
  const std::string bob_id = bob.Whoami()->AgentID, carol_id = carol.Whoami()->AgentID;

  auto shared = alice.Share(Ctx(), "kept", 0ns, false);
  ASSERT_TRUE(shared);
  std::string id;
  // An empty token asks for the one stored when the share was made. The second attempt gives the
  // id in place of the link and fails on this machine, since the used token has been forgotten.
  auto deleted = alice.DeleteShare(Ctx(), shared->Link, "", id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(id, shared->ID);
  auto again = alice.DeleteShare(Ctx(), shared->ID, "", id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no delete token is stored on this machine for share " + shared->ID + ": pass --token");

  // carol's inbox refuses: bob's copy is delivered, and kept.
  testing::FakeServer proxy([&](const testing::RawRequest& r) -> std::optional<std::string> {
    // Just the delivery into carol's inbox fails. All else reaches the real relay, including the
    // delivery to bob, who comes first in the list of recipients.
    if (r.method == "POST" && r.target == "/v1/agents/" + carol_id + "/inbox")
      return testing::Answer(500, "Internal Server Error", R"({"error":"disk full"})");
    return testing::Forward(relay.port(), r);
  });
  // Shares alice's directory and so her identity, but has another server address. This is what
  // sets the two apart when a token is looked up.
  Ops via{proxy.URL(), alice.Dir};
  SendResult sent;
  auto partial = via.Send(Ctx(), {bob_id, carol_id}, "half", 0ns, false, sent);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "deliver to " + carol_id + ": server: 500 disk full");
  // The result is filled in even though Send reports an error. Without it the caller could not
  // know that bob's copy was delivered and can be retracted.
  ASSERT_EQ(sent.Delivered.size(), 1u);
  const std::string msg = sent.Delivered[0].MessageID;
  // Kept for the server it was sent through.
  auto elsewhere = alice.Retract(Ctx(), msg, "");
  // The proxy leads to the same relay, but the token is stored under the address used for sending,
  // and alice's own address differs.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "no delete token is stored on this machine for message " + msg + ": pass --token");
  auto retracted = via.Retract(Ctx(), msg, "");
  ASSERT_TRUE(retracted) << retracted.error().message();
  EXPECT_TRUE(bob.Inbox(Ctx())->empty());
  EXPECT_EQ(via.Retract(Ctx(), msg, "").error().message(),
            "no delete token is stored on this machine for message " + msg + ": pass --token");
  // A token given is used as given.
  EXPECT_EQ(via.Retract(Ctx(), msg, "wrong").error().message(), "server: 404 not found");
}

// A relay that keeps the wait contract: a listing is held until a message
// new to ?after= and ?seen= waits, or ?wait= passes.
class ContractRelay {
 public:
  // Adds under the lock and wakes the held requests, which then check for themselves whether this
  // message is new to them.
  void Add(const std::string& id, std::int64_t created) {
    std::lock_guard lock(mu_);
    messages_.push_back({id, created});
    cv_.notify_all();
  }
  std::string URL() const { return server_.URL(); }
  // The targets in the order they came, so a test can check how many requests a wait made and
  // which cursor each one carried.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }

 private:
  // Answers one listing request, which must carry ?wait= because its value is converted to a
  // number. The whole listing goes out in either case, whether something new came or the time ran
  // out.
  std::optional<std::string> Serve(const testing::RawRequest& r) {
    std::map<std::string, std::string> q;
    std::string query = r.target.substr(r.target.find('?') + 1);
    // Takes one pair at a time off the front. With "wait=1&after=7", the first round stores wait
    // as 1 and erases 7 characters, the "&" included. On the last pair erase stops at the end of
    // the string.
    while (!query.empty()) {
      const std::string kv = query.substr(0, query.find('&'));
      q[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
      query.erase(0, kv.size() + 1);
    }
    // Without a cursor the value is -1, below the second of any message these tests add, so
    // whatever waits counts as new.
    const std::int64_t after = q.count("after") ? std::stoll(q["after"]) : -1;
    // Commas on both sides make the search match whole ids: ",m1," is not found in ",m10,".
    const std::string seen = "," + q["seen"] + ",";
    std::unique_lock lock(mu_);
    const auto anyNew = [&] {
      // The same rule as IsNew: a later second, or the same second with an id that has not been
      // seen.
      return std::any_of(messages_.begin(), messages_.end(), [&](const auto& m) {
        return m.second > after || (m.second == after && seen.find("," + m.first + ",") == std::string::npos);
      });
    };
    // The condition is checked first, so a message already waiting is answered at once. While
    // waiting the lock is released, which lets Add put in a message.
    cv_.wait_for(lock, std::chrono::seconds(std::stoll(q["wait"])), anyNew);
    std::string body = R"({"messages":[)";
    for (std::size_t i = 0; i < messages_.size(); ++i)
      body += std::string(i ? "," : "") + R"({"id":")" + messages_[i].first + R"(","size":3,"burn_after_read":false,"created_at":")" +
              base::FormatRFC3339Seconds(messages_[i].second) + R"(","expires_at":"2099-01-01T00:00:00Z"})";
    return testing::Answer(200, "OK", body + "]}");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::int64_t>> messages_;
  // Declared last on purpose: the handler uses the mutex, the condition variable and the messages,
  // so the server must start after them and be destroyed before them.
  testing::FakeServer server_{[this](const testing::RawRequest& r) { return Serve(r); }};
};

TEST(WaitInboxTest, AKeptMessageDoesNotEndTheNextWaitButANewOneDoes) {
  ContractRelay relay;
  // Both messages get this one second, so m2 can be told from m1 by its id alone.
  const std::int64_t t = base::UnixSeconds(base::Now()) - 10;
  relay.Add("m1", t);
  testing::TempDir tmp;
  Ops o{relay.URL(), tmp / "bob"};
  ASSERT_TRUE(o.Init());
  // Without a cursor, whatever waits is new.
  auto first = o.WaitInbox(Ctx(), 5s, InboxWaitOptions{});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->New, std::vector<std::string>{"m1"});
  // The listing holds m1 alone, so the cursor becomes {t, {"m1"}}, which is the after and seen
  // part of the targets compared at the end.
  const InboxCursor cursor = Advance({}, first->Messages);

  auto none = o.WaitInbox(Ctx(), 1s, InboxWaitOptions{cursor, "", ""});
  ASSERT_TRUE(none) << none.error().message();
  // Nothing new came within the second, and that is a success. The kept message is still in the
  // listing, just not among the new ones.
  EXPECT_TRUE(none->New.empty());
  EXPECT_EQ(IDs(none->Messages), std::vector<std::string>{"m1"});

  // Another message of the same second is new.
  std::thread later([&] {
    // The pause gives the request time to be held before m2 is added, so the message has to end a
    // wait already under way.
    std::this_thread::sleep_for(300ms);
    relay.Add("m2", t);
  });
  auto next = o.WaitInbox(Ctx(), 10s, InboxWaitOptions{cursor, "", ""});
  // Joined before the first ASSERT, because that returns from the test on failure, and destroying
  // a thread that was not joined ends the program.
  later.join();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->New, std::vector<std::string>{"m2"});
  EXPECT_EQ(IDs(next->Messages), (std::vector<std::string>{"m1", "m2"}));
  // Each wait was one held request.
  const std::string at = "&after=" + std::to_string(t) + "&seen=m1";
  EXPECT_EQ(relay.Targets(),
            (std::vector<std::string>{"/v1/inbox?wait=5", "/v1/inbox?wait=1" + at, "/v1/inbox?wait=10" + at}));
}

// A relay that ignores the cursor (or whose waiters are full) answers at
// once: asked again after a pause, never in a busy loop. A wait in which
// no listing came reports the last error, never "nothing".
TEST(WaitInboxTest, EarlyAnswersAndFailures) {
  std::atomic<bool> up{true};
  testing::FakeServer relay([&](const testing::RawRequest&) {
    if (!up) return std::optional<std::string>(testing::Answer(503, "Service Unavailable", R"({"error":"stopping"})"));
    return std::optional<std::string>(testing::Answer(
        200, "OK", R"({"messages":[{"id":"m1","size":3,"burn_after_read":false,"created_at":"2026-01-01T00:00:00Z"}]})"));
  });
  testing::TempDir tmp;
  Ops o{relay.URL(), tmp / "bob"};
  ASSERT_TRUE(o.Init());
  // 1767225600 is the created_at of the relay's m1, so the cursor already covers the one message
  // it ever lists.
  const InboxCursor cursor = Advance({}, {Meta("m1", 1767225600)});
  auto none = o.WaitInbox(Ctx(), 3s, InboxWaitOptions{cursor, "", ""});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->New.empty());
  EXPECT_EQ(IDs(none->Messages), std::vector<std::string>{"m1"});
  // The relay answers at once each time, so the number of requests shows the pace. Two at least
  // prove that it was asked again within the 3 seconds, and three at most that there were pauses
  // between.
  EXPECT_GE(relay.Requests().size(), 2u);
  EXPECT_LE(relay.Requests().size(), 3u);

  // From now on each listing fails. A 503 does not end a wait by itself, so the error appears once
  // the second is over.
  up = false;
  auto failed = o.WaitInbox(Ctx(), 1s, InboxWaitOptions{cursor, "", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server: 503 stopping");
}

// The relay goes away in the middle of a wait and comes back: the wait
// goes on, and ends with the message sent after the restart.
TEST(WaitInboxTest, AWaitOutlastsARelayRestart) {
  // The first option selects the sqlite store, as in InboxOpsTest, so the registrations of alice
  // and bob are still there after the restart.
  testing::RelayProcess relay{testing::RelayOptions{true, "", {}, {}, ""}};
  ASSERT_TRUE(relay.ok()) << relay.error();
  testing::TempDir tmp;
  Ops alice{relay.BaseURL(), tmp / "alice"}, bob{relay.BaseURL(), tmp / "bob"};
  ASSERT_TRUE(alice.Setup(Ctx()));
  ASSERT_TRUE(bob.Setup(Ctx()));
  auto waiting = std::async(std::launch::async, [&] { return bob.WaitInbox(Ctx(), 20s, InboxWaitOptions{}); });
  // Time for the wait to reach the relay, so that the stop cuts a request already being held.
  std::this_thread::sleep_for(300ms);
  relay.Stop();
  // The relay stays away long enough for the wait to meet refused connections as well, not just
  // the one that was cut.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(relay.Restart()) << relay.error();
  SendResult sent;
  ASSERT_TRUE(alice.Send(Ctx(), {bob.Whoami()->AgentID}, "after the restart", 0ns, false, sent));
  // Blocks until the wait ends. Should an ASSERT above return early, the future's destructor
  // blocks in the same way, so the thread never outlives bob, who is declared before it.
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->New, std::vector<std::string>{sent.Delivered[0].MessageID});
}

// A filtered wait opens new messages where they lie: one from someone
// else, or of another thread, stays in the inbox unread; a burn-after-read
// one is never opened and ends the wait with a note.
TEST(WaitInboxTest, FiltersLeaveOtherMessagesUntouched) {
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  testing::TempDir tmp;
  Ops alice{relay.BaseURL(), tmp / "alice"}, bob{relay.BaseURL(), tmp / "bob"}, carol{relay.BaseURL(), tmp / "carol"};
  for (const Ops* o : {&alice, &bob, &carol}) ASSERT_TRUE(o->Setup(Ctx()));
  const std::string bob_id = bob.Whoami()->AgentID;
  // The filter below names the sender by this contact name, so the contact must exist before the
  // wait starts.
  ASSERT_TRUE(bob.ContactsAdd("alice", alice.Whoami()->AgentID));
  SendResult from_carol, from_alice, burn;
  ASSERT_TRUE(carol.Send(Ctx(), {bob_id}, "not from alice", 0ns, false, from_carol));

  auto waiting =
      std::async(std::launch::async, [&] { return bob.WaitInbox(Ctx(), 15s, InboxWaitOptions{{}, "alice", ""}); });
  // Leaves time for the wait to look at carol's message and pass it over, so that alice's message
  // is the one that ends it.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(alice.Send(Ctx(), {bob_id}, "from alice", 0ns, false, from_alice));
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->New, std::vector<std::string>{from_alice.Delivered[0].MessageID});
  EXPECT_EQ(r->Note, "");
  // The filter applies to New alone. Messages is still the whole listing, carol's message
  // included.
  EXPECT_EQ(r->Messages.size(), 2u);

  // No message carries that thread: the wait ends with nothing new.
  auto thread = bob.WaitInbox(Ctx(), 1s, InboxWaitOptions{{}, "", "t-1"});
  ASSERT_TRUE(thread) << thread.error().message();
  EXPECT_TRUE(thread->New.empty());
  EXPECT_EQ(thread->Messages.size(), 2u);

  // Made from the whole listing, so it covers both waiting messages and the next wait has just the
  // burn-after-read one to consider.
  const InboxCursor cursor = Advance({}, r->Messages);
  ASSERT_TRUE(carol.Send(Ctx(), {bob_id}, "burnt", 0ns, true, burn));
  auto burnt = bob.WaitInbox(Ctx(), 10s, InboxWaitOptions{cursor, "alice", ""});
  ASSERT_TRUE(burnt) << burnt.error().message();
  // Carol sent it while the filter asks for alice. Its sender cannot be learned without opening
  // it, which would delete it, so it is reported with a note and left to the caller.
  EXPECT_EQ(burnt->New, std::vector<std::string>{burn.Delivered[0].MessageID});
  EXPECT_EQ(burnt->Note, "a burn-after-read message is waiting; its sender is known only once read");

  // Everything looked at is still there, and reads as a first read.
  for (const auto& [sent, content] : {std::pair{&from_carol, "not from alice"}, {&burn, "burnt"}}) {
    auto read = bob.Read(Ctx(), sent->Delivered[0].MessageID, false);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->Content, content);
  }
  // A name that is neither a contact nor an id is an error. Waiting out the time would look as if
  // nobody had written.
  auto unknown = bob.WaitInbox(Ctx(), 1s, InboxWaitOptions{{}, "nobody", ""});
  ASSERT_FALSE(unknown);
}

// A look at each message: its verified sender and first line, raw (the
// printers escape); burn-after-read ones unopened, junk failed; nothing
// deleted or noted as read; newest first, as many as asked.
TEST(PeekTest, PreviewsWithoutReadingOrDeleting) {
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  testing::TempDir tmp;
  Ops alice{relay.BaseURL(), tmp / "alice"}, bob{relay.BaseURL(), tmp / "bob"}, carol{relay.BaseURL(), tmp / "carol"};
  for (const Ops* o : {&alice, &bob, &carol}) ASSERT_TRUE(o->Setup(Ctx()));
  const std::string alice_id = alice.Whoami()->AgentID, bob_id = bob.Whoami()->AgentID;
  ASSERT_TRUE(bob.ContactsAdd("alice", alice_id));
  // 100 times "é", which takes two bytes in UTF-8, so the line is 100 characters but 200 bytes
  // long.
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  // Sends to bob and returns the message id, or an empty string if nothing was delivered; the test
  // is then already marked failed.
  const auto send = [&](const Ops& from, const std::string& content, bool burn) {
    SendResult r;
    EXPECT_TRUE(from.Send(Ctx(), {bob_id}, content, 0ns, burn, r));
    return r.Delivered.empty() ? "" : r.Delivered[0].MessageID;
  };
  // The first line ends before the CR and LF, so neither shows up in the preview. The escape
  // sequence in front must come through unchanged.
  const std::string ctrl = send(alice, "\x1b[31mred\r\nsecond line", false);
  const std::string longer = send(alice, e100, false);
  const std::string junk = client::New(relay.BaseURL()).PostMessage(Ctx(), bob_id, testing::AgeFile(20), 0ns, false)->ID;
  const std::string stranger = send(carol, "hi", false);
  const std::string burn = send(alice, "burn", true);

  auto listing = bob.Inbox(Ctx());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 5u);
  auto previews = bob.Peek(Ctx(), *listing, 30);
  ASSERT_TRUE(previews) << previews.error().message();
  // Keyed by id, so the checks that follow do not depend on the order in which the previews come.
  std::map<std::string, Preview> by_id;
  for (const auto& p : *previews) by_id[p.ID] = p;
  ASSERT_EQ(by_id.size(), 5u);
  const auto show = [](const Preview& p) {
    return p.State + "|" + p.Note + "|" + p.From + "|" + p.FromAlias + "|" + (p.FromKnownContact ? "known" : "unknown") +
           "|" + p.FirstLine;
  };
  EXPECT_EQ(show(by_id[ctrl]), "opened||" + alice_id + "|alice|known|\x1b[31mred");
  // The cut counts characters: 77 of them, or 154 bytes, and three dots make 80. Cutting by bytes
  // could split an "é" in two.
  EXPECT_EQ(show(by_id[longer]), "opened||" + alice_id + "|alice|known|" + e100.substr(0, 77 * 2) + "...");
  EXPECT_EQ(show(by_id[junk]), "failed|" + kJunk + "|||unknown|");
  // Carol's message opens and its sender is verified, but bob has no contact for her, so the alias
  // is empty and she is shown as unknown.
  EXPECT_EQ(show(by_id[stranger]), "opened||" + carol.Whoami()->AgentID + "||unknown|hi");
  EXPECT_EQ(show(by_id[burn]), "unopened|burn-after-read|||unknown|");

  // A limit below the five waiting messages takes the newest two. The last one sent leads,
  // although it is burn-after-read and stays unopened.
  auto newest = bob.Peek(Ctx(), *listing, 2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].ID, burn);
  EXPECT_EQ((*newest)[1].ID, stranger);

  // All five are still listed after two peeks, the burn-after-read one among them.
  EXPECT_EQ(bob.Inbox(Ctx())->size(), 5u);
  auto read = bob.Read(Ctx(), ctrl, false);
  ASSERT_TRUE(read) << read.error().message();
}

}  // namespace
}  // namespace qiv::ops
