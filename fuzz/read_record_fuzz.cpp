// The record of messages read, on arbitrary bytes (a damaged or hand-edited
// file). Whatever it accepts must format back to the very same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "identity/read_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qiv::identity::ParseReadRecord(text);
  if (!r) return 0;
  if (qiv::identity::FormatReadRecord(*r) != text) {
    std::fprintf(stderr, "a record that parses did not format back to its bytes\n");
    std::abort();
  }
  return 0;
}
