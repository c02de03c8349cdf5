/*
 * Builds a blob's JSON answer in three pieces: a prefix up to the opening quote of the ciphertext,
 * the Base64 text, and a suffix with the other fields. A small blob is written whole into the
 * response body. For a large one the body holds the prefix alone, and a stream that owns the
 * record yields the Base64 and then the suffix.
 */
#include "relay/blob_body.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/base64_stream.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace qiv::relay {
namespace {

// Below this a whole string is cheaper than a stream.
constexpr std::size_t kStreamFrom = 64 << 10;

// Ids and times need no JSON escaping: ids are URL-safe Base64 and times
// are digits and punctuation.
std::string Prefix(const BlobRecord& b) { return "{\"id\":\"" + b.ID + "\",\"ciphertext\":\""; }
std::string Suffix(const BlobRecord& b) {
  return std::string("\",\"burn_after_read\":") + (b.BurnAfterRead ? "true" : "false") + ",\"created_at\":\"" +
         base::FormatRFC3339Seconds(b.CreatedAt) + "\",\"expires_at\":\"" + base::FormatRFC3339Seconds(b.ExpiresAt) + "\"}";
}

class BlobStream final : public http::StreamedBody {
 public:
  explicit BlobStream(BlobRecord b) : blob_(std::move(b)), suffix_(Suffix(blob_)) {}

  std::size_t size() const override { return base::Base64StdLen(blob_.Ciphertext.size()) + suffix_.size(); }
  // Counts the raw bytes kept in memory, while size() counts the longer text still to be sent.
  std::size_t held() const override { return blob_.Ciphertext.size() + suffix_.size(); }

  std::size_t Read(char* out, std::size_t cap) override {
    const auto& raw = blob_.Ciphertext;
    if (at_ < raw.size()) {
      // Four characters carry three bytes, so a cap of 10 takes 6 bytes and yields 8 characters;
      // padding can then arise only in the last piece.
      const auto piece = std::span(raw).subspan(at_, std::min(raw.size() - at_, cap / 4 * 3));
      const std::size_t took = base::Base64StdGroups(piece, at_ + piece.size() == raw.size(), out);
      if (took == 0) return 0;
      at_ += took;
      return base::Base64StdLen(took);
    }
    const std::size_t k = std::min(cap, suffix_.size() - suffix_at_);
    std::copy_n(suffix_.data() + suffix_at_, k, out);
    suffix_at_ += k;
    return k;
  }

 private:
  // Must stay declared before suffix_, which the constructor builds from it.
  BlobRecord blob_;
  std::string suffix_;
  std::size_t at_ = 0, suffix_at_ = 0;
};

}  // namespace

void SetBlobBody(BlobRecord blob, http::Response& res) {
  res.content_type = "application/json";
  // Made before the record is moved into the stream below.
  res.body = Prefix(blob);
  if (blob.Ciphertext.size() >= kStreamFrom) {
    res.stream = std::make_unique<BlobStream>(std::move(blob));
    return;
  }
  const std::size_t at = res.body.size();
  const std::string suffix = Suffix(blob);
  res.body.resize(at + base::Base64StdLen(blob.Ciphertext.size()) + suffix.size());
  base::Base64StdInto(blob.Ciphertext, res.body.data() + at);
  std::copy(suffix.begin(), suffix.end(), res.body.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

}  // namespace qiv::relay
