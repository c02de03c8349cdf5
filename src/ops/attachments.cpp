// Attachments: files that travel beside a message as link shares, checked
// against what the sender signed when they are fetched.
#include <string_view>

#include <algorithm>

#include "age/format.h"
#include "crypto/crypto.h"
#include "ops/ops.h"

namespace qiv::ops {

std::string MediaTypeOf(std::string_view name, std::string_view content) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"txt", "text/plain"},        {"md", "text/markdown"},         {"markdown", "text/markdown"},
      {"csv", "text/csv"},          {"tsv", "text/tab-separated-values"},
      {"html", "text/html"},        {"htm", "text/html"},            {"css", "text/css"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},      {"json", "application/json"},
      {"xml", "application/xml"},   {"yaml", "application/yaml"},    {"yml", "application/yaml"},
      {"toml", "application/toml"}, {"diff", "text/x-diff"},         {"patch", "text/x-diff"},
      {"py", "text/x-python"},      {"c", "text/x-c"},               {"h", "text/x-c"},
      {"cpp", "text/x-c++"},        {"hpp", "text/x-c++"},           {"go", "text/x-go"},
      {"rs", "text/x-rust"},        {"sh", "application/x-sh"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},          {"gif", "image/gif"},
      {"webp", "image/webp"},       {"svg", "image/svg+xml"},        {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"gz", "application/gzip"},      {"tar", "application/x-tar"},
      {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},           {"mp4", "video/mp4"},
  };
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    const std::string ext = base::LowerASCII(name.substr(dot + 1));
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return std::string(type);
    }
  }
  return base::ValidUTF8(content) ? "text/plain" : "application/octet-stream";
}

base::Result<base::Bytes> Ops::FetchAttachment(const base::Context& ctx, const Attachment& a,
                                               std::string_view label) const {
  const std::string which = label.empty() ? "attachment " + base::Quote(a.Name) : std::string(label);
  // The relay's answer is the signed size's ciphertext in Base64 within a
  // small record: anything much larger is refused as it arrives.
  Ops bounded = *this;
  if (a.Size >= 0 && a.Size < static_cast<std::int64_t>(MaxAnswer)) {
    const auto size = static_cast<std::size_t>(a.Size);
    const std::size_t ciphertext = size + size / 1024 + 2 * age::detail::kMaxHeaderSize + (64 << 10);
    bounded.MaxAnswer = std::min(MaxAnswer, ciphertext / 3 * 4 + (64 << 10));
  }
  auto fetched = bounded.Fetch(ctx, a.Link);
  if (!fetched) return base::FailWrap(which + ": ", fetched.error());
  // The share is the relay's to serve: only the sender's signed size and
  // digest say that it holds what was sent.
  if (static_cast<std::int64_t>(fetched->Content.size()) != a.Size)
    return base::Fail(which + ": the share holds " + std::to_string(fetched->Content.size()) +
                      " bytes, not the " + std::to_string(a.Size) + " the sender signed");
  if (base::HexLower(crypto::Sha256(fetched->Content)) != a.SHA256)
    return base::Fail(which + ": the share's content does not match the SHA-256 the sender signed");
  return std::move(fetched->Content);
}

}  // namespace qiv::ops
