#include "relay/handlers.h"

#include <algorithm>
#include <chrono>
#include <expected>

#include "agentid/agentid.h"
#include "base/json.h"
#include "base/json_limits.h"
#include "base/text.h"
#include "base/version.h"
#include "crypto/age_version.h"
#include "crypto/crypto.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/blob_body.h"
#include "relay/web.h"

namespace qiv::relay {

using base::Json;
using http::Request;
using http::Response;

namespace {

const std::string kAgeHeader = std::string(crypto::kAgeVersionLine) + "\n";

std::int64_t Seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

Json AgentJson(const AgentRecord& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["sign_pub"] = base::JsonBytesValue(a.SignPub);
  j["age_recipient"] = a.AgeRecipient;
  return j;
}

void Created(Response& res, const BlobRecord& b, const std::string& token) {
  Json j = Json::object();
  j["id"] = b.ID;
  j["delete_token"] = token;
  j["expires_at"] = base::FormatRFC3339Seconds(b.ExpiresAt);
  Reply(res, 201, j);
}

// A store that cannot take a write for want of disk space says so (507),
// one that cannot be reached says to come back (503); any other failure is
// a 500.
void StoreFailed(Response& res, const base::Error& err) { Refuse(res, StoreError(err)); }

// A signed request that a store failure refused gives its nonce back, so
// that the very same request may be sent again; should the store fail that
// too, the nonce stays taken and the client signs anew. A post whose write
// may have been done keeps its nonce (see kMayHaveWritten): a copy of the
// request must not deliver the message twice.
void GiveNonceBack(Store& store, std::string_view agent, const std::string& nonce) {
  if (!agent.empty() && !nonce.empty()) base::Ignore(store.ForgetNonce(agent, nonce));
}

// The largest blob whose answer (Base64 and up to 256 bytes of JSON
// around it) always goes out: larger ones take room from the budget first.
constexpr std::size_t kAlwaysAnswered = (http::kSmallAnswer - 256) / 4 * 3;

// Blob and registration bodies are flat objects with a few members; these
// limits refuse anything else before a tree is built (the Base64 text of a
// blob is cut out first and never counted).
constexpr base::JsonLimits kBodyLimits{.max_values = 256, .max_depth = 8};
constexpr std::size_t kMaxParsed = 64 << 10;

struct BlobInput {
  base::Bytes Ciphertext;
  bool BurnAfterRead = false;
  std::int64_t TTLSeconds = 0;
};

std::expected<Json, Refusal> ParseObject(std::string_view body) {
  // What goes through the tree is small; a large member would be copied
  // several times over while parsed.
  if (body.size() > kMaxParsed) {
    return std::unexpected(
        Refusal{400, "body is not a flat JSON object (its members other than a plain ciphertext string exceed " +
                         std::to_string(kMaxParsed) + " bytes (" + ReadableByteSize(kMaxParsed) + "))"});
  }
  auto j = base::JsonParse(body, kBodyLimits);
  if (!j) {
    if (j.error().Is(base::kJsonOverLimit)) {
      // The limit's own words, without the parser's "json: " prefix.
      std::string_view why = j.error().message();
      if (why.starts_with("json: ")) why.remove_prefix(6);
      return std::unexpected(Refusal{400, "body is not a flat JSON object (" + std::string(why) + ")"});
    }
    return std::unexpected(Refusal{400, "body is not valid JSON"});
  }
  if (!j->is_object()) return std::unexpected(Refusal{400, "body is not a JSON object"});
  return std::move(*j);
}

std::expected<BlobInput, Refusal> ParseBlobBody(std::string_view body, const Config& cfg) {
  // The Base64 text is most of the body: found by a scan and decoded where
  // it lies, while the small rest goes through the JSON parser, so a large
  // blob is never copied into a DOM string first.
  const auto span = base::JsonStringMember(body, "ciphertext");
  std::string rest;
  std::string_view text;
  if (span) {
    rest = base::JsonWithoutString(body, *span);
    text = body.substr(span->begin, span->end - span->begin);
  }
  auto obj = ParseObject(span ? std::string_view(rest) : body);
  if (!obj) return std::unexpected(obj.error());
  BlobInput in;

  if (!span) {
    const Json* ct = base::JsonField(*obj, "ciphertext");
    if (ct == nullptr || ct->is_null()) return std::unexpected(Refusal{400, "missing ciphertext"});
    if (!ct->is_string()) return std::unexpected(Refusal{400, "ciphertext is not a Base64 string"});
    text = ct->get_ref<const std::string&>();
  }
  const std::string too_large = "ciphertext is larger than this relay's maximum of " + std::to_string(cfg.max_blob) +
                                (cfg.max_blob < 1024 ? " bytes" : " bytes (" + ReadableByteSize(cfg.max_blob) + ")");
  if (text.size() > base::Base64StdLen(cfg.max_blob)) return std::unexpected(Refusal{413, too_large});
  auto bytes = base::DecodeBase64Std(text);
  if (!bytes) return std::unexpected(Refusal{400, "ciphertext is not padded standard Base64"});
  if (bytes->size() > cfg.max_blob) return std::unexpected(Refusal{413, too_large});
  if (base::AsText(*bytes).substr(0, kAgeHeader.size()) != kAgeHeader) {
    return std::unexpected(Refusal{400, "ciphertext is not an age file"});
  }
  in.Ciphertext = std::move(*bytes);

  auto burn = base::JsonBool(*obj, "burn_after_read");
  if (!burn) return std::unexpected(Refusal{400, "burn_after_read is not a boolean"});
  in.BurnAfterRead = *burn;

  auto ttl = base::JsonInt(*obj, "ttl_seconds");
  if (!ttl) return std::unexpected(Refusal{400, "ttl_seconds is not an integer"});
  if (*ttl < 0) return std::unexpected(Refusal{400, "ttl_seconds is negative"});
  const std::int64_t max_ttl = Seconds(cfg.max_ttl);
  if (*ttl > max_ttl) {
    return std::unexpected(Refusal{400, "ttl_seconds " + std::to_string(*ttl) + " is above this relay's maximum of " +
                                            std::to_string(max_ttl) + " (" + ReadableSeconds(max_ttl) + ")"});
  }
  in.TTLSeconds = *ttl == 0 ? Seconds(cfg.default_ttl) : *ttl;
  return in;
}

// Ids and tokens are typed as command-line arguments (`qiv read <id>`,
// `--token`), where a leading dash reads as a flag: such a draw is drawn again.
template <std::size_t N>
std::string DrawText() {
  for (;;) {
    auto raw = crypto::RandomArray<N>();
    std::string text = base::Base64URLRaw(raw);
    crypto::Wipe(raw);
    if (text[0] != '-') return text;
    crypto::Wipe(text);
  }
}

BlobRecord NewBlob(BlobKind kind, std::string owner, BlobInput in, std::int64_t now, std::string& token) {
  BlobRecord b;
  b.Kind = kind;
  b.ID = NewBlobID();
  b.Owner = std::move(owner);
  b.Ciphertext = std::move(in.Ciphertext);
  b.BurnAfterRead = in.BurnAfterRead;
  b.CreatedAt = now;
  b.ExpiresAt = b.CreatedAt + in.TTLSeconds;
  token = NewDeleteToken();
  b.TokenHash = crypto::Sha256(token);
  return b;
}

// The share page holds a decrypted secret: nothing but its own script and
// style may run or load, nothing may frame it, and the link (its key is in
// the fragment, which browsers never send, but its id is not) goes to no
// one as a referrer.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'; require-trusted-types-for 'script'";

void PageHeaders(Response& res, std::string_view cache) {
  res.SetHeader("Content-Security-Policy", kPagePolicy);
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("Cache-Control", cache);
}

}  // namespace

std::string BodyTooLargeText(const Config& cfg) {
  const std::size_t body = MaxBodySize(cfg.max_blob);
  return "request body too large: this relay takes ciphertexts of up to " + std::to_string(cfg.max_blob) + " bytes (" +
         ReadableByteSize(cfg.max_blob) + "), in bodies of up to " + std::to_string(body) + " bytes (" +
         ReadableByteSize(body) + ")";
}

std::string NoRouteText(std::string_view base_path) {
  if (base_path.empty()) return "not found: this relay serves /v1/..., /s/... and /healthz, with no base path";
  return "not found: this relay serves /v1/..., /s/... and /healthz under base path " + std::string(base_path);
}

// Plain HTML with neither script nor style, under the share page's policy.
std::string IndexPage() {
  return std::string(
             "<!doctype html>\n"
             "<html lang=\"en\">\n"
             "<head>\n"
             "<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
             "<meta name=\"robots\" content=\"noindex\">\n"
             "<title>qiv relay</title>\n"
             "</head>\n"
             "<body>\n"
             "<h1>qiv relay</h1>\n"
             "<p>This is a qiv relay, version ") +
         base::kVersion +
         ". It keeps encrypted shares and messages for a limited time and hands them out again.</p>\n"
         "<p>It stores only ciphertext: content is encrypted before it is sent here, and the keys to it never "
         "reach this server. A share link opens its page under <code>s/</code>; the qiv program talks to the "
         "API under <code>v1/</code>.</p>\n"
         "</body>\n"
         "</html>\n";
}

std::string NewBlobID() { return DrawText<16>(); }
std::string NewDeleteToken() { return DrawText<32>(); }

Api::Api(const Config& cfg, Store& store, http::Budget& budget)
    : cfg_(cfg), store_(store), budget_(budget), base_segments_(BasePathSegments(cfg.base_path)) {
  for (int r = 0; r <= static_cast<int>(Route::kHealth); ++r) {
    patterns_.push_back(cfg.base_path + InfoOf(static_cast<Route>(r)).pattern);
  }
}

std::int64_t Api::NowSeconds() const { return base::UnixSeconds(cfg_.now()); }

void Api::Handle(const Request& req, Response& res, http::Responder* later) {
  if (!KnownMethod(req.method)) return Refuse(res, 400, "bad request");
  auto m = RouteOrRefuse(req, res);
  if (!m) return;
  switch (m->route) {
    case Route::kShares: return CreateShare(req, res);
    case Route::kShare:
      if (req.method == "GET") {
        GetShare(m->id, false, res);
        return;
      }
      return DeleteShare(req, m->id, res);
    case Route::kShareMeta: return ShareMeta(m->id, res);
    case Route::kAgents: return RegisterAgent(req, res);
    case Route::kAgent: return GetAgent(m->id, res);
    case Route::kAgentInbox: return PostMessage(req, m->id, res);
    case Route::kInbox: return ListInbox(req, res, later);
    case Route::kInboxMessage:
      return req.method == "GET" ? GetMessage(req, m->id, res) : DeleteMessage(req, m->id, res);
    case Route::kSharePage: return SharePage(res);
    case Route::kPageAsset: return PageAsset(m->id, res);
    case Route::kIndex: return Index(res);
    case Route::kHealth: return Health(res);
    case Route::kNone: break;
  }
  Refuse(res, 404, "not found");
}

// Answers 400/404/405 for a target or method that no route takes;
// otherwise the match, for the caller to serve.
std::optional<Match> Api::RouteOrRefuse(const Request& req, Response& res) {
  Match m = MatchTarget(req.target, base_segments_);
  if (m.bad_path) {
    Refuse(res, 400, "malformed escape in request path");
    return std::nullopt;
  }
  if (m.route == Route::kNone) {
    Refuse(res, 404, NoRouteText(cfg_.base_path));
    return std::nullopt;
  }
  res.route = patterns_[static_cast<std::size_t>(m.route)];
  if (!Allows(m.route, req.method)) {
    res.SetHeader("Allow", InfoOf(m.route).allow);
    Refuse(res, 405, "method not allowed");
    return std::nullopt;
  }
  return m;
}

// The agent a signed request speaks for, or a 401/500 already answered.
std::optional<std::string> Api::Authenticated(const Request& req, Response& res, const AgentRecord* keys,
                                              std::string* nonce) {
  auto agent = Authenticate(req, store_, cfg_.now(), cfg_.clock_skew, keys, nonce);
  if (!agent) {
    if (agent.error().status == 401) res.SetHeader("WWW-Authenticate", "QIV-Sig");
    Refuse(res, agent.error());
    return std::nullopt;
  }
  return std::move(*agent);
}

void Api::CreateShare(const Request& req, Response& res) {
  auto in = ParseBlobBody(req.body, cfg_);
  if (!in) return Refuse(res, in.error());
  std::string token;
  const BlobRecord b = NewBlob(BlobKind::kShare, "", std::move(*in), NowSeconds(), token);
  if (auto st = store_.PutShare(b); !st) return StoreFailed(res, st.error());
  Created(res, b, token);
}

bool Api::GetShare(const std::string& id, bool inline_only, Response& res) {
  if (!ValidBlobID(id)) {
    Refuse(res, 404, "not found");
    return true;
  }
  return FetchBlob(BlobKind::kShare, id, "", inline_only, res);
}

// What the page needs to know before it fetches a share (whether the fetch
// burns it, and when it expires), from a read that never burns.
void Api::ShareMeta(const std::string& id, Response& res) {
  if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
  auto meta = store_.PeekShare(id, NowSeconds());
  if (!meta) return StoreFailed(res, meta.error());
  if (!*meta) return Refuse(res, 404, "not found");
  Json j = Json::object();
  j["burn_after_read"] = (*meta)->BurnAfterRead;
  j["expires_at"] = base::FormatRFC3339Seconds((*meta)->ExpiresAt);
  j["size"] = (*meta)->Size;
  Reply(res, 200, j);
}

// One page for every link: what it shows comes from the fragment and the
// API, so the page itself names no share and may be served for any id.
void Api::SharePage(Response& res) {
  res.status = 200;
  PageHeaders(res, "no-store");
  res.SetContent(std::string(web::SharePage()), "text/html; charset=utf-8");
}

// What this server is, for a person who opens its address in a browser.
void Api::Index(Response& res) {
  res.status = 200;
  PageHeaders(res, "no-store");
  res.SetContent(IndexPage(), "text/html; charset=utf-8");
}

// Asset names carry a digest of their bytes: a new build gets new names, so
// browsers may keep these for good.
void Api::PageAsset(const std::string& name, Response& res) {
  const web::Asset* a = web::FindAsset(name);
  if (a == nullptr) return Refuse(res, 404, "not found");
  res.status = 200;
  PageHeaders(res, "public, max-age=31536000, immutable");
  res.SetContent(std::string(a->bytes), a->content_type);
}

// A large blob takes room from the server's budget before the store reads
// it (room for the bytes read and the copy made while reading), so the
// answers in memory stay within the budget; the room shrinks to what the
// answer holds once it is built. Without room: 503, and nothing is burnt.
// On an event thread (`inline_only`) only small blobs that need no write
// are served: false, with nothing answered, for the rest.
bool Api::FetchBlob(BlobKind kind, const std::string& id, const std::string& owner, bool inline_only,
                    Response& res) {
  http::Lease room;
  FetchOptions opts;
  // Blobs whose answer is small always go out; larger ones need room (and
  // are never read on an event thread).
  opts.ask_above = kAlwaysAnswered;
  opts.admit = [&](std::size_t size) { return !inline_only && room.Grow(budget_, 2 * size); };
  opts.read_only = inline_only;
  auto b = store_.Fetch(kind, id, owner, NowSeconds(), opts);
  if (!b && inline_only && (b.error().Is(kNeedsWrite) || b.error().Is(kOverBudget))) return false;
  if (!b && b.error().Is(kOverBudget)) {
    Refuse(res, 503, DefaultErrorText(503));
  } else if (!b) {
    StoreFailed(res, b.error());
  } else if (!*b) {
    Refuse(res, 404, "not found");
  } else {
    res.status = 200;
    SetBlobBody(std::move(**b), res);
    if (room.size() > 0) {
      room.Shrink(res.held());
      res.lease = std::move(room);
    }
  }
  return true;
}

bool Api::HandleInline(const Request& req, Response& res) {
  if (req.method != "GET" || !store_.LocalReads()) return false;
  const Match m = MatchTarget(req.target, base_segments_);
  if (m.route != Route::kShare && m.route != Route::kAgent) return false;
  res.route = patterns_[static_cast<std::size_t>(m.route)];
  if (m.route == Route::kShare) return GetShare(m.id, true, res);
  GetAgent(m.id, res);
  return true;
}

// A token is hashed as the text received; the digest is what the store
// keeps and compares.
void Api::DeleteWithToken(BlobKind kind, const std::string& id, const std::string& token, Response& res) {
  if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
  auto r = store_.DeleteWithToken(kind, id, crypto::Sha256(token), NowSeconds());
  if (!r) return StoreFailed(res, r.error());
  switch (*r) {
    case DeleteOutcome::kDeleted: res.status = 204; return;
    case DeleteOutcome::kWrongToken: return Refuse(res, 403, "wrong delete token");
    case DeleteOutcome::kNotFound: break;
  }
  Refuse(res, 404, "not found");
}

void Api::DeleteShare(const Request& req, const std::string& id, Response& res) {
  if (req.HeaderValue("X-Delete-Token").empty()) return Refuse(res, 401, "missing delete token");
  DeleteWithToken(BlobKind::kShare, id, req.HeaderValue("X-Delete-Token"), res);
}

void Api::RegisterAgent(const Request& req, Response& res) {
  auto obj = ParseObject(req.body);
  if (!obj) return Refuse(res, obj.error());
  auto pub = base::JsonBytes(*obj, "sign_pub");
  if (!pub || pub->size() != 32) return Refuse(res, 400, "sign_pub is not 32 bytes of padded standard Base64");
  auto recipient = base::JsonString(*obj, "age_recipient");
  if (!recipient) return Refuse(res, 400, "age_recipient is not a string");
  if (!agentid::ValidAgeRecipient(*recipient)) return Refuse(res, 400, "age_recipient is not an age X25519 recipient");
  AgentRecord a;
  std::copy(pub->begin(), pub->end(), a.SignPub.begin());
  a.AgeRecipient = std::move(*recipient);
  a.ID = agentid::AgentID(a.SignPub, a.AgeRecipient);
  // The request must be signed by the very keys it registers.
  std::string nonce;
  if (!Authenticated(req, res, &a, &nonce)) return;
  if (auto st = store_.PutAgent(a); !st) {
    GiveNonceBack(store_, a.ID, nonce);
    return StoreFailed(res, st.error());
  }
  Reply(res, 200, AgentJson(a));
}

void Api::GetAgent(const std::string& id, Response& res) {
  if (!agentid::ValidAgentID(id)) return Refuse(res, 404, "unknown agent");
  auto a = store_.GetAgent(id);
  if (!a) return StoreFailed(res, a.error());
  if (!*a) return Refuse(res, 404, "unknown agent");
  Reply(res, 200, AgentJson(**a));
}

void Api::PostMessage(const Request& req, const std::string& agent, Response& res) {
  if (!agentid::ValidAgentID(agent)) return Refuse(res, 404, "unknown agent");
  // The body is checked before the store is asked anything; whether the
  // recipient is registered is asked in the same step as the post.
  auto in = ParseBlobBody(req.body, cfg_);
  if (!in) return Refuse(res, in.error());
  std::string nonce;
  auto sender = OptionalSender(req, store_, cfg_.now(), cfg_.clock_skew, &nonce);
  if (!sender) return Refuse(res, sender.error());
  std::string token;
  BlobRecord b = NewBlob(BlobKind::kMessage, agent, std::move(*in), NowSeconds(), token);
  b.Sender = std::move(*sender);
  const InboxLimits limits{cfg_.max_inbox, cfg_.max_inbox_per_sender, cfg_.max_inbox_anonymous, true};
  auto r = store_.PostMessage(b, limits, b.CreatedAt);
  if (!r) {
    if (!r.error().Is(kMayHaveWritten)) GiveNonceBack(store_, b.Sender, nonce);
    return StoreFailed(res, r.error());
  }
  switch (*r) {
    case PostOutcome::kStored: return Created(res, b, token);
    case PostOutcome::kUnknownRecipient: return Refuse(res, 404, "unknown agent");
    case PostOutcome::kInboxFull: return Refuse(res, 429, "inbox full");
    case PostOutcome::kSenderFull: return Refuse(res, 429, "inbox holds as many messages from this sender as it takes");
    case PostOutcome::kAnonymousFull:
      return Refuse(res, 429, "inbox holds as many unsigned messages as it takes; sign the post as a registered agent");
  }
}

// With ?wait=SECONDS an empty inbox holds the request until a message
// comes or the wait (at most --max-wait) ends; with &after= (and &seen=),
// an inbox that holds nothing past that cursor does. The wait is
// registered before the inbox is read, so a post landing in between still
// wakes it.
void Api::ListInbox(const Request& req, Response& res, http::Responder* later) {
  auto wait = WaitParam(req.target);
  if (!wait) return Refuse(res, 400, wait.error());
  auto cursor = CursorParams(req.target);
  if (!cursor) return Refuse(res, 400, cursor.error());
  auto agent = Authenticated(req, res);
  if (!agent) return;
  std::chrono::milliseconds span{0};
  if (const std::int64_t secs = wait->value_or(0); secs > 0) {
    const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.max_wait);
    span = secs > cap.count() / 1000 ? cap : std::chrono::milliseconds(secs * 1000);
  }
  std::uint64_t ticket = 0;
  Waiters::Cursor known;
  if (span.count() > 0 && later != nullptr && *later && waiters_ != nullptr) {
    if (*cursor) known = std::make_shared<const InboxCursor>(std::move(**cursor));
    // A wait the relay has no place for (too many at once, for this agent
    // or from this client) is answered with the listing now: the client
    // asks again, and a refusal is never read as an empty inbox.
    Waiters::Refused why;
    ticket = waiters_->Arm(*agent, req.peer, why);
  }
  // False: held, and answered through `later` when the wait ends.
  (void)ListOrHold(*agent, ticket, later, Waiters::Clock::now() + span, false, known, res);
}

void Api::WatchHangUp(http::Responder& r, std::uint64_t ticket) {
  r.OnHangUp([w = waiters_, ticket] { w->Gone(ticket); });
}

namespace {

// Whether a listing ends a wait: it holds a message past the cursor, or
// any message when there is none.
bool EndsWait(const std::vector<BlobMeta>& list, const Waiters::Cursor& cursor) {
  if (!cursor) return !list.empty();
  return std::any_of(list.begin(), list.end(), [&](const BlobMeta& m) { return cursor->IsNew(m.CreatedAt, m.ID); });
}

}  // namespace

// The listing in `res` (true), unless it holds nothing new and `ticket`,
// armed before the read, holds the responder until a message or `until`.
// A wake between the read and the hold sends us round again. Without a
// cursor, a few rounds that all find the inbox empty again (its messages
// read by another request meanwhile) end with that empty listing; with
// one, later rounds go back to the pool through the waiters, so a wait
// beside messages its client knows never ends early.
bool Api::ListOrHold(const std::string& agent, std::uint64_t ticket, http::Responder* later,
                     Waiters::Clock::time_point until, bool woken, const Waiters::Cursor& cursor, Response& res) {
  for (int round = 0;; ++round) {
    auto list = store_.ListInbox(agent, NowSeconds());
    const auto answer = [&] {
      if (!list) {
        StoreFailed(res, list.error());
      } else {
        InboxListing(*list, res);
      }
      return true;
    };
    // A store that fails a look after a wake (one that comes when the link
    // to a shared store is back, most likely) is no answer yet: the wait
    // goes on and the next wake or the end of the wait answers it.
    const bool ends = list ? EndsWait(*list, cursor) : !woken;
    if (ends || ticket == 0 || (round == 3 && !cursor)) {
      if (ticket != 0) waiters_->Disarm(ticket);
      return answer();
    }
    // Watched from the first hold on: a listing answered at once costs
    // the connection's thread nothing. A client gone before is seen then.
    if (round == 0) WatchHangUp(*later, ticket);
    switch (waiters_->Hold(ticket, *later, until, cursor, round >= 3)) {
      case Waiters::Held::kTaken: return false;
      case Waiters::Held::kWoken: break;
      case Waiters::Held::kStopped: return answer();
    }
  }
}

void Api::InboxListing(const std::vector<BlobMeta>& list, Response& res) {
  Json messages = Json::array();
  for (const auto& m : list) {
    Json j = Json::object();
    j["id"] = m.ID;
    j["size"] = m.Size;
    j["burn_after_read"] = m.BurnAfterRead;
    j["created_at"] = base::FormatRFC3339Seconds(m.CreatedAt);
    j["expires_at"] = base::FormatRFC3339Seconds(m.ExpiresAt);
    messages.push_back(std::move(j));
  }
  Json body = Json::object();
  body["messages"] = std::move(messages);
  Reply(res, 200, body);
}

// A wake that finds nothing new (a message read meanwhile by another
// request, or a look after a lost link to a shared store) waits on.
void Api::AnswerWait(const std::string& agent, const Waiters::PeerRef& peer, http::Responder r,
                     Waiters::Clock::time_point until, const Waiters::Cursor& cursor) {
  Response res;
  res.route = patterns_[static_cast<std::size_t>(Route::kInbox)];
  std::uint64_t ticket = 0;
  if (Waiters::Clock::now() < until) {
    Waiters::Refused why;
    ticket = waiters_->Arm(agent, peer, why);
  }
  if (ListOrHold(agent, ticket, &r, until, true, cursor, res)) r.Send(std::move(res));
}

void Api::AnswerWaitEmpty(http::Responder r, const Waiters::Cursor& cursor) {
  Response res;
  res.route = patterns_[static_cast<std::size_t>(Route::kInbox)];
  if (cursor) {
    Refuse(res, 503, DefaultErrorText(503));
  } else {
    InboxListing({}, res);
  }
  r.Send(std::move(res));
}

void Api::GetMessage(const Request& req, const std::string& id, Response& res) {
  std::string nonce;
  auto agent = Authenticated(req, res, nullptr, &nonce);
  if (!agent) return;
  if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
  FetchBlob(BlobKind::kMessage, id, *agent, false, res);
  // A store failure, or no room to answer: the message is most likely
  // still there. Should a burn have been done all the same, the same request
  // again finds nothing (404): a fetch sent twice takes nothing twice.
  if (res.status >= 500) GiveNonceBack(store_, *agent, nonce);
}

// The recipient proves itself with a signature, the sender with the delete
// token; a signature wins when both are present.
void Api::DeleteMessage(const Request& req, const std::string& id, Response& res) {
  if (!req.HasHeader("Authorization")) {
    if (req.HeaderValue("X-Delete-Token").empty()) {  // an empty token is no token
      res.SetHeader("WWW-Authenticate", "QIV-Sig");
      return Refuse(res, 401, "missing authorization or delete token");
    }
    return DeleteWithToken(BlobKind::kMessage, id, req.HeaderValue("X-Delete-Token"), res);
  }
  std::string nonce;
  auto agent = Authenticated(req, res, nullptr, &nonce);
  if (!agent) return;
  if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
  auto r = store_.DeleteMessage(id, *agent, NowSeconds());
  if (!r) {
    GiveNonceBack(store_, *agent, nonce);
    return StoreFailed(res, r.error());
  }
  if (*r != DeleteOutcome::kDeleted) return Refuse(res, 404, "not found");
  res.status = 204;
}

// A full store still serves reads, but takes no uploads: 507 tells it apart
// from a store that does not answer (503) and from a healthy one.
void Api::Health(Response& res) { HealthAnswer(store_.Ping(), res); }

bool Api::IsHealth(const Request& req) const {
  return req.method == "GET" && MatchTarget(req.target, base_segments_).route == Route::kHealth;
}

// Down when the store is, and when the buffer budget has no room left for
// a large body or answer (a balancer should send those elsewhere).
void Api::HealthAnswer(const base::Status& store, Response& res) const {
  res.route = patterns_[static_cast<std::size_t>(Route::kHealth)];
  // A store that fails in any other way is down all the same.
  if (!store) return Refuse(res, StoreError(store.error(), {503, "store unavailable"}));
  if (budget_.saturated()) return Refuse(res, 503, "buffer budget saturated");
  Json j = Json::object();
  j["status"] = "ok";
  Reply(res, 200, j);
}

}  // namespace qiv::relay
