/*
 * Looks up and edits HTTP headers, derives a client address from a request, and serializes a
 * response head. Request lookups go through FindHeader, which compares names without regard to
 * ASCII case. ForwardedClient and PeerKey both rely on CanonicalAddress, so different spellings of
 * one address compare equal as strings. WriteHead emits the status line and headers up to the
 * blank line, leaving the body to the caller.
 */
#include "relay/http/message.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/http_status.h"
#include "base/text.h"

namespace qiv::relay::http {

bool Request::HasHeader(std::string_view name) const { return FindHeader(name) != nullptr; }

std::string Request::HeaderValue(std::string_view name) const {
  const std::string* v = FindHeader(name);
  return v != nullptr ? *v : std::string();
}

// Returns the first match as a pointer into headers, so it must not be used after headers changes.
// Null means absent, which HeaderValue cannot tell apart from an empty value.
const std::string* Request::FindHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Response::SetContent(std::string content, std::string_view type) {
  body = std::move(content);
  // Dropping the stream leaves the string as the sole content source.
  stream.reset();
  content_type = type;
}

std::optional<std::string> CanonicalAddress(std::string_view s) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length or more cannot be a plain
  // address.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(s);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  // An IPv4-mapped address keeps its IPv4 part in bytes 12 to 15; printing just those gives the
  // same text as the plain IPv4 form.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
}

std::string PeerKey(std::string_view address) {
  const auto canonical = CanonicalAddress(address);
  if (!canonical) return std::string(address);
  in6_addr v6;
  // Canonical IPv4 text fails this parse and is returned whole; IPv6 loses its low 64 bits, so
  // hosts in one /64 share a key.
  if (::inet_pton(AF_INET6, canonical->c_str(), &v6) != 1) return *canonical;
  std::memset(&v6.s6_addr[8], 0, 8);
  char out[INET6_ADDRSTRLEN];
  return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

std::optional<std::string> ForwardedClient(const Request& req, std::string_view header) {
  const auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  const std::string* value = req.FindHeader(header);
  if (value == nullptr) return std::nullopt;
  std::string_view v = *value;
  if (base::EqualFoldASCII(header, "X-Forwarded-For")) {
    // Keeps the text after the last comma: "a, b" leaves " b", which trim reduces to "b".
    if (const auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  }
  return CanonicalAddress(trim(v));
}

std::string_view ReasonPhrase(int status) {
  const std::string_view text = base::StatusText(status);
  return text.empty() ? "Unknown" : text;
}

void WriteHead(Buffer& o, const Response& res, int minor_version, bool close) {
  o.append("HTTP/1.1 ");
  o.append_number(static_cast<std::size_t>(res.status));
  o.append(" ");
  o.append(ReasonPhrase(res.status));
  o.append("\r\n");
  for (const auto& [k, v] : res.headers) {
    // Skipped because both are computed below, which avoids sending conflicting duplicates.
    if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Content-Length")) continue;
    o.append(k);
    o.append(": ");
    o.append(v);
    o.append("\r\n");
  }
  if (!res.content_type.empty()) {
    o.append("Content-Type: ");
    o.append(res.content_type);
    o.append("\r\n");
  }
  // 1xx, 204 and 304 responses carry no body, so no length is written.
  if (res.status != 204 && res.status != 304 && res.status >= 200) {
    o.append("Content-Length: ");
    o.append_number(res.body_size());
    o.append("\r\n");
  }
  if (close) {
    o.append("Connection: close\r\n");
  } else if (minor_version == 0) {
    o.append("Connection: keep-alive\r\n");
  }
  o.append("\r\n");
}

}  // namespace qiv::relay::http
