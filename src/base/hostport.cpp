/*
 * Splits an address into views of the caller's text, which must outlive them, and reads a port's
 * digits separately.
 */
#include "base/hostport.h"

#include <charconv>

namespace qiv::base {

std::expected<HostPort, HostPortError> SplitHostPort(std::string_view s) {
  HostPort out;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::kUnclosedBracket);
    // For "[::1]:443" close is 4, so the host is the 3 bytes "::1" and the port "443".
    out.host = s.substr(1, close - 1);
    if (out.host.empty()) return std::unexpected(HostPortError::kEmptyBrackets);
    out.bracketed = true;
    const std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return out;
    if (rest[0] != ':') return std::unexpected(HostPortError::kJunkAfterBracket);
    out.port = rest.substr(1);
    return out;
  }
  const auto colon = s.rfind(':');
  // Without a colon, npos makes this the whole text. "::1" splits at its last colon, leaving ":"
  // as host, which is refused below.
  out.host = s.substr(0, colon);
  if (out.host.find(':') != std::string_view::npos) return std::unexpected(HostPortError::kColonInHost);
  if (colon != std::string_view::npos) out.port = s.substr(colon + 1);
  return out;
}

std::optional<int> ParsePort(std::string_view s) {
  // from_chars would accept a minus sign, so a digit must come first.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int port = -1;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), port);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || port > 65535) return std::nullopt;
  return port;
}

}  // namespace qiv::base
