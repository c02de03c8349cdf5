// qiv-relay: stores ciphertext for a limited time and hands it out again.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "cli/command.h"
#include "relay/http/message.h"
#include "relay/server.h"
#include "relay/store.h"

namespace {

using qiv::base::Fail;
using qiv::base::Result;
using qiv::base::Status;

// Longer than the server's own 10 s drain, so that a drain which completes
// ends in a clean exit.
constexpr auto kShutdownGrace = std::chrono::seconds(12);

constexpr const char* kLong = R"(Stores age ciphertext for a limited time and hands it out again.

The store "sqlite:" without a path keeps its file in
$XDG_DATA_HOME/qiv-relay/relay.db, else ~/.local/share/qiv-relay/relay.db.

Each flag is also read from the environment variable QIV_RELAY_<FLAG>, e.g.
QIV_RELAY_MAX_BLOB; a flag on the command line wins.)";

struct HostPort {
  std::string host;
  int port;
};

struct Options {
  HostPort listen{"127.0.0.1", 8080};
  std::string store = "sqlite:";
  std::size_t read_cache = std::size_t{64} << 20;
  qiv::relay::Config config;
};

// "host:port", "[v6]:port" or ":port" (every interface).
Result<HostPort> ParseListen(std::string_view s) {
  const auto bad = [] { return Fail("want HOST:PORT"); };
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = s.substr(0, colon), port_text = s.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  int port = -1;
  const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return bad();
  }
  return HostPort{host.empty() ? "0.0.0.0" : std::string(host), port};
}

Result<long> PositiveInt(std::string_view v, long most) {
  long n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1) return Fail("want a positive integer");
  if (n > most) return Fail("at most " + std::to_string(most));
  return n;
}

Result<std::size_t> MaxBlob(std::string_view v) {
  auto n = qiv::relay::ParseByteSize(v);
  if (!n) return n;
  // Bodies are held in memory whole; far beyond this the relay is the wrong tool.
  if (*n > (std::size_t{4} << 30)) return Fail("at most 4GiB");
  return n;
}

Status AtLeastASecond(const qiv::cli::Flag& f) {
  if (f.DurationValue() < std::chrono::seconds(1)) return Fail("must be at least 1s");
  return {};
}

// Keeps a converted flag value, or passes on why it could not be converted.
template <typename T, typename U>
Status Keep(T& to, Result<U> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  to = static_cast<T>(*r);
  return {};
}

std::string EnvName(std::string_view flag) {
  std::string name = "QIV_RELAY_";
  for (char c : flag) name += c == '-' ? '_' : qiv::base::UpperASCII(c);
  return name;
}

// The options to run with, or nothing when --help or --version has been
// answered.
Result<std::optional<Options>> ParseArgs(int argc, char** argv) {
  namespace cli = qiv::cli;
  Options o;
  auto& c = o.config;
  // The flags' texts; OnSet converts each value into the options as it comes.
  std::string listen = "127.0.0.1:8080", base_path, max_blob = "16MiB", max_inbox = "1000", threads,
              max_inbox_per_sender = "500", max_inbox_anonymous = "100",
              max_buffered = "512MiB", min_rate = "1KiB", max_connections = "4096", read_cache = "64MiB",
              min_average_rate = "32KiB", max_peer_connections = "128", max_peer_buffered,
              trusted_proxy_header = "X-Real-IP", max_waiters = "1024";
  bool run = false;

  cli::Command root("qiv-relay", "Stores age ciphertext for a limited time and hands it out again");
  root.SetLong(kLong).SetVersion(qiv::base::kVersion).SetArgs(cli::ExactArgs(0));
  root.SetAction([&](cli::Command&, const std::vector<std::string>&) -> Status {
    if (c.default_ttl > c.max_ttl) return Fail("--default-ttl is longer than --max-ttl");
    run = true;
    return {};
  });
  auto& flags = root.Flags();
  const auto flag = [](cli::Flag& f) -> cli::Flag& { return f.Env(EnvName(f.name())); };
  flag(flags.String("listen", &listen, "address to listen on, HOST:PORT")).OnSet([&](const cli::Flag& f) {
    return Keep(o.listen, ParseListen(f.StringValue()));
  });
  flag(flags.String("store", &o.store, "memory:, sqlite:PATH or redis://HOST:PORT[/DB]"));
  flag(flags.String("base-path", &base_path, "serve every route under this /PREFIX")).OnSet([&](const cli::Flag& f) {
    return Keep(c.base_path, qiv::relay::NormalizeBasePath(f.StringValue()));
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
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_buffered, qiv::relay::ParseByteSize(f.StringValue())); });
  flag(flags.String("min-rate", &min_rate,
                    "slowest upload or download kept, in bytes a second over 5s windows; 0: no minimum"))
      .OnSet([&](const cli::Flag& f) {
        if (f.StringValue() == "0") return Keep(c.min_rate, Result<std::size_t>(0));
        return Keep(c.min_rate, qiv::relay::ParseByteSize(f.StringValue()));
      });
  flag(flags.String("min-average-rate", &min_average_rate,
                    "slowest average of an upload or download from its first byte, while --max-buffered is saturated; "
                    "0: no minimum"))
      .OnSet([&](const cli::Flag& f) {
        if (f.StringValue() == "0") return Keep(c.min_average_rate, Result<std::size_t>(0));
        return Keep(c.min_average_rate, qiv::relay::ParseByteSize(f.StringValue()));
      });
  flag(flags.String("max-peer-buffered", &max_peer_buffered,
                    "most of --max-buffered one client address's large bodies and answers may hold "
                    "(default: an eighth of it)"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_peer_buffered, qiv::relay::ParseByteSize(f.StringValue())); });
  flag(flags.Duration("head-timeout", &c.head_timeout, "time a request's head may take from its first byte"))
      .OnSet(AtLeastASecond);
  flag(flags.StringList("trusted-proxy", &c.trusted_proxies,
                        "address of a proxy in front whose --trusted-proxy-header names the client"))
      .OnSet([&](const cli::Flag& f) -> Status {
        for (const std::string& a : f.ListValue()) {
          if (!qiv::relay::http::CanonicalAddress(a)) return Fail(qiv::base::Quote(a) + " is not an IP address");
        }
        return {};
      });
  flag(flags.String("trusted-proxy-header", &trusted_proxy_header,
                    "the header a trusted proxy sets to the client's address: X-Real-IP or X-Forwarded-For "
                    "(its last hop); the other is ignored"))
      .OnSet([&](const cli::Flag& f) -> Status {
        for (const char* h : {"X-Real-IP", "X-Forwarded-For"}) {
          if (qiv::base::EqualFoldASCII(f.StringValue(), h)) {
            c.trusted_proxy_header = h;
            return {};
          }
        }
        return Fail("--trusted-proxy-header must be X-Real-IP or X-Forwarded-For, not " +
                    qiv::base::Quote(f.StringValue()));
      });
  flag(flags.String("read-cache", &read_cache,
                    "memory for small shares and agents read often (sqlite store); 0: none"))
      .OnSet([&](const cli::Flag& f) {
        if (f.StringValue() == "0") return Keep(o.read_cache, Result<std::size_t>(0));
        return Keep(o.read_cache, qiv::relay::ParseByteSize(f.StringValue()));
      });
  flag(flags.String("max-connections", &max_connections, "open connections at most; more get a 503"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_connections, PositiveInt(f.StringValue(), 1 << 20)); });
  flag(flags.String("max-peer-connections", &max_peer_connections,
                    "open connections from one client address at most; more get a 503; 0: no cap"))
      .OnSet([&](const cli::Flag& f) {
        if (f.StringValue() == "0") return Keep(c.max_peer_connections, Result<long>(0));
        return Keep(c.max_peer_connections, PositiveInt(f.StringValue(), 1 << 20));
      });

  flag(flags.Duration("max-wait", &c.max_wait,
                      "longest an inbox listing with ?wait= waits for a message; a longer wait asked for gets this"))
      .OnSet(AtLeastASecond);
  flag(flags.String("max-waiters", &max_waiters, "inbox listings waiting for a message at once; more get a 503"))
      .OnSet([&](const cli::Flag& f) { return Keep(c.max_waiters, PositiveInt(f.StringValue(), 1 << 20)); });

  auto st = cli::Execute(root, std::vector<std::string>(argv + 1, argv + argc), std::cout);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!run) return std::nullopt;
  return o;
}

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "qiv-relay: " << msg << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (!parsed) Die(parsed.error().message());
  std::cout.flush();
  if (!*parsed) return 0;
  // Large buffers (bodies, answers) always come from mmap and go back to
  // the system when freed, so a burst of uploads leaves no resident heap
  // behind; glibc would otherwise raise this threshold after the first one.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  const Options& opts = **parsed;
  const HostPort& addr = opts.listen;

  // Signals are taken by sigtimedwait below, never by a handler on some worker
  // thread; the mask is inherited by every thread started from here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto store = qiv::relay::OpenStore(opts.store, opts.read_cache);
  if (!store) Die(store.error().message());

  qiv::relay::Server server(opts.config, **store);
  auto port = server.Bind(addr.host, addr.port);
  if (!port) Die(port.error().message());
  const bool v6 = addr.host.find(':') != std::string::npos;
  std::cerr << "qiv-relay: listening on http://" << (v6 ? "[" + addr.host + "]" : addr.host) << ":" << *port
            << opts.config.base_path << "\n";

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread runner([&] {
    server.Run();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  });

  // Wait for a stop signal, or for the server to end on its own.
  bool signalled = false;
  for (;;) {
    const timespec tick{0, 200 * 1000 * 1000};
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
      signalled = true;
      break;
    }
    std::lock_guard lock(mu);
    if (done) break;
  }

  server.Stop();
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kShutdownGrace, [&] { return done; })) {
      // Every acknowledged write is already committed, so leaving the rest is safe.
      std::cerr << "qiv-relay: requests still running after "
                << std::chrono::duration_cast<std::chrono::seconds>(kShutdownGrace).count() << "s; exiting\n";
      std::_Exit(1);
    }
  }
  runner.join();
  if (!signalled) {
    std::cerr << "qiv-relay: the server stopped on its own\n";
    return 1;
  }
  return 0;  // the server goes first, then the store is closed

}
