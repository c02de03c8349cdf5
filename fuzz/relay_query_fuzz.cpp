// The relay's reading of a request target's query: the wait and the
// inbox cursor (after, seen) a stranger writes. Whatever is accepted must
// hold to the limits the handlers rely on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "relay/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  if (auto wait = qiv::relay::WaitParam(target); wait && *wait && **wait < 0) {
    std::fprintf(stderr, "a negative wait was accepted\n");
    std::abort();
  }
  auto cursor = qiv::relay::CursorParams(target);
  if (cursor && *cursor && ((*cursor)->seen.size() > qiv::relay::kMaxSeenIDs || (*cursor)->after < 0)) {
    std::fprintf(stderr, "a cursor past its limits was accepted\n");
    std::abort();
  }
  return 0;
}
