/*
 * Keeps shares, messages, agents and nonces in process memory, so they are gone when the store is
 * destroyed. One mutex covers all the maps: the public methods that touch them take it, while
 * Insert, Find and Erase take no lock and count on the caller holding it. A message lives in two
 * places, its record in the blob map and its id in its owner's inbox, and Insert and Erase keep
 * the two in step. Expired blobs read as absent at once, but their memory is held until
 * SweepExpired or a new process.
 */
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "relay/store.h"

namespace qiv::relay {
namespace {

class MemoryStore final : public Store {
 public:
  base::Status PutShare(const BlobRecord& blob) override {
    std::lock_guard lock(mu_);
    return Insert(blob);
  }

  using Store::PostMessage;
  // NotifyPosted runs once Post has released `mu_`, which is not recursive: code it reaches could
  // not call back into this store with the lock held.
  base::Result<PostOutcome> PostMessage(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) override {
    auto r = Post(blob, limits, now);
    if (r && *r == PostOutcome::kStored) NotifyPosted(blob.Owner);
    return r;
  }

  // Counting and inserting happen under one lock, so two posts at once cannot both take the last
  // free place.
  base::Result<PostOutcome> Post(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) {
    std::lock_guard lock(mu_);
    if (limits.registered_only && !agents_.contains(blob.Owner)) return PostOutcome::kUnknownRecipient;
    std::size_t live = 0, same = 0;
    if (auto it = inboxes_.find(blob.Owner); it != inboxes_.end()) {
      for (const auto& [seq, id] : it->second) {
        // at() would throw for an inbox id without a blob; none exists, as both are added and
        // erased under the same lock.
        const BlobRecord& b = blobs_.at(id).blob;
        // Expired messages not yet swept take up no room: three in the inbox with one expired
        // count as two.
        if (b.ExpiresAt <= now) continue;
        ++live;
        if (b.Sender == blob.Sender) ++same;
      }
    }
    if (auto room = InboxRoom(limits, !blob.Sender.empty(), live, same); room != PostOutcome::kStored) return room;
    if (auto st = Insert(blob); !st) return std::unexpected(st.error());
    return PostOutcome::kStored;
  }

  base::Result<std::optional<BlobRecord>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                          std::int64_t now, const FetchOptions& opts) override {
    std::lock_guard lock(mu_);
    auto it = Find(kind, id, now);
    // Someone else's message answers just like a missing one; for a share the owner is not looked
    // at.
    if (it == blobs_.end() || (kind == BlobKind::kMessage && it->second.blob.Owner != owner)) {
      return std::optional<BlobRecord>();
    }
    const BlobRecord& found = it->second.blob;
    // Checked before anything is removed, so a refused fetch does not use up a burn-after-read
    // blob.
    if (auto st = FetchAllowed(opts, found.Ciphertext.size(), found.BurnAfterRead); !st) {
      return std::unexpected(st.error());
    }
    if (!found.BurnAfterRead) return std::optional<BlobRecord>(found);
    BlobRecord out = std::move(it->second.blob);
    // The entry's own strings have been moved from, so Erase needs `out` to find the owner's
    // inbox.
    Erase(it, out);
    return std::optional<BlobRecord>(std::move(out));
  }

  base::Result<std::optional<BlobMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto it = Find(BlobKind::kShare, id, now);
    if (it == blobs_.end()) return std::optional<BlobMeta>();
    return std::optional<BlobMeta>(MetaOf(it->second.blob));
  }

  base::Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                              std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto it = Find(kind, id, now);
    if (it == blobs_.end()) return DeleteOutcome::kNotFound;
    if (!crypto::ConstantTimeEqual(it->second.blob.TokenHash, token_hash)) return DeleteOutcome::kWrongToken;
    Erase(it);
    return DeleteOutcome::kDeleted;
  }

  base::Result<DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto it = Find(BlobKind::kMessage, id, now);
    if (it == blobs_.end() || it->second.blob.Owner != owner) return DeleteOutcome::kNotFound;
    Erase(it);
    return DeleteOutcome::kDeleted;
  }

  base::Result<std::vector<BlobMeta>> ListInbox(std::string_view owner, std::int64_t now) override {
    std::lock_guard lock(mu_);
    std::vector<BlobMeta> out;
    auto inbox = inboxes_.find(std::string(owner));
    if (inbox == inboxes_.end()) return out;
    // The inbox is ordered by sequence number, so messages are listed in the order they were
    // stored.
    for (const auto& [seq, id] : inbox->second) {
      const BlobRecord& b = blobs_.at(id).blob;
      if (b.ExpiresAt <= now) continue;
      out.push_back(MetaOf(b));
    }
    return out;
  }

  base::Status PutAgent(const AgentRecord& agent) override {
    std::lock_guard lock(mu_);
    // The first record of an id stays; a repeated put changes nothing and still succeeds.
    agents_.try_emplace(agent.ID, agent);
    return {};
  }

  base::Result<std::optional<AgentRecord>> GetAgent(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = agents_.find(std::string(id));
    if (it == agents_.end()) return std::optional<AgentRecord>();
    return std::optional<AgentRecord>(it->second);
  }

  using Store::RememberNonce;
  // True when the pair is new or its earlier use has expired. With an expiry of 100, a repeat at
  // 99 is false; at 100 it is true and the new expiry is stored.
  base::Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                   std::int64_t now, NonceFor) override {
    std::lock_guard lock(mu_);
    auto [it, inserted] = nonces_.try_emplace({std::string(agent), std::string(nonce)}, expires_at);
    if (inserted) return true;
    if (it->second > now) return false;
    it->second = expires_at;
    return true;
  }
  base::Status ForgetNonce(std::string_view agent, std::string_view nonce) override {
    std::lock_guard lock(mu_);
    nonces_.erase({std::string(agent), std::string(nonce)});
    return {};
  }

  // `batch` bounds both loops together, blobs first: with a batch of 10 and 7 expired blobs, at
  // most 3 nonces go. It limits removals, not entries visited under the lock.
  base::Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) override {
    std::lock_guard lock(mu_);
    std::size_t removed = 0;
    for (auto it = blobs_.begin(); it != blobs_.end() && removed < batch;) {
      if (it->second.blob.ExpiresAt <= now) {
        it = Erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    for (auto it = nonces_.begin(); it != nonces_.end() && removed < batch;) {
      if (it->second <= now) {
        it = nonces_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  bool LocalReads() const override { return true; }

  base::Status Ping() override { return {}; }

 private:
  struct Entry {
    BlobRecord blob;
    std::uint64_t seq;
  };
  using Blobs = std::unordered_map<std::string, Entry>;

  static BlobMeta MetaOf(const BlobRecord& b) {
    return {b.ID, static_cast<std::int64_t>(b.Ciphertext.size()), b.BurnAfterRead, b.CreatedAt, b.ExpiresAt};
  }

  base::Status Insert(const BlobRecord& blob) {
    const std::uint64_t seq = next_seq_++;
    // An expired blob still holds its id until swept. A duplicate fails before the inbox is
    // touched and merely leaves a gap in the sequence.
    if (!blobs_.try_emplace(blob.ID, Entry{blob, seq}).second) return base::Fail("store: duplicate blob id");
    if (blob.Kind == BlobKind::kMessage) inboxes_[blob.Owner].emplace(seq, blob.ID);
    return {};
  }

  Blobs::iterator Find(BlobKind kind, std::string_view id, std::int64_t now) {
    auto it = blobs_.find(std::string(id));
    // A blob is already expired when `now` equals ExpiresAt, as in the sweep.
    if (it == blobs_.end() || it->second.blob.Kind != kind || it->second.blob.ExpiresAt <= now) return blobs_.end();
    return it;
  }

  Blobs::iterator Erase(Blobs::iterator it) { return Erase(it, it->second.blob); }
  // `b` is the entry's blob or what was moved out of it.
  Blobs::iterator Erase(Blobs::iterator it, const BlobRecord& b) {
    if (b.Kind == BlobKind::kMessage) {
      auto inbox = inboxes_.find(b.Owner);
      if (inbox != inboxes_.end()) {
        inbox->second.erase(it->second.seq);
        // Without this, every owner who ever had a message would leave an empty inbox behind.
        if (inbox->second.empty()) inboxes_.erase(inbox);
      }
    }
    // This comes last: `b` may refer into the entry, and its seq was needed above.
    return blobs_.erase(it);
  }

  std::mutex mu_;
  Blobs blobs_;
  std::unordered_map<std::string, std::map<std::uint64_t, std::string>> inboxes_;  // owner -> seq -> id
  std::map<std::string, AgentRecord, std::less<>> agents_;
  std::map<std::pair<std::string, std::string>, std::int64_t> nonces_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

}  // namespace qiv::relay
