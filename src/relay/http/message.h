// Writing answers: the status line and header block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/http.h"
#include "relay/http/buffer.h"

namespace qiv::relay::http {

std::string_view ReasonPhrase(int status);

// The text form of an IP address, one form for each ("::ffff:1.2.3.4" is
// "1.2.3.4"); nothing when `s` is not an address.
std::optional<std::string> CanonicalAddress(std::string_view s);

// The key of the peer table for an address: an IPv6 host is handed a /64
// (it may use any address in it), so it counts as that prefix
// ("2001:db8:0:1::/64"); an IPv4 address (also IPv4-mapped IPv6) as itself.
// Anything that is not an address is its own key.
std::string PeerKey(std::string_view address);

// The client a proxy in front names in `header`, the one header it is known
// to set (any other may be the client's own): X-Real-IP's address, or the
// last hop of X-Forwarded-For (the address the proxy itself saw; earlier
// hops are the client's word); nothing when it holds no address.
std::optional<std::string> ForwardedClient(const Request& req, std::string_view header);

// Appends the status line and headers of `res`, with Content-Length from
// its body and Connection as `close` and the request's version ask.
void WriteHead(Buffer& out, const Response& res, int minor_version, bool close);

}  // namespace qiv::relay::http
