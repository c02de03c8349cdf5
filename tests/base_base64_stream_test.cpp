// Base64 encoded piece by piece, as the relay's answers and the client's
// uploads stream it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64_stream.h"
#include "base/text.h"

namespace qiv::base {
namespace {

Bytes Of(std::string_view s) {
  const auto b = AsBytes(s);
  return Bytes(b.begin(), b.end());
}

// The pieces' texts, each encoded as it comes with what was left over
// from the one before.
std::string Streamed(const Bytes& data, const std::vector<std::size_t>& pieces) {
  std::string text;
  Bytes pending;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pending.insert(pending.end(), data.begin() + at, data.begin() + at + pieces[i]);
    at += pieces[i];
    std::string out(Base64StdLen(pending.size()), '?');
    const std::size_t took = Base64StdGroups(pending, i + 1 == pieces.size(), out.data());
    out.resize(Base64StdLen(took));
    text += out;
    pending.erase(pending.begin(), pending.begin() + took);
  }
  EXPECT_TRUE(pending.empty());
  return text;
}

TEST(Base64StreamTest, PiecesJoinIntoTheTextOfTheWhole) {
  const Bytes data = Of("any carnal pleasure, and then some more");  // 39 bytes
  const std::vector<std::vector<std::size_t>> splits = {
      {39}, {1, 38}, {2, 37}, {3, 36}, {1, 1, 1, 36}, {10, 10, 10, 9}, {38, 1}, {37, 2}, {0, 39}, {39, 0},
  };
  for (const auto& split : splits) {
    EXPECT_EQ(Streamed(data, split), "YW55IGNhcm5hbCBwbGVhc3VyZSwgYW5kIHRoZW4gc29tZSBtb3Jl") << split.size() << " pieces";
  }
  EXPECT_EQ(Streamed(Of("ab"), {1, 1}), "YWI=");
  EXPECT_EQ(Streamed(Bytes(), {0}), "");
}

TEST(Base64StreamTest, OnlyWholeGroupsUntilTheLastPiece) {
  char out[8] = {};
  const Bytes five = Of("abcde");
  EXPECT_EQ(Base64StdGroups(five, false, out), 3u);
  EXPECT_EQ(std::string(out, 4), "YWJj");
  EXPECT_EQ(Base64StdGroups(std::span(five).first(2), false, out), 0u);
  EXPECT_EQ(Base64StdGroups(five, true, out), 5u);
  EXPECT_EQ(std::string(out, 8), "YWJjZGU=");
}

}  // namespace
}  // namespace qiv::base
