/*
 * Builds share links and takes them apart again. ParseLink trims white space, has ParseUrl split
 * and percent-decode the URL, cuts the decoded path at its last "/s/" into server path and share
 * id, and parses the fragment as the secret key. The server path is escaped again on the way out,
 * so the Server field is a usable URL. Because the fragment is secret, error texts built here
 * leave it out.
 */
#include <string>

#include "base/slashes.h"
#include "base/text.h"
#include "envelope/envelope.h"

namespace qiv::envelope {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

enum class Mode { kPath, kHost, kFragment };

// Bytes that must be escaped in the given part of a URL.
bool ShouldEscape(char c, Mode mode) {
  // Letters and digits pass in every part. The host has its own list next, which lets through the
  // brackets and colons of IPv6 addresses and ports.
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // In a path just "?" of this group needs escaping, as it would start a query. In a host,
      // "/", "?" and "@" get here and are refused, since they delimit the authority.
      return mode == Mode::kPath ? c == '?' : mode == Mode::kHost;
    default: break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  if (mode == Mode::kHost) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '%') {
        // In a host, escapes may only stand for non-ASCII bytes.
        const int hi = i + 2 < s.size() ? base::HexDigitValue(s[i + 1]) : -1;
        // "%C3" passes (first digit 12), "%41" fails (4 is below 8, so it would hide an ASCII
        // "A"), and "%25" is the one ASCII escape let through. A cut-off escape such as "%4" at
        // the end leaves hi at -1 and fails.
        if (hi < 0 || base::HexDigitValue(s[i + 2]) < 0 || (hi < 8 && s.substr(i, 3) != "%25"))
          return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
        i += 2;
      } else if (static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
        return base::Fail("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
      }
    }
  }
  std::size_t bad = 0;
  auto out = base::PercentDecode(s, &bad);
  if (!out) {
    // The fragment is the secret key: its bytes are not repeated.
    if (mode == Mode::kFragment) return base::Fail("invalid URL escape in the key part");
    return base::Fail("invalid URL escape " + base::Quote(s.substr(bad, 3)));
  }
  return std::move(*out);
}

// Turns a decoded path back into URL form: "a b" becomes "a%20b", and a literal "%" becomes "%25".
// A slash is kept, so one that was written as "%2F" comes back as "/".
std::string EscapePath(std::string_view s) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (ShouldEscape(c, Mode::kPath)) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHexUpper[b >> 4];
      out += kHexUpper[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

struct Url {
  std::string scheme, host, path, fragment;
};

bool ValidPort(std::string_view port) {  // ":digits", or ":" alone
  // Empty means no port was given. After a "]" the text must start with a colon, so "[::1]x" is
  // refused.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes from 0x80 up pass. The user part is checked and then dropped, as Url has no field for it.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        if (static_cast<unsigned char>(c) < 0x80) return false;
    }
  }
  return true;
}

// The usual URL grammar: scheme, optional authority, path, query and
// fragment, with the path and fragment percent-decoded.
base::Result<Url> ParseUrl(std::string_view raw) {
  Url u;
  // The fragment is cut off before anything else is looked at, so a "?", "/" or ":" in it cannot
  // affect the rest. With no "#", substr takes the whole string.
  const auto hash = raw.find('#');
  std::string_view rest = raw.substr(0, hash);
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL");
  }
  // Scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(s | ((s >= 'A' && s <= 'Z') ? 0x20 : 0));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query is dropped and does not appear in the result.
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      rest = {};  // opaque form ("mailto:x"): no host, no path
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
      // Reached when no scheme was found, as in "1a:b/c", where the leading digit ended the scan.
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading slash, which the search for "/s/" relies on.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last "@" divides user part from host, so earlier ones belong to the user part.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) return base::Fail("invalid character in the URL's user name or password");
      host = authority.substr(at + 1);
    }
    // Colons inside brackets belong to the address, so the port is looked for after "]" only.
    if (host.starts_with('[')) {
      const auto close = host.find(']');
      if (close == std::string_view::npos) return base::Fail("missing ']' in host");
      if (!ValidPort(host.substr(close + 1)))
        return base::Fail("invalid port " + base::Quote(host.substr(close + 1)) + " after host");
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      if (!ValidPort(host.substr(colon))) return base::Fail("invalid port " + base::Quote(host.substr(colon)) + " after host");
    }
    // The port stays part of host, and so ends up in the link's Server.
    auto h = Unescape(host, Mode::kHost);
    if (!h) return base::Fail(h.error());
    u.host = std::move(*h);
  }
  auto p = Unescape(rest, Mode::kPath);
  if (!p) return base::Fail(p.error());
  u.path = std::move(*p);
  if (hash != std::string_view::npos) {
    auto f = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!f) return base::Fail(f.error());
    u.fragment = std::move(*f);
  }
  return u;
}

// i must be within s. len is the byte length of the space found and means something only on true,
// since failed comparisons overwrite it too.
bool IsSpaceAt(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  auto starts = [&](std::string_view seq) {
    len = seq.size();
    return s.substr(i, seq.size()) == seq;
  };
  return starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") ||
         starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80") ||
         (s.size() >= i + 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
          static_cast<unsigned char>(s[i + 2]) <= 0x8A && (len = 3));
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t len;
  while (!s.empty() && IsSpaceAt(s, 0, len)) s.remove_prefix(len);
  // Trailing: walk back to the start of each UTF-8 sequence.
  for (;;) {
    if (s.empty()) break;
    // Steps back over at most two continuation bytes, as the longest space known here has three.
    // For "x" followed by E3 80 80, start goes from 3 to 1, and 1 + 3 equals the size, so all
    // three bytes go.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (IsSpaceAt(s, start, len) && start + len == s.size()) {
      s.remove_suffix(len);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::string FormatLink(std::string_view server, std::string_view id, const age::X25519Identity& key) {
  server = base::TrimTrailingSlashes(server);
  std::string link(server);
  link += "/s/";
  link += id;
  link += '#';
  link += key.String();
  return link;
}

base::Result<ParsedLink> ParseLink(std::string_view link) {
  link = TrimSpace(link);
  auto u = ParseUrl(link);
  if (!u) {
    // The URL is named without its fragment: that is where the key rides.
    const std::string_view shown = link.substr(0, link.find('#'));
    return base::Fail(base::Error::WithCause(
        "envelope: bad link: parse " + base::Quote(shown) + ": " + u.error().message(), u.error()));
  }
  // The last "/s/" counts, so a server path may hold one itself. The path is already decoded here,
  // so a "%2F" in the id acts as a slash.
  const auto s = u->path.rfind("/s/");
  if (u->scheme.empty() || u->host.empty() || s == std::string::npos || u->fragment.empty())
    return base::Fail("envelope: bad link: want <server>/s/<id>#<key>");
  std::string id = u->path.substr(s + 3);
  if (id.empty() || id.find('/') != std::string::npos) return base::Fail("envelope: bad link: missing share id");
  auto key = age::X25519Identity::Parse(u->fragment);
  // Wiped before the result is tested, so the decoded key text goes on failure as well.
  crypto::Wipe(u->fragment);
  if (!key) return base::FailWrap("envelope: bad link key: ", key.error());
  return ParsedLink{u->scheme + "://" + u->host + EscapePath(u->path.substr(0, s)), std::move(id), std::move(*key)};
}

}  // namespace qiv::envelope
