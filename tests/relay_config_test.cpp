// The parsers of the relay's flag values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include <string>
#include <utility>

#include "relay/config.h"
#include "relay/store.h"

namespace qiv::relay {
namespace {

TEST(ConfigTest, ByteSizesAndBasePaths) {
  const std::pair<const char*, std::size_t> sizes[] = {
      {"16MiB", 16u << 20}, {"1MB", 1000000}, {"64k", 65536}, {"1024", 1024}, {"1.5KiB", 1536}, {"2gib", 2u << 30}};
  for (const auto& [text, want] : sizes) {
    auto n = ParseByteSize(text);
    ASSERT_TRUE(n) << text;
    EXPECT_EQ(*n, want) << text;
  }
  for (const char* bad : {"", "MiB", "0", "-1", "1.2", "12XB", "1e3", "0.5"}) EXPECT_FALSE(ParseByteSize(bad)) << bad;

  const std::pair<const char*, const char*> paths[] = {{"", ""}, {"/", ""}, {"/relay", "/relay"},
                                                       {"/a/b/", "/a/b"}};
  for (const auto& [in, want] : paths) EXPECT_EQ(NormalizeBasePath(in).value_or("!"), want) << in;
  for (const char* bad : {"relay", "/a//b", "/a/../b", "/a b", "/a%20b", "/a?b"}) {
    EXPECT_FALSE(NormalizeBasePath(bad)) << bad;
  }
}

// The help shows defaults in the form the flags take them.
TEST(ConfigTest, ByteSizesPrintInTheFormTheyParse) {
  const std::pair<std::size_t, const char*> sizes[] = {{16u << 20, "16MiB"}, {1024, "1KiB"},   {32u << 10, "32KiB"},
                                                       {1u << 30, "1GiB"},   {1000, "1000"},   {1536, "1536"},
                                                       {1, "1"},             {3u << 20, "3MiB"}, {(1u << 20) + 1024, "1025KiB"}};
  for (const auto& [n, text] : sizes) {
    EXPECT_EQ(FormatByteSize(n), text);
    EXPECT_EQ(ParseByteSize(text).value_or(0), n) << text;
  }
}

TEST(ConfigTest, ListenAddresses) {
  const struct {
    const char* in;
    const char* host;
    int port;
  } good[] = {{"127.0.0.1:8080", "127.0.0.1", 8080}, {":9000", "0.0.0.0", 9000}, {"[::1]:0", "::1", 0},
              {"localhost:65535", "localhost", 65535}};
  for (const auto& g : good) {
    auto a = ParseListen(g.in);
    ASSERT_TRUE(a) << g.in;
    EXPECT_EQ(a->host, g.host) << g.in;
    EXPECT_EQ(a->port, g.port) << g.in;
  }
  for (const char* bad : {"8080", "::1:80", "host:", "host:65536", "[::1:80", "host:-1", "host:8x", "[::1]80", "[]:8080", ""}) {
    auto a = ParseListen(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.error().message(), "want HOST:PORT") << bad;
  }
}

// The forms refusals and the start-up lines show to people.
TEST(ConfigTest, SizesAndDurationsAsPeopleReadThem) {
  const std::pair<std::size_t, const char*> sizes[] = {
      {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},     {1024, "1 KiB"},
      {1536, "1.5 KiB"},       {65536, "64 KiB"},        {1000000, "976.56 KiB"},  {16u << 20, "16 MiB"},
      {(1u << 20) + 1, "1 MiB"}, {22435158, "21.4 MiB"}, {(3u << 30) / 2, "1.5 GiB"}, {std::size_t{4} << 30, "4 GiB"},
      {1048575, "1024 KiB"},
  };
  for (const auto& [n, text] : sizes) EXPECT_EQ(ReadableByteSize(n), text) << n;

  const std::pair<std::int64_t, const char*> durations[] = {
      {604800, "168h"}, {172800, "48h"}, {5400, "1h30m"}, {90, "1m30s"}, {3601, "1h1s"}, {59, "59s"}, {0, "0s"},
  };
  for (const auto& [secs, text] : durations) EXPECT_EQ(ReadableSeconds(secs), text) << secs;
}

TEST(ConfigTest, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LocalHost", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "10.0.0.11", "192.168.1.2", "::ffff:10.0.0.1", "relay.example.com",
                           "128.0.0.1", "localhost.example.com", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

// What the start-up line says of a store: never a credential.
TEST(ConfigTest, StoreDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"memory:", "memory:"},
      {"sqlite:/var/lib/qiv-relay/relay.db", "sqlite:/var/lib/qiv-relay/relay.db"},
      {"sqlite:/var/lib/x/../qiv-relay/./relay.db", "sqlite:/var/lib/qiv-relay/relay.db"},
      {"redis://10.0.0.5:6380/2", "redis://10.0.0.5:6380/2"},
      {"redis://10.0.0.5", "redis://10.0.0.5:6379/0"},
      {"redis://user:s3cret@redis.internal:6379/1", "redis://redis.internal:6379/1"},
      {"redis://:s3cret@[::1]:7000", "redis://[::1]:7000/0"},
  };
  for (const auto& [spec, want] : cases) EXPECT_EQ(DescribeStore(spec), want) << spec;
  // A relative path is shown where it is.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(DescribeStore("sqlite:relay.db"), "sqlite:" + cwd + "/relay.db");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(DescribeStore("sqlite:"), "sqlite:/srv/data/qiv-relay/relay.db");
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The caps of waiting listings: the per-client one is a flag of its own.
TEST(ConfigTest, WaitCaps) {
  std::ostringstream out;
  auto none = ParseArgs({}, out);
  ASSERT_TRUE(none && *none) << (none ? "" : none.error().message());
  EXPECT_EQ((*none)->config.max_waiters, 1024u);
  EXPECT_EQ((*none)->config.max_peer_waits, 64u);
  auto set = ParseArgs({"--max-peer-waits", "3", "--max-waiters", "7"}, out);
  ASSERT_TRUE(set && *set) << (set ? "" : set.error().message());
  EXPECT_EQ((*set)->config.max_peer_waits, 3u);
  EXPECT_EQ((*set)->config.max_waiters, 7u);
  for (const char* bad : {"0", "-1", "x"}) {
    auto r = ParseArgs({"--max-peer-waits", bad}, out);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("want a positive integer"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("max-peer-waits"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qiv::relay
