// Relay answers carrying a stored blob: the fast path that decodes the
// Base64 text where it lies must agree with decoding the whole body as
// ordinary JSON, and must never read outside the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "client/client.h"

using namespace qiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto span = base::JsonStringMember(text, "ciphertext");
  if (span) {
    if (span->begin == 0 || span->end >= size || span->begin > span->end || text[span->begin - 1] != '"' ||
        text[span->end] != '"')
      std::abort();
  }
  client::Bytes body(data, data + size);
  client::Blob fast;
  const auto fs = client::DecodeBlob(body, fast);

  // The oracle: the whole body through the ordinary decoder, where the key
  // appears once (repeated keys are the decoder's own business).
  std::size_t mentions = 0;
  for (std::size_t i = 0; i + 10 <= size; ++i) mentions += base::EqualFoldASCII(text.substr(i, 10), "ciphertext");
  if (mentions != 1 || !base::ValidUTF8(text)) return 0;
  auto j = base::JsonParse(text);
  if (!j || !j->is_object()) return 0;
  auto ct = base::JsonBytes(*j, "ciphertext");
  auto id = base::JsonString(*j, "id");
  if (fs && (!ct || !id || *ct != fast.Ciphertext || *id != fast.ID)) std::abort();
  if (!fs && ct && id && base::JsonBool(*j, "burn_after_read") && base::JsonTime(*j, "created_at") &&
      base::JsonTime(*j, "expires_at"))
    std::abort();
  return 0;
}
