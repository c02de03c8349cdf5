// qiv-relay: stores ciphertext for a limited time and hands it out again.
// Its flags are read in relay/config.cpp; this runs the server until a
// stop signal.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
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
  const qiv::relay::ListenAddress& addr = opts.listen;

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

  qiv::relay::Relay server(opts.config, **store);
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
