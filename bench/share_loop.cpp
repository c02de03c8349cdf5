// The floor for share_link through the MCP server: the same 1 KiB shares
// made by calling Share directly, 16 at a time, against a running relay.
//   share_loop SERVER COUNT IN_FLIGHT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ops/ops.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: share_loop SERVER COUNT IN_FLIGHT\n");
    return 2;
  }
  const qiv::ops::Ops o{argv[1], "/nonexistent"};
  const int count = std::atoi(argv[2]), in_flight = std::atoi(argv[3]);
  const std::string content(1024, 'x');
  std::atomic<int> next{0}, failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < in_flight; ++w) {
    workers.emplace_back([&] {
      while (next++ < count) {
        if (!o.Share(qiv::base::Context::WithTimeout(std::chrono::seconds(30)), content, {}, false)) ++failed;
      }
    });
  }
  for (auto& t : workers) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d shares in %.3f s: %.0f per second (%d failed)\n", count, secs, count / secs, failed.load());
  return failed == 0 ? 0 : 1;
}
