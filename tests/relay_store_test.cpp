// The store semantics every backend shares, run once per implementation,
// and what only the SQLite store or the store names have.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/handlers.h"
#include "relay/read_cache.h"
#include "relay/server.h"
#include "relay/store.h"
#include "sigauth/sigauth.h"
#include "support/redis_server.h"
#include "support/relay_harness.h"
#include "support/relay_data.h"
#include "support/test_support.h"

namespace qiv::relay {
namespace {

using base::Json;
using std::chrono::seconds;

using testing::AgeFile;
using testing::BlobBody;

using testing::NewID;

// ---------------------------------------------------------------------------
// Store semantics, once per implementation.

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the store named by the test parameter, with nothing in it yet. A failed ASSERT or a
  // skip here ends SetUp early, and gtest then does not run the test body, so the tests can use
  // store_ without a null check.
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = NewMemoryStore();
    } else if (GetParam() == "redis") {
      std::string why;
      testing::RedisServer* redis = testing::SharedRedis(&why);
      if (redis == nullptr) GTEST_SKIP() << "no redis-server for the redis store: " << why;
      // One Redis server is shared between tests, unlike the memory store and the SQLite file,
      // which are new for each test. Without the flush, blobs, agents and nonces from an earlier
      // test would still be there and would break the exact counts checked below.
      ASSERT_EQ(redis->Command("FLUSHALL"), "+OK");
      auto s = OpenRedisStore(redis->URL());
      ASSERT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
    } else {
      auto s = OpenSqliteStore(dir_ / "relay.db");
      ASSERT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
      // The cached variant puts the cache over the same SQLite store, so every rule on burning,
      // deleting and expiry is also checked where an earlier read may have left a copy in the
      // cache.
      if (GetParam() == "sqlite_cached") store_ = WithReadCache(std::move(store_), 1 << 20);
    }
  }

  // Only fills in a record and stores nothing, so a test can change fields such as Sender or
  // Ciphertext before the put. The record holds the SHA-256 of the token, which is why the delete
  // tests pass crypto::Sha256("token") and not the token itself.
  BlobRecord MakeBlob(BlobKind kind, std::string owner, std::int64_t expires, bool burn = false,
                const std::string& token = "token") {
    BlobRecord b;
    b.Kind = kind;
    b.ID = NewID();
    b.Owner = std::move(owner);
    b.Ciphertext = AgeFile(100);
    b.BurnAfterRead = burn;
    b.CreatedAt = kNow;
    b.ExpiresAt = expires;
    b.TokenHash = crypto::Sha256(token);
    return b;
  }
  // Stores a share and returns the record as it was sent, for comparing with what comes back. A
  // failed put is reported but does not stop the test, since the helper returns a value and so
  // cannot use ASSERT.
  BlobRecord Share(std::int64_t expires = kNow + 100, bool burn = false) {
    BlobRecord b = MakeBlob(BlobKind::kShare, "", expires, burn);
    EXPECT_TRUE(store_->PutShare(b));
    return b;
  }
  // Posts at kNow whatever the expiry, so a caller may store a message that has already expired,
  // as the sweep test does. The limit of 100 is high enough that no test reaches it through this
  // helper.
  BlobRecord Message(const std::string& owner, std::int64_t expires = kNow + 100, bool burn = false) {
    BlobRecord b = MakeBlob(BlobKind::kMessage, owner, expires, burn);
    auto r = store_->PostMessage(b, 100, kNow);
    EXPECT_TRUE(r && *r == PostOutcome::kStored);
    return b;
  }
  // Turns a store error into a test failure, so that an empty result means to the caller that the
  // blob was not found. It passes no options, so fetching a burn-after-read blob through it uses
  // the blob up.
  std::optional<BlobRecord> Fetch(BlobKind kind, const std::string& id, const std::string& owner = "",
                            std::int64_t now = kNow) {
    auto r = store_->Fetch(kind, id, owner, now);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  // A fixed time in seconds handed to the store with each call. Expiry is tested by passing a
  // later value, with no waiting and no dependence on the real clock.
  static constexpr std::int64_t kNow = 1'700'000'000;
  // Declared before store_, because members are destroyed in reverse order: the store goes first,
  // while the directory holding its SQLite file is still there.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

// The size is asked about before the bytes are read or a blob is burnt; a
// refusal, or a burn where no write may happen, leaves the blob as it was.
TEST_P(StoreTest, FetchAsksBeforeReadingAndLeavesARefusedBlobAlone) {
  const BlobRecord plain = Share();
  const BlobRecord burn = Share(kNow + 100, true);
  // Both shares come from AgeFile(100), and the test counts on their ciphertexts having the same
  // length: the burn cases below also expect admit to be shown this size.
  const std::size_t size = plain.Ciphertext.size();
  struct Case {
    const char* name;
    std::size_t ask_above;
    bool yes, read_only, burnt;
    const base::ErrorKind* fails;  // null: fetched
    std::size_t asked;             // the size admit saw, 0: not asked
  };
  // The limit is exclusive: with ask_above equal to the size nobody is asked, and with size - 1
  // admit is called. In the fourth case admit agrees and the fetch still fails with kNeedsWrite,
  // so the question about size comes before the refusal to write.
  const Case cases[] = {
      {"small enough not to ask", size, false, false, false, nullptr, 0},
      {"asked and refused", size - 1, false, false, false, &kOverBudget, size},
      {"asked and admitted", 0, true, false, false, nullptr, size},
      {"a burn may not write", 0, true, true, true, &kNeedsWrite, size},
      {"a burn refused room", 0, false, false, true, &kOverBudget, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that 0 afterwards shows admit was not called, and not that a value
    // was left from the case before.
    std::size_t asked = 0;
    FetchOptions opts;
    opts.ask_above = c.ask_above;
    opts.admit = [&](std::size_t n) {
      asked = n;
      return c.yes;
    };
    opts.read_only = c.read_only;
    auto r = store_->Fetch(BlobKind::kShare, c.burnt ? burn.ID : plain.ID, "", kNow, opts);
    EXPECT_EQ(asked, c.asked);
    if (c.fails != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.fails)) << r.error().message();
    } else {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->Ciphertext, plain.Ciphertext);
    }
  }
  // Two cases above asked for this burn share and were refused. This fetch carries no
  // restrictions, so it is the first that may serve the share, and it removes it as it does so.
  auto still = Fetch(BlobKind::kShare, burn.ID);
  ASSERT_TRUE(still) << "a refused burn leaves the blob";
  EXPECT_EQ(still->Ciphertext, burn.Ciphertext);
  EXPECT_FALSE(Fetch(BlobKind::kShare, burn.ID)) << "and the fetch that may write burns it";
}

TEST_P(StoreTest, ShareRoundTripKeepsEveryFieldAndKindsStaySeparate) {
  const BlobRecord b = Share();
  auto got = Fetch(BlobKind::kShare, b.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, b.ID);
  EXPECT_EQ(got->Ciphertext, b.Ciphertext);
  EXPECT_EQ(got->CreatedAt, b.CreatedAt);
  EXPECT_EQ(got->ExpiresAt, b.ExpiresAt);
  EXPECT_EQ(got->TokenHash, b.TokenHash);
  EXPECT_FALSE(got->BurnAfterRead);
  EXPECT_TRUE(Fetch(BlobKind::kShare, b.ID)) << "a plain share survives reads";
  // The owner is empty, just as it is on the stored share, so the kind is the only thing that
  // differs and the only reason for the miss.
  EXPECT_FALSE(Fetch(BlobKind::kMessage, b.ID, "")) << "a share is not a message";
  EXPECT_FALSE(store_->PutShare(b)) << "an id clash must not replace a stored blob";
}

// A share's page asks for its description before anyone chooses to read it:
// the peek must leave a burn-after-read share in place.
TEST_P(StoreTest, PeekShareDescribesALiveShareAndNeverBurns) {
  const BlobRecord plain = Share(kNow + 100);
  BlobRecord burn = MakeBlob(BlobKind::kShare, "", kNow + 50, true);
  burn.Ciphertext = AgeFile(70000);  // past what a fetch reads with its first step
  ASSERT_TRUE(store_->PutShare(burn));
  const BlobRecord msg = Message("alice");
  ASSERT_TRUE(Fetch(BlobKind::kShare, plain.ID)) << "a read first, so a read cache holds it";

  // Reports a store error as a failure and then returns an empty result, in the same way as the
  // Fetch helper, so the checks below can read an empty result as no such live share.
  const auto peek = [&](const std::string& id, std::int64_t now = kNow) {
    auto r = store_->PeekShare(id, now);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  };
  for (const BlobRecord* b : std::initializer_list<const BlobRecord*>{&plain, &burn}) {
    // The second round is the real check for the burn share: if the first peek had removed it,
    // this one would find nothing.
    for (int i = 0; i < 2; ++i) {
      auto m = peek(b->ID);
      ASSERT_TRUE(m) << b->ID;
      EXPECT_EQ(m->ID, b->ID);
      EXPECT_EQ(m->Size, static_cast<std::int64_t>(b->Ciphertext.size()));
      EXPECT_EQ(m->BurnAfterRead, b->BurnAfterRead);
      EXPECT_EQ(m->CreatedAt, b->CreatedAt);
      EXPECT_EQ(m->ExpiresAt, b->ExpiresAt);
    }
  }
  auto got = Fetch(BlobKind::kShare, burn.ID);
  ASSERT_TRUE(got) << "peeks left the burn-after-read share in place";
  EXPECT_EQ(got->Ciphertext, burn.Ciphertext);
  EXPECT_FALSE(peek(burn.ID)) << "burnt";
  // The share expires at kNow + 100 and is already gone at that second; at kNow + 99 it is still
  // described. A blob is live while now is less than ExpiresAt.
  EXPECT_FALSE(peek(plain.ID, kNow + 100)) << "expired";
  EXPECT_TRUE(peek(plain.ID, kNow + 99));
  EXPECT_FALSE(peek(msg.ID)) << "a message is not a share";
  EXPECT_FALSE(peek(NewID()));
}

// No sweep runs in this test, so the expired records may still be in the store. Fetching, listing,
// deleting and counting against the inbox limit must each compare the expiry with the time they
// are given.
TEST_P(StoreTest, ExpiredObjectsAreGoneBeforeAnySweep) {
  const BlobRecord share = Share(kNow + 10);
  const BlobRecord msg = Message("alice", kNow + 10);
  // Looks at the share and at alice's inbox at the same moment, so one comparison covers both ways
  // of reading. With expiry at kNow + 10, it gives true and 1 at kNow + 9, then false and 0 one
  // second later.
  const auto at = [&](std::int64_t now) {
    return std::make_tuple(Fetch(BlobKind::kShare, share.ID, "", now).has_value(),
                           store_->ListInbox("alice", now)->size());
  };
  EXPECT_EQ(at(kNow + 9), std::make_tuple(true, std::size_t{1}));
  EXPECT_EQ(at(kNow + 10), std::make_tuple(false, std::size_t{0}));
  EXPECT_FALSE(Fetch(BlobKind::kMessage, msg.ID, "alice", kNow + 10));
  // The token is the right one, so the answer comes from the expiry alone: an expired share is
  // reported as missing, not as deleted.
  EXPECT_EQ(*store_->DeleteWithToken(BlobKind::kShare, share.ID, crypto::Sha256("token"), kNow + 10),
            DeleteOutcome::kNotFound);
  EXPECT_EQ(*store_->DeleteMessage(msg.ID, "alice", kNow + 10), DeleteOutcome::kNotFound);
  // Expired messages do not hold a place in a full inbox.
  auto r = store_->PostMessage(MakeBlob(BlobKind::kMessage, "alice", kNow + 100), 1, kNow + 10);
  // The limit passed is 1 and alice's inbox already took one message, which expired at this very
  // second. Had it still been counted, the result would be kInboxFull.
  EXPECT_EQ(*r, PostOutcome::kStored);
}

TEST_P(StoreTest, BurnAfterReadIsServedExactlyOnceUnderConcurrency) {
  constexpr int kBlobs = 20, kReaders = 4;
  std::vector<BlobRecord> blobs;
  // Odd places hold shares and even places hold messages to bob, ten of each, so both kinds are
  // raced for in one run.
  for (int i = 0; i < kBlobs; ++i) blobs.push_back(i % 2 ? Share(kNow + 100, true) : Message("bob", kNow + 100, true));
  std::atomic<int> served[kBlobs] = {};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // Every reader walks the blobs in the same order, which makes the four threads likely to meet
    // on the same blob at the same time.
    readers.emplace_back([&] {
      for (int i = 0; i < kBlobs; ++i) {
        auto got = store_->Fetch(blobs[i].Kind, blobs[i].ID, blobs[i].Owner, kNow);
        // A reader that loses the race gets a successful call with an empty result, not an error.
        // The ASSERT leaves only this thread's lambda; the other readers carry on.
        ASSERT_TRUE(got);
        if (*got) {
          EXPECT_TRUE((*got)->BurnAfterRead);
          EXPECT_EQ((*got)->Ciphertext, blobs[i].Ciphertext);
          ++served[i];
        }
      }
    });
  }
  for (auto& t : readers) t.join();
  // A count of 0 would mean a blob was burnt without reaching a reader, and 2 or more that it was
  // served again. Both fail here.
  for (int i = 0; i < kBlobs; ++i) EXPECT_EQ(served[i].load(), 1) << "blob " << i;
  EXPECT_TRUE(store_->ListInbox("bob", kNow)->empty());
}

TEST_P(StoreTest, DeleteWithTokenChecksTokenKindAndPresence) {
  const BlobRecord share = Share();
  const BlobRecord msg = Message("carol");
  // No owner is passed: for a message as for a share, the id, the kind and the token hash are
  // enough to delete it.
  const auto del = [&](BlobKind kind, const std::string& id, const std::string& token) {
    return *store_->DeleteWithToken(kind, id, crypto::Sha256(token), kNow);
  };
  EXPECT_EQ(del(BlobKind::kShare, share.ID, "wrong"), DeleteOutcome::kWrongToken);
  EXPECT_TRUE(Fetch(BlobKind::kShare, share.ID)) << "a wrong token deletes nothing";
  // The token matches, but the id belongs to a share. A mismatch of kind is answered as not found,
  // not as a wrong token.
  EXPECT_EQ(del(BlobKind::kMessage, share.ID, "token"), DeleteOutcome::kNotFound);
  EXPECT_EQ(del(BlobKind::kShare, share.ID, "token"), DeleteOutcome::kDeleted);
  EXPECT_EQ(del(BlobKind::kShare, share.ID, "token"), DeleteOutcome::kNotFound);
  EXPECT_FALSE(Fetch(BlobKind::kShare, share.ID));
  EXPECT_EQ(del(BlobKind::kMessage, msg.ID, "token"), DeleteOutcome::kDeleted);
  EXPECT_TRUE(store_->ListInbox("carol", kNow)->empty());
}

TEST_P(StoreTest, InboxesAreOrderedPrivateAndCapped) {
  // Both messages to dave get the same CreatedAt, kNow, so that time cannot tell them apart. The
  // listing is expected to follow the order in which they were posted.
  const BlobRecord m1 = Message("dave");
  const BlobRecord m2 = Message("dave");
  const BlobRecord other = Message("erin");
  auto list = store_->ListInbox("dave", kNow);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, m1.ID) << "oldest first";
  EXPECT_EQ((*list)[1].ID, m2.ID);
  EXPECT_EQ((*list)[0].Size, static_cast<std::int64_t>(m1.Ciphertext.size()));
  EXPECT_EQ((*list)[0].ExpiresAt, m1.ExpiresAt);

  EXPECT_FALSE(Fetch(BlobKind::kMessage, other.ID, "dave")) << "another agent's message";
  // The message exists, but it belongs to erin. Dave gets the same answer as for an id that was
  // never stored, and the fetch for erin below shows that nothing was removed.
  EXPECT_EQ(*store_->DeleteMessage(other.ID, "dave", kNow), DeleteOutcome::kNotFound);
  EXPECT_TRUE(Fetch(BlobKind::kMessage, other.ID, "erin"));
  EXPECT_EQ(*store_->DeleteMessage(m1.ID, "dave", kNow), DeleteOutcome::kDeleted);
  EXPECT_EQ(store_->ListInbox("dave", kNow)->size(), 1u);

  // One message, m2, is left in dave's inbox after the delete. With a limit of 2 this post takes
  // the last place, and the next one is refused without being stored.
  EXPECT_EQ(*store_->PostMessage(MakeBlob(BlobKind::kMessage, "dave", kNow + 5), 2, kNow), PostOutcome::kStored);
  EXPECT_EQ(*store_->PostMessage(MakeBlob(BlobKind::kMessage, "dave", kNow + 5), 2, kNow),
            PostOutcome::kInboxFull);
  EXPECT_EQ(store_->ListInbox("dave", kNow)->size(), 2u);
  EXPECT_TRUE(store_->ListInbox("nobody", kNow)->empty());
}

// An inbox's caps: in all, per signed sender and for unsigned posts, each
// counted over live messages only, so whatever removes a message (a read, a
// burn, a sender's delete, expiry) frees its place in its sender's share.
TEST_P(StoreTest, InboxCapsCountEachSenderAndTheUnsignedApart) {
  // Five messages in all, two from any one signed sender and two unsigned. The steps below keep
  // these three counts near their limits, so each outcome shows which limit was met.
  const InboxLimits limits{5, 2, 2};
  // Posts to fay and returns the outcome with the record, whose id is needed later for deleting or
  // fetching. An empty sender makes the post unsigned. A store error is reported first and then
  // stands as kInboxFull, since a pair has to be returned.
  const auto post = [&](const std::string& sender, std::int64_t expires = kNow + 100, bool burn = false,
                        std::int64_t now = kNow) {
    BlobRecord b = MakeBlob(BlobKind::kMessage, "fay", expires, burn);
    b.Sender = sender;
    auto r = store_->PostMessage(b, limits, now);
    EXPECT_TRUE(r) << r.error().message();
    return std::make_pair(r ? *r : PostOutcome::kInboxFull, b);
  };
  const auto anon1 = post("", kNow + 10).second;
  const auto anon2 = post("", kNow + 100, true).second;
  // Only two of the five places are taken here, so the refusal comes from the limit on unsigned
  // posts alone.
  EXPECT_EQ(post("").first, PostOutcome::kAnonymousFull);
  const auto a1 = post("alice").second;
  EXPECT_EQ(post("alice").first, PostOutcome::kStored);
  // Alice has two messages and the inbox holds four, so there is still a place, but not for her.
  // Bob then takes it as the fifth.
  EXPECT_EQ(post("alice").first, PostOutcome::kSenderFull);
  const auto bob1 = post("bob");
  EXPECT_EQ(bob1.first, PostOutcome::kStored);
  EXPECT_EQ(post("carol").first, PostOutcome::kInboxFull);  // five in all
  EXPECT_EQ(store_->ListInbox("fay", kNow)->size(), 5u);

  // A recipient's delete frees a place in the inbox and in alice's share.
  EXPECT_EQ(*store_->DeleteMessage(a1.ID, "fay", kNow), DeleteOutcome::kDeleted);
  EXPECT_EQ(post("alice").first, PostOutcome::kStored);
  // A burn frees an unsigned place; so does expiry.
  ASSERT_TRUE(Fetch(BlobKind::kMessage, anon2.ID, "fay"));
  // At kNow the first unsigned message is still live and the second has just been burnt, so this
  // post brings the unsigned count back to two and the inbox back to five.
  EXPECT_EQ(post("", kNow + 100).first, PostOutcome::kStored);
  EXPECT_EQ(post("", kNow + 100, false, kNow + 10).first, PostOutcome::kStored) << anon1.ID << " expired";
  // Both limits are met now: two unsigned messages are live, and with two from alice and one from
  // bob the inbox holds five. The answer is kInboxFull, so the limit on the whole inbox is
  // reported ahead of the unsigned one.
  EXPECT_EQ(post("", kNow + 100, false, kNow + 10).first, PostOutcome::kInboxFull);
  // So does a sender's delete with its token.
  EXPECT_EQ(*store_->DeleteWithToken(BlobKind::kMessage, bob1.second.ID, crypto::Sha256("token"), kNow + 10),
            DeleteOutcome::kDeleted);
  EXPECT_EQ(post("bob", kNow + 100, false, kNow + 10).first, PostOutcome::kStored);
  EXPECT_EQ(store_->ListInbox("fay", kNow + 10)->size(), 5u);
}

// The relay's posts ask that the recipient be registered, in the same step
// as the caps: refused, nothing is stored; registered, the post goes in.
TEST_P(StoreTest, APostForRegisteredRecipientsOnlyNeedsARegistration) {
  // The limits of 10 are far from being reached, so registration alone decides the outcome of the
  // two posts to gil.
  InboxLimits limits{10, 10, 10};
  limits.registered_only = true;
  BlobRecord b = MakeBlob(BlobKind::kMessage, "gil", kNow + 100);
  auto r = store_->PostMessage(b, limits, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, PostOutcome::kUnknownRecipient);
  EXPECT_TRUE(store_->ListInbox("gil", kNow)->empty());
  EXPECT_FALSE(Fetch(BlobKind::kMessage, b.ID, "gil"));

  AgentRecord gil;
  gil.ID = "gil";
  gil.AgeRecipient = "age1gil";
  ASSERT_TRUE(store_->PutAgent(gil));
  // The very same record is posted again. This works only because the refused attempt left nothing
  // behind under its id.
  r = store_->PostMessage(b, limits, kNow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, PostOutcome::kStored);
  EXPECT_EQ(store_->ListInbox("gil", kNow)->size(), 1u);
  // Without the ask, any owner is taken, as the store suite posts.
  EXPECT_EQ(*store_->PostMessage(MakeBlob(BlobKind::kMessage, "hal", kNow + 100), 10, kNow), PostOutcome::kStored);
}

TEST_P(StoreTest, AgentsKeepTheirFirstRegistration) {
  AgentRecord a{"aaaaaaaaaaaaaaaaaaaaaaaaaa", crypto::RandomArray<32>(), "age1xyz"};
  EXPECT_FALSE(*store_->GetAgent(a.ID));
  ASSERT_TRUE(store_->PutAgent(a));
  AgentRecord again = a;
  again.SignPub = crypto::RandomArray<32>();
  // The second registration succeeds although its key differs, and the first key stays. Success
  // from PutAgent therefore does not mean that the key just passed in is the one stored; a caller
  // who needs to know must read the agent back.
  ASSERT_TRUE(store_->PutAgent(again));
  auto got = store_->GetAgent(a.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->SignPub, a.SignPub);
  EXPECT_EQ((*got)->AgeRecipient, a.AgeRecipient);
}

TEST_P(StoreTest, NoncesAreHeldUntilTheyExpire) {
  EXPECT_TRUE(*store_->RememberNonce("a", "n1", kNow + 10, kNow));
  // The nonce is refused at kNow + 9, and the later expiry offered with it must not extend the
  // first one. That it was not extended shows below, where the same nonce is accepted again at
  // kNow + 10.
  EXPECT_FALSE(*store_->RememberNonce("a", "n1", kNow + 20, kNow + 9));
  EXPECT_TRUE(*store_->RememberNonce("b", "n1", kNow + 10, kNow)) << "nonces are per agent";
  EXPECT_TRUE(*store_->RememberNonce("a", "n1", kNow + 30, kNow + 10)) << "an expired nonce is forgotten";
  EXPECT_FALSE(*store_->RememberNonce("a", "n1", kNow + 40, kNow + 29));
}

TEST_P(StoreTest, SweepRemovesOnlyExpiredInBatches) {
  std::vector<BlobRecord> live;
  for (int i = 0; i < 5; ++i) {
    // One second past expiry for the shares and exactly at expiry for the messages: both count as
    // expired when the sweep runs at kNow.
    Share(kNow - 1);
    Message("fay", kNow);
  }
  live.push_back(Share(kNow + 1));
  live.push_back(Message("fay", kNow + 1));
  // Remembered five seconds earlier, so that the nonce is still valid when stored and expires just
  // as the sweep runs.
  ASSERT_TRUE(*store_->RememberNonce("a", "old", kNow, kNow - 5));
  ASSERT_TRUE(*store_->RememberNonce("a", "new", kNow + 5, kNow - 5));
  std::size_t total = 0;
  for (;;) {
    auto n = store_->SweepExpired(kNow, 4);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LE(*n, 4u);
    total += *n;
    // A batch smaller than the limit means nothing is left. The eleven expired records must come
    // out in full batches first, as 4, 4 and 3, so the limit has to cover blobs and nonces
    // together: a short batch of blobs alone would end the loop too early.
    if (*n < 4) break;
  }
  EXPECT_EQ(total, 11u);  // ten blobs and one nonce
  for (const BlobRecord& b : live) EXPECT_TRUE(Fetch(b.Kind, b.ID, b.Owner));
  EXPECT_FALSE(*store_->RememberNonce("a", "new", kNow + 5, kNow)) << "a live nonce survives the sweep";
  EXPECT_TRUE(store_->Ping());
}

TEST_P(StoreTest, ConcurrentWritesShareCommitsWithoutSharingFailures) {
  // Writes from many threads at once (grouped into shared commits by the
  // sqlite store); a failing write in the middle undoes only itself.
  const BlobRecord dup = Share();
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::vector<BlobRecord>> stored(kThreads);
  // Counts the refused puts of the one duplicate share. Each of the eight threads tries it once,
  // halfway through its own writes, at i = 12.
  std::atomic<int> dup_refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i == kEach / 2) {
          if (!store_->PutShare(dup)) ++dup_refused;
          continue;
        }
        BlobRecord b = MakeBlob(i % 2 ? BlobKind::kShare : BlobKind::kMessage, i % 2 ? "" : "inbox", kNow + 100);
        // For a message this checks only that the call succeeded, not that the outcome was
        // kStored. The limit of 1000 is well above the messages posted here, and the fetches after
        // the join confirm that each record is present.
        const bool ok = i % 2 ? static_cast<bool>(store_->PutShare(b)) : static_cast<bool>(store_->PostMessage(b, 1000, kNow));
        EXPECT_TRUE(ok);
        // Each thread appends only to its own list, and the outer vector was sized before the
        // threads started, so no lock is needed.
        stored[t].push_back(std::move(b));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(dup_refused, kThreads);
  for (const auto& list : stored)
    for (const BlobRecord& b : list) EXPECT_TRUE(Fetch(b.Kind, b.ID, b.Owner)) << b.ID;
  // Of i = 0 to 24, thirteen are even and would be messages, but i = 12 is spent on the duplicate.
  // That leaves 12 per thread, and 8 * 13 - 8 = 96 in all.
  EXPECT_EQ(store_->ListInbox("inbox", kNow)->size(), static_cast<std::size_t>(kThreads * ((kEach - 1) / 2 + 1) - kThreads));
}

// A name added here needs its own branch in SetUp, because any name not recognised there opens the
// SQLite store. The name also becomes the end of the test's name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("memory", "sqlite", "sqlite_cached", "redis"),
                         [](const auto& info) { return info.param; });

TEST(SqliteStoreTest, DataSurvivesReopenAndTheFileIsPrivate) {
  testing::TempDir dir;
  const std::string path = dir / "relay.db";
  // Kind is not set here, so the fetch as kShare below relies on the default kind being a share.
  BlobRecord b;
  b.ID = NewID();
  b.Ciphertext = AgeFile(10);
  b.ExpiresAt = 4'000'000'000;
  {
    // The inner scope destroys the first store before the file is opened again, so the data read
    // later must have come from the disk.
    auto s = OpenSqliteStore(path);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->PutShare(b));
  }
  EXPECT_EQ(testing::FileMode(path), 0600);
  auto s = OpenSqliteStore(path);
  ASSERT_TRUE(s) << s.error().message();
  auto got = (*s)->Fetch(BlobKind::kShare, b.ID, "", 0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Ciphertext, b.Ciphertext);

  // A path given by name must have an existing parent directory; the store does not create it.
  EXPECT_FALSE(OpenSqliteStore(dir / "missing/relay.db"));
  testing::WriteFile(dir / "junk.db", std::string(4096, 'x'));
  EXPECT_FALSE(OpenSqliteStore(dir / "junk.db")) << "a file that is not a database";
}

// A statement that rolls back the whole shared transaction (as a full disk
// or an I/O error does) fails every write of the group: each was undone
// with it, so none may be answered as stored. The fault comes from a
// trigger added beside the store, on the group's last write: the writes
// are held back by a write lock taken from outside until all of them are
// queued, so the first to begin waits for the others.
TEST(SqliteStoreTest, ARolledBackGroupFailsEveryWriteInIt) {
  testing::TempDir dir;
  const std::string path = dir / "relay.db";
  auto opened = OpenSqliteStore(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;

  // Lets the unique_ptr close the second connection even when an ASSERT leaves the test early.
  struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::unique_ptr<sqlite3, DbClose> side(raw);
  // The store and this connection compete for locks on one file. Waiting up to five seconds keeps
  // a short overlap from failing a statement here with SQLITE_BUSY.
  sqlite3_busy_timeout(side.get(), 5000);
  const auto exec = [&](const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(side.get(), sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg != nullptr ? msg : "");
    sqlite3_free(msg);
  };

  constexpr int kWrites = 8;  // 3 shares, 3 messages, 2 agents
  // The trigger runs before its row is inserted, so it counts the rows already there, including
  // those written earlier in the same transaction. With seven present, the eighth insert sets it
  // off.
  const std::string when =
      "WHEN (SELECT count(*) FROM blobs) + (SELECT count(*) FROM agents) >= " + std::to_string(kWrites - 1);
  // The threads may be served in any order, so the last write can go to either table. Both get the
  // trigger, and its condition counts the rows of the two together.
  for (const char* table : {"blobs", "agents"}) {
    // RAISE(ROLLBACK) ends the whole transaction, while RAISE(ABORT) would undo only the failing
    // statement and leave the other writes of the group in place.
    exec(std::string("CREATE TRIGGER fault_") + table + " BEFORE INSERT ON " + table + " " + when +
         " BEGIN SELECT RAISE(ROLLBACK, 'injected fault'); END");
  }

  std::vector<BlobRecord> blobs;
  for (int i = 0; i < 6; ++i) {
    BlobRecord b;
    b.Kind = i < 3 ? BlobKind::kShare : BlobKind::kMessage;
    b.ID = NewID();
    b.Owner = i < 3 ? "" : "inbox";
    b.Ciphertext = AgeFile(100);
    b.ExpiresAt = 4'000'000'000;
    blobs.push_back(std::move(b));
  }
  std::vector<AgentRecord> agents(2);
  for (AgentRecord& a : agents) {
    a.ID = NewID();
    a.SignPub = crypto::RandomArray<32>();
    a.AgeRecipient = "age1x";
  }
  // Maps 0 to 2 to shares, 3 to 5 to messages and 6 to 7 to agents. A post that is refused counts
  // as an error too, so a success here means that the record was stored.
  const auto write = [&](int i) -> base::Status {
    if (i < 3) return store.PutShare(blobs[i]);
    if (i < 6) {
      auto r = store.PostMessage(blobs[i], 100, 0);
      if (!r) return std::unexpected(r.error());
      return *r == PostOutcome::kStored ? base::Status() : base::Fail("inbox full");
    }
    return store.PutAgent(agents[i - 6]);
  };

  // Takes the write lock at once, without waiting for a first write as a plain BEGIN would. From
  // here until the COMMIT below the store cannot begin a write of its own.
  exec("BEGIN IMMEDIATE");
  std::vector<base::Status> got(kWrites);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWrites; ++i) {
    threads.emplace_back([&, i] {
      // Counted just before the call, so reaching kWrites shows only that the threads are running,
      // not that their writes are queued. The sleep after the loop covers that gap.
      ++started;
      got[i] = write(i);
    });
  }
  while (started < kWrites) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // each is now queued on the store (the first waits up to 5 s)
  exec("COMMIT");
  for (auto& t : threads) t.join();

  for (int i = 0; i < kWrites; ++i) {
    if (got[i]) {
      ADD_FAILURE() << "write " << i << " was answered as stored";
      continue;
    }
    // All eight must carry the trigger's message, including the seven whose own statements had
    // gone through before the rollback.
    EXPECT_EQ(got[i].error().message(), "store: injected fault") << "write " << i;
  }
  for (const BlobRecord& b : blobs) {
    // Read at time 0, long before the expiry, so an empty result can only mean that the blob is
    // not stored.
    auto f = store.Fetch(b.Kind, b.ID, b.Owner, 0);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_FALSE(*f) << b.ID;
  }
  for (const AgentRecord& a : agents) EXPECT_FALSE(*store.GetAgent(a.ID)) << a.ID;
  EXPECT_TRUE(store.ListInbox("inbox", 0)->empty());

  // Without the fault the same writes go through, and the store answers
  // them from a fresh transaction.
  exec("DROP TRIGGER fault_blobs; DROP TRIGGER fault_agents");
  // The same records with the same ids are written again, one after another. A row left over from
  // the failed group would make its put fail as an id clash.
  for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(write(i)) << "write " << i;
  for (const BlobRecord& b : blobs) {
    auto f = store.Fetch(b.Kind, b.ID, b.Owner, 0);
    ASSERT_TRUE(f && *f) << b.ID;
    EXPECT_EQ((*f)->Ciphertext, b.Ciphertext);
  }
  for (const AgentRecord& a : agents) EXPECT_TRUE(*store.GetAgent(a.ID)) << a.ID;
  EXPECT_EQ(store.ListInbox("inbox", 0)->size(), 3u);
  EXPECT_TRUE(store.Ping());
}

TEST(StoreSpecTest, OpensByNameAndRefusesTheRest) {
  testing::TempDir dir;
  EXPECT_TRUE(OpenStore("memory:"));
  EXPECT_TRUE(OpenStore("sqlite:" + (dir / "x.db")));
  // Among the refused names are those without a colon, an unknown scheme, a missing host, port 0,
  // a port or database that is not a number, a query string, and a user part without a password.
  for (const char* bad : {"", "memory", "sqlite", "postgres://x", "redis://", "redis://:1", "redis://h:0",
                          "redis://h:x", "redis://h/db", "redis://h?timeout=1", "redis://secret@h"}) {
    EXPECT_FALSE(OpenStore(bad)) << bad;
  }
  // With no path after the colon, the store goes to qiv-relay/relay.db under XDG_DATA_HOME, and
  // the directory is created for the owner only. The variable belongs to the whole process, so it
  // is removed again straight after the open.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_TRUE(OpenStore("sqlite:"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(testing::FileMode(dir / "qiv-relay"), 0700);
  EXPECT_TRUE(testing::Exists(dir / "qiv-relay/relay.db"));
}

// A Redis URL is opened without connecting (a relay starts while Redis is
// down); what it names is checked, and no error repeats a password.
TEST(StoreSpecTest, RedisURLsOpenLazilyAndErrorsHideThePassword) {
  // These cover a missing port, an IPv6 host in brackets, a database number, a password without a
  // user, and a password with an escaped character, where %40 stands for @.
  for (const char* good : {"redis://127.0.0.1:1", "redis://localhost", "redis://[::1]:6380/2", "redis://:pw@h:1/0",
                           "redis://user:p%40ss@h:1"}) {
    auto s = OpenStore(good);
    ASSERT_TRUE(s) << good << ": " << s.error().message();
    EXPECT_FALSE((*s)->LocalReads()) << "a Redis read waits on another process";
  }
  auto tls = OpenStore("rediss://:hunter2@h:1");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(), "store: rediss:// asks for TLS, which this build has no support for with Redis");
  // The same password sits in URLs that fail for different reasons: a bad port, an empty host, a
  // bad database and a malformed scheme. Each of these errors must leave it out.
  for (const char* bad : {"redis://:hunter2@h:x", "redis://u:hunter2@:1", "redis://:hunter2@h:1/x", "redis:/:hunter2@h"}) {
    auto s = OpenStore(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos) << s.error().message();
  }
  // Opening succeeds although no server is expected on port 1. The failure comes with the first
  // command, here Ping, and carries the kind kStoreUnavailable, by which a caller can tell it from
  // other errors.
  auto down = OpenStore("redis://:hunter2@127.0.0.1:1");
  ASSERT_TRUE(down);
  auto ping = (*down)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(kStoreUnavailable)) << ping.error().message();
  // The 34 characters cover the address and end inside the word that begins the system's own
  // message, so the rest of its wording does not matter.
  EXPECT_EQ(ping.error().message().substr(0, 34), "store: redis at 127.0.0.1:1: Conne") << ping.error().message();
  EXPECT_EQ(ping.error().message().find("hunter2"), std::string::npos);
}

// The text of INFO <section>, read with hiredis (the tests' inline client
// reads one line only).

}  // namespace
}  // namespace qiv::relay
