/*
 * Turns bytes into checksummed text and back: a prefix, a '1', the data in five-bit groups written
 * in a 32-character alphabet, then six checksum characters. Encode and Decode build the same
 * buffer, the expanded prefix followed by the five-bit values, and run Polymod over it: Encode
 * derives the checksum from the result, Decode requires it to be 1. The 90-character limit of BIP
 * 173 is not enforced.
 */
#include "crypto/bech32.h"

#include <string>

#include "crypto/crypto.h"

namespace qiv::crypto::bech32 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t Polymod(std::span<const std::uint8_t> values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// The checksum is always over the lower-case form.
base::Bytes HrpExpand(std::string_view hrp) {
  base::Bytes out;
  out.reserve(hrp.size() * 2 + 1);
  // The high three bits of each character, a zero, then the low five: "a" (97) gives 3, 0, 1.
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}
}  // namespace

// hrp must be non-empty and lower case: it is checksummed as given, while Decode lowers it first.
std::string Encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  base::Bytes values = HrpExpand(hrp);
  const std::size_t prefix = values.size();
  // Room for everything at once: no copy of the data is left behind by a
  // reallocation, unwiped.
  values.reserve(prefix + (data.size() * 8 + 4) / 5 + 6);
  base::AppendFiveBitGroups(data, values);
  const std::size_t data_end = values.size();
  // Six zeros stand where the checksum will go; the final xor makes Polymod over the finished
  // string come to 1.
  values.insert(values.end(), 6, 0);
  const std::uint32_t mod = Polymod(values) ^ 1;

  std::string out(hrp);
  out += '1';
  for (std::size_t i = prefix; i < data_end; ++i) out += kCharset[values[i]];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  // The data may be a secret key.
  Wipe(values);
  return out;
}

base::Result<Decoded> Decode(std::string_view s) {
  bool has_lower = false, has_upper = false;
  for (char c : s) {
    if (c < 33 || c > 126) return base::Fail("invalid character");
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  if (has_lower && has_upper) return base::Fail("mixed case");
  // The last '1' is the separator, since the alphabet has none; a prefix may contain one.
  const std::size_t sep = s.rfind('1');
  if (sep == std::string_view::npos) return base::Fail("missing separator");
  if (sep == 0) return base::Fail("empty human-readable part");
  if (s.size() - sep - 1 < 6) return base::Fail("too short");

  std::string hrp;
  for (char c : s.substr(0, sep)) hrp += base::LowerASCII(c);
  Wiped<base::Bytes> wiped{HrpExpand(hrp)};  // holds the data, which may be a secret key
  base::Bytes& values = wiped.v;
  const std::size_t prefix = values.size();
  for (char c : s.substr(sep + 1)) {
    const char* p = std::char_traits<char>::find(kCharset, 32, base::LowerASCII(c));
    if (p == nullptr) return base::Fail("invalid character");
    values.push_back(static_cast<std::uint8_t>(p - kCharset));
  }
  if (Polymod(values) != 1) return base::Fail("invalid checksum");

  Decoded d;
  d.upper = has_upper;
  d.hrp = has_upper ? std::string(s.substr(0, sep)) : hrp;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = prefix; i + 6 < values.size(); ++i) {
    acc = (acc << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      d.data.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Up to four zero bits may remain: byte 255 is sent as 31 and 28, leaving two zero bits. Five or
  // more mean a surplus group.
  if (bits >= 5 || acc != 0) return base::Fail("invalid padding");
  return d;
}

}  // namespace qiv::crypto::bech32
