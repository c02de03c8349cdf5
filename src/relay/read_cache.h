// Small shares and agent records kept in memory in front of a store whose
// file this process alone writes (the sqlite store claims its file), so the
// reads that dominate a relay's traffic skip the database's locks.
//
// Only what cannot change behind the cache's back is kept: shares that are
// not burn-after-read (a burn must go through the store, which removes it)
// and agents (a record is never replaced or removed). A share leaves the
// cache when its delete returns, and an expired one is never served: every
// hit checks its expiry against the caller's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "relay/store.h"

namespace qiv::relay {

// The largest ciphertext kept: well under what an answer may hold without
// asking the buffer budget, so a hit is always answered at once.
inline constexpr std::size_t kReadCacheMaxBlob = 32 << 10;

// A bounded least-recently-used map of share blobs and agent records,
// split into shards that each take their part of the byte budget and lock
// on their own. Thread-safe.
class ReadCache {
 public:
  explicit ReadCache(std::size_t budget);

  // A read that missed takes a ticket before it asks the store; Keep with
  // that ticket stores the answer only if nothing left the cache in the
  // meantime, so an answer read before a delete cannot outlive it.
  using Ticket = std::uint64_t;
  Ticket TicketFor(std::string_view id) const;

  // The live share of that id, or nothing (an expired one is dropped).
  std::optional<BlobRecord> Share(std::string_view id, std::int64_t now);
  std::optional<AgentRecord> Agent(std::string_view id);

  // Keeps a share (ignored unless it is cacheable) or an agent; with a
  // ticket, only if it is still current.
  void KeepShare(const BlobRecord& blob, std::optional<Ticket> ticket = std::nullopt);
  void KeepAgent(const AgentRecord& agent, std::optional<Ticket> ticket = std::nullopt);

  // Drops what is kept under that id and ends every ticket of its shard.
  void Forget(std::string_view id);

  // Bytes held, by the cache's own count (payload plus a per-entry cost).
  std::size_t bytes() const;

 private:
  // The string hash mixed with a secret drawn at start: agent ids are
  // digests of keys anyone can choose, so without it they could be ground
  // into one shard and one bucket.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  using Value = std::variant<BlobRecord, AgentRecord>;
  struct Node {
    Value value;
    std::size_t cost = 0;
    std::list<const std::string*>::iterator lru;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Node, Hash, std::equal_to<>> map;
    std::list<const std::string*> lru;  // most recently used first
    std::size_t bytes = 0;
    std::uint64_t gen = 0;  // counts Forget calls
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(std::string_view id) const;
  void Keep(std::string_view id, Value value, std::size_t cost, std::optional<Ticket> ticket);
  static void Drop(Shard& s, decltype(Shard::map)::iterator it);

  std::size_t shard_budget_;
  std::unique_ptr<Shard[]> shards_;
};

// `inner` behind a ReadCache of `budget` bytes. Only for a store that no
// other process writes.
std::unique_ptr<Store> WithReadCache(std::unique_ptr<Store> inner, std::size_t budget);

}  // namespace qiv::relay
