// The relay's route table: which route a request target names, and the
// methods each route answers. Matching splits the raw target into path
// segments before percent-decoding each, so an escaped "/" stays inside
// its segment and the base path is compared as the client sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::relay {

// kHealth stays last: the handlers index their patterns by route.
enum class Route {
  kNone,
  kShares,
  kShare,
  kShareMeta,
  kAgents,
  kAgent,
  kAgentInbox,
  kInbox,
  kInboxMessage,
  kSharePage,
  kPageAsset,
  kIndex,  // {base}/: what this server is
  kHealth,
};

struct RouteInfo {
  const char* pattern;  // what the request log shows, never the path itself
  const char* allow;    // the methods this route answers, for 405's Allow header
};

RouteInfo InfoOf(Route r);
bool Allows(Route r, std::string_view method);
// The methods of HTTP/1.1; anything else is answered 400 and logged as "-".
// The same name from a static list (it outlives the request), or "-".
std::string_view CanonicalMethod(std::string_view method);
bool KnownMethod(std::string_view method);

struct Match {
  Route route = Route::kNone;
  std::string id;
  bool bad_path = false;  // a malformed percent escape
};

// "/a/b" -> {"a", "b"}; "" -> {}. The base path is already normalized.
std::vector<std::string> BasePathSegments(std::string_view base_path);
Match MatchTarget(std::string_view target, const std::vector<std::string>& base);

// The `wait` parameter of a target's query, in whole seconds: nothing when
// absent, an error text when it is not a plain decimal count or comes
// twice. A count too large to hold reads as the largest; other parameters
// are ignored.
std::expected<std::optional<std::int64_t>, std::string> WaitParam(std::string_view target);

// Where a waiting listing's client stands: it knows every message created
// before second `after`, and of those created in that second the ids in
// `seen`. Message times are whole seconds, so the ids tell apart the ones
// of the same second.
struct InboxCursor {
  std::int64_t after = 0;
  std::vector<std::string> seen;

  // Whether a listed message is one the client does not know yet.
  bool IsNew(std::int64_t created_at, std::string_view id) const;
};

// The most ids `seen` may list.
inline constexpr std::size_t kMaxSeenIDs = 64;

// The `after` and `seen` parameters of a target's query: nothing when
// `after` is absent, an error text naming the parameter when either is
// malformed, comes twice, or `seen` comes without `after`. `after` is a
// plain decimal count (too large to hold reads as the largest); `seen` up
// to kMaxSeenIDs message ids separated by "," (or its escape "%2C"),
// possibly none. Other parameters are ignored.
std::expected<std::optional<InboxCursor>, std::string> CursorParams(std::string_view target);

// Our ids are 16 random bytes in unpadded URL-safe Base64; anything else
// cannot name a stored object, so it is answered without asking the store.
bool ValidBlobID(std::string_view id);

}  // namespace qiv::relay
