// Waiting inbox listings under load, for bench/relay_wait.sh: registers
// WAITERS agents, holds one ?wait= listing open for each, and reports the
// relay's memory and threads before and after, the latency of /healthz
// and of a 1 KiB share GET before and while they wait, and the wake-up
// latency of WAKEUPS messages (each posted through POST_PORT, timed from
// the post until its waiter's answer arrives).
//
//   relay_wait HOST WAIT_PORT POST_PORT RELAY_PID SHARE_ID WAITERS WAKEUPS
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "identity/identity.h"
#include "sigauth/sigauth.h"

namespace {

using namespace qiv;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts. The index is p times the count, capped at the last element: for
// 10 values p = 0.5 picks the sixth smallest. No values give 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A /proc/PID/status field in kB (or a plain count).
long Status(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon makes the name match in full. stol skips the blanks before the number and stops at
    // the unit, so a line with 5120 kB gives 5120.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  // Reached when the process is gone or has no such field.
  return -1;
}

// Latency of `n` GETs of `path`, over `conns` keep-alive connections at once.
std::vector<double> Gets(const std::string& host, int port, const std::string& path, int n, int conns) {
  // Each thread appends only to its own vector, so no lock is needed; the results are merged after
  // the joins.
  std::vector<std::vector<double>> per(static_cast<std::size_t>(conns));
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([&, c] {
      httplib::Client cli(host, port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // The division drops a remainder: 4000 over 4 connections is 1000 each, but 10 over 4 would
      // make 8 requests.
      for (int i = 0; i < n / conns; ++i) {
        // The client connects on its first request, so the first sample of each thread includes
        // the connection set-up.
        const auto t0 = Clock::now();
        auto r = cli.Get(path);
        if (!r || r->status != 200) {
          std::fprintf(stderr, "GET %s: %d\n", path.c_str(), r ? r->status : -1);
          // A failed request leaves no sample, which shows as a lower count at the end of the
          // Report line.
          continue;
        }
        per[static_cast<std::size_t>(c)].push_back(Ms(Clock::now() - t0));
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void Report(const char* what, const std::vector<double>& v) {
  std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (%zu)\n", what, Pct(v, 0.5), Pct(v, 0.99), v.size());
}

// Opens a bare socket, since an httplib GET would block its thread until the answer came; this way
// one thread can hold all the waiters. host must be a dotted IPv4 address, as names are not
// resolved here.
int Connect(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: relay_wait HOST WAIT_PORT POST_PORT RELAY_PID SHARE_ID WAITERS WAKEUPS\n");
    return 2;
  }
  const std::string host = argv[1];
  const int wait_port = std::stoi(argv[2]), post_port = std::stoi(argv[3]), pid = std::stoi(argv[4]);
  const std::string share = argv[5];
  // Each wake-up uses a different waiter, so there cannot be more of them than waiters: 80 asked
  // for with 50 waiters gives 50.
  const int n = std::stoi(argv[6]), wakeups = std::min(std::stoi(argv[7]), n);

  std::vector<identity::Identity> ids;
  {
    // The inner block closes this keep-alive connection before anything is measured.
    httplib::Client cli(host, wait_port);
    cli.set_keep_alive(true);
    for (int i = 0; i < n; ++i) {
      ids.push_back(identity::Generate());
      const auto& id = ids.back();
      base::Json agent;
      agent["id"] = "";
      agent["sign_pub"] = base::Base64Std(id.SignPub);
      agent["age_recipient"] = id.AgeRecipient();
      const std::string body = base::JsonCompact(agent);
      auto r = cli.Post("/v1/agents", {{"Authorization", sigauth::Sign(id.SignSeed, id.ID(), "POST", "/v1/agents",
                                                                        base::AsBytes(body), base::Now())}},
                        body, "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "register: %d\n", r ? r->status : -1);
        return 1;
      }
    }
  }
  std::printf("%d agents registered\n", n);
  Report("GET /healthz, no waiters (4 conns)", Gets(host, wait_port, "/healthz", 4000, 4));
  Report("GET 1 KiB share, no waiters (4 conns)", Gets(host, wait_port, "/v1/shares/" + share, 4000, 4));
  // Taken after the two GET runs, so memory the relay gained under that ordinary load is not
  // charged to the waiters.
  const long rss0 = Status(pid, "VmRSS"), threads0 = Status(pid, "Threads");

  const std::string target = "/v1/inbox?wait=600";
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(host, wait_port);
    // The target is signed as well as sent, so both uses must be the same text, query included.
    // The signed body is empty.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: relay\r\nAuthorization: " +
                            sigauth::Sign(ids[static_cast<std::size_t>(i)].SignSeed, ids[static_cast<std::size_t>(i)].ID(),
                                          "GET", target, {}, base::Now()) +
                            "\r\n\r\n";
    // With MSG_NOSIGNAL a connection closed by the relay comes back as an error here instead of
    // ending the process with SIGPIPE.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      std::perror("send");
      return 1;
    }
    // fds and ids run in parallel: the socket at index i waits on the inbox of identity i, which
    // the wake-up loop relies on.
    fds.push_back(fd);
  }
  // Gives the relay time to read the requests and settle before its memory and threads are
  // sampled.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int answered = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only looks. A readable socket has an answer or was closed, and either way it
    // is no longer a held waiter.
    answered += ::poll(&p, 1, 0) > 0;
  }
  const long rss1 = Status(pid, "VmRSS"), threads1 = Status(pid, "Threads");
  // The growth is divided by all n waiters, including those answered early: 5000 kB more for 1000
  // waiters prints 5.00.
  std::printf("%d waiters held (%d answered early); relay threads %ld -> %ld, RSS %ld -> %ld kB: %.2f KiB a waiter\n",
              n - answered, answered, threads0, threads1, rss0, rss1,
              static_cast<double>(rss1 - rss0) / static_cast<double>(n));
  Report("GET /healthz, waiters held (4 conns)", Gets(host, wait_port, "/healthz", 4000, 4));
  Report("GET 1 KiB share, waiters held (4 conns)", Gets(host, wait_port, "/v1/shares/" + share, 4000, 4));

  std::vector<double> wake;
  httplib::Client poster(host, post_port);
  poster.set_keep_alive(true);
  // Head and body leave in two writes: without this the body waits for
  // the relay's delayed ACK.
  poster.set_tcp_nodelay(true);
  std::string file = "age-encryption.org/v1\n";
  file.append(200, 'x');
  base::Json msg;
  msg["burn_after_read"] = false;
  msg["ciphertext"] = base::Base64Std(base::AsBytes(file));
  msg["ttl_seconds"] = 600;
  const std::string body = base::JsonCompact(msg);
  for (int i = 0; i < wakeups; ++i) {
    const int fd = fds[static_cast<std::size_t>(i)];
    // The clock starts before the post, and the post's own reply is awaited before the waiter is
    // polled. A sample is therefore never shorter than the post's round trip.
    const auto t0 = Clock::now();
    auto r = poster.Post("/v1/agents/" + ids[static_cast<std::size_t>(i)].ID() + "/inbox", body, "application/json");
    if (!r || r->status != 201) {
      std::fprintf(stderr, "post: %d\n", r ? r->status : -1);
      return 1;
    }
    // The waiter may have been answered already, in which case poll returns at once; otherwise it
    // waits up to 10 seconds.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) {
      std::fprintf(stderr, "waiter %d not woken within 10 s\n", i);
      return 1;
    }
    wake.push_back(Ms(Clock::now() - t0));
    char buf[4096];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // The opening brace after the bracket demands at least one message, so an empty listing or an
    // error answer does not pass as a wake-up.
    if (got <= 0 || std::string_view(buf, static_cast<std::size_t>(got)).find("\"messages\":[{") == std::string_view::npos) {
      std::fprintf(stderr, "waiter %d: no listing\n", i);
      return 1;
    }
  }
  Report("wake-up, post to answer", wake);
  // The high-water mark covers the relay's whole life up to now, including the GET runs, not just
  // the waiting.
  std::printf("relay peak RSS (VmHWM) %ld kB\n", Status(pid, "VmHWM"));
  for (int fd : fds) ::close(fd);
  return 0;
}
