// qiv-relay: stores ciphertext for a limited time and hands it out again.
// Its flags are read in relay/config.cpp; this runs the server until a
// stop signal.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/config.h"
#include "relay/server.h"
#include "relay/store.h"

namespace {

// Longer than the server's own 10 s drain, so that a drain which completes
// ends in a clean exit.
constexpr auto kShutdownGrace = std::chrono::seconds(12);

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "qiv-relay: " << msg << "\n";
  std::exit(1);
}

// The lines a person starting the relay reads: where it listens, where it
// keeps what it stores, and what of that may surprise them.
void StartupLines(const qiv::relay::Options& opts, int port) {
  const qiv::relay::ListenAddress& addr = opts.listen;
  const bool v6 = addr.host.find(':') != std::string::npos;
  std::cerr << "qiv-relay: listening on http://" << (v6 ? "[" + addr.host + "]" : addr.host) << ":" << port
            << opts.config.base_path << "\n";
  std::cerr << "qiv-relay: store " << qiv::relay::DescribeStore(opts.store) << "\n";
  if (opts.store == "memory:") {
    std::cerr << "qiv-relay: warning: the memory: store keeps nothing across restarts; "
                 "use --store sqlite:PATH to keep shares and messages\n";
  }
  if (!qiv::relay::IsLoopbackHost(addr.host)) {
    std::cerr << "qiv-relay: warning: serving plain HTTP beyond this machine; let others reach it through a TLS "
                 "proxy (see \"Behind nginx with TLS\" in the README)\n";
  }
}

// Serves until a stop signal, then drains; a second signal stops at once.
// The exit status.
int Serve(const qiv::relay::Options& opts, qiv::relay::Store& store, const sigset_t& stop_signals) {
  qiv::relay::Relay server(opts.config, store);
  auto port = server.Bind(opts.listen.host, opts.listen.port);
  if (!port) Die(port.error().message());
  StartupLines(opts, *port);

  std::mutex mu;
  bool done = false;
  std::thread runner([&] {
    server.Run();
    std::lock_guard lock(mu);
    done = true;
  });
  const auto finished = [&] {
    std::lock_guard lock(mu);
    return done;
  };
  const timespec tick{0, 200 * 1000 * 1000};

  // Wait for a stop signal, or for the server to end on its own.
  bool signalled = false;
  while (!finished()) {
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
      signalled = true;
      break;
    }
  }

  if (signalled) {
    const auto open = server.Connections();
    const auto drain = std::chrono::duration_cast<std::chrono::seconds>(server.DrainTimeout()).count();
    if (open == 0) {
      std::cerr << "qiv-relay: stopping\n";
    } else {
      std::cerr << "qiv-relay: stopping: taking no new connections, closing " << open
                << (open == 1 ? " open one" : " open ones") << " once their requests finish (up to " << drain
                << "s); send SIGINT or SIGTERM again to stop at once\n";
    }
  }
  server.Stop();
  const auto give_up = std::chrono::steady_clock::now() + kShutdownGrace;
  while (!finished()) {
    // Every acknowledged write is already committed, so leaving the rest is safe.
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
      std::cerr << "qiv-relay: stopped at once; requests under way were cut\n";
      std::_Exit(1);
    }
    if (std::chrono::steady_clock::now() >= give_up) {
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

}  // namespace

int main(int argc, char** argv) {
  auto parsed = qiv::relay::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), std::cout);
  if (!parsed) Die(parsed.error().message());
  std::cout.flush();
  if (!*parsed) return 0;
  // Large buffers (bodies, answers) always come from mmap and go back to
  // the system when freed, so a burst of uploads leaves no resident heap
  // behind; glibc would otherwise raise this threshold after the first one.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
  const qiv::relay::Options& opts = **parsed;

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

  const int status = Serve(opts, **store, stop_signals);
  store->reset();
  if (status == 0) std::cerr << "qiv-relay: stopped\n";
  return status;
}
