// The parsers of the relay's flag values.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "relay/config.h"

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

}  // namespace
}  // namespace qiv::relay
