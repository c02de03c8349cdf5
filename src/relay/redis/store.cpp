// The store on a Redis server, shared by any number of relay processes.
//
// One Redis server: hiredis follows no Cluster redirections, and a message's
// post (inbox, message, owner record, expiry index) and the inbox scripts
// touch keys of more than one slot. Keys of one agent share a hash tag
// ({...}) all the same.
//
// Key layout:
//
//   qiv:share:{<id>}              hash   a share: B burn ("0"/"1"), C created, E expires,
//                                        T SHA-256 of the delete token (32 bytes), D ciphertext
//   qiv:{<agent>}:msg:<id>        hash   a message in <agent>'s inbox, the same fields and
//                                        S, the agent that signed its post (empty: unsigned)
//   qiv:{<agent>}:inbox           zset   the ids of <agent>'s messages, scored by creation
//                                        order; members whose hash is gone are pruned
//                                        whenever the inbox is listed or swept
//   qiv:{<agent>}:inbox:live      zset   the same ids scored by expiry, for the inbox's count
//   qiv:{<agent>}:inbox:from:<s>  zset   those posted signed by agent <s> (<s> empty: unsigned),
//                                        scored by expiry, for the sender's share
//   qiv:owner:{<id>}              string the recipient of message <id>, for a delete by
//                                        the sender's token, which names the id alone
//   qiv:agent:{<id>}              string a registered agent: its 32-byte signing key, then
//                                        its age recipient; set only if absent, never expires
//   qiv:{<agent>}:nonce:<nonce>   string a request nonce seen: its expiry (Unix seconds)
//   qiv:expiry                    zset   members s:<id>, m:<len>:<agent><id>, n:<len>:<agent><nonce>
//                                        scored by expiry, for the sweeper's count
//
// Blobs, owners and nonces carry native expiry, their lifetime counted on
// Redis's clock from the write (ExpiresAt - CreatedAt), so they go even
// when no sweeper runs and a relay's clock that is off does not make them
// live longer or shorter than asked. The relay's clock still decides: every
// read compares ExpiresAt with the caller's now, as the other stores do.
//
// Connections come from the pool of pool.h, with its breaker; the Lua
// scripts are in scripts.h and the key codec in keys.h.
#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/redis/conn.h"
#include "relay/redis/keys.h"
#include "relay/redis/pool.h"
#include "relay/redis/scripts.h"
#include "relay/redis/watch.h"
#include "relay/store.h"

namespace qiv::relay::redis {
namespace {

using base::Fail;
using base::Result;
using base::Status;

// Inbox requests one agent may sign on a Redis out of memory within a
// nonce's lifetime (twice the clock skew): enough to list and empty an
// inbox in a few rounds, too few for a flood of signed requests to grow
// Redis far past its limit.
constexpr std::size_t kOOMNoncesPerAgent = 64;

class RedisStore final : public Store {
 public:
  explicit RedisStore(Target t)
      : name_("store: redis at " + t.Name()),
        pool_(std::move(t), name_, [this](redisContext* c, std::string& why) { return LoadScripts(c, why); }) {}

  Status PutShare(const BlobRecord& b) override {
    const std::string key = ShareKey(b.ID), entry = ExpiryEntry('s', "", b.ID);
    const std::string e = std::to_string(b.ExpiresAt), c = std::to_string(b.CreatedAt);
    const std::string ttl = TtlMs(b.ExpiresAt - b.CreatedAt);
    auto r = Eval(kPutShareId, {key, std::string(kExpiryKey)},
                  {b.BurnAfterRead ? "1" : "0", c, e, Bytes(b.TokenHash), Bytes(b.Ciphertext), ttl, entry});
    if (!r) return std::unexpected(r.error());
    if ((*r)->integer != 1) return Fail("store: duplicate blob id");
    full_.store(false, std::memory_order_relaxed);
    return {};
  }

  using Store::PostMessage;
  Result<PostOutcome> PostMessage(const BlobRecord& b, const InboxLimits& limits, std::int64_t now) override {
    const std::string inbox = InboxKey(b.Owner), prefix = MessagePrefix(b.Owner), key = prefix + b.ID;
    const std::string owner = OwnerKey(b.ID), entry = ExpiryEntry('m', b.Owner, b.ID);
    const std::string e = std::to_string(b.ExpiresAt), c = std::to_string(b.CreatedAt), n = std::to_string(now);
    const std::string max = std::to_string(limits.total), ttl = TtlMs(b.ExpiresAt - b.CreatedAt);
    const std::string cap = std::to_string(b.Sender.empty() ? limits.anonymous : limits.per_sender);
    const std::string owner_ttl = TtlMs(std::max<std::int64_t>(b.ExpiresAt - b.CreatedAt, 1));
    const std::string channel = PostedChannel(b.Owner, pool_.target().db);
    auto r = Eval(kPostMessageId, {inbox, key, owner, std::string(kExpiryKey), AgentKey(b.Owner)},
                  {n, max, b.ID, b.BurnAfterRead ? "1" : "0", c, e, Bytes(b.TokenHash), Bytes(b.Ciphertext), ttl, prefix,
                   b.Owner, owner_ttl, entry, cap, b.Sender, channel, limits.registered_only ? "1" : "0"});
    if (!r) return std::unexpected(r.error());
    if ((*r)->integer == -1) return Fail("store: duplicate blob id");
    if ((*r)->integer == 3) return PostOutcome::kUnknownRecipient;
    if ((*r)->integer == 2) return b.Sender.empty() ? PostOutcome::kAnonymousFull : PostOutcome::kSenderFull;
    if ((*r)->integer != 1) return PostOutcome::kInboxFull;
    full_.store(false, std::memory_order_relaxed);
    return PostOutcome::kStored;
  }

  Result<std::optional<BlobRecord>> Fetch(BlobKind kind, std::string_view id, std::string_view owner, std::int64_t now,
                                    const FetchOptions& opts) override {
    std::vector<std::string> keys = BlobKeys(kind, id, owner);
    // One round trip for a blob nobody needs asking about; a larger one,
    // or a burn that may not write, comes back as its size alone.
    const std::int64_t limit = opts.admit ? static_cast<std::int64_t>(opts.ask_above) : INT64_MAX;
    auto first = FetchStep(kind, id, owner, keys, now, limit, !opts.read_only);
    if (!first || !*first || (*first)->has_bytes) return Finish(std::move(first));
    if (auto st = FetchAllowed(opts, static_cast<std::size_t>((*first)->size), (*first)->blob.BurnAfterRead); !st) {
      return std::unexpected(st.error());
    }
    return Finish(FetchStep(kind, id, owner, keys, now, INT64_MAX, true));
  }

  Result<std::optional<BlobMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    auto r = FetchStep(BlobKind::kShare, id, "", {ShareKey(id)}, now, -1, false);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<BlobMeta>();
    const BlobRecord& b = (*r)->blob;
    return std::optional<BlobMeta>(BlobMeta{b.ID, (*r)->size, b.BurnAfterRead, b.CreatedAt, b.ExpiresAt});
  }

  Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                        std::int64_t now) override {
    std::string owner;
    if (kind == BlobKind::kMessage) {
      const std::string okey = OwnerKey(id);
      auto r = Run({{"GET", okey}}, true);
      if (!r) return std::unexpected(r.error());
      if ((*r)[0]->type != REDIS_REPLY_STRING) return DeleteOutcome::kNotFound;
      owner = Text((*r)[0].get());
    }
    // The digest is compared here, in constant time; ids are never reused,
    // so the blob the delete below finds is the one whose digest matched.
    const std::vector<std::string> keys = BlobKeys(kind, id, owner);
    auto r = Run({{"HMGET", keys[0], "E", "T"}}, true);
    if (!r) return std::unexpected(r.error());
    const redisReply* f = (*r)[0].get();
    if (f->type != REDIS_REPLY_ARRAY || f->elements != 2 || f->element[0]->type != REDIS_REPLY_STRING) {
      return DeleteOutcome::kNotFound;
    }
    if (std::strtoll(f->element[0]->str, nullptr, 10) <= now) return DeleteOutcome::kNotFound;
    crypto::Digest stored{};
    const std::string_view t = Text(f->element[1]);
    if (t.size() != stored.size()) return Fail(name_ + ": blob record has a bad token digest");
    std::memcpy(stored.data(), t.data(), stored.size());
    if (!crypto::ConstantTimeEqual(stored, token_hash)) return DeleteOutcome::kWrongToken;
    return Remove(kind, id, owner, keys, now);
  }

  Result<DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner, std::int64_t now) override {
    return Remove(BlobKind::kMessage, id, owner, BlobKeys(BlobKind::kMessage, id, owner), now);
  }

  Result<std::vector<BlobMeta>> ListInbox(std::string_view owner, std::int64_t now) override {
    const std::string inbox = InboxKey(owner), prefix = MessagePrefix(owner), n = std::to_string(now);
    auto r = Eval(kListId, {inbox}, {n, prefix});
    if (!r) return std::unexpected(r.error());
    std::vector<BlobMeta> out;
    if ((*r)->type != REDIS_REPLY_ARRAY) return Fail(name_ + ": unexpected reply");
    for (std::size_t i = 0; i < (*r)->elements; ++i) {
      const redisReply* m = (*r)->element[i];
      if (m->type != REDIS_REPLY_ARRAY || m->elements != 5) return Fail(name_ + ": unexpected reply");
      out.push_back(BlobMeta{std::string(Text(m->element[0])), m->element[4]->integer, Text(m->element[1]) == "1",
                                Int(m->element[2]), Int(m->element[3])});
    }
    return out;
  }

  Status PutAgent(const AgentRecord& a) override {
    const std::string key = AgentKey(a.ID);
    std::string value(reinterpret_cast<const char*>(a.SignPub.data()), a.SignPub.size());
    value += a.AgeRecipient;
    auto r = Run({{"SET", key, value, "NX"}}, true);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<AgentRecord>> GetAgent(std::string_view id) override {
    const std::string key = AgentKey(id);
    auto r = Run({{"GET", key}}, true);
    if (!r) return std::unexpected(r.error());
    const std::string_view v = Text((*r)[0].get());
    if ((*r)[0]->type != REDIS_REPLY_STRING) return std::optional<AgentRecord>();
    AgentRecord a;
    if (v.size() < a.SignPub.size()) return Fail(name_ + ": agent record has a bad key");
    a.ID = std::string(id);
    std::memcpy(a.SignPub.data(), v.data(), a.SignPub.size());
    a.AgeRecipient = std::string(v.substr(a.SignPub.size()));
    return std::optional<AgentRecord>(std::move(a));
  }

  using Store::RememberNonce;
  Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                             std::int64_t now, NonceFor use) override {
    const std::string key = NonceKey(agent, nonce), entry = ExpiryEntry('n', agent, nonce);
    const std::string e = std::to_string(expires_at), n = std::to_string(now);
    const std::string ttl = TtlMs(std::max<std::int64_t>(expires_at - now, 1));
    auto r = Eval(kReviveNonceId, {key, std::string(kExpiryKey)}, {e, n, ttl, entry});
    if (!r && use == NonceFor::kRecipient && r.error().Is(kStoreFull)) {
      const std::string bound = std::to_string(kOOMNoncesPerAgent);
      r = Eval(kReviveNonceOOMId, {key, std::string(kExpiryKey), OOMNoncesKey(agent)}, {e, n, ttl, entry, bound, nonce});
      if (r && (*r)->integer == -1) return Fail(base::Error(name_ + ": out of memory", &kStoreFull));
    }
    if (!r) return std::unexpected(r.error());
    return (*r)->integer == 1;
  }

  Status ForgetNonce(std::string_view agent, std::string_view nonce) override {
    const std::string key = NonceKey(agent, nonce), entry = ExpiryEntry('n', agent, nonce), oom = OOMNoncesKey(agent);
    auto r = Run({{"DEL", key}, {"ZREM", std::string(kExpiryKey), entry}, {"ZREM", oom, std::string(nonce)}}, false);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) override {
    const std::string n = std::to_string(now), count = std::to_string(batch);
    auto due = Run({{"ZRANGEBYSCORE", kExpiryKey, "-inf", n, "LIMIT", "0", count}}, true);
    if (!due) return std::unexpected(due.error());
    const redisReply* list = (*due)[0].get();
    if (list->type != REDIS_REPLY_ARRAY || list->elements == 0) return std::size_t{0};
    // Native expiry has removed most of what is due; what is left goes
    // here, each in its own step (each is in a slot of its own).
    std::vector<std::vector<std::string>> words;
    for (std::size_t i = 0; i < list->elements; ++i) {
      auto e = ParseExpiryEntry(Text(list->element[i]));
      if (!e) continue;
      if (e->type == 's') words.push_back({ShareKey(e->rest), e->rest});
      if (e->type == 'm') words.push_back({MessagePrefix(e->agent) + e->rest, e->rest, InboxKey(e->agent)});
      if (e->type == 'n') words.push_back({NonceKey(e->agent, e->rest), e->rest});
    }
    for (const auto& w : words) {
      std::vector<std::string> keys = {w[0]};
      if (w.size() > 2) keys.push_back(w[2]);
      if (auto r = Eval(kSweepOneId, keys, {n, w[1]}); !r) return std::unexpected(r.error());
    }
    Cmd zrem = {"ZREM", kExpiryKey};
    for (std::size_t i = 0; i < list->elements; ++i) zrem.push_back(Text(list->element[i]));
    auto removed = Run({zrem}, false);
    if (!removed) return std::unexpected(removed.error());
    return static_cast<std::size_t>((*removed)[0]->integer);
  }

  Status Ping() override {
    auto r = Run({{"PING"}}, true);
    if (!r) return std::unexpected(r.error());
    // Until a write goes through again, as the sqlite store tells it.
    if (full_.load(std::memory_order_relaxed)) return Fail(base::Error(name_ + ": out of room", &kStoreFull));
    return {};
  }

  bool LocalReads() const override { return false; }

  // Posts through every relay on this server reach us through one
  // subscriber connection of our own, beside the pool.
  void WatchPosts(std::function<void(std::string_view agent)> posted, std::function<void()> missed) override {
    const bool on = static_cast<bool>(posted);
    if (!on) watch_.reset();  // no call under way once it is gone
    Store::WatchPosts(std::move(posted), std::move(missed));
    if (on && !watch_) {
      watch_ = std::make_unique<Watch>(
          pool_.target(),
          [this](std::string_view agent) { NotifyPosted(agent); }, [this] { NotifyMissed(); });
    }
  }

 private:
  // What a fetch step found: the blob (its bytes only when they came).
  struct Found {
    BlobRecord blob;
    std::int64_t size = 0;
    bool has_bytes = false;
  };
  using Fetched = std::optional<Found>;

  static std::string_view Bytes(const crypto::Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }
  static std::string_view Bytes(const base::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
  static std::int64_t Int(const redisReply* r) {
    if (r->type == REDIS_REPLY_INTEGER) return r->integer;
    return std::strtoll(std::string(Text(r)).c_str(), nullptr, 10);
  }

  static std::vector<std::string> BlobKeys(BlobKind kind, std::string_view id, std::string_view owner) {
    if (kind == BlobKind::kShare) return {ShareKey(id)};
    return {MessagePrefix(owner) + std::string(id), InboxKey(owner)};
  }

  Result<Fetched> FetchStep(BlobKind kind, std::string_view id, std::string_view owner,
                            const std::vector<std::string>& keys, std::int64_t now, std::int64_t limit, bool may_burn) {
    const std::string n = std::to_string(now), l = std::to_string(limit);
    auto r = Eval(kFetchId, keys, {n, l, may_burn ? "1" : "0", id}, {}, !may_burn);
    if (!r) return std::unexpected(r.error());
    const redisReply* f = r->get();
    if (f->type == REDIS_REPLY_NIL) return Fetched();
    if (f->type != REDIS_REPLY_ARRAY || f->elements < 5) return Fail(name_ + ": unexpected reply");
    BlobRecord b;
    b.Kind = kind;
    b.ID = std::string(id);
    b.Owner = std::string(kind == BlobKind::kMessage ? owner : "");
    b.BurnAfterRead = Text(f->element[0]) == "1";
    b.CreatedAt = Int(f->element[1]);
    b.ExpiresAt = Int(f->element[2]);
    const std::string_view t = Text(f->element[3]);
    if (t.size() != b.TokenHash.size()) return Fail(name_ + ": blob record has a bad token digest");
    std::memcpy(b.TokenHash.data(), t.data(), t.size());
    const bool has_bytes = f->elements > 5;
    if (has_bytes) {
      const std::string_view d = Text(f->element[5]);
      b.Ciphertext.assign(d.begin(), d.end());
    }
    return Fetched(Found{std::move(b), Int(f->element[4]), has_bytes});
  }

  // The result of a fetch step that brought the bytes (or found nothing);
  // a burnt message's owner record and expiry entries go too.
  Result<std::optional<BlobRecord>> Finish(Result<Fetched> r) {
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<BlobRecord>();
    if (!(*r)->has_bytes) return std::optional<BlobRecord>();  // gone between the two steps
    BlobRecord& b = (*r)->blob;
    if (b.BurnAfterRead) Forget(b.Kind, b.ID, b.Owner);
    return std::optional<BlobRecord>(std::move(b));
  }

  Result<DeleteOutcome> Remove(BlobKind kind, std::string_view id, std::string_view owner,
                               const std::vector<std::string>& keys, std::int64_t now) {
    const std::string n = std::to_string(now);
    auto r = Eval(kDeleteId, keys, {n, id});
    if (!r) return std::unexpected(r.error());
    if ((*r)->integer != 1) return DeleteOutcome::kNotFound;
    Forget(kind, id, owner);
    return DeleteOutcome::kDeleted;
  }

  // What names a removed blob elsewhere; left to expire if this fails.
  void Forget(BlobKind kind, std::string_view id, std::string_view owner) {
    if (kind == BlobKind::kShare) {
      base::Ignore(Run({{"ZREM", kExpiryKey, ExpiryEntry('s', "", id)}}, false));
    } else {
      base::Ignore(Run({{"ZREM", kExpiryKey, ExpiryEntry('m', owner, id)}, {"DEL", OwnerKey(id)}}, false));
    }
  }

  // ---- commands ----

  // A script run by its digest (sent in full when the server does not hold
  // it, after a restart), behind `before` in the same round trip.
  Result<Reply> Eval(ScriptId s, const std::vector<std::string>& keys, const std::vector<std::string_view>& args,
                     std::vector<Cmd> before = {}, bool retry_safe = false) {
    const std::string nkeys = std::to_string(keys.size());
    std::string sha;
    {
      std::lock_guard lock(sha_mu_);
      sha = shas_[s];
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool by_digest = attempt == 0 && !sha.empty();
      if (attempt == 1 && !by_digest) before.clear();  // they ran with the first attempt
      Cmd cmd = {by_digest ? "EVALSHA" : "EVAL", by_digest ? std::string_view(sha) : kScripts[s].body, nkeys};
      for (const auto& k : keys) cmd.push_back(k);
      cmd.insert(cmd.end(), args.begin(), args.end());
      before.push_back(std::move(cmd));
      auto r = Run(before, retry_safe && before.size() == 1);
      if (!r) return std::unexpected(r.error());
      Reply last = std::move(r->back());
      before.pop_back();
      if (by_digest && IsError(last.get()) && Text(last.get()).starts_with("NOSCRIPT")) {
        sha.clear();
        continue;
      }
      if (IsError(last.get())) return Fail(ReplyError(last.get()));
      for (auto& reply : *r) {
        if (IsError(reply.get())) return Fail(ReplyError(reply.get()));
      }
      return last;
    }
    return Fail(name_ + ": script not accepted");
  }

  // Errors that say the server cannot serve now (loading its data after a
  // restart, busy, a replica cut off) make the store unavailable; a server
  // out of memory is a full store.
  base::Error ReplyError(const redisReply* r) const {
    const std::string_view t = Text(r);
    for (std::string_view word : {"LOADING", "BUSY", "MASTERDOWN", "NOAUTH", "WRONGPASS", "READONLY", "TRYAGAIN"}) {
      if (t.starts_with(word)) return base::Error(name_ + ": " + std::string(t.substr(0, 120)), &kStoreUnavailable);
    }
    if (t.starts_with("OOM") || t.find("OOM command not allowed") != std::string_view::npos) {
      full_.store(true, std::memory_order_relaxed);
      return base::Error(name_ + ": out of memory", &kStoreFull);
    }
    // It cannot write its snapshot or append-only file: its disk is full.
    if (t.starts_with("MISCONF")) {
      full_.store(true, std::memory_order_relaxed);
      return base::Error(name_ + ": cannot persist writes", &kStoreFull);
    }
    return base::Error(name_ + ": " + std::string(t.substr(0, 200)));
  }

  Result<std::vector<Reply>> Run(const std::vector<Cmd>& cmds, bool retry_safe) { return pool_.Run(cmds, retry_safe); }

  // Loads the scripts on a new connection, once per store: their digests
  // stay the same, and a server that lost them is sent them in full (Eval).
  bool LoadScripts(redisContext* c, std::string& why) {
    {
      std::lock_guard lock(sha_mu_);
      if (!shas_[0].empty()) return true;
    }
    std::string got[kScriptCount];
    for (int s = 0; s < kScriptCount; ++s) {
      Reply r = Command(c, {"SCRIPT", "LOAD", kScripts[s].body});
      if (!r || r->type != REDIS_REPLY_STRING) {
        why = r ? "cannot load scripts: " + std::string(Text(r.get()).substr(0, 120)) : std::string(c->errstr);
        return false;
      }
      got[s] = Text(r.get());
    }
    std::lock_guard lock(sha_mu_);
    for (int s = 0; s < kScriptCount; ++s) shas_[s] = got[s];
    return true;
  }

  const std::string name_;  // "store: redis at host:port", for errors
  // A write found Redis out of memory (or unable to persist), and none has
  // gone through since: Ping reports a full store.
  mutable std::atomic<bool> full_{false};

  std::mutex sha_mu_;
  std::string shas_[kScriptCount];

  std::unique_ptr<Watch> watch_;  // while posts are watched
  Pool pool_;  // last, so that it goes first: no call is under way then
};

}  // namespace

}  // namespace qiv::relay::redis

namespace qiv::relay {

base::Result<std::unique_ptr<Store>> OpenRedisStore(std::string_view url) {
  auto t = redis::ParseRedisURL(url);
  if (!t) return std::unexpected(t.error());
  if (t->password.empty()) {
    if (const char* env = std::getenv("QIV_RELAY_REDIS_PASSWORD"); env != nullptr) t->password = env;
  }
  return std::unique_ptr<Store>(std::make_unique<redis::RedisStore>(std::move(*t)));
}

}  // namespace qiv::relay
