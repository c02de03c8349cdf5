// Splitting "host:port" as the relay's flags and store URLs write it: an
// IPv6 host in brackets, the port after the last colon of an unbracketed
// host. Pure; what a host or a missing port may be is the caller's rule.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace qiv::base {

struct HostPort {
  std::string_view host;                 // without brackets; may be empty
  std::optional<std::string_view> port;  // the text after the colon; none without a colon
  bool bracketed = false;
};

// An IPv6 address is written in brackets: a colon left in an unbracketed
// host, or empty brackets, are refused rather than read as some other host.
enum class HostPortError { kUnclosedBracket, kJunkAfterBracket, kEmptyBrackets, kColonInHost };

std::expected<HostPort, HostPortError> SplitHostPort(std::string_view s);

// A port number: decimal digits, 0 to 65535.
std::optional<int> ParsePort(std::string_view s);

}  // namespace qiv::base
