// The BlobRecord answer made from stored bytes, whole or streamed in pieces.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "relay/blob_body.h"

namespace qiv::relay {
namespace {

std::string Drain(http::Response& res, std::size_t piece) {
  std::string out = res.body;
  if (!res.stream) return out;
  std::string buf(piece, '\0');
  for (std::size_t n; (n = res.stream->Read(buf.data(), piece)) > 0;) out.append(buf, 0, n);
  return out;
}

TEST(BlobBody, ExactBytesForASmallBlob) {
  BlobRecord b;
  b.ID = "AAAAAAAAAAAAAAAAAAAAAA";
  b.Ciphertext = {'a', 'g', 'e'};
  b.BurnAfterRead = true;
  b.CreatedAt = 0;
  b.ExpiresAt = 86400;
  http::Response res;
  SetBlobBody(b, res);
  EXPECT_FALSE(res.stream);
  EXPECT_EQ(res.content_type, "application/json");
  EXPECT_EQ(res.body,
            R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","ciphertext":"YWdl","burn_after_read":true,)"
            R"("created_at":"1970-01-01T00:00:00Z","expires_at":"1970-01-02T00:00:00Z"})");
}

// Sizes around the stream threshold and the Base64 groups, read in pieces
// that are not multiples of four.
TEST(BlobBody, LargeBlobsStreamTheSameJson) {
  for (std::size_t n : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{1 << 20} + 2}) {
    SCOPED_TRACE(n);
    BlobRecord b;
    b.ID = "id_-9";
    b.Ciphertext.resize(n);
    for (std::size_t i = 0; i < n; ++i) b.Ciphertext[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    b.CreatedAt = 1700000000;
    b.ExpiresAt = 1700000600;
    http::Response res;
    SetBlobBody(b, res);
    EXPECT_EQ(res.stream != nullptr, n >= 65536);
    const std::size_t declared = res.body_size();
    const std::string text = Drain(res, 4099);
    EXPECT_EQ(text.size(), declared);
    auto j = base::JsonParse(text);
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(base::DecodeBase64Std((*j)["ciphertext"].get<std::string>()), b.Ciphertext);
    EXPECT_EQ((*j)["id"], "id_-9");
    EXPECT_EQ((*j)["burn_after_read"], false);
    EXPECT_EQ((*j)["created_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ((*j)["expires_at"], "2023-11-14T22:23:20Z");
  }
}

}  // namespace
}  // namespace qiv::relay
