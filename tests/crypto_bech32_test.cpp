/*
 * Checks the bech32 codec in two ways: fixed strings that must decode or be refused, and byte
 * strings of several lengths that must survive encoding and decoding unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "crypto/bech32.h"

namespace qiv::crypto {
namespace {

TEST(Bech32, ChecksumVectors) {
  for (std::string_view s : {"A12UEL5L", "a12uel5l",
                             "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
                             "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                             "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
    auto d = bech32::Decode(s);
    EXPECT_TRUE(d.has_value()) << s << ": " << d.error().message();
  }
  // The first literal is split because a hex escape takes every hex digit after it, so the 1 would
  // join \x20.
  for (std::string_view s : {"\x20" "1nwldj5", "pzry9x8gf2tvdw0s3jn54khce6mua7l", "x1b4n0q5v", "li1dgmt3",
                             "de1lg7wt\xff", "A1G7SGD8", "10a06t8", "1qzzfhee", "a12UEL5L", "a12uel5m"}) {
    EXPECT_FALSE(bech32::Decode(s).has_value()) << s;
  }
}

TEST(Bech32, EncodeDecodeRoundTrip) {
  // Five bytes fill eight 5-bit symbols exactly, while one byte needs two symbols and two padding
  // bits.
  for (std::size_t n : {0, 1, 4, 5, 31, 32, 33, 100}) {
    base::Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
    const std::string s = bech32::Encode("age", data);
    auto d = bech32::Decode(s);
    ASSERT_TRUE(d.has_value()) << s;
    EXPECT_EQ(d->hrp, "age");
    EXPECT_EQ(d->data, data);
  }
}

}  // namespace
}  // namespace qiv::crypto
