// The small files qiv keeps beside the identity (the conversation record,
// the inbox cursor, the kept delete tokens) on arbitrary bytes: a damaged
// or hand-edited file. The first byte picks the file; whatever parses must
// format to bytes that parse to the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/conversations.h"
#include "ops/cursor.h"
#include "ops/tokens.h"

namespace {

template <typename Parse, typename Format>
void roundTrip(std::string_view text, Parse parse, Format format) {
  auto first = parse(text);
  if (!first) return;
  const std::string once = format(*first);
  auto second = parse(once);
  if (!second || format(*second) != once) {
    std::fprintf(stderr, "a file that parses did not keep its form when written again\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip(text, qiv::identity::ParseConversationRecord, qiv::identity::FormatConversationRecord);
      break;
    case 1: roundTrip(text, qiv::ops::ParseCursor, qiv::ops::FormatCursor); break;
    default: roundTrip(text, qiv::ops::ParseTokens, qiv::ops::FormatTokens); break;
  }
  return 0;
}
