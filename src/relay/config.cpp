// qiv-relay's configuration: its flags (each also read from
// QIV_RELAY_<FLAG>), their defaults taken from Options and Config, and the
// parsers of their values.
#include "relay/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "base/hostport.h"
#include "base/slashes.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/command.h"
#include "relay/http/message.h"

namespace qiv::relay {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Room for the JSON around the Base64 text: keys, the other two fields
// and a little white space.
constexpr std::size_t kBodySlack = 64 << 10;

constexpr const char* kLong = R"(Stores age ciphertext for a limited time and hands it out again.

The store "sqlite:" without a path keeps its file in
$XDG_DATA_HOME/qiv-relay/relay.db, else ~/.local/share/qiv-relay/relay.db.

Each flag is also read from the environment variable QIV_RELAY_<FLAG>, e.g.
QIV_RELAY_MAX_BLOB; a flag on the command line wins.

SIGINT or SIGTERM stops it: it takes no new connections and lets the
requests under way finish for up to 10s; a second signal stops it at once.)";

}  // namespace

// Trims trailing slashes first, then checks one "/segment" at a time. An inner "//" shows up as an
// empty segment and is refused, and so is a "%", so a path that is already escaped does not pass.
Result<std::string> NormalizeBasePath(std::string_view p) {
  if (p.empty()) return std::string();
  if (p[0] != '/') return Fail("base path " + base::Quote(p) + " does not start with /");
  p = base::TrimTrailingSlashes(p);
  std::string_view rest = p;
  while (!rest.empty()) {
    // Here rest starts with a slash on every turn: p does, and each segment ends at the next slash
    // or at the end of the text.
    rest.remove_prefix(1);
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.empty() || seg == "." || seg == "..") return Fail("base path " + base::Quote(p) + " has an empty, . or .. segment");
    for (char c : seg) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
      if (!ok) return Fail("base path " + base::Quote(p) + " has a character that needs escaping");
    }
    rest.remove_prefix(seg.size());
  }
  return std::string(p);
}

// Splits the text into a leading number and a unit, which is compared without regard to case.
// Signs, exponents and spaces are no part of the number, so "-1", "1e3" and "1 MB" are all
// refused.
Result<std::size_t> ParseByteSize(std::string_view s) {
  const std::string orig(s);
  const auto bad = [&] { return Fail("invalid size " + base::Quote(orig) + " (want e.g. 16MiB, 1MB, 65536)"); };
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0) return bad();
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + i, value);
  // The number must use up all that was scanned: "1.2.3" stops at the second dot and is refused.
  if (r.ec != std::errc() || r.ptr != s.data() + i) return bad();
  std::string unit(s.substr(i));
  unit = base::LowerASCII(unit);
  // A bare letter is binary like its "ib" form, while "kb", "mb" and "gb" are decimal: "64k" is
  // 65536 but "64kB" is 64000.
  static const std::pair<const char*, double> kUnits[] = {
      {"", 1},           {"b", 1},           {"k", 1024},          {"kb", 1e3},         {"kib", 1024},
      {"m", 1 << 20},    {"mb", 1e6},        {"mib", 1 << 20},     {"g", 1 << 30},      {"gb", 1e9},
      {"gib", 1 << 30},
  };
  for (const auto& [name, mult] : kUnits) {
    if (unit != name) continue;
    const double bytes = value * mult;
    // Only whole bytes pass: "1.5k" is 1536, but "1.5b" is refused, and so is "0". The upper bound
    // keeps the cast below within a 64-bit size.
    if (!(bytes >= 1) || bytes > 1e18 || bytes != std::floor(bytes)) return bad();
    return static_cast<std::size_t>(bytes);
  }
  return bad();
}

// The limit is on the ciphertext, but a body carries it as Base64, about a third longer, so the
// body limit has to grow with it.
std::size_t MaxBodySize(std::size_t max_blob) { return base::Base64StdLen(max_blob) + kBodySlack; }

// Takes the largest unit that divides n exactly, so nothing is rounded: 65536 gives "64KiB", but
// 1536 stays "1536". Zero gives "0", which ByteSizeOrNone reads back and ParseByteSize does not.
std::string FormatByteSize(std::size_t n) {
  for (const auto& [unit, size] : {std::pair<const char*, std::size_t>{"GiB", 1 << 30}, {"MiB", 1 << 20}, {"KiB", 1 << 10}}) {
    if (n >= size && n % size == 0) return std::to_string(n / size) + unit;
  }
  return std::to_string(n);
}

// Rounds for the reader, unlike FormatByteSize, so its text is not meant to be parsed again. The
// units run from large to small, and the first one that n reaches is used.
std::string ReadableByteSize(std::size_t n) {
  if (n < 1024) return std::to_string(n) + (n == 1 ? " byte" : " bytes");
  for (const auto& [unit, size] : {std::pair<const char*, std::size_t>{"GiB", 1 << 30}, {"MiB", 1 << 20}, {"KiB", 1 << 10}}) {
    if (n < size) continue;
    // Hundredths, rounded half up.
    const std::size_t centi = (n * 100 + size / 2) / size;
    std::string text = std::to_string(centi / 100);
    if (const std::size_t frac = centi % 100; frac != 0) {
      // Tens and units are written apart so that 5 hundredths read ".05" and 50 read ".5".
      text += "." + std::to_string(frac / 10);
      if (frac % 10 != 0) text += std::to_string(frac % 10);
    }
    return text + " " + unit;
  }
  return std::to_string(n) + " bytes";  // not reached
}

std::string ReadableSeconds(std::int64_t seconds) {
  // Zero would leave out every part below and give an empty text, and -90 would come out as
  // "-1m-30s".
  if (seconds <= 0) return std::to_string(seconds) + "s";
  std::string out;
  // Hours are not carried into days, so a week reads "168h"; parts that are zero are left out, so
  // 3605 reads "1h5s".
  const std::int64_t parts[] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
  const char* units[] = {"h", "m", "s"};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != 0) out += std::to_string(parts[i]) + units[i];
  }
  return out;
}

// Translates the relay's settings into those of the HTTP layer, working out the limits that depend
// on others. With max_buffered at 512 MiB, 32 MiB are held in reserve and one client address may
// hold 64 MiB unless max_peer_buffered says otherwise.
http::Limits HttpLimits(const Config& c) {
  http::Limits l;
  // Bodies past this are refused from their Content-Length (or as soon as
  // a chunked body passes it), before they are held in memory.
  l.max_body = MaxBodySize(c.max_blob);
  l.buffer_budget = c.max_buffered;
  l.budget_reserve = c.max_buffered / 16;
  l.max_peer_buffered = c.max_peer_buffered != 0 ? c.max_peer_buffered : c.max_buffered / 8;
  l.min_rate = c.min_rate;
  l.min_average_rate = c.min_average_rate;
  l.max_connections = c.max_connections;
  l.max_peer_connections = c.max_peer_connections;
  // The cast drops fractions of a millisecond; the flag's minimum of one second keeps a configured
  // value from becoming 0 here.
  l.head_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.head_timeout);
  l.trusted_proxies = c.trusted_proxies;
  l.trusted_proxy_header = c.trusted_proxy_header;
  return l;
}

Result<ListenAddress> ParseListen(std::string_view s) {
  const auto bad = [] { return Fail("want HOST:PORT"); };
  const auto split = base::SplitHostPort(s);
  if (!split || !split->port) return bad();
  const auto port = base::ParsePort(*split->port);
  if (!port) return bad();
  return ListenAddress{split->host.empty() ? "0.0.0.0" : std::string(split->host), *port};
}

// Judges the text alone and looks no name up, so a host name other than "localhost" counts as
// reachable from elsewhere even if it resolves to 127.0.0.1. IPv6 addresses are expected without
// brackets, which inet_pton does not read.
bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {

// The whole text must be one number from 1 to `most`, inclusive: "12x", "+5" and " 5" are refused,
// and a number too large for a long gets the same error as text that is no number.
Result<long> PositiveInt(std::string_view v, long most) {
  long n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1) return Fail("want a positive integer");
  if (n > most) return Fail("at most " + std::to_string(most));
  return n;
}

// 4GiB itself is still accepted. ParseByteSize's own errors pass through unchanged.
Result<std::size_t> MaxBlob(std::string_view v) {
  auto n = ParseByteSize(v);
  if (!n) return n;
  // Bodies are held in memory whole; far beyond this the relay is the wrong tool.
  if (*n > (std::size_t{4} << 30)) return Fail("at most 4GiB");
  return n;
}

// A byte size, or "0" for none.
Result<std::size_t> ByteSizeOrNone(std::string_view v) {
  // Only the bare "0" means none; "0MiB" goes on to ParseByteSize, which refuses it.
  if (v == "0") return 0;
  return ParseByteSize(v);
}

// Only checks: the duration flags are bound straight to their Config fields, so there is nothing
// to convert or store.
Status AtLeastASecond(const qiv::cli::Flag& f) {
  if (f.DurationValue() < std::chrono::seconds(1)) return Fail("must be at least 1s");
  return {};
}

// Keeps a converted flag value, or passes on why it could not be converted.
template <typename T, typename U>
Status Keep(T& to, Result<U> r) {
  // On an error `to` keeps the value it had.
  if (!r) return std::unexpected(std::move(r.error()));
  // For threads this narrows a long to an int; PositiveInt's bound of 4096 keeps the value in
  // range.
  to = static_cast<T>(*r);
  return {};
}

// "max-blob" becomes "QIV_RELAY_MAX_BLOB".
std::string EnvName(std::string_view flag) {
  std::string name = "QIV_RELAY_";
  for (char c : flag) name += c == '-' ? '_' : base::UpperASCII(c);
  return name;
}

}  // namespace

namespace {

// ParseArgs, also naming every flag in `names` when given.
Result<std::optional<Options>> Parse(const std::vector<std::string>& args, std::ostream& out,
                                     std::vector<std::string>* names) {
  
  // The flags below hold pointers and references to o, c and the local texts, so all of these must
  // stay in place until Execute has returned.
  Options o;
  auto& c = o.config;
  // The flags' texts; OnSet converts each value into the options as it comes.
  // The defaults shown are those of Options and Config.
  const auto count = [](std::size_t n) { return std::to_string(n); };
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" is shown as
  // "[::1]:8080".
  const bool v6 = o.listen.host.find(':') != std::string::npos;
  // threads and max_peer_buffered start empty because their default, 0, is not a value their
  // parsers take; the help describes those defaults in words instead.
  std::string listen = (v6 ? "[" + o.listen.host + "]" : o.listen.host) + ":" + std::to_string(o.listen.port),
              base_path = c.base_path, max_blob = FormatByteSize(c.max_blob), max_inbox = count(c.max_inbox),
              threads, max_inbox_per_sender = count(c.max_inbox_per_sender),
              max_inbox_anonymous = count(c.max_inbox_anonymous), max_buffered = FormatByteSize(c.max_buffered),
              min_rate = FormatByteSize(c.min_rate), max_connections = count(c.max_connections),
              read_cache = FormatByteSize(o.read_cache), min_average_rate = FormatByteSize(c.min_average_rate),
              max_peer_connections = count(c.max_peer_connections), max_peer_buffered,
              trusted_proxy_header = c.trusted_proxy_header, max_waiters = count(c.max_waiters),
              max_peer_waits = count(c.max_peer_waits);
  // Set by the action alone, so it stays false when Execute succeeds without running it, as after
  // --help.
  bool run = false;

  cli::Command root("qiv-relay", "Stores age ciphertext for a limited time and hands it out again");
  root.SetLong(kLong).SetVersion(base::kVersion).SetArgs(cli::ExactArgs(0));
  root.SetAction([&](cli::Command&, const std::vector<std::string>&) -> Status {
    // Compared here and not in OnSet, because the two flags may come in either order or one may be
    // left at its default. With --max-ttl at 1h alone, the default lifetime of 24h is too long and
    // the start is refused; equal values pass.
    if (c.default_ttl > c.max_ttl) return Fail("--default-ttl is longer than --max-ttl");
    run = true;
    return {};
  });
  auto& flags = root.Flags();
  // Ties a flag to its environment variable. Each flag below is wrapped in it, and a new one must
  // be too, since the help promises a variable for every flag.
  const auto flag = [](cli::Flag& f) -> cli::Flag& { return f.Env(EnvName(f.name())); };
  flag(flags.String("listen", &listen, "address to listen on, HOST:PORT")).OnSet([&](const cli::Flag& f) {
    return Keep(o.listen, ParseListen(f.StringValue()));
  });
  // Kept as plain text; its form is not checked here.
  flag(flags.String("store", &o.store, "memory:, sqlite:PATH or redis://HOST:PORT[/DB]"));
  flag(flags.String("base-path", &base_path, "serve every route under this /PREFIX")).OnSet([&](const cli::Flag& f) {
    return Keep(c.base_path, NormalizeBasePath(f.StringValue()));
  });
  flag(flags.String("max-blob", &max_blob, "largest ciphertext accepted, e.g. 16MiB, 1MB, 65536"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_blob, MaxBlob(f.StringValue())); });
  flag(flags.Duration("default-ttl", &c.default_ttl, "lifetime when the uploader asks for none")).OnSet(AtLeastASecond);
  flag(flags.Duration("max-ttl", &c.max_ttl, "longest lifetime accepted")).OnSet(AtLeastASecond);
  flag(flags.String("max-inbox", &max_inbox, "most messages waiting in one inbox")).OnSet([&](const cli::Flag& f) {
    return Keep(c.max_inbox, PositiveInt(f.StringValue(), std::numeric_limits<long>::max()));
  });
  flag(flags.String("max-inbox-per-sender", &max_inbox_per_sender,
                    "most messages waiting in one inbox from one signed sender"))
      .OnSet([&](const cli::Flag& f) {
        return Keep(c.max_inbox_per_sender, PositiveInt(f.StringValue(), std::numeric_limits<long>::max()));
      });
  flag(flags.String("max-inbox-anonymous", &max_inbox_anonymous,
                    "most unsigned messages waiting in one inbox"))
      .OnSet([&](const cli::Flag& f) {
        return Keep(c.max_inbox_anonymous, PositiveInt(f.StringValue(), std::numeric_limits<long>::max()));
      });
  flag(flags.Duration("clock-skew", &c.clock_skew, "accepted clock difference of signed requests"))
      .OnSet(AtLeastASecond);
  flag(flags.String("threads", &threads, "event threads (default: one per CPU)"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.threads, PositiveInt(f.StringValue(), 4096)); });
  flag(flags.String("max-buffered", &max_buffered,
                    "request bodies and answers held in memory at once; past it, 503 (e.g. 512MiB)"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_buffered, ParseByteSize(f.StringValue())); });
  flag(flags.String("min-rate", &min_rate,
                    "slowest upload or download kept, in bytes a second over 5s windows; 0: no minimum"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.min_rate, ByteSizeOrNone(f.StringValue())); });
  flag(flags.String("min-average-rate", &min_average_rate,
                    "slowest average of an upload or download from its first byte, while --max-buffered is saturated; "
                    "0: no minimum"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.min_average_rate, ByteSizeOrNone(f.StringValue())); });
  // Leaving the flag out is the way to get the default share: an explicit "0" is refused by
  // ParseByteSize, though a 0 in Config means an eighth.
  flag(flags.String("max-peer-buffered", &max_peer_buffered,
                    "most of --max-buffered one client address's large bodies and answers may hold "
                    "(default: an eighth of it)"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_peer_buffered, ParseByteSize(f.StringValue())); });
  flag(flags.Duration("head-timeout", &c.head_timeout, "time a request's head may take from its first byte"))
      .OnSet(AtLeastASecond);
  flag(flags.StringList("trusted-proxy", &c.trusted_proxies,
                        "address of a proxy in front whose --trusted-proxy-header names the client"))
      .OnSet([&](const cli::Flag& f) -> Status {
        // Only tests that each entry is an address; the list itself stays as it was written and is
        // not put into canonical form.
        for (const std::string& a : f.ListValue()) {
          if (!http::CanonicalAddress(a)) return Fail(base::Quote(a) + " is not an IP address");
        }
        return {};
      });
  flag(flags.String("trusted-proxy-header", &trusted_proxy_header,
                    "the header a trusted proxy sets to the client's address: X-Real-IP or X-Forwarded-For "
                    "(its last hop); the other is ignored"))
      .OnSet([&](const cli::Flag& f) -> Status {
        for (const char* h : {"X-Real-IP", "X-Forwarded-For"}) {
          if (base::EqualFoldASCII(f.StringValue(), h)) {
            // Stores the spelling from the list above, so "x-real-ip" is kept as "X-Real-IP".
            c.trusted_proxy_header = h;
            return {};
          }
        }
        return Fail("--trusted-proxy-header must be X-Real-IP or X-Forwarded-For, not " +
                    base::Quote(f.StringValue()));
      });
  flag(flags.String("read-cache", &read_cache,
                    "memory for small shares and agents read often (sqlite store); 0: none"))
      .OnSet([&](const cli::Flag& f) { return Keep(o.read_cache, ByteSizeOrNone(f.StringValue())); });
  flag(flags.String("max-connections", &max_connections, "open connections at most; more get a 503"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_connections, PositiveInt(f.StringValue(), 1 << 20)); });
  flag(flags.String("max-peer-connections", &max_peer_connections,
                    "open connections from one client address at most; more get a 503; 0: no cap"))
      .OnSet([&](const cli::Flag& f) {
        // Has to come first, as PositiveInt refuses 0, which means no cap for this flag.
        if (f.StringValue() == "0") return Keep(c.max_peer_connections, Result<long>(0));
        return Keep(c.max_peer_connections, PositiveInt(f.StringValue(), 1 << 20));
      });

  flag(flags.Duration("max-wait", &c.max_wait,
                      "longest an inbox listing with ?wait= waits for a message; a longer wait asked for gets this"))
      .OnSet(AtLeastASecond);
  flag(flags.String("max-waiters", &max_waiters,
                    "inbox listings waiting for a message at once; more are answered with the listing at once"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_waiters, PositiveInt(f.StringValue(), 1 << 20)); });
  flag(flags.String("max-peer-waits", &max_peer_waits,
                    "inbox listings waiting for a message at once from one client address; more are answered with "
                    "the listing at once"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_peer_waits, PositiveInt(f.StringValue(), 1 << 20)); });

  // Must follow the last flag declared above. It comes before Execute so that the names are
  // collected whatever the arguments lead to.
  if (names != nullptr) {
    for (const auto& f : flags.flags()) names->push_back(f->name());
  }
  auto st = cli::Execute(root, args, out);
  if (!st) return std::unexpected(std::move(st.error()));
  // No error and no action run: the arguments asked for something already answered on `out`, so
  // there are no options to start with.
  if (!run) return std::nullopt;
  return o;
}

}  // namespace

Result<std::optional<Options>> ParseArgs(const std::vector<std::string>& args, std::ostream& out) {
  return Parse(args, out, nullptr);
}

// Runs the real parser for its side effect on `names`, so there is no second list of flags to keep
// in step. "--help" keeps the action from running, its text goes into a stream that is thrown
// away, and the result can be ignored because the names are gathered before Execute.
std::vector<std::string> FlagNames() {
  std::vector<std::string> names;
  std::ostringstream help;
  base::Ignore(Parse({"--help"}, help, &names));
  return names;
}

}  // namespace qiv::relay
