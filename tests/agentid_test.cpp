#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "base/text.h"
#include "crypto/bech32.h"

namespace qiv::agentid {
namespace {

TEST(AgentID, DerivedFromBothPublicKeys) {
  const base::Bytes pub(32, 1);
  const std::string rcpt = age::X25519Identity::Generate().Recipient().String();
  const std::string id = AgentID(pub, rcpt);
  EXPECT_EQ(id, AgentID(pub, rcpt));
  EXPECT_TRUE(ValidAgentID(id));
  base::Bytes other = pub;
  other[31] ^= 1;
  EXPECT_NE(AgentID(other, rcpt), id);
  std::string rcpt2 = rcpt;
  rcpt2.back() = rcpt2.back() == 'q' ? 'p' : 'q';
  EXPECT_NE(AgentID(pub, rcpt2), id);
  // A fixed vector guards the derivation itself: the RFC 8032 test 1 public
  // key and an age recipient, computed with python3:
  //   d = hashlib.sha256(b"qiv-agent-v1\n" + pub + b"\n" + rcpt.encode()).digest()
  //   base64.b32encode(d).decode()[:26].lower()
  const base::Bytes rfc_pub = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                               0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  EXPECT_EQ(AgentID(rfc_pub, "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj"), "fdmzcwrvy2i4df6sds4taagy3u");
}

TEST(AgentID, Syntax) {
  const std::string ok = "abcdefghijklmnopqrstuvwx27";
  EXPECT_TRUE(ValidAgentID(ok));
  for (const std::string& bad : std::vector<std::string>
       {ok.substr(1), ok + "a", std::string("ABCDEFGHIJKLMNOPQRSTUVWX27"), "abcdefghijklmnopqrstuvwx20",
        "abcdefghijklmnopqrstuvwx81", "abcdefghijklmnopqrstuvwx9a", "abcdefghijklmnopqrstuvwx \n",
        std::string("abcdefghijklmnopqrstuvwx\xC3\xA9"), std::string("abcdefghijklmnopqrstuvw==="), std::string()})
    EXPECT_FALSE(ValidAgentID(bad)) << bad;
}

// The relay checks recipients without the age library: it must accept
// exactly the strings age parses, or it would store agents no one can
// encrypt to, or refuse ones anyone could.
TEST(AgeRecipient, AcceptsExactlyWhatAgeParses) {
  const std::string good = age::X25519Identity::Generate().Recipient().String();
  std::string changed = good;
  changed[20] = changed[20] == 'q' ? 'p' : 'q';
  const struct {
    std::string name, input;
    bool valid;
  } cases[] = {
      {"generated", good, true},
      {"published example", "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj", true},
      {"upper case", base::UpperASCII(good), false},
      {"changed character", changed, false},
      {"secret key", age::X25519Identity::Generate().String(), false},
      {"secret key lower-cased", base::LowerASCII(age::X25519Identity::Generate().String()), false},
      {"31-byte key", crypto::bech32::Encode("age", base::Bytes(31, 1)), false},
      {"33-byte key", crypto::bech32::Encode("age", base::Bytes(33, 1)), false},
      {"other type", crypto::bech32::Encode("age1pq", base::Bytes(32, 1)), false},
      {"truncated", good.substr(0, good.size() - 1), false},
      {"surrounding space", " " + good, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAgeRecipient(c.input), c.valid) << c.name;
    EXPECT_EQ(age::X25519Recipient::Parse(c.input).has_value(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace qiv::agentid
