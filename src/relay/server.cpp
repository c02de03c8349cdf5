#include "relay/server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "agentid/agentid.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/http.h"
#include "sigauth/sigauth.h"

namespace qiv::relay {

using base::Fail;
using base::Json;
using base::Result;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kAgeHeader = "age-encryption.org/v1\n";
// Room for the JSON around the Base64 text: keys, the other two fields
// and a little white space.
constexpr std::size_t kBodySlack = 64 << 10;
constexpr std::size_t kSweepBatch = 1000;

std::size_t Base64Len(std::size_t n) { return (n + 2) / 3 * 4; }

// ---- routing ------------------------------------------------------------

enum class Route { kNone, kShares, kShare, kAgents, kAgent, kAgentInbox, kInbox, kInboxMessage, kHealth };

struct RouteInfo {
  const char* pattern;
  const char* allow;  // the methods this route answers, for 405's Allow header
};

RouteInfo Info(Route r) {
  switch (r) {
    case Route::kShares: return {"/v1/shares", "POST"};
    case Route::kShare: return {"/v1/shares/{id}", "GET, DELETE"};
    case Route::kAgents: return {"/v1/agents", "POST"};
    case Route::kAgent: return {"/v1/agents/{id}", "GET"};
    case Route::kAgentInbox: return {"/v1/agents/{id}/inbox", "POST"};
    case Route::kInbox: return {"/v1/inbox", "GET"};
    case Route::kInboxMessage: return {"/v1/inbox/{id}", "GET, DELETE"};
    case Route::kHealth: return {"/healthz", "GET"};
    case Route::kNone: break;
  }
  return {"-", ""};
}

bool Allows(Route r, std::string_view method) {
  std::string_view allow = Info(r).allow;
  while (!allow.empty()) {
    const auto comma = allow.find(", ");
    if (allow.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    allow.remove_prefix(comma + 2);
  }
  return false;
}

// One path segment, percent-decoded; nothing on a malformed escape.
std::optional<std::string> DecodeSegment(std::string_view s) { return base::PercentDecode(s); }

struct Match {
  Route route = Route::kNone;
  std::string id;
  bool bad_path = false;  // a malformed percent escape
};

// Routes on the raw request target, segment by segment, so that an escaped
// "/" inside an id can never reach another route.
Match MatchTarget(std::string_view target, const std::vector<std::string>& base) {
  Match m;
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (path.empty() || path[0] != '/') return m;
  path.remove_prefix(1);
  std::vector<std::string> seg;
  for (;;) {
    const auto slash = path.find('/');
    auto d = DecodeSegment(path.substr(0, slash));
    if (!d) {
      m.bad_path = true;
      return m;
    }
    seg.push_back(std::move(*d));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (seg.size() < base.size() || !std::equal(base.begin(), base.end(), seg.begin())) return m;
  seg.erase(seg.begin(), seg.begin() + static_cast<std::ptrdiff_t>(base.size()));

  const auto n = seg.size();
  if (n == 1 && seg[0] == "healthz") {
    m.route = Route::kHealth;
  } else if (n >= 2 && seg[0] == "v1") {
    const std::string& what = seg[1];
    if (what == "shares") {
      if (n == 2) m.route = Route::kShares;
      if (n == 3) m.route = Route::kShare;
    } else if (what == "agents") {
      if (n == 2) m.route = Route::kAgents;
      if (n == 3) m.route = Route::kAgent;
      if (n == 4 && seg[3] == "inbox") m.route = Route::kAgentInbox;
    } else if (what == "inbox") {
      if (n == 2) m.route = Route::kInbox;
      if (n == 3) m.route = Route::kInboxMessage;
    }
    if (n >= 3 && m.route != Route::kNone) m.id = std::move(seg[2]);
  }
  return m;
}

// Our ids are 16 random bytes in unpadded URL-safe Base64; anything else
// cannot name a stored object, so it is answered without asking the store.
bool ValidBlobID(std::string_view id) {
  if (id.size() != 22) return false;
  auto b = base::DecodeBase64URLRaw(id);
  return b && b->size() == 16;
}

// ---- answers --------------------------------------------------------------

void Reply(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::JsonCompact(body), "application/json");
}

void Refuse(Response& res, int status, std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  Reply(res, status, body);
}

std::string DefaultErrorText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "length required";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 416: return "range not satisfiable";
    case 431: return "request header fields too large";
    case 500: return "internal error";
    case 501: return "not implemented";
    case 503: return "service unavailable";
    default: return "request refused";
  }
}

std::string Time(std::int64_t unix_seconds) {
  return base::FormatRFC3339Seconds(base::Instant(std::chrono::seconds(unix_seconds)));
}

Json BlobJson(const Blob& b) {
  Json j = Json::object();
  j["id"] = b.id;
  j["ciphertext"] = base::JsonBytesValue(b.ciphertext);
  j["burn_after_read"] = b.burn_after_read;
  j["created_at"] = Time(b.created_at);
  j["expires_at"] = Time(b.expires_at);
  return j;
}

Json AgentJson(const AgentRecord& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["sign_pub"] = base::JsonBytesValue(a.sign_pub);
  j["age_recipient"] = a.age_recipient;
  return j;
}

struct Refusal {
  int status;
  std::string text;
};

struct BlobInput {
  base::Bytes ciphertext;
  bool burn_after_read = false;
  std::int64_t ttl_seconds = 0;
};

std::int64_t Seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::expected<Json, Refusal> ParseObject(std::string_view body) {
  auto j = base::JsonParse(body);
  if (!j) return std::unexpected(Refusal{400, "body is not valid JSON"});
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
  const std::string too_large = "ciphertext larger than " + std::to_string(cfg.max_blob) + " bytes";
  if (text.size() > Base64Len(cfg.max_blob)) return std::unexpected(Refusal{413, too_large});
  auto bytes = base::DecodeBase64Std(text);
  if (!bytes) return std::unexpected(Refusal{400, "ciphertext is not padded standard Base64"});
  if (bytes->size() > cfg.max_blob) return std::unexpected(Refusal{413, too_large});
  if (base::AsText(*bytes).substr(0, kAgeHeader.size()) != kAgeHeader) {
    return std::unexpected(Refusal{400, "ciphertext is not an age file"});
  }
  in.ciphertext = std::move(*bytes);

  auto burn = base::JsonBool(*obj, "burn_after_read");
  if (!burn) return std::unexpected(Refusal{400, "burn_after_read is not a boolean"});
  in.burn_after_read = *burn;

  auto ttl = base::JsonInt(*obj, "ttl_seconds");
  if (!ttl) return std::unexpected(Refusal{400, "ttl_seconds is not an integer"});
  if (*ttl < 0) return std::unexpected(Refusal{400, "ttl_seconds is negative"});
  const std::int64_t max_ttl = Seconds(cfg.max_ttl);
  if (*ttl > max_ttl) {
    return std::unexpected(Refusal{400, "ttl_seconds above the maximum of " + std::to_string(max_ttl)});
  }
  in.ttl_seconds = *ttl == 0 ? Seconds(cfg.default_ttl) : *ttl;
  return in;
}

bool KnownMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",    "PATCH",
                                                               "DELETE",  "OPTIONS", "TRACE", "CONNECT"};
  return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

}  // namespace

// ---- configuration helpers -------------------------------------------------

Result<std::string> NormalizeBasePath(std::string_view p) {
  if (p.empty()) return std::string();
  if (p[0] != '/') return Fail("base path " + base::Quote(p) + " does not start with /");
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string_view rest = p;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.empty() || seg == "." || seg == "..") return Fail("base path " + base::Quote(p) + " has an empty, . or .. segment");
    for (char c : seg) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
      if (!ok) return Fail("base path " + base::Quote(p) + " has a character that needs escaping");
    }
    rest.remove_prefix(seg.size());
  }
  return std::string(p);
}

Result<std::size_t> ParseByteSize(std::string_view s) {
  const std::string orig(s);
  const auto bad = [&] { return Fail("invalid size " + base::Quote(orig) + " (want e.g. 16MiB, 1MB, 65536)"); };
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0) return bad();
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + i, value);
  if (r.ec != std::errc() || r.ptr != s.data() + i) return bad();
  std::string unit(s.substr(i));
  unit = base::LowerASCII(unit);
  static const std::pair<const char*, double> kUnits[] = {
      {"", 1},           {"b", 1},           {"k", 1024},          {"kb", 1e3},         {"kib", 1024},
      {"m", 1 << 20},    {"mb", 1e6},        {"mib", 1 << 20},     {"g", 1 << 30},      {"gb", 1e9},
      {"gib", 1 << 30},
  };
  for (const auto& [name, mult] : kUnits) {
    if (unit != name) continue;
    const double bytes = value * mult;
    if (!(bytes >= 1) || bytes > 1e18 || bytes != std::floor(bytes)) return bad();
    return static_cast<std::size_t>(bytes);
  }
  return bad();
}

std::size_t MaxBodySize(std::size_t max_blob) { return Base64Len(max_blob) + kBodySlack; }

// ---- the server -------------------------------------------------------------

struct Server::Impl {
  Config cfg;
  Store& store;
  std::vector<std::string> base_segments;
  std::mutex log_mu;
  http::Server http;

  std::atomic<bool> stopping{false};
  std::mutex sweep_mu;
  std::condition_variable sweep_cv;

  Impl(Config c, Store& s)
      : cfg(std::move(c)),
        store(s),
        base_segments(Segments(cfg.base_path)),
        http(Limits(cfg), Threads(cfg), Handlers()) {}

  static std::vector<std::string> Segments(std::string_view bp) {
    std::vector<std::string> out;
    while (!bp.empty()) {
      bp.remove_prefix(1);
      const auto slash = bp.find('/');
      out.emplace_back(bp.substr(0, slash));
      bp.remove_prefix(slash == std::string_view::npos ? bp.size() : slash);
    }
    return out;
  }

  static http::Limits Limits(const Config& c) {
    http::Limits l;
    // Bodies past this are refused from their Content-Length (or as soon as
    // a chunked body passes it), before they are held in memory.
    l.max_body = MaxBodySize(c.max_blob);
    return l;
  }

  static int Threads(const Config& c) {
    // Requests are handled on the event threads, and a write waits there for
    // its group's commit to reach the disk: more threads than cores let more
    // writes share one commit while the others keep serving.
    return c.threads > 0 ? c.threads : static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  }

  std::int64_t NowSeconds() const { return base::UnixSeconds(cfg.now()); }

  http::Handlers Handlers() {
    http::Handlers h;
    h.handle = [this](const Request& req, Response& res) { Handle(req, res); };
    // Refusals made by the HTTP layer (400, 413, 414, 431, 500) get the
    // same JSON body as ours.
    h.refuse = [](int status, Response& res) { Refuse(res, status, DefaultErrorText(status)); };
    h.log = [this](const Request& req, const Response& res, double ms) { Log(req, res, ms); };
    return h;
  }

  void Log(const Request& req, const Response& res, double ms) {
    // Only fixed texts reach the log: a known method name and the route
    // pattern, never the path, an id, a token or a header.
    const std::string_view method = KnownMethod(req.method) ? std::string_view(req.method) : "-";
    const Match m = MatchTarget(req.target, base_segments);
    const std::string pattern = m.route == Route::kNone ? "-" : cfg.base_path + Info(m.route).pattern;
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.3fms", ms);
    std::string line = base::FormatRFC3339Seconds(base::Now());
    line += ' ';
    line += method;
    line += ' ';
    line += pattern;
    line += ' ';
    line += std::to_string(res.status);
    line += ' ';
    line += dur;
    line += '\n';
    std::lock_guard lock(log_mu);
    std::ostream& out = cfg.log != nullptr ? *cfg.log : std::cerr;
    out << line << std::flush;
  }

  // Answers 400/404/405 for a target or method that no route takes;
  // otherwise the match, for the caller to serve.
  std::optional<Match> RouteOrRefuse(const Request& req, Response& res) {
    Match m = MatchTarget(req.target, base_segments);
    if (m.bad_path) {
      Refuse(res, 400, "malformed escape in request path");
      return std::nullopt;
    }
    if (m.route == Route::kNone) {
      Refuse(res, 404, "not found");
      return std::nullopt;
    }
    if (!Allows(m.route, req.method)) {
      res.set_header("Allow", Info(m.route).allow);
      Refuse(res, 405, "method not allowed");
      return std::nullopt;
    }
    return m;
  }

  void Handle(const Request& req, Response& res) {
    if (!KnownMethod(req.method)) return Refuse(res, 400, "bad request");
    auto m = RouteOrRefuse(req, res);
    if (!m) return;
    switch (m->route) {
      case Route::kShares: return CreateShare(req, res);
      case Route::kShare: return req.method == "GET" ? GetShare(m->id, res) : DeleteShare(req, m->id, res);
      case Route::kAgents: return RegisterAgent(req, res);
      case Route::kAgent: return GetAgent(m->id, res);
      case Route::kAgentInbox: return PostMessage(req, m->id, res);
      case Route::kInbox: return ListInbox(req, res);
      case Route::kInboxMessage:
        return req.method == "GET" ? GetMessage(req, m->id, res) : DeleteMessage(req, m->id, res);
      case Route::kHealth: return Health(res);
      case Route::kNone: break;
    }
    Refuse(res, 404, "not found");
  }

  void StoreFailed(Response& res) { Refuse(res, 500, "store error"); }

  // ---- request authentication ----

  // The agent a signed request speaks for, or a 401/500 already answered.
  // `keys` overrides the registry (registration proves the keys in its body).
  std::optional<std::string> Authenticate(const Request& req, Response& res,
                                          const std::optional<AgentRecord>& keys = std::nullopt) {
    const sigauth::KeyLookup lookup = [&](std::string_view agent) -> Result<std::optional<crypto::Key32>> {
      if (keys) {
        if (agent == keys->id) return keys->sign_pub;
        return std::nullopt;
      }
      auto a = store.GetAgent(agent);
      if (!a) return std::unexpected(std::move(a.error()));
      if (!*a) return std::nullopt;
      return (*a)->sign_pub;
    };
    const auto now = cfg.now();
    auto v = sigauth::Verify(req.get_header_value("Authorization"), req.method, req.target, base::AsBytes(req.body),
                             now, cfg.clock_skew, lookup);
    if (!v && v.error().Is(sigauth::kLookupFailed)) {
      StoreFailed(res);
      return std::nullopt;
    }
    if (!v) {
      res.set_header("WWW-Authenticate", "QIV-Sig");
      Refuse(res, 401, v.error().message());
      return std::nullopt;
    }
    // A replay must fall inside the clock window too, so a nonce need only
    // be remembered while a request carrying it could still pass that check:
    // twice the window, plus a second for the whole-second clock.
    const std::int64_t now_s = base::UnixSeconds(now);
    auto fresh = store.RememberNonce(v->agent, v->nonce, now_s + 2 * Seconds(cfg.clock_skew) + 1, now_s);
    if (!fresh) {
      StoreFailed(res);
      return std::nullopt;
    }
    if (!*fresh) {
      res.set_header("WWW-Authenticate", "QIV-Sig");
      Refuse(res, 401, "replayed request");
      return std::nullopt;
    }
    return std::move(v->agent);
  }

  // ---- routes ----

  Blob NewBlob(BlobKind kind, std::string owner, BlobInput in, std::string& token) {
    Blob b;
    b.kind = kind;
    // Ids are typed as command-line arguments (`qiv read <id>`, and the
    // commands the client prints), where a leading dash reads as a flag.
    do {
      b.id = base::Base64URLRaw(crypto::RandomArray<16>());
    } while (b.id[0] == '-');
    b.owner = std::move(owner);
    b.ciphertext = std::move(in.ciphertext);
    b.burn_after_read = in.burn_after_read;
    b.created_at = NowSeconds();
    b.expires_at = b.created_at + in.ttl_seconds;
    auto raw = crypto::RandomArray<32>();
    token = base::Base64URLRaw(raw);
    crypto::Wipe(raw);
    b.token_hash = crypto::Sha256(token);
    return b;
  }

  static void Created(Response& res, const Blob& b, const std::string& token) {
    Json j = Json::object();
    j["id"] = b.id;
    j["delete_token"] = token;
    j["expires_at"] = Time(b.expires_at);
    Reply(res, 201, j);
  }

  void CreateShare(const Request& req, Response& res) {
    auto in = ParseBlobBody(req.body, cfg);
    if (!in) return Refuse(res, in.error().status, in.error().text);
    std::string token;
    const Blob b = NewBlob(BlobKind::kShare, "", std::move(*in), token);
    if (!store.PutShare(b)) return StoreFailed(res);
    Created(res, b, token);
  }

  void GetShare(const std::string& id, Response& res) {
    if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
    auto b = store.Fetch(BlobKind::kShare, id, "", NowSeconds());
    if (!b) return StoreFailed(res);
    if (!*b) return Refuse(res, 404, "not found");
    Reply(res, 200, BlobJson(**b));
  }

  // A token is hashed as the text received; the digest is what the store
  // keeps and compares.
  void DeleteWithToken(BlobKind kind, const std::string& id, const std::string& token, Response& res) {
    if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
    auto r = store.DeleteWithToken(kind, id, crypto::Sha256(token), NowSeconds());
    if (!r) return StoreFailed(res);
    switch (*r) {
      case DeleteOutcome::kDeleted: res.status = 204; return;
      case DeleteOutcome::kWrongToken: return Refuse(res, 403, "wrong delete token");
      case DeleteOutcome::kNotFound: break;
    }
    Refuse(res, 404, "not found");
  }

  void DeleteShare(const Request& req, const std::string& id, Response& res) {
    if (req.get_header_value("X-Delete-Token").empty()) return Refuse(res, 401, "missing delete token");
    DeleteWithToken(BlobKind::kShare, id, req.get_header_value("X-Delete-Token"), res);
  }

  void RegisterAgent(const Request& req, Response& res) {
    auto obj = ParseObject(req.body);
    if (!obj) return Refuse(res, obj.error().status, obj.error().text);
    auto pub = base::JsonBytes(*obj, "sign_pub");
    if (!pub || pub->size() != 32) return Refuse(res, 400, "sign_pub is not 32 bytes of padded standard Base64");
    auto recipient = base::JsonString(*obj, "age_recipient");
    if (!recipient) return Refuse(res, 400, "age_recipient is not a string");
    if (!agentid::ValidAgeRecipient(*recipient)) return Refuse(res, 400, "age_recipient is not an age X25519 recipient");
    AgentRecord a;
    std::copy(pub->begin(), pub->end(), a.sign_pub.begin());
    a.age_recipient = std::move(*recipient);
    a.id = agentid::AgentID(a.sign_pub, a.age_recipient);
    // The request must be signed by the very keys it registers.
    if (!Authenticate(req, res, a)) return;
    if (!store.PutAgent(a)) return StoreFailed(res);
    Reply(res, 200, AgentJson(a));
  }

  void GetAgent(const std::string& id, Response& res) {
    if (!agentid::ValidAgentID(id)) return Refuse(res, 404, "unknown agent");
    auto a = store.GetAgent(id);
    if (!a) return StoreFailed(res);
    if (!*a) return Refuse(res, 404, "unknown agent");
    Reply(res, 200, AgentJson(**a));
  }

  void PostMessage(const Request& req, const std::string& agent, Response& res) {
    if (!agentid::ValidAgentID(agent)) return Refuse(res, 404, "unknown agent");
    auto a = store.GetAgent(agent);
    if (!a) return StoreFailed(res);
    if (!*a) return Refuse(res, 404, "unknown agent");
    auto in = ParseBlobBody(req.body, cfg);
    if (!in) return Refuse(res, in.error().status, in.error().text);
    std::string token;
    const Blob b = NewBlob(BlobKind::kMessage, agent, std::move(*in), token);
    auto r = store.PostMessage(b, cfg.max_inbox, b.created_at);
    if (!r) return StoreFailed(res);
    if (*r == PostOutcome::kInboxFull) return Refuse(res, 429, "inbox full");
    Created(res, b, token);
  }

  void ListInbox(const Request& req, Response& res) {
    auto agent = Authenticate(req, res);
    if (!agent) return;
    auto list = store.ListInbox(*agent, NowSeconds());
    if (!list) return StoreFailed(res);
    Json messages = Json::array();
    for (const auto& m : *list) {
      Json j = Json::object();
      j["id"] = m.id;
      j["size"] = m.size;
      j["burn_after_read"] = m.burn_after_read;
      j["created_at"] = Time(m.created_at);
      j["expires_at"] = Time(m.expires_at);
      messages.push_back(std::move(j));
    }
    Json body = Json::object();
    body["messages"] = std::move(messages);
    Reply(res, 200, body);
  }

  void GetMessage(const Request& req, const std::string& id, Response& res) {
    auto agent = Authenticate(req, res);
    if (!agent) return;
    if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
    auto b = store.Fetch(BlobKind::kMessage, id, *agent, NowSeconds());
    if (!b) return StoreFailed(res);
    if (!*b) return Refuse(res, 404, "not found");
    Reply(res, 200, BlobJson(**b));
  }

  // The recipient proves itself with a signature, the sender with the delete
  // token; a signature wins when both are present.
  void DeleteMessage(const Request& req, const std::string& id, Response& res) {
    if (!req.has_header("Authorization")) {
      if (req.get_header_value("X-Delete-Token").empty()) {  // an empty token is no token
        res.set_header("WWW-Authenticate", "QIV-Sig");
        return Refuse(res, 401, "missing authorization or delete token");
      }
      return DeleteWithToken(BlobKind::kMessage, id, req.get_header_value("X-Delete-Token"), res);
    }
    auto agent = Authenticate(req, res);
    if (!agent) return;
    if (!ValidBlobID(id)) return Refuse(res, 404, "not found");
    auto r = store.DeleteMessage(id, *agent, NowSeconds());
    if (!r) return StoreFailed(res);
    if (*r != DeleteOutcome::kDeleted) return Refuse(res, 404, "not found");
    res.status = 204;
  }

  void Health(Response& res) {
    if (!store.Ping()) return Refuse(res, 503, "store unavailable");
    Json j = Json::object();
    j["status"] = "ok";
    Reply(res, 200, j);
  }

  // ---- sweeper ----

  void SweepLoop() {
    std::unique_lock lock(sweep_mu);
    while (!stopping) {
      sweep_cv.wait_for(lock, cfg.sweep_interval, [this] { return stopping.load(); });
      if (stopping) break;
      lock.unlock();
      // Batches keep each transaction (and the store lock) short.
      for (;;) {
        auto n = store.SweepExpired(NowSeconds(), kSweepBatch);
        if (!n || *n < kSweepBatch || stopping) break;
      }
      lock.lock();
    }
  }
};

Server::Server(Config config, Store& store) : impl_(std::make_unique<Impl>(std::move(config), store)) {}

Server::~Server() { Stop(); }

Result<int> Server::Bind(const std::string& host, int port) { return impl_->http.Bind(host, port); }

void Server::Run() {
  Impl& s = *impl_;
  if (s.stopping) return;
  std::thread sweeper([&s] { s.SweepLoop(); });
  s.http.Run();
  {
    std::lock_guard lock(s.sweep_mu);
    s.stopping = true;
  }
  s.sweep_cv.notify_all();
  sweeper.join();
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.sweep_mu);
    s.stopping = true;
  }
  s.sweep_cv.notify_all();
  s.http.Stop();
}

}  // namespace qiv::relay
