/*
 * Maps a raw request target to a route and the id in it, and reads the query parameters of waiting
 * inbox listings. MatchTarget looks only at the part before "?"; WaitParam and CursorParams look
 * only at the part after it, both through EachParam. Parameter names and values are taken as raw
 * text, not percent-decoded. Nothing is kept between calls: the caller splits the base path once
 * with BasePathSegments and passes the result to each match.
 */
#include "relay/routes.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace qiv::relay {

// The patterns leave out the base path, which the caller puts in front. Methods must be separated
// by exactly ", ", because Allows splits on those two characters.
RouteInfo InfoOf(Route r) {
  switch (r) {
    case Route::kShares: return {"/v1/shares", "POST"};
    case Route::kShare: return {"/v1/shares/{id}", "GET, DELETE"};
    case Route::kShareMeta: return {"/v1/shares/{id}/meta", "GET"};
    case Route::kAgents: return {"/v1/agents", "POST"};
    case Route::kAgent: return {"/v1/agents/{id}", "GET"};
    case Route::kAgentInbox: return {"/v1/agents/{id}/inbox", "POST"};
    case Route::kInbox: return {"/v1/inbox", "GET"};
    case Route::kInboxMessage: return {"/v1/inbox/{id}", "GET, DELETE"};
    case Route::kSharePage: return {"/s/{id}", "GET, HEAD"};
    case Route::kPageAsset: return {"/s/assets/{name}", "GET, HEAD"};
    case Route::kIndex: return {"/", "GET, HEAD"};
    case Route::kHealth: return {"/healthz", "GET"};
    case Route::kNone: break;
  }
  return {"-", ""};
}

// Compares whole names, case included, and GET does not imply HEAD: a HEAD on kShare is refused,
// one on kSharePage allowed. For kNone the list is empty, so nothing is allowed.
bool Allows(Route r, std::string_view method) {
  std::string_view allow = InfoOf(r).allow;
  while (!allow.empty()) {
    const auto comma = allow.find(", ");
    if (allow.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    allow.remove_prefix(comma + 2);
  }
  return false;
}

std::string_view CanonicalMethod(std::string_view m) {
  static constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",    "PATCH",
                                                               "DELETE",  "OPTIONS", "TRACE", "CONNECT"};
  const auto it = std::find(kMethods.begin(), kMethods.end(), m);
  return it != kMethods.end() ? *it : std::string_view("-");
}

bool KnownMethod(std::string_view m) { return CanonicalMethod(m) != "-"; }

// The first character is dropped unseen, so a non-empty base path must start with "/". A trailing
// slash would add an empty segment: "/a/" gives {"a", ""}.
std::vector<std::string> BasePathSegments(std::string_view bp) {
  std::vector<std::string> out;
  while (!bp.empty()) {
    bp.remove_prefix(1);
    const auto slash = bp.find('/');
    out.emplace_back(bp.substr(0, slash));
    bp.remove_prefix(slash == std::string_view::npos ? bp.size() : slash);
  }
  return out;
}

// Routes segment by segment, each decoded on its own, so that an escaped
// "/" inside an id can never reach another route.
Match MatchTarget(std::string_view target, const std::vector<std::string>& base) {
  Match m;
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (path.empty() || path[0] != '/') return m;
  path.remove_prefix(1);
  std::vector<std::string> seg;
  // Empty segments are kept: "/" gives {""}, and "/v1//shares" has three segments and matches no
  // route.
  for (;;) {
    const auto slash = path.find('/');
    auto d = base::PercentDecode(path.substr(0, slash));
    if (!d) {
      m.bad_path = true;
      return m;
    }
    seg.push_back(std::move(*d));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // The size test must come first, since std::equal reads as many elements of `seg` as `base` has.
  if (seg.size() < base.size() || !std::equal(base.begin(), base.end(), seg.begin())) return m;
  seg.erase(seg.begin(), seg.begin() + static_cast<std::ptrdiff_t>(base.size()));

  // With base {"x"}, the target "/x/v1/shares/abc/meta" leaves {"v1", "shares", "abc", "meta"}: n
  // is 4, the route kShareMeta and the id "abc".
  const auto n = seg.size();
  // "{base}/", and "{base}" itself, which a person may well type.
  if (n == 0 || (n == 1 && seg[0].empty())) {
    m.route = Route::kIndex;
  } else if (n == 1 && seg[0] == "healthz") {
    m.route = Route::kHealth;
  } else if (n >= 2 && seg[0] == "s") {
    // A link's page, the same for every id, and what it loads beside it:
    // an asset is one segment deeper than any link.
    if (n == 2) m.route = Route::kSharePage;
    if (n == 3 && seg[1] == "assets") m.route = Route::kPageAsset;
    // The last segment is the link's id when n is 2 and the asset's name when n is 3. It is not
    // checked here and may be empty, as for "/s/".
    if (m.route != Route::kNone) m.id = std::move(seg[n - 1]);
  } else if (n >= 2 && seg[0] == "v1") {
    const std::string& what = seg[1];
    if (what == "shares") {
      if (n == 2) m.route = Route::kShares;
      if (n == 3) m.route = Route::kShare;
      if (n == 4 && seg[3] == "meta") m.route = Route::kShareMeta;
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

namespace {

// A plain decimal count; past what an int64 holds, the largest.
std::optional<std::int64_t> DecimalCount(std::string_view v) {
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  // Above 922337203685477579 another digit might overflow, so n jumps to INT64_MAX; that is above
  // the limit too, so later digits leave it there.
  for (char c : v) n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (c - '0');
  return n;
}

// Calls `each(name, value)` for every parameter of the target's query (the
// value empty when it has no "="), until `each` gives an error text.
template <typename F>
std::optional<std::string> EachParam(std::string_view target, F each) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    // "a=1&b" gives ("a", "1"), then ("b", ""). Only the first "=" splits, so a value may contain
    // more of them.
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const auto eq = pair.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (auto why = each(pair.substr(0, eq), value)) return why;
    if (amp == std::string_view::npos) return std::nullopt;
  }
}

// The ids of `seen`, split at "," or at its escape, which URL builders
// may write in its place.
std::optional<std::string> SplitSeen(std::string_view v, std::vector<std::string>& out) {
  if (v.empty()) return std::nullopt;
  for (;;) {
    // `end` is the length of the next id and `skip` that of the separator after it; `skip` still 0
    // means this id is the last.
    std::size_t end = 0, skip = 0;
    while (end < v.size()) {
      if (v[end] == ',') {
        skip = 1;
        break;
      }
      if (v[end] == '%' && v.size() - end >= 3 && v[end + 1] == '2' && (v[end + 2] == 'C' || v[end + 2] == 'c')) {
        skip = 3;
        break;
      }
      ++end;
    }
    // Checked before adding, so exactly kMaxSeenIDs ids pass and one more is refused.
    if (out.size() == kMaxSeenIDs) return "seen lists more than " + std::to_string(kMaxSeenIDs) + " message ids";
    // This also refuses an empty piece, as a doubled or trailing comma leaves.
    if (!ValidBlobID(v.substr(0, end))) return std::string("seen holds a malformed message id");
    out.emplace_back(v.substr(0, end));
    if (skip == 0) return std::nullopt;
    v.remove_prefix(end + skip);
  }
}

}  // namespace

std::expected<std::optional<std::int64_t>, std::string> WaitParam(std::string_view target) {
  std::optional<std::int64_t> out;
  auto why = EachParam(target, [&](std::string_view name, std::string_view value) -> std::optional<std::string> {
    if (name != "wait") return std::nullopt;
    // A value in `out` marks an earlier `wait`; a failed parse cannot be mistaken for absence,
    // because its error ends the walk.
    if (out) return "wait given more than once";
    out = DecimalCount(value);
    if (!out) return "wait is not a whole number of seconds";
    return std::nullopt;
  });
  if (why) return std::unexpected(std::move(*why));
  return out;
}

// With `after` 100 and `seen` {A}, a message from 99 is known and one from 101 new; from 100, A is
// known and B new.
bool InboxCursor::IsNew(std::int64_t created_at, std::string_view id) const {
  if (created_at != after) return created_at > after;
  return std::find(seen.begin(), seen.end(), id) == seen.end();
}

std::expected<std::optional<InboxCursor>, std::string> CursorParams(std::string_view target) {
  InboxCursor c;
  // Flags of their own, since "after=0" and an empty "seen=" count as given.
  bool after = false, seen = false;
  auto why = EachParam(target, [&](std::string_view name, std::string_view value) -> std::optional<std::string> {
    if (name == "after") {
      if (after) return "after given more than once";
      after = true;
      const auto n = DecimalCount(value);
      if (!n) return "after is not a Unix time in whole seconds";
      c.after = *n;
    } else if (name == "seen") {
      if (seen) return "seen given more than once";
      seen = true;
      return SplitSeen(value, c.seen);
    }
    return std::nullopt;
  });
  if (why) return std::unexpected(std::move(*why));
  // Tested after the walk, so the two parameters may come in either order.
  if (seen && !after) return std::unexpected("seen given without after");
  if (!after) return std::nullopt;
  return c;
}

bool ValidBlobID(std::string_view id) {
  // 22 characters of 6 bits carry 132 bits, enough for 16 bytes with 4 bits over.
  if (id.size() != 22) return false;
  auto b = base::DecodeBase64URLRaw(id);
  return b && b->size() == 16;
}

}  // namespace qiv::relay
