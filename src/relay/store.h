// Where the relay keeps what it holds: shares and inbox messages (blobs),
// registered agents and recently seen request nonces. Every implementation
// gives the same behaviour; the one test suite runs against each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"

namespace qiv::relay {

enum class BlobKind : std::uint8_t { kShare = 0, kMessage = 1 };

// Times are whole Unix seconds: that is all the wire carries, and it keeps
// every store's comparisons identical.
struct BlobRecord {
  BlobKind Kind = BlobKind::kShare;
  std::string ID;
  std::string Owner;   // the recipient agent of a message; empty for a share
  std::string Sender;  // the registered agent that signed a message's post; empty when unsigned
  base::Bytes Ciphertext;
  bool BurnAfterRead = false;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiresAt = 0;
  crypto::Digest TokenHash{};  // SHA-256 of the delete token; the token itself is never kept
};

// What is known of a blob without its bytes: an inbox listing's entry,
// and a share's description for the page that opens it.
struct BlobMeta {
  std::string ID;
  std::int64_t Size = 0;
  bool BurnAfterRead = false;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiresAt = 0;
};

struct AgentRecord {
  std::string ID;
  crypto::Key32 SignPub{};
  std::string AgeRecipient;
};

// A write refused or failed because the disk (or the quota) has no room
// left; the relay answers it with 507. Deletes still go through then: they
// are how room comes back.
inline constexpr base::ErrorKind kStoreFull{"store full"};
// The store cannot be reached (a store server down, restarting or out of
// connections); the relay answers 503 and tries again on the next call.
inline constexpr base::ErrorKind kStoreUnavailable{"store unavailable"};
// In the cause chain of a store error after which a write may have been
// done all the same (a command sent whose answer never came): the request
// keeps its nonce, since the very same request sent again could make the
// write twice.
inline constexpr base::ErrorKind kMayHaveWritten{"the write may have been done"};
// A fetch whose blob the caller had no room for (see Store::Fetch).
inline constexpr base::ErrorKind kOverBudget{"no room for the blob"};

// A fetch that may not write (it runs where waiting on a commit is not
// allowed) finds a burn-after-read blob and leaves it for a fetch that may.
inline constexpr base::ErrorKind kNeedsWrite{"fetch needs a write"};

struct FetchOptions {
  // Asked with the ciphertext's size, when above ask_above, before the
  // bytes are read or the blob burnt; a no fails the fetch with kOverBudget
  // and leaves the blob as it was.
  std::function<bool(std::size_t size)> admit;
  std::size_t ask_above = 0;
  bool read_only = false;  // see kNeedsWrite
};

// Whether `opts` let a fetch go on with a live blob of `size` bytes, for
// every store to ask in the same way.
inline base::Status FetchAllowed(const FetchOptions& opts, std::size_t size, bool burn_after_read) {
  if (opts.admit && size > opts.ask_above && !opts.admit(size)) {
    return base::Fail(base::Error("store: no room", &kOverBudget));
  }
  if (burn_after_read && opts.read_only) return base::Fail(base::Error("store: burn needs a write", &kNeedsWrite));
  return {};
}

// How many live messages one inbox may hold: in all, from one signed
// sender, and unsigned. The two shares keep a flood by strangers, or by one
// agent, from filling the inbox for everyone else.
struct InboxLimits {
  std::size_t total = 1000;
  std::size_t per_sender = 500;
  std::size_t anonymous = 100;
  // Take the post only when its recipient is a registered agent (else
  // kUnknownRecipient), looked up in the same step as the counts.
  bool registered_only = false;
};

// What a signed request's nonce is remembered for: a recipient's own inbox
// requests (list, read, delete) are how a full store gets room back.
enum class NonceFor { kRequest, kRecipient };

enum class PostOutcome { kStored, kInboxFull, kSenderFull, kAnonymousFull, kUnknownRecipient };

// Which cap a post into an inbox holding `total` live messages, `same`
// of them from the post's sender (or unsigned, for an unsigned post),
// would pass; the same order in every store.
inline PostOutcome InboxRoom(const InboxLimits& limits, bool signed_post, std::size_t total, std::size_t same) {
  if (total >= limits.total) return PostOutcome::kInboxFull;
  if (signed_post && same >= limits.per_sender) return PostOutcome::kSenderFull;
  if (!signed_post && same >= limits.anonymous) return PostOutcome::kAnonymousFull;
  return PostOutcome::kStored;
}
enum class DeleteOutcome { kDeleted, kNotFound, kWrongToken };

// All reads take `now` and treat an object whose ExpiresAt is not after it
// as gone, so nothing expired is served before the sweeper removes it.
class Store {
 public:
  virtual ~Store() = default;

  // A share; ids are random, so a clash is a store error, not a replace.
  virtual base::Status PutShare(const BlobRecord& blob) = 0;
  // A message into blob.Owner's inbox, unless a cap of `limits` is
  // reached (see InboxRoom; blob.Sender picks the sender's share) or, with
  // limits.registered_only, the owner is not registered. The checks and
  // the insert are one step.
  virtual base::Result<PostOutcome> PostMessage(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) = 0;
  // The same with one cap for every share.
  base::Result<PostOutcome> PostMessage(const BlobRecord& blob, std::size_t max_inbox, std::int64_t now) {
    return PostMessage(blob, InboxLimits{max_inbox, max_inbox, max_inbox}, now);
  }

  // The live blob of that kind and id (and owner, for messages). A
  // burn-after-read blob is removed in the same step, so of concurrent
  // fetches exactly one gets it.
  virtual base::Result<std::optional<BlobRecord>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                                  std::int64_t now, const FetchOptions& opts = {}) = 0;
  // The live share's size, burn flag and times, without its bytes; never
  // burns, so a page can tell a burn-after-read share apart before anyone
  // asks for it.
  virtual base::Result<std::optional<BlobMeta>> PeekShare(std::string_view id, std::int64_t now) = 0;
  // Removal by the holder of the delete token, compared by digest in
  // constant time.
  virtual base::Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id,
                                                      const crypto::Digest& token_hash, std::int64_t now) = 0;
  // Removal of a message by its recipient; a message of another agent is
  // kNotFound.
  virtual base::Result<DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner,
                                                    std::int64_t now) = 0;
  // Live messages of one inbox, oldest first (insertion order within a second).
  virtual base::Result<std::vector<BlobMeta>> ListInbox(std::string_view owner, std::int64_t now) = 0;

  // Registering the same id again keeps the first record: the id is a digest
  // of the keys, so the same id means the same keys.
  virtual base::Status PutAgent(const AgentRecord& agent) = 0;
  virtual base::Result<std::optional<AgentRecord>> GetAgent(std::string_view id) = 0;

  // True when the nonce was not already held (live) for that agent, in
  // which case it is now held until expires_at. A store out of room still
  // takes the nonces of a recipient's inbox requests (NonceFor::kRecipient),
  // a bounded number per agent at a time; others may then fail as full.
  virtual base::Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                           std::int64_t now, NonceFor use) = 0;
  base::Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                   std::int64_t now) {
    return RememberNonce(agent, nonce, expires_at, now, NonceFor::kRequest);
  }
  // Lets go of a nonce RememberNonce took for a request that a store
  // failure then refused, so that the very same request may be sent again.
  // A store that cannot (this default) leaves it taken: the client then
  // signs the request anew.
  virtual base::Status ForgetNonce(std::string_view /*agent*/, std::string_view /*nonce*/) {
    return base::Fail("store: cannot forget a nonce");
  }

  // Removes up to `batch` expired blobs and expired nonces; the count
  // removed, so a caller loops while it equals the batch.
  virtual base::Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) = 0;

  // Ok, an error of kind kStoreFull while writes find no room, or another
  // error when the store does not answer.
  virtual base::Status Ping() = 0;

  // True when reads (GetAgent, and Fetch with read_only) answer from local
  // memory or disk without waiting on another process: they may then run
  // on an event thread, as a web server reads static files.
  virtual bool LocalReads() const = 0;

  // From now on tells `posted` the recipient of every message stored,
  // through this store or, for a store other processes share, through any
  // of them; and `missed` when some may have gone untold (a lost link to a
  // shared store), so that whoever waits looks again. They may run on any
  // thread, never under the store's own locks; empty functions stop them,
  // and once WatchPosts returns no call is under way.
  virtual void WatchPosts(std::function<void(std::string_view agent)> posted, std::function<void()> missed) {
    std::unique_lock lock(watch_mu_);
    posted_ = std::move(posted);
    missed_ = std::move(missed);
  }

 protected:
  // For the stores to call once a message is stored, or may have been
  // missed.
  void NotifyPosted(std::string_view agent) const {
    std::shared_lock lock(watch_mu_);
    if (posted_) posted_(agent);
  }
  void NotifyMissed() const {
    std::shared_lock lock(watch_mu_);
    if (missed_) missed_();
  }

 private:
  mutable std::shared_mutex watch_mu_;
  std::function<void(std::string_view)> posted_;
  std::function<void()> missed_;
};

// A store that hands every call to another, for a wrapper to override only
// what it changes.
class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  base::Status PutShare(const BlobRecord& blob) override { return inner_->PutShare(blob); }
  using Store::PostMessage;
  base::Result<PostOutcome> PostMessage(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) override {
    return inner_->PostMessage(blob, limits, now);
  }
  base::Result<std::optional<BlobRecord>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                          std::int64_t now, const FetchOptions& opts) override {
    return inner_->Fetch(kind, id, owner, now, opts);
  }
  base::Result<std::optional<BlobMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    return inner_->PeekShare(id, now);
  }
  base::Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                              std::int64_t now) override {
    return inner_->DeleteWithToken(kind, id, token_hash, now);
  }
  base::Result<DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner, std::int64_t now) override {
    return inner_->DeleteMessage(id, owner, now);
  }
  base::Result<std::vector<BlobMeta>> ListInbox(std::string_view owner, std::int64_t now) override {
    return inner_->ListInbox(owner, now);
  }
  base::Status PutAgent(const AgentRecord& agent) override { return inner_->PutAgent(agent); }
  base::Result<std::optional<AgentRecord>> GetAgent(std::string_view id) override { return inner_->GetAgent(id); }
  using Store::RememberNonce;
  base::Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                   std::int64_t now, NonceFor use) override {
    return inner_->RememberNonce(agent, nonce, expires_at, now, use);
  }
  base::Status ForgetNonce(std::string_view agent, std::string_view nonce) override {
    return inner_->ForgetNonce(agent, nonce);
  }
  base::Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) override {
    return inner_->SweepExpired(now, batch);
  }
  base::Status Ping() override { return inner_->Ping(); }
  bool LocalReads() const override { return inner_->LocalReads(); }
  void WatchPosts(std::function<void(std::string_view agent)> posted, std::function<void()> missed) override {
    inner_->WatchPosts(std::move(posted), std::move(missed));
  }

 protected:
  Store& inner() { return *inner_; }

 private:
  std::unique_ptr<Store> inner_;
};

std::unique_ptr<Store> NewMemoryStore();
// Creates the file (0600) and its schema when missing. The file is claimed
// for this store alone: a second store on it, in this process or another,
// fails to open.
base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);
// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]; without a password in the
// URL, $QIV_RELAY_REDIS_PASSWORD is used if set. Connects on first use, so
// a relay starts while Redis is down. Errors never repeat the URL.
base::Result<std::unique_ptr<Store>> OpenRedisStore(std::string_view url);
// "memory:", "sqlite:PATH", "redis://..."; an empty PATH means the per-user
// default. With `read_cache` bytes, a sqlite store gets a ReadCache of that
// size in front (never a Redis store, which other processes write).
base::Result<std::unique_ptr<Store>> OpenStore(std::string_view spec, std::size_t read_cache = 0);

// $XDG_DATA_HOME/qiv-relay/relay.db, else ~/.local/share/qiv-relay/relay.db.
base::Result<std::string> DefaultStorePath();
// Where a --store value OpenStore has opened keeps its data, for the
// start-up line: "memory:", "sqlite:" and the file's absolute path, or
// "redis://HOST:PORT/DB" without any credentials.
std::string DescribeStore(std::string_view spec);

}  // namespace qiv::relay
