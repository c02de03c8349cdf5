// The relay's request parser: any bytes, read whole or cut into pieces
// chosen by the input's first bytes, must give the same outcome, and the
// parser must never crash, hang or overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/http_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Small limits, so that every limit is within reach of short inputs.
  qiv::relay::http::Limits limits;
  limits.max_request_line = 96;
  limits.max_head = 512;
  limits.max_header_lines = 8;
  limits.max_body = 256;
  const std::vector<std::size_t> cuts = {std::size_t{data[0]} % 17 + 1, std::size_t{data[1]} % 5 + 1,
                                         std::size_t{data[2]} + 1};
  const std::string_view raw(reinterpret_cast<const char*>(data) + 3, size - 3);
  const auto whole = qiv::relay::http::TraceParse(raw, limits);
  if (qiv::relay::http::TraceParse(raw, limits, cuts) != whole) std::abort();
  return 0;
}
