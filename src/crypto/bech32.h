// Bech32 (BIP 173 checksum) without the 90-character limit, as age keys use
// it. Here rather than in age so that a recipient string can be checked
// without the age library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace qiv::crypto::bech32 {

// Lower-case "hrp1data+checksum"; hrp must already be lower case.
std::string Encode(std::string_view hrp, std::span<const std::uint8_t> data);

struct Decoded {
  std::string hrp;  // as written (one case throughout)
  base::Bytes data;
  bool upper = false;
  Decoded() = default;
  Decoded(const Decoded&) = default;
  Decoded& operator=(const Decoded&) = default;
  ~Decoded() { crypto::Wipe(data); }  // the data may be a secret key
};
// Rejects mixed case, characters outside the alphabet, a bad checksum and
// non-zero padding bits.
base::Result<Decoded> Decode(std::string_view s);

}  // namespace qiv::crypto::bech32
