// The real qiv-relay binary: crash safety, shutdown, start-up failures
// and its flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/config.h"
#include "relay/handlers.h"
#include "relay/read_cache.h"
#include "relay/server.h"
#include "relay/store.h"
#include "sigauth/sigauth.h"
#include "support/redis_server.h"
#include "support/relay_harness.h"
#include "support/relay_data.h"
#include "support/test_support.h"

namespace qiv::relay {
namespace {

using base::Json;
using std::chrono::seconds;

using testing::AgeFile;
using testing::BlobBody;

// ---------------------------------------------------------------------------
// The real binary.

std::string HttpGet(const std::string& base_url, const std::string& path, int* status) {
  // A new client for each call means nothing is carried over from a connection to a relay that has
  // since been killed.
  httplib::Client cli(base_url);
  // The result is empty when no HTTP answer came at all. The caller then sees status -1 and an
  // empty body, so it has to check the status before it uses the body.
  auto res = cli.Get(path);
  *status = res ? res->status : -1;
  return res ? res->body : "";
}

// Lines of the relay's standard error, request log lines left out.
std::vector<std::string> OwnLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    // The prefix decides what is kept. getline has already taken off the newline, so callers
    // compare lines without one.
    if (l.starts_with("qiv-relay: ")) out.push_back(l);
  }
  return out;
}

// Waits (up to 30 s) until the relay's standard error holds `text`.
bool WaitForLog(const testing::RelayProcess& relay, const std::string& text) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  // The log is searched before the deadline is looked at, so text that is already there returns at
  // once.
  while (relay.Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(RelayProcessTest, AcknowledgedWritesSurviveKillNine) {
  testing::RelayOptions opts;
  // The memory: store keeps nothing across restarts, so this test needs the one on disk.
  opts.sqlite = true;
  testing::RelayProcess relay(opts);
  ASSERT_TRUE(relay.ok()) << relay.error();
  httplib::Client cli(relay.BaseURL());
  std::vector<std::pair<std::string, base::Bytes>> shares;
  for (int i = 0; i < 5; ++i) {
    const auto ct = AgeFile(1000);
    auto res = cli.Post("/v1/shares", BlobBody(ct), "application/json");
    // Only a 201 counts as acknowledged, and the id read from its body is needed to fetch the
    // share later.
    ASSERT_TRUE(res && res->status == 201);
    shares.emplace_back(base::JsonParse(res->body)->at("id").get<std::string>(), ct);
  }
  // The kill follows the last 201 directly, with no Stop() in between, so a write held only in the
  // process's memory would be lost here.
  relay.Kill();
  ASSERT_TRUE(relay.Restart()) << relay.error();
  for (const auto& [id, ct] : shares) {
    int status = 0;
    // BaseURL() is asked again after the restart, so the test does not rely on the relay coming
    // back on the same port.
    const std::string body = HttpGet(relay.BaseURL(), "/v1/shares/" + id, &status);
    // ASSERT, because the next line parses the body without checking that it is JSON.
    ASSERT_EQ(status, 200) << id;
    EXPECT_EQ(base::JsonBytes(*base::JsonParse(body), "ciphertext").value(), ct);
  }
  EXPECT_EQ(relay.Stop(), 0);
}

// The request is written by hand on a raw socket because it has to pause halfway through its body
// while the relay is told to stop.
TEST(RelayProcessTest, InFlightRequestFinishesOnSigterm) {
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  const std::string body = BlobBody(AgeFile(100));
  // Connection: close makes the relay close the socket after its answer, which is what ends the
  // read loop below.
  const std::string head = "POST /v1/shares HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(relay.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length announces the whole body but only 50 bytes of it go out now, so the relay has
  // to wait for more.
  const std::string first = head + body.substr(0, 50);
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the test program.
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // Gives the relay time to read the first part, so that the request is under way when the signal
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Stop() returns the exit status, so it waits for the relay to end, while the relay waits for
  // the rest of this body. It therefore needs its own thread; std::launch::async rules out a
  // deferred call that would start only at get().
  auto stopped = std::async(std::launch::async, [&] { return relay.Stop(); });
  // Without this pause the rest of the body could arrive before the signal, and the test would
  // pass without any draining.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string rest = body.substr(50);
  ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  // recv gives 0 once the relay closes and -1 on an error; both end the loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 201") << answer;
  EXPECT_EQ(stopped.get(), 0);
  // Read after stopped.get(), since this line is written as the relay ends.
  EXPECT_EQ(OwnLines(relay.Log()).back(), "qiv-relay: stopped") << relay.Log();
}

TEST(RelayProcessTest, StartupLinesNameTheStoreAndWarnOfWhatIsLost) {
  // Expected in the first block only, where the store is memory:. The second block swaps both
  // conditions, a store on disk and an address beyond loopback, and so expects the TLS warning in
  // its place.
  const std::string memory_warning =
      "qiv-relay: warning: the memory: store keeps nothing across restarts; use --store sqlite:PATH to keep shares "
      "and messages";
  const std::string tls_warning =
      "qiv-relay: warning: serving plain HTTP beyond this machine; let others reach it through a TLS proxy (see "
      "\"Behind nginx with TLS\" in the README)";
  {
    testing::RelayOptions opts;
    opts.base_path = "/qiv";
    testing::RelayProcess relay(opts);
    ASSERT_TRUE(relay.ok()) << relay.error();
    EXPECT_EQ(relay.Stop(), 0);
    auto lines = OwnLines(relay.Log());
    // Three start-up lines and the closing one are the least there can be, and begin() + 3 would
    // run past the end of a shorter list. Lines in between are allowed and not compared.
    ASSERT_GE(lines.size(), 4u) << relay.Log();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"qiv-relay: listening on http://127.0.0.1:" + std::to_string(relay.port()) + "/qiv",
                                        "qiv-relay: store memory:", memory_warning}))
        << relay.Log();
    EXPECT_EQ(lines.back(), "qiv-relay: stopped");
  }
  {
    testing::RelayOptions opts;
    opts.sqlite = true;
    opts.listen_host = "0.0.0.0";
    testing::RelayProcess relay(opts);
    ASSERT_TRUE(relay.ok()) << relay.error();
    EXPECT_EQ(relay.Stop(), 0);
    // The store line is expected to show the full path, so the comparison below is only meaningful
    // with an absolute one.
    ASSERT_TRUE(relay.StorePath().starts_with("/"));
    auto lines = OwnLines(relay.Log());
    ASSERT_GE(lines.size(), 4u) << relay.Log();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"qiv-relay: listening on http://0.0.0.0:" + std::to_string(relay.port()),
                                        "qiv-relay: store sqlite:" + relay.StorePath(), tls_warning}))
        << relay.Log();
    EXPECT_EQ(lines.back(), "qiv-relay: stopped");
  }
}

// SIGTERM says what the relay does while it drains; a second one stops it
// at once.
TEST(RelayProcessTest, StopSignalsSayWhatTheRelayDoes) {
  testing::RelayProcess relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  // A request under way: its head and part of its body.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(relay.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The head promises 1000 bytes and 8 are sent, so this request cannot finish and keeps the relay
  // draining until the second signal.
  const std::string part = "POST /v1/shares HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"cipher";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // The harness's own connections have long closed by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ::kill(relay.pid(), SIGTERM);
  const std::string draining =
      "qiv-relay: stopping: taking no new connections, closing 1 open one once their requests finish (up to 10s); "
      "send SIGINT or SIGTERM again to stop at once\n";
  // The second signal must wait for this line: a SIGTERM sent while the first is still pending
  // would merge with it and count as one.
  ASSERT_TRUE(WaitForLog(relay, draining)) << relay.Log();
  // Still draining: the request may finish.
  int status = 0;
  // With WNOHANG, 0 means that the child is still running, and it is not reaped, so Stop() can
  // still collect its status.
  EXPECT_EQ(::waitpid(relay.pid(), &status, WNOHANG), 0) << relay.Log();
  const auto second = std::chrono::steady_clock::now();
  EXPECT_EQ(relay.Stop(), 1);  // the second SIGTERM
  // The request never completes, so a relay that ignored the second signal would use its full 10
  // s; 5 s tells the two apart with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - second, seconds(5)) << "not the 10 s drain";
  ::close(fd);
  const auto lines = OwnLines(relay.Log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "qiv-relay: stopped at once; requests under way were cut") << relay.Log();
  // The newline matters: without it the search would also match the "stopped at once" line.
  EXPECT_EQ(relay.Log().find("qiv-relay: stopped\n"), std::string::npos) << relay.Log();
}

TEST(RelayProcessTest, StartupFailuresPrintOneLineAndExit1) {
  // Holds its port for the whole test, so that the first case below finds the address taken.
  testing::RelayProcess running;
  ASSERT_TRUE(running.ok()) << running.error();
  testing::TempDir dir;
  const std::string bin = testing::BinPath("qiv-relay");
  const std::map<std::string, std::string> no_env = {{"QIV_RELAY_STORE", "\x01unset"}, {"QIV_RELAY_LISTEN", "\x01unset"}};
  // Each command line is meant to be wrong in one place only. Port 0 lets the system pick a free
  // port, so a clash cannot be the reason for a failure in the cases that use it.
  const std::vector<std::vector<std::string>> cases = {
      {bin, "--store", "memory:", "--listen", "127.0.0.1:" + std::to_string(running.port())},
      {bin, "--store", "memory:", "--listen", "nohostport"},
      {bin, "--store", "sqlite:" + (dir / "no/such/dir/relay.db"), "--listen", "127.0.0.1:0"},
      {bin, "--store", "nonsense:", "--listen", "127.0.0.1:0"},
      {bin, "--store", "memory:", "--listen", "127.0.0.1:0", "--max-blob", "lots"},
      {bin, "--store", "memory:", "--listen", "127.0.0.1:0", "--default-ttl", "200h"},
      {bin, "--store", "memory:", "--listen", "127.0.0.1:0", "--bogus"},
      {bin, "--store", "memory:", "--listen", "127.0.0.1:0", "--threads"},
      {bin, "--store", "memory:", "--listen", "127.0.0.1:0", "--trusted-proxy-header", "Forwarded"},
  };
  for (const auto& argv : cases) {
    auto r = testing::Run(argv, no_env);
    EXPECT_EQ(r.status, 1) << argv.back();
    EXPECT_TRUE(r.err.starts_with("qiv-relay: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The store comes from the environment and is valid, so the bad inbox limit is the one thing to
  // complain about, and the message has to name the variable.
  auto bad_env = testing::Run({bin, "--listen", "127.0.0.1:0"}, {{"QIV_RELAY_STORE", "memory:"}, {"QIV_RELAY_MAX_INBOX", "x"}});
  EXPECT_EQ(bad_env.status, 1);
  EXPECT_NE(bad_env.err.find("QIV_RELAY_MAX_INBOX"), std::string::npos) << bad_env.err;
  EXPECT_EQ(testing::Run({bin, "--version"}).status, 0);
}

TEST(RelayProcessTest, HelpNamesEveryFlag) {
  const auto r = testing::Run({testing::BinPath("qiv-relay"), "--help"}, {{"QIV_RELAY_MAX_INBOX", "not checked for help"}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = FlagNames();
  // Guards the loop below, which would pass without checking anything if the list were empty. It
  // is a lower bound, so new flags do not break it.
  ASSERT_GE(names.size(), 23u) << "the flag table as the relay builds it";
  // The space after the name keeps a longer flag that begins with the same letters from counting
  // as a match.
  for (const std::string& name : names) EXPECT_NE(r.out.find("--" + name + " "), std::string::npos) << name << " in\n" << r.out;
  for (const char* more : {"--help", "--version", "QIV_RELAY_<FLAG>"}) {
    EXPECT_NE(r.out.find(more), std::string::npos) << more << " in\n" << r.out;
  }
}

TEST(RelayProcessTest, FlagsComeFromTheEnvironmentAndFlagsWin) {
  // From the environment: a 1 KiB blob limit and a base path that the flag overrides.
  testing::RelayOptions opts;
  opts.base_path = "/flag";
  opts.args = {"--max-inbox", "2"};
  // Only the blob limit takes effect, as flags override the other two. The unusable inbox limit
  // shows that an overridden variable does not stop the start, whereas without the flag a bad
  // value ends in exit status 1.
  opts.env = {{"QIV_RELAY_MAX_BLOB", "1KiB"}, {"QIV_RELAY_BASE_PATH", "/env"}, {"QIV_RELAY_MAX_INBOX", "not a number"}};
  testing::RelayProcess relay(opts);
  ASSERT_TRUE(relay.ok()) << relay.error();
  httplib::Client cli("127.0.0.1", relay.port());
  EXPECT_EQ(cli.Get("/env/healthz")->status, 404);
  // 1KiB is 1024 bytes, so 2000 is refused and 500 on the next line is accepted, which shows that
  // the limit from the environment is in force.
  EXPECT_EQ(cli.Post("/flag/v1/shares", BlobBody(AgeFile(2000)), "application/json")->status, 413);
  EXPECT_EQ(cli.Post("/flag/v1/shares", BlobBody(AgeFile(500)), "application/json")->status, 201);
  EXPECT_EQ(relay.Stop(), 0);
  EXPECT_NE(relay.Log().find("POST /flag/v1/shares 201"), std::string::npos) << relay.Log();
}

}  // namespace
}  // namespace qiv::relay
