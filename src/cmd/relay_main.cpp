// qiv-relay: stores ciphertext for a limited time and hands it out again.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "relay/server.h"
#include "relay/store.h"

namespace {

using qiv::base::Fail;
using qiv::base::Result;

constexpr const char* kVersion = "0.1.0";
// Longer than the server's own 10 s drain, so that a drain which completes
// ends in a clean exit.
constexpr auto kShutdownGrace = std::chrono::seconds(12);

constexpr const char* kUsage = R"(Usage: qiv-relay [flags]

Stores age ciphertext for a limited time and hands it out again.

Flags (each also read from the environment variable QIV_RELAY_<FLAG>,
e.g. QIV_RELAY_MAX_BLOB; a flag on the command line wins):
  --listen HOST:PORT     address to listen on (default 127.0.0.1:8080)
  --store SPEC           memory:, sqlite:PATH or redis://HOST:PORT[/DB]
                         (default sqlite: in $XDG_DATA_HOME/qiv-relay/relay.db,
                         else ~/.local/share/qiv-relay/relay.db)
  --base-path /PREFIX    serve every route under /PREFIX
  --max-blob SIZE        largest ciphertext accepted (default 16MiB)
  --default-ttl DUR      lifetime when the uploader asks for none (default 24h)
  --max-ttl DUR          longest lifetime accepted (default 168h)
  --max-inbox N          most messages waiting in one inbox (default 1000)
  --clock-skew DUR       accepted clock difference of signed requests (default 5m)
  --threads N            worker threads (default: from the number of CPUs)
  --help                 show this help
  --version              show the version
)";

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string store = "sqlite:";
  qiv::relay::Config config;
};

const std::vector<std::string_view> kFlags = {"listen",  "store",     "base-path",  "max-blob", "default-ttl",
                                               "max-ttl", "max-inbox", "clock-skew", "threads"};

std::string EnvName(std::string_view flag) {
  std::string name = "QIV_RELAY_";
  for (char c : flag) name += c == '-' ? '_' : qiv::base::UpperASCII(c);
  return name;
}

Result<qiv::base::Duration> PositiveDuration(const std::string& v) {
  auto d = qiv::base::ParseDuration(v);
  if (!d) return std::unexpected(d.error());
  if (*d < std::chrono::seconds(1)) return Fail("must be at least 1s");
  return *d;
}

Result<long> PositiveInt(const std::string& v) {
  long n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 1) {
    return Fail("want a positive integer, got " + qiv::base::Quote(v));
  }
  return n;
}

qiv::base::Status Apply(Options& o, std::string_view flag, const std::string& v) {
  auto& c = o.config;
  if (flag == "listen") {
    o.listen = v;
  } else if (flag == "store") {
    o.store = v;
  } else if (flag == "base-path") {
    auto p = qiv::relay::NormalizeBasePath(v);
    if (!p) return std::unexpected(p.error());
    c.base_path = *p;
  } else if (flag == "max-blob") {
    auto n = qiv::relay::ParseByteSize(v);
    if (!n) return std::unexpected(n.error());
    // Bodies are held in memory whole; far beyond this the relay is the wrong tool.
    if (*n > (std::size_t{4} << 30)) return Fail("at most 4GiB");
    c.max_blob = *n;
  } else if (flag == "default-ttl" || flag == "max-ttl" || flag == "clock-skew") {
    auto d = PositiveDuration(v);
    if (!d) return std::unexpected(d.error());
    (flag == "default-ttl" ? c.default_ttl : flag == "max-ttl" ? c.max_ttl : c.clock_skew) = *d;
  } else if (flag == "max-inbox" || flag == "threads") {
    auto n = PositiveInt(v);
    if (!n) return std::unexpected(n.error());
    if (flag == "threads") {
      if (*n > 4096) return Fail("at most 4096");
      c.threads = static_cast<int>(*n);
    } else {
      c.max_inbox = static_cast<std::size_t>(*n);
    }
  }
  return {};
}

// Each flag's value comes from the command line, else from its environment
// variable; only the value that wins is checked. Exits for --help and --version.
Result<Options> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> values;  // flag -> (value, where)
  for (std::string_view flag : kFlags) {
    if (const char* v = std::getenv(EnvName(flag).c_str()); v != nullptr) {
      values[std::string(flag)] = {v, EnvName(flag)};
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg == "--version") {
      std::cout << "qiv-relay " << kVersion << "\n";
      std::exit(0);
    }
    if (!arg.starts_with("--")) return Fail("unexpected argument " + qiv::base::Quote(arg));
    arg.remove_prefix(2);
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    if (std::find(kFlags.begin(), kFlags.end(), arg) == kFlags.end()) {
      return Fail("unknown flag --" + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= argc) return Fail("flag --" + std::string(arg) + " needs a value");
      value = argv[++i];
    }
    values[std::string(arg)] = {*value, "--" + std::string(arg)};
  }
  Options o;
  for (const auto& [flag, v] : values) {
    if (auto st = Apply(o, flag, v.first); !st) return Fail(v.second + ": " + st.error().message());
  }
  if (o.config.default_ttl > o.config.max_ttl) return Fail("--default-ttl is longer than --max-ttl");
  return o;
}

struct HostPort {
  std::string host;
  int port;
};

// "host:port", "[v6]:port" or ":port" (every interface).
Result<HostPort> ParseListen(std::string_view s) {
  const auto bad = [&] { return Fail("--listen: want HOST:PORT, got " + qiv::base::Quote(s)); };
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

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "qiv-relay: " << msg << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = ParseArgs(argc, argv);
  if (!opts) Die(opts.error().message());
  auto addr = ParseListen(opts->listen);
  if (!addr) Die(addr.error().message());

  // Signals are taken by sigwait below, never by a handler on some worker
  // thread; the mask is inherited by every thread started from here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto store = qiv::relay::OpenStore(opts->store);
  if (!store) Die(store.error().message());

  qiv::relay::Server server(opts->config, **store);
  auto port = server.Bind(addr->host, addr->port);
  if (!port) Die(port.error().message());
  const bool v6 = addr->host.find(':') != std::string::npos;
  std::cerr << "qiv-relay: listening on http://" << (v6 ? "[" + addr->host + "]" : addr->host) << ":" << *port
            << opts->config.base_path << "\n";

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
      std::cerr << "qiv-relay: requests still running after 12s; exiting\n";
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
