#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/read_cache.h"
#include "relay/store.h"
#include "support/relay_data.h"
#include "support/test_support.h"

namespace qiv::relay {
namespace {

using testing::kNow;

BlobRecord Share(std::size_t size, bool burn = false) {
  BlobRecord b;
  b.ID = base::Base64URLRaw(crypto::RandomArray<16>());
  b.Ciphertext.assign(size, 0x61);
  b.BurnAfterRead = burn;
  b.CreatedAt = kNow;
  b.ExpiresAt = kNow + 3600;
  b.TokenHash = crypto::Sha256("token");
  return b;
}

// A memory store whose share fetches can be held after they have read,
// to order them against a delete.
class HeldStore final : public ForwardingStore {
 public:
  HeldStore() : ForwardingStore(NewMemoryStore()) {}
  std::function<void()> after_fetch;

  base::Result<std::optional<BlobRecord>> Fetch(BlobKind k, std::string_view id, std::string_view owner, std::int64_t now,
                                          const FetchOptions& o) override {
    auto r = inner().Fetch(k, id, owner, now, o);
    if (after_fetch) after_fetch();
    return r;
  }
};

// A fetch that read a share just before its delete answers with it, but
// must not leave it in the cache for the reads that follow the delete.
TEST(ReadCacheTest, AShareReadBeforeItsDeleteIsNotKeptAfterIt) {
  auto owned = std::make_unique<HeldStore>();
  HeldStore& inner = *owned;
  const BlobRecord b = Share(100);
  ASSERT_TRUE(inner.PutShare(b));  // behind the cache's back: not cached yet
  auto store = WithReadCache(std::move(owned), 1 << 20);

  std::promise<void> read, deleted;
  auto deleted_f = deleted.get_future().share();
  std::atomic<bool> hold{true};
  inner.after_fetch = [&] {
    if (!hold.exchange(false)) return;
    read.set_value();
    deleted_f.wait();
  };
  auto early = std::async(std::launch::async, [&] { return store->Fetch(BlobKind::kShare, b.ID, "", kNow); });
  read.get_future().wait();
  ASSERT_EQ(*store->DeleteWithToken(BlobKind::kShare, b.ID, crypto::Sha256("token"), kNow), DeleteOutcome::kDeleted);
  deleted.set_value();
  auto got = early.get();
  ASSERT_TRUE(got && *got) << "it was read before the delete";

  got = store->Fetch(BlobKind::kShare, b.ID, "", kNow);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "a deleted share was served from the cache";
}

// Anyone with a link can send a delete with a wrong token: that must not
// push the share out of the cache (and every read onto the database).
TEST(ReadCacheTest, OnlyADeleteThatHappenedDropsAShare) {
  auto owned = std::make_unique<HeldStore>();
  HeldStore& inner = *owned;
  int store_reads = 0;
  inner.after_fetch = [&] { ++store_reads; };
  auto store = WithReadCache(std::move(owned), 1 << 20);
  const BlobRecord b = Share(100);
  ASSERT_TRUE(store->PutShare(b));
  EXPECT_EQ(*store->DeleteWithToken(BlobKind::kShare, b.ID, crypto::Sha256("wrong"), kNow),
            DeleteOutcome::kWrongToken);
  auto got = store->Fetch(BlobKind::kShare, b.ID, "", kNow);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(store_reads, 0) << "served from the store, not the cache";
  EXPECT_EQ(*store->DeleteWithToken(BlobKind::kShare, b.ID, crypto::Sha256("token"), kNow), DeleteOutcome::kDeleted);
  got = store->Fetch(BlobKind::kShare, b.ID, "", kNow);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(store_reads, 1);
}

TEST(ReadCacheTest, KeepsOnlyWhatCannotChangeAndNothingExpired) {
  ReadCache cache(1 << 20);
  const BlobRecord plain = Share(100);
  BlobRecord message = Share(100);
  message.Kind = BlobKind::kMessage;
  message.Owner = "someone";
  const BlobRecord burn = Share(100, true);
  const BlobRecord big = Share(kReadCacheMaxBlob + 1);
  for (const BlobRecord* b : {&plain, static_cast<const BlobRecord*>(&message), &burn, &big}) cache.KeepShare(*b);

  auto hit = cache.Share(plain.ID, kNow);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Ciphertext, plain.Ciphertext);
  EXPECT_EQ(hit->TokenHash, plain.TokenHash);
  EXPECT_EQ(hit->ExpiresAt, plain.ExpiresAt);
  EXPECT_FALSE(cache.Share(message.ID, kNow)) << "a message";
  EXPECT_FALSE(cache.Share(burn.ID, kNow)) << "a burn-after-read share";
  EXPECT_FALSE(cache.Share(big.ID, kNow)) << "a share over the size kept";
  EXPECT_FALSE(cache.Agent(plain.ID)) << "a share's id asked for as an agent";

  EXPECT_FALSE(cache.Share(plain.ID, plain.ExpiresAt)) << "served at its expiry";
  EXPECT_FALSE(cache.Share(plain.ID, kNow)) << "an expired entry stays dropped";
  EXPECT_EQ(cache.bytes(), 0u);

  // A ticket taken before a Forget of its id cannot keep anything.
  const auto ticket = cache.TicketFor(plain.ID);
  cache.Forget(plain.ID);
  cache.KeepShare(plain, ticket);
  EXPECT_FALSE(cache.Share(plain.ID, kNow));
}

TEST(ReadCacheTest, StaysWithinItsBudgetAndDropsTheLeastRecentlyRead) {
  constexpr std::size_t kBudget = 256 << 10;
  ReadCache cache(kBudget);
  const BlobRecord kept = Share(1024);
  const BlobRecord forgotten = Share(1024);
  cache.KeepShare(kept);
  cache.KeepShare(forgotten);
  for (int i = 0; i < 2000; ++i) {
    cache.KeepShare(Share(1024));
    ASSERT_TRUE(cache.Share(kept.ID, kNow)) << "read after every insert, yet dropped at " << i;
    ASSERT_LE(cache.bytes(), kBudget);
  }
  EXPECT_FALSE(cache.Share(forgotten.ID, kNow));
  EXPECT_GT(cache.bytes(), kBudget / 2) << "the budget is used";
}

TEST(SqliteStoreClaimTest, ASecondStoreOnTheSameFileIsRefusedUntilTheFirstCloses) {
  testing::TempDir dir;
  const std::string path = dir / "relay.db";
  auto first = OpenSqliteStore(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = OpenSqliteStore(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "store: " + path + " is in use by another relay");
  first->reset();
  EXPECT_TRUE(OpenSqliteStore(path));
}

}  // namespace
}  // namespace qiv::relay
