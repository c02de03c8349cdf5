// The answers every part of the relay writes: JSON bodies, and refusals as
// {"error":"<text>"}.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "relay/http.h"
#include "relay/store.h"

namespace qiv::relay {

struct Refusal {
  int status;
  std::string text;
};

// What a request gets when the store fails under it: 507 for a full store,
// 503 for one that cannot be reached now, else `otherwise` (a 500).
inline Refusal StoreError(const base::Error& err, Refusal otherwise = {500, "store error"}) {
  if (err.Is(kStoreFull)) return {507, "store full"};
  if (err.Is(kStoreUnavailable)) return {503, "store unavailable"};
  return otherwise;
}

void Reply(http::Response& res, int status, const base::Json& body);
void Refuse(http::Response& res, int status, std::string_view text);
inline void Refuse(http::Response& res, const Refusal& r) { Refuse(res, r.status, r.text); }

// The text of a refusal the HTTP layer makes itself (400, 413, 414, ...).
std::string DefaultErrorText(int status);

}  // namespace qiv::relay
