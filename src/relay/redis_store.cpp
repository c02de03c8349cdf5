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
// Connections come from a small pool shared by every thread; each has a
// connect and a command timeout, and one that failed is dropped (with the
// idle ones, which most likely failed too) and made anew on the next use.
// A server that cannot be reached is an error of kind kStoreUnavailable.
//
// A server that cannot be reached, or that stops answering (a timeout:
// paused, or cut off without a reset), opens a breaker: every call fails at
// once instead of waiting out its own timeout, while one call at a time
// tries a new connection (and a PING) until one works. A command that
// timed out opens it only when a PING on a new connection goes unanswered
// too: one slow command (a large blob on a slow link) fails alone. The
// relay's log says when the server goes away and when it is back.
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

#include "base/text.h"
#include "base/unique.h"
#include "relay/redis_watch.h"
#include "relay/store.h"

namespace qiv::relay {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
// Long enough for the largest blob to cross a slow link, short enough that
// a stalled server frees the request threads soon.
constexpr auto kCommandTimeout = std::chrono::milliseconds(3000);
// After a command timed out, a PING on a new connection must answer within
// this, or the server is taken for gone.
constexpr auto kCheckTimeout = std::chrono::milliseconds(1000);
// Once the server is found unreachable, calls fail at once for this long,
// and then while one of them tries a connection, instead of each waiting on
// its own connect or timeout.
constexpr auto kRetryConnectAfter = std::chrono::milliseconds(200);
// Above the relay's request threads, so they seldom wait for one.
constexpr std::size_t kMaxConnections = 64;
// hiredis keeps its read buffer, as large as the largest reply, until the
// next read on that connection: one that carried more than this is closed
// rather than pooled, so idle connections hold no blob-sized buffers
// outside the relay's buffer budget.
constexpr std::size_t kPooledReplyMax = 1 << 20;

constexpr std::string_view kExpiryKey = "qiv:expiry";
// Inbox requests one agent may sign on a Redis out of memory within a
// nonce's lifetime (twice the clock skew): enough to list and empty an
// inbox in a few rounds, too few for a flood of signed requests to grow
// Redis far past its limit.
constexpr std::size_t kOOMNoncesPerAgent = 64;

// ---- scripts ----------------------------------------------------------------

// A share in, with its expiry entry: refused (0) when the id is taken.
// KEYS: blob, expiry index. ARGV: B C E T D ttl_ms expiry-entry.
constexpr std::string_view kPutShare = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'B', ARGV[1], 'C', ARGV[2], 'E', ARGV[3], 'T', ARGV[4], 'D', ARGV[5])
redis.call('PEXPIRE', KEYS[1], ARGV[6])
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[7])
return 1
)lua";

// A message in, unless the inbox holds max live messages, or its sender's
// share (the unsigned share for an unsigned post) holds cap: 1 stored, 0
// full, 2 the sender's share full, -1 the id is taken. Two sets per inbox,
// scored by expiry, hold the live ids in all and by sender: the counts are
// O(log n) steps, whatever the inbox holds. A message's hash keeps its
// sender (S), so whatever removes it takes it out of both sets.
// The owner record and the expiry entry go in with the message, in the same
// step, so a stored message can always be deleted by its sender's token.
// KEYS: inbox, message, owner record, expiry index.
// ARGV: now max id B C E T D ttl_ms message-key-prefix owner owner-ttl_ms expiry-entry cap sender
// posted-channel. A stored message publishes its recipient on the channel,
// in the same step, for the relays whose listings wait on that inbox.
constexpr std::string_view kPostMessage = R"lua(
local now, max = tonumber(ARGV[1]), tonumber(ARGV[2])
local live, from = KEYS[1] .. ':live', KEYS[1] .. ':from:' .. ARGV[15]
redis.call('ZREMRANGEBYSCORE', live, '-inf', now)
if redis.call('ZCARD', live) >= max then return 0 end
redis.call('ZREMRANGEBYSCORE', from, '-inf', now)
if redis.call('ZCARD', from) >= tonumber(ARGV[14]) then return 2 end
if redis.call('EXISTS', KEYS[2]) == 1 then return -1 end
redis.call('HSET', KEYS[2], 'B', ARGV[4], 'C', ARGV[5], 'E', ARGV[6], 'T', ARGV[7], 'D', ARGV[8], 'S', ARGV[15])
redis.call('PEXPIRE', KEYS[2], ARGV[9])
local last = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES')
local seq = 1
if last[2] then seq = tonumber(last[2]) + 1 end
redis.call('ZADD', KEYS[1], seq, ARGV[3])
redis.call('ZADD', live, ARGV[6], ARGV[3])
redis.call('ZADD', from, ARGV[6], ARGV[3])
local ttl = tonumber(ARGV[9])
for _, k in ipairs({KEYS[1], live, from}) do
  if ttl > 0 and redis.call('PTTL', k) < ttl then redis.call('PEXPIRE', k, ttl) end
end
redis.call('SET', KEYS[3], ARGV[11], 'PX', ARGV[12])
redis.call('ZADD', KEYS[4], ARGV[6], ARGV[13])
redis.call('PUBLISH', ARGV[16], ARGV[11])
return 1
)lua";

// A live blob: nil, or {B, C, E, T, size[, D]}. The bytes come (and a
// burn-after-read blob goes, with its inbox entry) only when the size is at
// most ARGV[2] and, for a burn, ARGV[3] is "1"; otherwise nothing changes.
// KEYS: blob[, inbox]. ARGV: now limit may-burn id.
constexpr std::string_view kFetch = R"lua(
local f = redis.call('HMGET', KEYS[1], 'B', 'C', 'E', 'T', 'S')
if not f[3] or tonumber(f[3]) <= tonumber(ARGV[1]) then return false end
local size = redis.call('HSTRLEN', KEYS[1], 'D')
if size > tonumber(ARGV[2]) or (f[1] == '1' and ARGV[3] ~= '1') then return {f[1], f[2], f[3], f[4], size} end
local d = redis.call('HGET', KEYS[1], 'D')
if f[1] == '1' then
  redis.call('DEL', KEYS[1])
  if KEYS[2] then
    redis.call('ZREM', KEYS[2], ARGV[4])
    redis.call('ZREM', KEYS[2] .. ':live', ARGV[4])
    if f[5] then redis.call('ZREM', KEYS[2] .. ':from:' .. f[5], ARGV[4]) end
  end
end
return {f[1], f[2], f[3], f[4], size, d}
)lua";

// Removes a live blob (and its inbox entry): 1, or 0 when there is none.
// KEYS: blob[, inbox]. ARGV: now id.
constexpr std::string_view kDelete = R"lua(
local f = redis.call('HMGET', KEYS[1], 'E', 'S')
if not f[1] or tonumber(f[1]) <= tonumber(ARGV[1]) then return 0 end
redis.call('DEL', KEYS[1])
if KEYS[2] then
  redis.call('ZREM', KEYS[2], ARGV[2])
  redis.call('ZREM', KEYS[2] .. ':live', ARGV[2])
  if f[2] then redis.call('ZREM', KEYS[2] .. ':from:' .. f[2], ARGV[2]) end
end
return 1
)lua";

// The live messages of an inbox in order: {{id, B, C, E, size}...};
// members whose hash is gone are pruned.
// KEYS: inbox. ARGV: now message-key-prefix.
constexpr std::string_view kList = R"lua(
local now, out = tonumber(ARGV[1]), {}
for _, id in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  local f = redis.call('HMGET', ARGV[2] .. id, 'B', 'C', 'E')
  if not f[3] then redis.call('ZREM', KEYS[1], id)
  elseif tonumber(f[3]) > now then
    out[#out + 1] = {id, f[1], f[2], f[3], redis.call('HSTRLEN', ARGV[2] .. id, 'D')}
  end
end
return out
)lua";

// A request nonce, taken when its key is absent or outlived its expiry on
// the relay's clock: 1 taken, 0 still held.
// KEYS: nonce, expiry index. ARGV: expires now ttl_ms expiry-entry.
constexpr std::string_view kReviveNonce = R"lua(
local v = redis.call('GET', KEYS[1])
if v and tonumber(v) > tonumber(ARGV[2]) then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[1], ARGV[4])
return 1
)lua";

// The same for a recipient's inbox request on a Redis out of memory: its
// reads and deletes are how room comes back, so this one may write past
// maxmemory, but only while the agent holds fewer than ARGV[5] such nonces
// (a set of its own, scored by expiry): -1 over that bound.
// KEYS: nonce, expiry index, the agent's set. ARGV: expires now ttl_ms expiry-entry bound nonce.
constexpr std::string_view kReviveNonceOOM = R"lua(#!lua flags=allow-oom
local v = redis.call('GET', KEYS[1])
if v and tonumber(v) > tonumber(ARGV[2]) then return 0 end
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', ARGV[2])
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[5]) then return -1 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
redis.call('ZADD', KEYS[2], ARGV[1], ARGV[4])
redis.call('ZADD', KEYS[3], ARGV[1], ARGV[6])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
return 1
)lua";

// The sweeper's removal of what an expiry entry names, if it has expired
// (a nonce may have been taken again since the entry was read).
// KEYS: object[, inbox]. ARGV: now id.
constexpr std::string_view kSweepOne = R"lua(
local t = redis.call('TYPE', KEYS[1]).ok
local e, s
if t == 'hash' then
  local f = redis.call('HMGET', KEYS[1], 'E', 'S')
  e, s = f[1], f[2]
elseif t == 'string' then e = redis.call('GET', KEYS[1]) end
if e and tonumber(e) > tonumber(ARGV[1]) then return 0 end
redis.call('DEL', KEYS[1])
if KEYS[2] then
  redis.call('ZREM', KEYS[2], ARGV[2])
  redis.call('ZREM', KEYS[2] .. ':live', ARGV[2])
  if s then redis.call('ZREM', KEYS[2] .. ':from:' .. s, ARGV[2]) end
end
return 1
)lua";

struct Script {
  std::string_view body;
};
constexpr Script kScripts[] = {{kPutShare},    {kPostMessage},    {kFetch},    {kDelete},
                               {kList},        {kReviveNonce},    {kReviveNonceOOM}, {kSweepOne}};
enum ScriptId {
  kPutShareId,
  kPostMessageId,
  kFetchId,
  kDeleteId,
  kListId,
  kReviveNonceId,
  kReviveNonceOOMId,
  kSweepOneId,
  kScriptCount
};

// ---- keys -------------------------------------------------------------------

std::string ShareKey(std::string_view id) { return "qiv:share:{" + std::string(id) + "}"; }
std::string MessagePrefix(std::string_view agent) { return "qiv:{" + std::string(agent) + "}:msg:"; }
std::string InboxKey(std::string_view agent) { return "qiv:{" + std::string(agent) + "}:inbox"; }
std::string OwnerKey(std::string_view id) { return "qiv:owner:{" + std::string(id) + "}"; }
std::string AgentKey(std::string_view id) { return "qiv:agent:{" + std::string(id) + "}"; }
std::string NonceKey(std::string_view agent, std::string_view nonce) {
  return "qiv:{" + std::string(agent) + "}:nonce:" + std::string(nonce);
}
std::string OOMNoncesKey(std::string_view agent) { return "qiv:{" + std::string(agent) + "}:oom-nonces"; }

// Expiry entries: s:<id>, m:<len>:<agent><id>, n:<len>:<agent><nonce>.
std::string ExpiryEntry(char type, std::string_view agent, std::string_view rest) {
  if (type == 's') return "s:" + std::string(rest);
  return std::string(1, type) + ":" + std::to_string(agent.size()) + ":" + std::string(agent) + std::string(rest);
}
struct Entry {
  char type = 0;
  std::string agent, rest;
};
std::optional<Entry> ParseEntry(std::string_view e) {
  if (e.size() < 2 || e[1] != ':') return std::nullopt;
  Entry out{e[0], "", ""};
  e.remove_prefix(2);
  if (out.type == 's') {
    out.rest = e;
    return out;
  }
  std::size_t len = 0;
  const auto r = std::from_chars(e.data(), e.data() + e.size(), len);
  if (r.ec != std::errc() || r.ptr == e.data() + e.size() || *r.ptr != ':') return std::nullopt;
  e.remove_prefix(static_cast<std::size_t>(r.ptr - e.data()) + 1);
  if (len > e.size() || (out.type != 'm' && out.type != 'n')) return std::nullopt;
  out.agent = e.substr(0, len);
  out.rest = e.substr(len);
  return out;
}

// Milliseconds from a relay-clock difference in seconds, for PEXPIRE.
std::string TtlMs(std::int64_t seconds) { return std::to_string(seconds * 1000); }

// ---- connections ------------------------------------------------------------

using Conn = base::UniquePtr<redisContext, redisFree>;
using Reply = base::UniquePtr<redisReply, freeReplyObject>;

// The bytes of a reply's strings, nested ones included.
std::size_t ReplyBytes(const redisReply* r) {
  std::size_t n = r->len > 0 ? static_cast<std::size_t>(r->len) : 0;
  for (std::size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) n += ReplyBytes(r->element[i]);
  return n;
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

// One command: its words, which must outlive the call.
using Cmd = std::vector<std::string_view>;

struct Target {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string user;
  std::string password;  // wiped when the store goes
  std::string Name() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

bool IsError(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_ERROR; }
std::string_view Text(const redisReply* r) {
  if (r == nullptr || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS && r->type != REDIS_REPLY_ERROR)) {
    return {};
  }
  return {r->str, r->len};
}

class RedisStore final : public Store {
 public:
  explicit RedisStore(Target t) : t_(std::move(t)), name_("store: redis at " + t_.Name()) {}
  ~RedisStore() override {
    crypto::Wipe(t_.password);
  }

  Status PutShare(const Blob& b) override {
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
  Result<PostOutcome> PostMessage(const Blob& b, const InboxLimits& limits, std::int64_t now) override {
    const std::string inbox = InboxKey(b.Owner), prefix = MessagePrefix(b.Owner), key = prefix + b.ID;
    const std::string owner = OwnerKey(b.ID), entry = ExpiryEntry('m', b.Owner, b.ID);
    const std::string e = std::to_string(b.ExpiresAt), c = std::to_string(b.CreatedAt), n = std::to_string(now);
    const std::string max = std::to_string(limits.total), ttl = TtlMs(b.ExpiresAt - b.CreatedAt);
    const std::string cap = std::to_string(b.Sender.empty() ? limits.anonymous : limits.per_sender);
    const std::string owner_ttl = TtlMs(std::max<std::int64_t>(b.ExpiresAt - b.CreatedAt, 1));
    auto r = Eval(kPostMessageId, {inbox, key, owner, std::string(kExpiryKey)},
                  {n, max, b.ID, b.BurnAfterRead ? "1" : "0", c, e, Bytes(b.TokenHash), Bytes(b.Ciphertext), ttl, prefix,
                   b.Owner, owner_ttl, entry, cap, b.Sender, PostedChannel(b.Owner, t_.db)});
    if (!r) return std::unexpected(r.error());
    if ((*r)->integer == -1) return Fail("store: duplicate blob id");
    if ((*r)->integer == 2) return b.Sender.empty() ? PostOutcome::kAnonymousFull : PostOutcome::kSenderFull;
    if ((*r)->integer != 1) return PostOutcome::kInboxFull;
    full_.store(false, std::memory_order_relaxed);
    return PostOutcome::kStored;
  }

  Result<std::optional<Blob>> Fetch(BlobKind kind, std::string_view id, std::string_view owner, std::int64_t now,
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

  Result<std::optional<MessageMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    auto r = FetchStep(BlobKind::kShare, id, "", {ShareKey(id)}, now, -1, false);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<MessageMeta>();
    const Blob& b = (*r)->blob;
    return std::optional<MessageMeta>(MessageMeta{b.ID, (*r)->size, b.BurnAfterRead, b.CreatedAt, b.ExpiresAt});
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

  Result<std::vector<MessageMeta>> ListInbox(std::string_view owner, std::int64_t now) override {
    const std::string inbox = InboxKey(owner), prefix = MessagePrefix(owner), n = std::to_string(now);
    auto r = Eval(kListId, {inbox}, {n, prefix});
    if (!r) return std::unexpected(r.error());
    std::vector<MessageMeta> out;
    if ((*r)->type != REDIS_REPLY_ARRAY) return Fail(name_ + ": unexpected reply");
    for (std::size_t i = 0; i < (*r)->elements; ++i) {
      const redisReply* m = (*r)->element[i];
      if (m->type != REDIS_REPLY_ARRAY || m->elements != 5) return Fail(name_ + ": unexpected reply");
      out.push_back(MessageMeta{std::string(Text(m->element[0])), m->element[4]->integer, Text(m->element[1]) == "1",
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
    auto r = Run({{"DEL", key}, {"ZREM", kExpiryKey, entry}, {"ZREM", oom, nonce}}, false);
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
      auto e = ParseEntry(Text(list->element[i]));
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
      watch_ = std::make_unique<RedisWatch>(
          RedisWatch::Target{t_.host, t_.port, t_.db, t_.user, t_.password},
          [this](std::string_view agent) { NotifyPosted(agent); }, [this] { NotifyMissed(); });
    }
  }

 private:
  // What a fetch step found: the blob (its bytes only when they came).
  struct Found {
    Blob blob;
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
    Blob b;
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
  Result<std::optional<Blob>> Finish(Result<Fetched> r) {
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<Blob>();
    if (!(*r)->has_bytes) return std::optional<Blob>();  // gone between the two steps
    Blob& b = (*r)->blob;
    if (b.BurnAfterRead) Forget(b.Kind, b.ID, b.Owner);
    return std::optional<Blob>(std::move(b));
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
      (void)Run({{"ZREM", kExpiryKey, ExpiryEntry('s', "", id)}}, false);
    } else {
      (void)Run({{"ZREM", kExpiryKey, ExpiryEntry('m', owner, id)}, {"DEL", OwnerKey(id)}}, false);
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

  // Sends the commands in one round trip and returns their replies. A
  // connection that fails is dropped; when `retry_safe` (a read) and the
  // connection had been idle in the pool, the commands go once more on a
  // new one, since an idle connection may have outlived its server.
  Result<std::vector<Reply>> Run(const std::vector<Cmd>& cmds, bool retry_safe) {
    for (int attempt = 0;; ++attempt) {
      auto lease = Take();
      if (!lease) return std::unexpected(lease.error());
      redisContext* c = lease->conn.get();
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      bool ok = true;
      for (const Cmd& cmd : cmds) {
        argv.clear();
        lens.clear();
        for (std::string_view w : cmd) {
          argv.push_back(w.data());
          lens.push_back(w.size());
        }
        if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
          ok = false;
          break;
        }
      }
      std::vector<Reply> replies;
      int err = 0;
      for (std::size_t i = 0; ok && i < cmds.size(); ++i) {
        void* raw = nullptr;
        errno = 0;
        if (redisGetReply(c, &raw) != REDIS_OK) {
          err = errno;
          ok = false;
          break;
        }
        replies.emplace_back(static_cast<redisReply*>(raw));
      }
      if (ok) {
        std::size_t bytes = 0;
        for (const Reply& r : replies) bytes += ReplyBytes(r.get());
        if (bytes > kPooledReplyMax) {
          Retire(std::move(*lease));
        } else {
          Give(std::move(*lease), false);
        }
        return replies;
      }
      const bool timed_out = TimedOut(c, err);
      const std::string why = timed_out ? "no answer within " + std::to_string(kCommandTimeout.count()) + " ms" : c->errstr;
      const bool was_idle = !lease->fresh;
      if (timed_out) {
        // One slow command (a large reply on a slow link) is not a server
        // gone: only when a new connection's PING goes unanswered too. Its
        // connection is closed (a reply may still be on its way), the
        // others are kept, and the command is not tried again (a write
        // may have been done).
        const bool gone = !ServerAnswers();
        if (gone) {
          Give(std::move(*lease), true);
          std::lock_guard lock(mu_);
          GoneLocked(why);
        } else {
          Retire(std::move(*lease));
        }
        return Fail(base::Error(name_ + ": " + why, &kStoreUnavailable));
      }
      // A server that failed a connection just made is taken for gone. An
      // idle connection may only have outlived its server's restart: the
      // commands go once more on a new one.
      const bool gone = !was_idle;
      Give(std::move(*lease), true);
      if (gone) {
        std::lock_guard lock(mu_);
        GoneLocked(why);
      }
      if (retry_safe && was_idle && attempt == 0 && !gone) continue;
      return Fail(base::Error(name_ + ": " + why, &kStoreUnavailable));
    }
  }

  struct Lease {
    Conn conn;
    bool fresh = false;
    std::uint64_t gen = 0;
  };

  Result<Lease> Take() {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + kCommandTimeout;
    for (;;) {
      // The breaker is open: fail at once, unless it is this call's turn
      // to try the server again.
      const bool probe = down_ && !probing_ && Clock::now() >= down_until_;
      if (down_ && !probe) return Fail(base::Error(name_ + ": " + down_why_, &kStoreUnavailable));
      while (!probe && !idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        if (Alive(c.get())) return Lease{std::move(c), false, gen_};
        --open_;
      }
      if (open_ < kMaxConnections) {
        ++open_;
        probing_ = probing_ || probe;
        const std::uint64_t gen = gen_;
        lock.unlock();
        std::string why;
        Conn c = Connect(why);
        lock.lock();
        if (probe) probing_ = false;
        if (c) {
          if (down_) {
            down_ = false;
            Log(name_ + " is back");
          }
          return Lease{std::move(c), true, gen};
        }
        --open_;
        GoneLocked(why);
        cv_.notify_one();
        return Fail(base::Error(name_ + ": " + why, &kStoreUnavailable));
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= kMaxConnections) {
        return Fail(base::Error(name_ + ": no free connection", &kStoreUnavailable));
      }
    }
  }

  // Back to the pool, or closed when it failed. A failure most likely hit
  // every idle connection too (the server went away): they are closed, and
  // those in use now are closed when they come back.
  void Give(Lease lease, bool failed) {
    std::vector<Conn> closing;
    {
      std::lock_guard lock(mu_);
      if (failed) {
        ++gen_;
        open_ -= idle_.size();
        closing = std::move(idle_);
        idle_.clear();
      }
      if (failed || lease.gen != gen_) {
        --open_;
        closing.push_back(std::move(lease.conn));
      } else {
        idle_.push_back(std::move(lease.conn));
      }
    }
    // A failure frees many slots at once.
    if (failed) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }

  // The server is unreachable: calls fail at once for a while. Logged when
  // it was thought up.
  void GoneLocked(const std::string& why) {
    down_until_ = Clock::now() + kRetryConnectAfter;
    down_why_ = why;
    if (!down_) {
      down_ = true;
      Log(name_ + " is unreachable (" + why + "); requests that need it get 503 until it answers again");
    }
  }

  static void Log(const std::string& line) {
    const std::string text = "qiv-relay: " + line + "\n";
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
  }

  // A failed call on `c` ran out of time; `err` is errno just after it.
  // hiredis reports a socket timeout (SO_RCVTIMEO/SO_SNDTIMEO) as an I/O
  // error whose errno is EAGAIN; newer versions have an error type of its own.
  static bool TimedOut(const redisContext* c, int err) {
#ifdef REDIS_ERR_TIMEOUT
    if (c->err == REDIS_ERR_TIMEOUT) return true;
#endif
    return c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT);
  }

  // Whether the server answers a PING on a new connection within
  // kCheckTimeout (any reply will do: a refusal for want of AUTH is an
  // answer). One call checks at a time; the others take the server for
  // up meanwhile, since the one checking opens the breaker if it is not.
  bool ServerAnswers() {
    {
      std::lock_guard lock(mu_);
      if (checking_ || down_) return !down_;
      checking_ = true;
    }
    Conn c(redisConnectWithTimeout(t_.host.c_str(), t_.port, ToTimeval(kConnectTimeout)));
    bool answers = false;
    if (c && c->err == 0 && redisSetTimeout(c.get(), ToTimeval(kCheckTimeout)) == REDIS_OK) {
      Reply r(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
      answers = r != nullptr;
    }
    std::lock_guard lock(mu_);
    checking_ = false;
    return answers;
  }

  // Closes a connection that worked, without touching the others.
  void Retire(Lease lease) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
    lease.conn.reset();
  }

  // An idle connection whose server has closed it (a restart) reads as
  // end of file; anything else waiting on it is unexpected too.
  static bool Alive(redisContext* c) {
    char b;
    const ssize_t n = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // A new connection, authenticated, on its database, with the scripts
  // loaded. `why` names the failure, never the password.
  Conn Connect(std::string& why) {
    Conn c(redisConnectWithTimeout(t_.host.c_str(), t_.port, ToTimeval(kConnectTimeout)));
    if (!c || c->err) {
      why = c ? c->errstr : "cannot connect";
      return nullptr;
    }
    if (redisSetTimeout(c.get(), ToTimeval(kCommandTimeout)) != REDIS_OK) {
      why = "cannot set a timeout";
      return nullptr;
    }
    (void)redisEnableKeepAlive(c.get());
    const auto send = [&](const Cmd& cmd) -> Reply {
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      for (std::string_view w : cmd) {
        argv.push_back(w.data());
        lens.push_back(w.size());
      }
      return Reply(static_cast<redisReply*>(
          redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    };
    if (!t_.password.empty()) {
      Reply r = t_.user.empty() ? send({"AUTH", t_.password}) : send({"AUTH", t_.user, t_.password});
      if (!r || IsError(r.get())) {
        why = r ? "the server refused the credentials" : std::string(c->errstr);
        return nullptr;
      }
    }
    if (t_.db != 0) {
      const std::string db = std::to_string(t_.db);
      Reply r = send({"SELECT", db});
      if (!r || IsError(r.get())) {
        why = r ? "no database " + db : std::string(c->errstr);
        return nullptr;
      }
    }
    // Connecting proves little (a paused server's kernel still accepts):
    // the server must answer.
    errno = 0;
    if (Reply r = send({"PING"}); !r || IsError(r.get())) {
      const int err = errno;
      why = r ? "PING refused: " + std::string(Text(r.get()).substr(0, 120))
              : TimedOut(c.get(), err) ? "no answer within " + std::to_string(kCommandTimeout.count()) + " ms"
                                       : std::string(c->errstr);
      return nullptr;
    }
    bool loaded = false;
    {
      std::lock_guard lock(sha_mu_);
      loaded = !shas_[0].empty();
    }
    if (!loaded) {
      std::string got[kScriptCount];
      for (int s = 0; s < kScriptCount; ++s) {
        Reply r = send({"SCRIPT", "LOAD", kScripts[s].body});
        if (!r || r->type != REDIS_REPLY_STRING) {
          why = r ? "cannot load scripts: " + std::string(Text(r.get()).substr(0, 120)) : std::string(c->errstr);
          return nullptr;
        }
        got[s] = Text(r.get());
      }
      std::lock_guard lock(sha_mu_);
      for (int s = 0; s < kScriptCount; ++s) shas_[s] = got[s];
    }
    return c;
  }

  Target t_;
  const std::string name_;  // "store: redis at host:port", for errors
  // A write found Redis out of memory (or unable to persist), and none has
  // gone through since: Ping reports a full store.
  mutable std::atomic<bool> full_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  std::size_t open_ = 0;  // idle and in use
  std::uint64_t gen_ = 0;  // counts failures; an older connection is not kept
  // The breaker: open while down_, tried again by one call (probing_) at a
  // time once down_until_ has passed.
  bool down_ = false;
  bool probing_ = false;
  // A call is checking whether a timed-out server still answers.
  bool checking_ = false;
  Clock::time_point down_until_{};
  std::string down_why_;

  std::mutex sha_mu_;
  std::string shas_[kScriptCount];

  std::unique_ptr<RedisWatch> watch_;  // while posts are watched
};

}  // namespace

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]. Errors never repeat the
// URL: it may hold a password.
Result<std::unique_ptr<Store>> OpenRedisStore(std::string_view url) {
  const auto bad = [](std::string why) { return Fail("store: bad redis URL (" + why + "; want redis://HOST:PORT[/DB])"); };
  if (url.starts_with("rediss://")) return Fail("store: rediss:// asks for TLS, which this build has no support for with Redis");
  if (!url.starts_with("redis://")) return bad("not redis://");
  std::string_view rest = url.substr(8);
  Target t;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = cred.find(':');
    if (colon == std::string_view::npos) return bad("credentials without a password");
    auto user = base::PercentDecode(cred.substr(0, colon));
    auto pass = base::PercentDecode(cred.substr(colon + 1));
    if (!user || !pass) return bad("a malformed escape in the credentials");
    t.user = std::move(*user);
    t.password = std::move(*pass);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("options are not supported");
  std::string_view hostport = rest.substr(0, rest.find('/'));
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      const auto r = std::from_chars(db.data(), db.data() + db.size(), t.db);
      if (r.ec != std::errc() || r.ptr != db.data() + db.size() || t.db < 0) return bad("the database is not a number");
    }
  }
  std::string_view port;
  if (hostport.starts_with("[")) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("an unclosed [");
    t.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return bad("junk after ]");
      port = hostport.substr(close + 2);
    }
  } else {
    const auto colon = hostport.rfind(':');
    t.host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (t.host.empty()) return bad("no host");
  if (!port.empty() || hostport.ends_with(":")) {
    const auto r = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || t.port < 1 || t.port > 65535) {
      return bad("the port is not a number from 1 to 65535");
    }
  }
  if (t.password.empty()) {
    if (const char* env = std::getenv("QIV_RELAY_REDIS_PASSWORD"); env != nullptr) t.password = env;
  }
  return std::unique_ptr<Store>(std::make_unique<RedisStore>(std::move(t)));
}

}  // namespace qiv::relay
