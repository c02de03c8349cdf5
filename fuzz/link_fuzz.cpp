// Share-link parsing on arbitrary text. Whatever it accepts, formatting the
// parts again must give a link that parses to the same parts.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "envelope/envelope.h"

namespace {

using namespace qiv;

// Share ids come from the relay in this alphabet; FormatLink writes the id
// unescaped, so only such ids are expected to survive a second parse.
bool PlainID(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// FormatLink writes the host as parsed; a '%' there (from "%25") would
// read back as an escape.
bool PlainHost(std::string_view server) {
  const auto start = server.find("://");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = server.substr(start + 3);
  return rest.substr(0, rest.find('/')).find('%') == std::string_view::npos;
}

[[noreturn]] void Fail(const std::string& link, const std::string& again, const char* what) {
  std::fprintf(stderr, "ParseLink round trip: %s\n  first:  %s\n  second: %s\n", what, link.c_str(), again.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  auto p = envelope::ParseLink(link);
  if (!p || !PlainID(p->ID) || !PlainHost(p->Server)) return 0;

  const std::string again = envelope::FormatLink(p->Server, p->ID, p->Key);
  auto q = envelope::ParseLink(again);
  if (!q) Fail(link, again, q.error().message().c_str());
  std::string_view server = p->Server;
  while (server.ends_with('/')) server.remove_suffix(1);
  if (q->Server != server) Fail(link, again, "server differs");
  if (q->ID != p->ID) Fail(link, again, "id differs");
  if (q->Key.Secret() != p->Key.Secret()) Fail(link, again, "key differs");
  return 0;
}
