/*
 * Checks the text forms of X25519 identities and recipients. A fixed pair must parse, derive and
 * print back exactly, and generated keys must survive printing and parsing. Two tables then hold
 * near-miss strings that Parse must refuse. Some are made by bending a valid string, others by
 * encoding with a correct Bech32 checksum but a wrong length or prefix, so that the checksum alone
 * cannot explain the refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "age/keys.h"
#include "base/text.h"
#include "crypto/bech32.h"

namespace qiv::age {
namespace {

namespace bech32 = crypto::bech32;

// The published example key pair of the X25519 recipient type.
constexpr std::string_view kSecret = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
constexpr std::string_view kPublic = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";

// The recipient is reached in two ways, derived from the secret and parsed from its own text, and
// both must agree.
TEST(AgeKeys, KnownPair) {
  auto id = X25519Identity::Parse(kSecret);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->String(), kSecret);
  EXPECT_EQ(id->Recipient().String(), kPublic);
  auto r = X25519Recipient::Parse(kPublic);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, id->Recipient());
  EXPECT_EQ(r->String(), kPublic);
}

TEST(AgeKeys, GeneratedKeysRoundTrip) {
  const X25519Identity a = X25519Identity::Generate(), b = X25519Identity::Generate();
  EXPECT_NE(a.Secret(), b.Secret());
  const std::string s = a.String();
  // 15 prefix characters, the separator "1", 52 characters for 32 bytes at five bits each, and 6
  // of checksum make 74.
  EXPECT_EQ(s.size(), 74u);
  EXPECT_TRUE(s.starts_with("AGE-SECRET-KEY-1"));
  auto back = X25519Identity::Parse(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Secret(), a.Secret());
  const std::string r = a.Recipient().String();
  // The same sum with the three-character prefix "age": 3 + 1 + 52 + 6 = 62.
  EXPECT_EQ(r.size(), 62u);
  EXPECT_EQ(X25519Recipient::Parse(r).value(), a.Recipient());
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for a negative char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string ChangeAt(std::string_view s, std::size_t i) {
  std::string out(s);
  // The new character differs from the old one, and a letter keeps its case, so the string stays
  // in one case and only its checksum is off. The 'J' at index 30 of kSecret becomes 'Q'.
  out[i] = out[i] == 'Q' ? 'P' : (out[i] == 'q' ? 'p' : (std::isupper(out[i]) ? 'Q' : 'q'));
  return out;
}

TEST(AgeKeys, ParseIdentityRejects) {
  const base::Bytes short_key(31, 7), long_key(33, 7);
  // In the mixed-case row, substr(16) drops the 16 characters up to and including the separator,
  // which are put back partly in lower case.
  const struct {
    std::string name, input;
  } cases[] = {
      {"lower case", Lower(kSecret)},
      {"mixed case", "age-SECRET-KEY-1" + std::string(kSecret.substr(16))},
      {"changed character", ChangeAt(kSecret, 30)},
      {"changed checksum", ChangeAt(kSecret, kSecret.size() - 1)},
      {"recipient", std::string(kPublic)},
      {"recipient upper-cased", Upper(kPublic)},
      {"31-byte key", Upper(bech32::Encode("age-secret-key-", short_key))},
      {"33-byte key", Upper(bech32::Encode("age-secret-key-", long_key))},
      {"other key type", Upper(bech32::Encode("age-secret-key-pq-", base::Bytes(32, 7)))},
      {"surrounding space", " " + std::string(kSecret)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto id = X25519Identity::Parse(c.input);
    ASSERT_FALSE(id.has_value()) << c.name;
    // The text of a secret key never appears in an error.
    if (c.input.size() > 20) {
      // The first 16 characters are the fixed prefix and may be quoted; the rest may not. The
      // length test above also keeps substr from throwing on the empty input.
      EXPECT_EQ(id.error().message().find(c.input.substr(16)), std::string::npos) << c.name;
    }
  }
}

TEST(AgeKeys, ParseRecipientRejects) {
  // The "other type" row has the right key length and its own valid checksum, so only its prefix
  // is wrong.
  const struct {
    std::string name, input;
  } cases[] = {
      {"upper case", Upper(kPublic)},
      {"changed character", ChangeAt(kPublic, 20)},
      {"secret key", std::string(kSecret)},
      {"31-byte key", bech32::Encode("age", base::Bytes(31, 1))},
      {"other type", bech32::Encode("age1pq", base::Bytes(32, 1))},
      {"truncated", std::string(kPublic.substr(0, kPublic.size() - 1))},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(X25519Recipient::Parse(c.input).has_value()) << c.name;
}

}  // namespace
}  // namespace qiv::age
