// host:port as the relay's flags and store URLs write it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/hostport.h"

namespace qiv::base {
namespace {

TEST(HostPortTest, SplitsAtTheBracketOrTheLastColon) {
  const struct {
    const char* in;
    const char* host;
    // No value means there was no colon after the host; an empty string means a colon with nothing
    // behind it, as in "host:".
    std::optional<std::string> port;
    bool bracketed;
  } good[] = {
      {"example.org:80", "example.org", "80", false},
      {"example.org", "example.org", std::nullopt, false},
      {":80", "", "80", false},
      {"host:", "host", "", false},
      {"[::1]:6379", "::1", "6379", true},
      {"[::1]", "::1", std::nullopt, true},
      {"[::1]:", "::1", "", true},
      {"", "", std::nullopt, false},
  };
  for (const auto& g : good) {
    const auto r = SplitHostPort(g.in);
    ASSERT_TRUE(r) << g.in;
    EXPECT_EQ(r->host, g.host) << g.in;
    // Copies the port into an owned string so that both sides have one type and absent stays
    // distinct from empty.
    EXPECT_EQ(r->port ? std::optional<std::string>(std::string(*r->port)) : std::nullopt, g.port) << g.in;
    EXPECT_EQ(r->bracketed, g.bracketed) << g.in;
  }
  EXPECT_EQ(SplitHostPort("[::1").error(), HostPortError::kUnclosedBracket);
  EXPECT_EQ(SplitHostPort("[::1]80").error(), HostPortError::kJunkAfterBracket);
  EXPECT_EQ(SplitHostPort("[::1]x:80").error(), HostPortError::kJunkAfterBracket);
  EXPECT_EQ(SplitHostPort("[]:8080").error(), HostPortError::kEmptyBrackets);
  // Splitting at the last colon would leave ":" as host and "1" as port; a host that still holds a
  // colon is refused, so IPv6 addresses need brackets.
  EXPECT_EQ(SplitHostPort("::1").error(), HostPortError::kColonInHost);
  EXPECT_EQ(SplitHostPort("a:b:c").error(), HostPortError::kColonInHost);
}

TEST(HostPortTest, PortsAreDecimalUpTo65535) {
  // Leading zeros don't change the value, signs are refused even on zero, and the last row is too
  // large for a 32-bit int.
  const std::pair<const char*, std::optional<int>> ports[] = {
      {"0", 0},           {"80", 80},         {"65535", 65535},   {"00080", 80},         {"65536", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt}, {"+80", std::nullopt}, {"80x", std::nullopt},
      {" 80", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& [in, want] : ports) EXPECT_EQ(ParsePort(in), want) << in;
}

}  // namespace
}  // namespace qiv::base
