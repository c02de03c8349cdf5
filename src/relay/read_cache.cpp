#include "relay/read_cache.h"

#include <memory>
#include <utility>

namespace qiv::relay {

namespace {

// What a kept entry costs beyond its bytes: the map node, the list node,
// the bucket, the strings' and vector's headers and the allocator's
// rounding of each.
constexpr std::size_t kEntryCost = 384;

std::uint64_t Mix(std::uint64_t x) {  // splitmix64's finalizer
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9;
  x ^= x >> 27;
  x *= 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

const std::uint64_t kHashSecret = [] {
  std::uint64_t k = 0;
  crypto::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&k), sizeof k));
  return k;
}();

bool Cacheable(const BlobRecord& b) {
  return b.Kind == BlobKind::kShare && !b.BurnAfterRead && b.Ciphertext.size() <= kReadCacheMaxBlob;
}

}  // namespace

std::size_t ReadCache::Hash::operator()(std::string_view s) const {
  return Mix(std::hash<std::string_view>{}(s) ^ kHashSecret);
}

ReadCache::ReadCache(std::size_t budget) : shard_budget_(budget / kShards), shards_(std::make_unique<Shard[]>(kShards)) {}

ReadCache::Shard& ReadCache::ShardOf(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }

ReadCache::Ticket ReadCache::TicketFor(std::string_view id) const {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  return s.gen;
}

namespace {

// The value of type T kept under `id` in shard `s` (whose lock the caller
// holds), moved to the front of the shard's order; an entry no longer
// `live` is dropped instead.
template <typename T, typename Shard, typename Live, typename DropFn>
std::optional<T> Lookup(Shard& s, std::string_view id, Live live, DropFn drop) {
  auto it = s.map.find(id);
  if (it == s.map.end()) return std::nullopt;
  const T* v = std::get_if<T>(&it->second.value);
  if (v == nullptr) return std::nullopt;
  if (!live(*v)) {
    drop(s, it);
    return std::nullopt;
  }
  s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
  return *v;
}

}  // namespace

std::optional<BlobRecord> ReadCache::Share(std::string_view id, std::int64_t now) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  return Lookup<BlobRecord>(s, id, [now](const BlobRecord& b) { return b.ExpiresAt > now; }, &ReadCache::Drop);
}

std::optional<AgentRecord> ReadCache::Agent(std::string_view id) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  return Lookup<AgentRecord>(s, id, [](const AgentRecord&) { return true; }, &ReadCache::Drop);
}

void ReadCache::KeepShare(const BlobRecord& blob, std::optional<Ticket> ticket) {
  if (!Cacheable(blob)) return;
  const std::size_t cost = kEntryCost + 2 * blob.ID.size() + blob.Ciphertext.size();
  Keep(blob.ID, blob, cost, ticket);
}

void ReadCache::KeepAgent(const AgentRecord& agent, std::optional<Ticket> ticket) {
  const std::size_t cost = kEntryCost + 3 * agent.ID.size() + agent.AgeRecipient.size();
  Keep(agent.ID, agent, cost, ticket);
}

void ReadCache::Keep(std::string_view id, Value value, std::size_t cost, std::optional<Ticket> ticket) {
  if (cost > shard_budget_) return;
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  if (ticket && *ticket != s.gen) return;
  if (auto it = s.map.find(id); it != s.map.end()) Drop(s, it);
  while (s.bytes + cost > shard_budget_ && !s.lru.empty()) Drop(s, s.map.find(*s.lru.back()));
  auto [it, inserted] = s.map.try_emplace(std::string(id));
  it->second.value = std::move(value);
  it->second.cost = cost;
  s.lru.push_front(&it->first);
  it->second.lru = s.lru.begin();
  s.bytes += cost;
}

void ReadCache::Forget(std::string_view id) {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  ++s.gen;
  if (auto it = s.map.find(id); it != s.map.end()) Drop(s, it);
}

void ReadCache::Drop(Shard& s, decltype(Shard::map)::iterator it) {
  s.bytes -= it->second.cost;
  s.lru.erase(it->second.lru);
  s.map.erase(it);
}

std::size_t ReadCache::bytes() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::lock_guard lock(shards_[i].mu);
    total += shards_[i].bytes;
  }
  return total;
}

namespace {

// The store with the cache in front: reads look in the cache first, writes
// and deletes go to the store and then keep the cache in step.
class CachedStore final : public ForwardingStore {
 public:
  CachedStore(std::unique_ptr<Store> inner, std::size_t budget) : ForwardingStore(std::move(inner)), cache_(budget) {}

  base::Status PutShare(const BlobRecord& blob) override {
    const ReadCache::Ticket ticket = cache_.TicketFor(blob.ID);
    auto st = inner().PutShare(blob);
    if (st) cache_.KeepShare(blob, ticket);
    return st;
  }

  base::Result<std::optional<BlobRecord>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                          std::int64_t now, const FetchOptions& opts) override {
    if (kind != BlobKind::kShare) return inner().Fetch(kind, id, owner, now, opts);
    if (auto hit = cache_.Share(id, now)) {
      if (auto st = FetchAllowed(opts, hit->Ciphertext.size(), false); !st) return std::unexpected(st.error());
      return std::optional<BlobRecord>(std::move(*hit));
    }
    const ReadCache::Ticket ticket = cache_.TicketFor(id);
    auto found = inner().Fetch(kind, id, owner, now, opts);
    if (found && *found) cache_.KeepShare(**found, ticket);
    return found;
  }

  // Only shares that never burn are kept, so a hit answers for the store.
  base::Result<std::optional<BlobMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    if (auto hit = cache_.Share(id, now)) {
      return std::optional<BlobMeta>(BlobMeta{hit->ID, static_cast<std::int64_t>(hit->Ciphertext.size()),
                                                    hit->BurnAfterRead, hit->CreatedAt, hit->ExpiresAt});
    }
    return inner().PeekShare(id, now);
  }

  base::Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                              std::int64_t now) override {
    auto r = inner().DeleteWithToken(kind, id, token_hash, now);
    // Also after a failure: the delete may have been committed all the same.
    // A wrong token leaves the share where it is, cache included, so that
    // anyone with the link cannot keep it out of the cache.
    if (kind == BlobKind::kShare && (!r || *r == DeleteOutcome::kDeleted)) cache_.Forget(id);
    return r;
  }

  // The first record of an id stays (PutAgent changes nothing after it), so
  // a stored record can be kept for good.
  base::Result<std::optional<AgentRecord>> GetAgent(std::string_view id) override {
    if (auto hit = cache_.Agent(id)) return std::optional<AgentRecord>(std::move(*hit));
    const ReadCache::Ticket ticket = cache_.TicketFor(id);
    auto found = inner().GetAgent(id);
    if (found && *found) cache_.KeepAgent(**found, ticket);
    return found;
  }

  // Expired shares are never served from the cache; they stay in it until
  // read or pushed out by newer ones. Everything else passes through.

 private:
  ReadCache cache_;
};

}  // namespace

std::unique_ptr<Store> WithReadCache(std::unique_ptr<Store> inner, std::size_t budget) {
  return std::make_unique<CachedStore>(std::move(inner), budget);
}

}  // namespace qiv::relay
