/*
 * Checks Sign, Verify and payload against each other and against fixed values. The fixture makes a
 * new key pair for each test and holds the clock still, so Header and Check work at the same
 * instant. A header goes from Header, sometimes edited on the way, into Check. Refusals are
 * compared by exact message, so rewording one in the library breaks these tests.
 */
#include <gtest/gtest.h>

#include "agentid/agentid.h"
#include "base/text.h"
#include "sigauth/sigauth.h"

namespace qiv::sigauth {
namespace {

using namespace std::chrono_literals;

class SigTest : public ::testing::Test {
 protected:
  // Order matters: pub is computed from seed and agent from pub, and members are initialised in
  // the order they are declared.
  crypto::Key32 seed = crypto::RandomArray<32>();
  crypto::Key32 pub = crypto::Ed25519PublicFromSeed(seed);
  std::string agent = agentid::AgentID(pub, "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj");
  base::Instant now = base::Instant(std::chrono::seconds(1765775765));
  // An empty optional says that the agent is not known, which is an answer; an error would say
  // that the lookup itself failed.
  KeyLookup lookup = [this](std::string_view who) -> base::Result<std::optional<crypto::Key32>> {
    if (who == agent) return pub;
    return std::nullopt;
  };
  std::string Header(std::string_view method, std::string_view target, std::string_view body) {
    return Sign(seed, agent, method, target, base::AsBytes(body), now);
  }
  base::Result<Verified> Check(const std::string& h, std::string_view method, std::string_view target,
                               std::string_view body, base::Duration skew = 5min) {
    return Verify(h, method, target, base::AsBytes(body), now, skew, lookup);
  }
};

TEST_F(SigTest, HeaderShape) {
  const std::string h = Header("get", "/v1/inbox", "");
  EXPECT_EQ(h.size(), 174u);
  EXPECT_TRUE(h.starts_with("QIV-Sig agent=" + agent + ",ts=1765775765,nonce="));
  EXPECT_EQ(std::count(h.begin(), h.end(), ' '), 1);
  const std::string h2 = Header("get", "/v1/inbox", "");
  EXPECT_NE(h, h2);  // fresh nonce each time
  // Signed as "get", yet it verifies as "GET", because the payload carries the method in upper
  // case.
  auto v = Check(h, "GET", "/v1/inbox", "");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Agent, agent);
  EXPECT_EQ(v->TS, 1765775765);
}

TEST_F(SigTest, PayloadLines) {
  // A negative time keeps its sign, the query stays part of the target, and the last line is the
  // SHA-256 of the empty body.
  EXPECT_EQ(payload("delete", "/p/v1/inbox/x?q=1", -5, "n", {}),
            "qiv-sig-v1\nDELETE\n/p/v1/inbox/x?q=1\n-5\nn\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigKnownAnswer, PayloadAndItsSignature) {
  // The payload a signed GET under a prefix carries, and its signature with
  // the RFC 8032 test 1 seed, from the openssl command line:
  //   openssl pkeyutl -sign -rawin -inkey <seed as Ed25519 key> -in <payload>
  const std::string p = payload("GET", "/qiv/v1/inbox", 1765775765, "AAECAwQFBgcICQoLDA0ODw", {});
  EXPECT_EQ(p, "qiv-sig-v1\nGET\n/qiv/v1/inbox\n1765775765\nAAECAwQFBgcICQoLDA0ODw\n"
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  crypto::Key32 seed;
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  // Ed25519 signatures are deterministic, so this seed and payload give the same 64 bytes on each
  // run.
  EXPECT_EQ(base::HexLower(crypto::Ed25519Sign(seed, base::AsBytes(p))),
            "ffbc8ad56af2952d089cb441465ffa4d78c67dfcd9a86422d422abe058ef3208"
            "c5e61b69977bee87a16aa9ff0e680d481ab99c2d4f2e0aa48419e432fa45e20d");
}

TEST_F(SigTest, AnyChangeBreaksTheSignature) {
  const std::string h = Header("POST", "/v1/agents", "{\"a\":1}");
  ASSERT_TRUE(Check(h, "POST", "/v1/agents", "{\"a\":1}"));
  // Each row departs from the signed request in one part alone: method, target or body.
  const struct {
    const char *method, *target, *body;
  } changed[] = {{"GET", "/v1/agents", "{\"a\":1}"},
                 {"POST", "/v1/agents?x", "{\"a\":1}"},
                 {"POST", "/base/v1/agents", "{\"a\":1}"},
                 {"POST", "/v1/agents", "{\"a\":2}"},
                 {"POST", "/v1/agents", ""}};
  for (const auto& c : changed) {
    auto v = Check(h, c.method, c.target, c.body);
    ASSERT_FALSE(v) << c.method << " " << c.target;
    EXPECT_EQ(v.error().message(), "bad signature");
  }
  std::string ts_changed = h;
  // One second more is well inside the 5 minute skew, so the refusal must come from the signature
  // and not from the age.
  ts_changed.replace(ts_changed.find("1765775765"), 10, "1765775766");
  EXPECT_EQ(Check(ts_changed, "POST", "/v1/agents", "{\"a\":1}").error().message(), "bad signature");
}

TEST_F(SigTest, Refusals) {
  const std::string good = Header("GET", "/v1/inbox", "");
  const std::string sig_part = good.substr(good.find(",nonce="));
  // 14 is the length of "QIV-Sig agent=" and 8 that of "QIV-Sig ". The time 01765775765 has the
  // right value but is refused for its leading zero; 1765775400 is 365 seconds old, past the 300
  // allowed. The expired and unknown-agent cases carry a signature made for other fields, so their
  // messages show that age and agent are judged before the signature.
  const struct {
    std::string header, err;
  } cases[] = {
      {"", "bad authorization header"},
      {"Bearer x", "bad authorization header"},
      {"QIV-Sig  agent=" + good.substr(14), "bad authorization header"},
      {"qiv-sig " + good.substr(8), "bad authorization header"},
      {"QIV-Sig agent=" + agent + ",ts=01765775765" + sig_part, "bad authorization header"},
      {"QIV-Sig agent=" + agent + ",ts=99999999999999999999" + sig_part, "bad authorization header"},
      {"QIV-Sig agent=" + agent + sig_part, "bad authorization header"},
      {good + ",x=1", "bad authorization header"},
      {good.substr(0, good.size() - 1), "bad authorization header"},
      {"QIV-Sig agent=" + agent + ",ts=-9223372036854775808" + sig_part, "request expired"},
      {"QIV-Sig agent=" + agent + ",ts=9223372036854775807" + sig_part, "request expired"},
      {"QIV-Sig agent=" + agent + ",ts=1765775400" + sig_part, "request expired"},
      {"QIV-Sig agent=aaaaaaaaaaaaaaaaaaaaaaaaaa,ts=1765775765" + sig_part, "unknown agent"},
  };
  for (const auto& c : cases) {
    auto v = Check(c.header, "GET", "/v1/inbox", "");
    ASSERT_FALSE(v) << c.header;
    EXPECT_EQ(v.error().message(), c.err) << c.header;
    EXPECT_FALSE(v.error().Is(kLookupFailed)) << c.header;
  }
}

TEST_F(SigTest, FailedLookupIsNotAnUnknownAgent) {
  // Check passes on the member as it stands at the call, so this replacement takes effect below.
  lookup = [](std::string_view) -> base::Result<std::optional<crypto::Key32>> { return base::Fail("store down"); };
  auto v = Check(Header("GET", "/v1/inbox", ""), "GET", "/v1/inbox", "");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(kLookupFailed)) << v.error().message();
  ASSERT_NE(v.error().cause(), nullptr);
  EXPECT_EQ(v.error().cause()->message(), "store down");
}

}  // namespace
}  // namespace qiv::sigauth
