// The relay's HTTP layer on its own, over raw sockets: framing, limits,
// connection reuse, timeouts and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/http.h"
#include "relay/http/message.h"
#include "support/raw_client.h"

namespace qiv::relay::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes "0123456789" over and over, made as they are written.
class Counting final : public StreamedBody {
 public:
  explicit Counting(std::size_t n) : n_(n) {}
  std::size_t size() const override { return n_; }
  std::size_t held() const override { return n_; }
  std::size_t Read(char* out, std::size_t cap) override {
    const std::size_t k = std::min(cap, n_ - at_);
    for (std::size_t i = 0; i < k; ++i) out[i] = static_cast<char>('0' + (at_ + i) % 10);
    at_ += k;
    return k;
  }

 private:
  std::size_t n_, at_ = 0;
};

using testing::RawClient;
using testing::Reply;

class HttpServerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kMaxBody = 1024;

  void TearDown() override { StopServer(); }

  static Limits TestLimits() {
    Limits l;
    l.max_body = kMaxBody;
    return l;
  }

  void Start(Limits limits = TestLimits()) {
    Handlers h;
    // Echoes what it was given. "/slow" answers from another thread a
    // while later, "/drop" never answers, "/stream/N" streams N bytes.
    h.handle = [](Request&& req, Responder r) {
      Response res;
      res.SetContent(req.method + " " + req.target + " " + req.body, "text/plain");
      if (req.target == "/drop") return;
      if (req.target.starts_with("/stream/")) {
        res.body = "<";
        res.stream = std::make_unique<Counting>(std::stoul(req.target.substr(8)));
      }
      if (req.target == "/slow") {
        std::thread([r = std::move(r), res = std::move(res)]() mutable {
          std::this_thread::sleep_for(milliseconds(400));
          r.Send(std::move(res));
        }).detach();
        return;
      }
      r.Send(std::move(res));
    };
    h.refuse = [](int status, Response& res) { res.SetContent("refused " + std::to_string(status), "text/plain"); };
    h.log = [this](const LogLine& l) {
      std::lock_guard lock(log_mu_);
      log_.push_back({std::string(l.method), l.status, l.bytes});
      ++logged_;
    };
    server_ = std::make_unique<Server>(limits, 2, std::move(h));
    auto port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    runner_ = std::thread([this] { server_->Run(); });
  }

  void StopServer() {
    if (!server_) return;
    server_->Stop();
    runner_.join();
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::thread runner_;
  int port_ = 0;
  std::atomic<int> logged_{0};
  struct Logged {
    std::string method;
    int status;
    std::size_t bytes;
  };
  std::mutex log_mu_;
  std::vector<Logged> log_;

  // The log line of the n-th answer (from 1), once it is written (up to 30 s).
  std::optional<Logged> LogLineNumber(int n) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (logged_.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    std::lock_guard lock(log_mu_);
    if (static_cast<int>(log_.size()) < n) return std::nullopt;
    return log_[static_cast<std::size_t>(n - 1)];
  }
};

std::string Get(const std::string& target, const std::string& extra = "", const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

std::string Lines(int n, std::size_t value_size) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return s;
}

TEST_F(HttpServerTest, ConversationsOnOneConnection) {
  Start();
  struct Step {
    std::string send;
    bool shut = false;  // half-close after sending
    int status = 0;     // 0: read nothing
    std::string part;   // found in the answer's head or body
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool closed;  // the server closes afterwards
  };
  const std::string chunked_head = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"keep-alive", {{Get("/a"), false, 200, "GET /a "}, {Get("/b"), false, 200, "GET /b "}}, false},
      {"pipelined in order",
       {{Get("/1") + Post("/2", "abc") + Get("/3"), false, 200, "GET /1 "}, {"", false, 200, "POST /2 abc"},
        {"", false, 200, "GET /3 "}},
       false},
      {"connection close", {{Get("/a", "Connection: close\r\n"), false, 200, "Connection: close"}}, true},
      {"HTTP/1.0 closes", {{Get("/a", "", "HTTP/1.0"), false, 200, "Connection: close"}}, true},
      {"HTTP/1.0 keep-alive",
       {{Get("/a", "Connection: keep-alive\r\n", "HTTP/1.0"), false, 200, "Connection: keep-alive"},
        {Get("/b"), false, 200, "GET /b "}},
       false},
      {"half-closed after a request", {{Get("/a"), true, 200, "GET /a "}}, true},
      {"half-closed mid-request", {{"GET /a HTTP/1.1\r\nHo", true, 0, ""}}, true},
      {"request line too long", {{Get("/" + std::string(9000, 'a')), false, 414, "refused 414"}}, true},
      {"100 header lines", {{Get("/a", Lines(99, 4)), false, 200, "GET /a "}}, false},
      {"101 header lines", {{Get("/a", Lines(100, 4)), false, 431, "refused 431"}}, true},
      {"header bytes over the cap", {{Get("/a", Lines(40, 1000)), false, 431, "Connection: close"}}, true},
      // The body is never sent: the refusal comes from the header alone.
      {"body over the cap",
       {{"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", false, 413, "Connection: close"}},
       true},
      {"body at the cap", {{Post("/p", std::string(kMaxBody, 'b')), false, 200, "POST /p bbb"}}, false},
      {"no length is an empty body", {{"POST /p HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "POST /p "}}, false},
      {"chunked", {{chunked_head + "4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\nT: 1\r\n\r\n", false, 200, "POST /c abcdefg"}},
       false},
      {"chunked over the cap", {{chunked_head + "320\r\n" + std::string(800, 'x') + "\r\n320\r\n", false, 413, ""}}, true},
      {"chunked and a length",
       {{"POST /c HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
         400, ""}},
       true},
      {"conflicting lengths",
       {{"POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, 400, ""}},
       true},
      {"malformed request line", {{"GET\r\n\r\n", false, 400, ""}}, true},
      {"unknown version", {{Get("/a", "", "HTTP/2.0"), false, 400, ""}}, true},
      {"folded header", {{Get("/a", "X-A: 1\r\n  more\r\n"), false, 400, ""}}, true},
      {"bare LF", {{"GET /a HTTP/1.1\nHost: x\n\n", false, 400, "Connection: close"}}, true},
      {"no Host", {{"GET /a HTTP/1.1\r\n\r\n", false, 400, "Connection: close"}}, true},
      {"a line without a colon", {{Get("/a", "Bad Header Line\r\n"), false, 400, "Connection: close"}}, true},
      {"answered from another thread, in order",
       {{Get("/slow") + Get("/b"), false, 200, "GET /slow "}, {"", false, 200, "GET /b "}},
       false},
      {"a dropped request is a 500", {{Get("/drop") + Get("/b"), false, 500, "refused 500"}, {"", false, 200, "GET /b "}},
       false},
      {"expect 100-continue",
       {{"POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, 100, ""},
        {"hello", false, 200, "POST /e hello"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cli(port_);
    ASSERT_TRUE(cli.connected());
    for (const auto& s : c.steps) {
      if (!s.send.empty()) cli.Send(s.send);
      if (s.shut) cli.ShutWrite();
      if (s.status == 0) continue;
      auto r = cli.Read();
      ASSERT_TRUE(r) << "no answer";
      EXPECT_EQ(r->status, s.status) << r->head;
      if (s.status >= 200) {
        EXPECT_NE(r->head.find("Content-Length: "), std::string::npos) << r->head;
        EXPECT_NE(r->head.find("Content-Type: text/plain"), std::string::npos) << r->head;
      }
      EXPECT_NE((r->head + r->body).find(s.part), std::string::npos) << r->head << r->body;
    }
    if (c.closed) {
      EXPECT_TRUE(cli.Closed());
    } else {
      EXPECT_FALSE(cli.Closed(200));
    }
  }
}

TEST_F(HttpServerTest, StreamedBodiesArriveWhole) {
  Start();
  RawClient cli(port_);
  const std::size_t n = 3'000'001;  // many pieces, and more than a socket holds
  cli.Send(Get("/stream/" + std::to_string(n)) + Get("/after"));
  auto r = cli.Read(10'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), n + 1);
  EXPECT_EQ(r->body.substr(0, 12), "<01234567890");
  EXPECT_EQ(r->body.substr(n - 2), "890");  // byte n-1 of the stream is '0' + (n-1) % 10
  auto next = cli.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /after ");
  cli.Send(Get("/x", "Connection: close\r\n"));
  ASSERT_TRUE(cli.Read());
  EXPECT_TRUE(cli.Closed());
  EXPECT_EQ(server_->buffered(), 0u);
}

// A log line counts the body bytes that went out: a streamed body's whole
// length once all of it is written, none for HEAD, and only what was sent
// when the client leaves half way.
TEST_F(HttpServerTest, TheLogCountsTheBodyBytesActuallySent) {
  Start();
  {
    RawClient cli(port_);
    cli.Send(Get("/stream/300000"));
    auto r = cli.Read(10'000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body.size(), 300'001u);
    auto line = LogLineNumber(1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, 200);
    EXPECT_EQ(line->bytes, 300'001u);

    cli.Send("HEAD /stream/300000 HTTP/1.1\r\nHost: x\r\n\r\n");
    line = LogLineNumber(2);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->method, "HEAD");
    EXPECT_EQ(line->bytes, 0u);
  }
  // A reader with a small window that reads nothing, then hangs up (its
  // unread data makes the close a reset).
  constexpr std::size_t kLarge = 16 << 20;
  {
    RawClient cli(port_, nullptr, 4096);
    cli.Send(Get("/stream/" + std::to_string(kLarge)));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(logged_.load(), 2) << "logged before its body went out";
  }
  auto line = LogLineNumber(3);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->status, 200);
  EXPECT_GT(line->bytes, 1u) << "some of the stream went out";
  EXPECT_LT(line->bytes, kLarge / 2) << "most of it never did";
}

TEST_F(HttpServerTest, TheBufferBudgetRefusesWhatDoesNotFit) {
  Limits l = TestLimits();
  l.max_body = 1 << 20;
  l.buffer_budget = 100 << 10;
  Start(l);
  // A body that does not fit is refused from its head, before it is sent.
  {
    RawClient cli(port_);
    cli.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n");
    auto r = cli.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_TRUE(cli.Closed());
  }
  // A body takes room as its bytes arrive, not as claimed: a client that
  // only claims 90 KiB holds the first 64 KiB, and 30 KiB more still fit.
  const std::string body(90 << 10, 'b');
  const std::string post = Post("/p", body);
  const auto status_of = [this](const std::string& request) {
    RawClient c(port_);
    c.Send(request);
    auto r = c.Read();
    return r ? r->status : 0;
  };
  {
    RawClient claims(port_);
    claims.Send(post.substr(0, 200));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(status_of(Post("/q", std::string(30 << 10, 'c'))), 200);
  }
  // One that has sent nearly all of its body holds all of it: the next one
  // no longer fits, until the first is done.
  RawClient first(port_);
  first.Send(post.substr(0, post.size() - 200));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(status_of(Post("/q", std::string(20 << 10, 'c'))), 503);
  first.Send(post.substr(post.size() - 200));
  auto r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 8 + body.size());
  EXPECT_EQ(status_of(Post("/q", std::string(20 << 10, 'c'))), 200);
  // A large answer needs room too; a small one never waits for it.
  RawClient cli(port_);
  cli.Send(Get("/stream/200000"));
  auto big = cli.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 503);
  cli.Send(Get("/stream/50000"));
  auto small = cli.Read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body.size(), 50001u);
  EXPECT_EQ(server_->buffered(), 0u);
}

TEST_F(HttpServerTest, ClientsBelowTheMinimumRateAreCut) {
  Limits l = TestLimits();
  l.max_body = 1 << 20;
  l.min_rate = 10'000;
  l.rate_window = milliseconds(500);
  l.sweep_interval = milliseconds(50);
  Start(l);
  // A body trickled in, a byte every 50 ms: each byte restarts the read
  // timeout, but the window's rate is far too low.
  RawClient trickle(port_);
  trickle.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  // An answer far larger than the socket buffers that is never read.
  RawClient reader(port_);
  const std::size_t n = 64 << 20;
  reader.Send(Get("/stream/" + std::to_string(n)));
  const auto t0 = Clock::now();
  bool cut = false;
  for (int i = 0; i < 60 && !cut; ++i) {
    trickle.Send("b");
    cut = trickle.Closed(50);
  }
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(cut);
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(2500));
  // Others are served meanwhile and after.
  RawClient other(port_);
  other.Send(Get("/other"));
  auto r = other.Read(500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The reader's connection has been cut too (its window began when its
  // socket filled up; two windows on, it is surely over): reading now ends early.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_FALSE(reader.Read(5000));
}

TEST_F(HttpServerTest, PastTheConnectionCapClientsGetA503) {
  Limits l = TestLimits();
  l.max_connections = 2;
  Start(l);
  auto a = std::make_unique<RawClient>(port_);
  RawClient b(port_);
  for (auto* c : {a.get(), &b}) {
    c->Send(Get("/a"));
    ASSERT_TRUE(c->Read());
  }
  RawClient extra(port_);
  auto r = extra.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"too many connections\"}");
  EXPECT_TRUE(extra.Closed());
  a->Send(Get("/a", "Connection: close\r\n"));
  ASSERT_TRUE(a->Read());
  ASSERT_TRUE(a->Closed());
  a.reset();  // the server lets go of a closed connection once its peer has
  std::this_thread::sleep_for(milliseconds(100));
  RawClient later(port_);
  later.Send(Get("/later"));
  auto ok = later.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HttpServerTest, SlowAndIdleClientsTimeOutWithoutHoldingOthersUp) {
  Limits l = TestLimits();
  l.head_timeout = milliseconds(600);
  l.idle_timeout = milliseconds(300);
  l.sweep_interval = milliseconds(50);
  Start(l);
  struct Case {
    std::string name;
    std::string first;  // sent at once
    std::string drip;   // then sent every 100 ms
    int timeout_ms;
  };
  const Case cases[] = {
      {"headers trickled in", "GET /a HTTP/1.1\r\n", "X-Slow: 1\r\n", 600},
      {"idle after a request", Get("/a"), "", 300},
      {"connected, never sends", "", "", 300},
      {"blank lines while idle", Get("/a"), "\r\n", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient slow(port_);
    const auto t0 = Clock::now();
    slow.Send(c.first);
    if (c.first.ends_with("\r\n\r\n")) {  // a whole request is answered first
      ASSERT_TRUE(slow.Read());
    }
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
      if (!c.drip.empty()) slow.Send(c.drip);
      // Everyone else is served meanwhile.
      RawClient other(port_);
      other.Send(Get("/other"));
      auto r = other.Read(500);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      closed = slow.Closed(100);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(closed);
    EXPECT_GE(took, c.timeout_ms - 50);
    EXPECT_LT(took, c.timeout_ms + 1500);
  }
}

TEST_F(HttpServerTest, StopFinishesRequestsUnderWayAndClosesIdleConnections) {
  Start();
  RawClient idle(port_);
  idle.Send(Get("/a"));
  ASSERT_TRUE(idle.Read());
  RawClient busy(port_);
  busy.Send(Get("/slow"));
  RawClient partial(port_);
  const std::string post = Post("/p", "0123456789");
  partial.Send(post.substr(0, post.size() - 4));
  std::this_thread::sleep_for(milliseconds(100));

  const auto t0 = Clock::now();
  server_->Stop();
  EXPECT_TRUE(idle.Closed(1000)) << "idle connections are closed at once";
  partial.Send(post.substr(post.size() - 4));
  for (auto* c : {&busy, &partial}) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c->Closed());
  }
  runner_.join();
  server_.reset();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(RawClient(port_).connected()) << "no longer accepting";
}

TEST_F(HttpServerTest, ATakenPortFailsToBind) {
  Start();
  Server other(TestLimits(), 1, Handlers{});
  auto r = other.Bind("127.0.0.1", port_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot listen on 127.0.0.1:"), std::string::npos) << r.error().message();
}

// The client a trusted proxy names, in the one header it is known to set:
// X-Real-IP, or the last hop of X-Forwarded-For (what the proxy itself saw;
// earlier hops are the client's word), in one form per address. The other
// header is the client's own and is never consulted.
TEST(ForwardedClientTest, TakesTheProxysWordOnly) {
  struct Case {
    const char* trusted;
    Headers headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"X-Real-IP", {}, std::nullopt},
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
      {"X-Real-IP", {{"x-real-ip", " 203.0.113.7 "}}, "203.0.113.7"},
      {"X-Real-IP", {{"X-Real-IP", "2001:DB8::1"}}, "2001:db8::1"},
      {"X-Real-IP", {{"X-Real-IP", "::ffff:203.0.113.7"}}, "203.0.113.7"},
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.7"}, {"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.7"},
      {"X-Real-IP", {{"X-Forwarded-For", "198.51.100.1"}}, std::nullopt},
      {"X-Real-IP", {{"X-Real-IP", "6.6.6.6, 198.51.100.1"}}, std::nullopt},
      {"X-Real-IP", {{"X-Real-IP", "not-an-address"}}, std::nullopt},
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.7:443"}}, std::nullopt},
      {"X-Real-IP", {{"X-Real-IP", ""}}, std::nullopt},
      {"X-Real-IP", {{"X-Real-IP", "203.0.113.7\r\nX: y"}}, std::nullopt},
      {"X-Forwarded-For", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"X-Forwarded-For", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.1"}}, "198.51.100.1"},
      {"X-Forwarded-For", {{"X-Forwarded-For", "198.51.100.1,6.6.6.6"}}, "6.6.6.6"},
      {"X-Forwarded-For", {{"X-Real-IP", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"X-Forwarded-For", {{"X-Real-IP", "6.6.6.6"}}, std::nullopt},
      {"X-Forwarded-For", {{"X-Forwarded-For", "198.51.100.1, "}}, std::nullopt},
      {"X-Forwarded-For", {{"X-Forwarded-For", "198.51.100.1, unknown"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Request req;
    req.headers = c.headers;
    SCOPED_TRACE(std::string(c.trusted) + " trusted; " +
                 (c.headers.empty() ? "none" : c.headers[0].first + ": " + c.headers[0].second));
    EXPECT_EQ(ForwardedClient(req, c.trusted), c.want);
  }
}

// One IPv6 host holds a whole /64, so the peer table counts the prefix;
// IPv4 (also written as IPv4-mapped IPv6) counts per address.
TEST(PeerKeyTest, IPv6CountsByItsSlash64) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0:0:0:5", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerKey(c.address), c.want) << c.address;
}

// Large leases leave the reserve alone and stay within their peer's share;
// small ones may use all of it, a quarter at most each peer.
TEST(BudgetTest, TheReserveAndEachPeersShare) {
  constexpr std::size_t kKiB = 1024;
  Budget b(1024 * kKiB, 256 * kKiB, 400 * kKiB, 1024 * kKiB);
  auto p = std::make_shared<Peer>(), q = std::make_shared<Peer>();
  Lease a(&b, 0, p), a2(&b, 0, p), c(&b, 0, q);
  EXPECT_TRUE(a.Grow(b, 300 * kKiB));
  EXPECT_FALSE(a2.Grow(b, 200 * kKiB)) << "past p's share";
  EXPECT_TRUE(a2.Grow(b, 100 * kKiB));
  EXPECT_EQ(p->held.load(), 400 * kKiB);
  EXPECT_TRUE(c.Grow(b, 300 * kKiB));
  EXPECT_FALSE(c.Grow(b, 100 * kKiB)) << "the reserve is not for large leases";
  EXPECT_EQ(b.available(), 68 * kKiB);
  EXPECT_TRUE(b.saturated());
  std::vector<Lease> small;
  small.emplace_back(&b, 0, p);
  EXPECT_TRUE(small.back().Grow(b, 64 * kKiB)) << "small leases may take the reserve, whoever holds what";
  for (int i = 0; i < 4; ++i) {
    small.emplace_back(&b, 0, std::make_shared<Peer>());
    EXPECT_TRUE(small.back().Grow(b, 64 * kKiB)) << i;
  }
  Lease last(&b, 0, q);
  EXPECT_FALSE(last.Grow(b, 64 * kKiB)) << "the whole budget is taken";
  EXPECT_TRUE(last.Grow(b, 4 * kKiB));
  small.clear();
  a.Release();
  a2.Release();
  last.Release();
  EXPECT_EQ(p->held.load(), 0u);
  EXPECT_EQ(q->held.load(), 300 * kKiB);
  EXPECT_FALSE(b.saturated());
  c.Release();
  EXPECT_EQ(b.used(), 0u);
}

// Many small bodies from one address (one per connection) cannot empty the
// reserve: past a quarter of it, that peer's small ones must find room
// outside it.
TEST(BudgetTest, EachPeerTakesAQuarterOfTheReserveAtMost) {
  constexpr std::size_t kKiB = 1024;
  Budget b(1024 * kKiB, 256 * kKiB, 1024 * kKiB, 1024 * kKiB);
  auto p = std::make_shared<Peer>(), q = std::make_shared<Peer>();
  struct Step {
    std::shared_ptr<Peer> peer;
    std::size_t size;
    bool taken;
  };
  std::vector<Lease> held;
  const auto run = [&](const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      held.emplace_back(&b, 0, steps[i].peer);
      EXPECT_EQ(held.back().Grow(b, steps[i].size), steps[i].taken) << "step " << i;
    }
  };
  // Room outside the reserve: no quarter applies.
  run({{p, 64 * kKiB, true}, {p, 64 * kKiB, true}, {p, 64 * kKiB, true}});
  EXPECT_EQ(p->small.load(), 192 * kKiB);
  held.clear();
  EXPECT_EQ(p->small.load(), 0u);
  EXPECT_EQ(p->held.load(), 0u);
  Lease large(&b, 0, std::make_shared<Peer>());
  ASSERT_TRUE(large.Grow(b, 768 * kKiB));
  run({{p, 64 * kKiB, true}, {p, 4 * kKiB, false}, {q, 64 * kKiB, true}, {q, 1 * kKiB, false},
       {std::make_shared<Peer>(), 64 * kKiB, true}});
  EXPECT_EQ(b.used(), (768 + 192) * kKiB);
  held.erase(held.begin());  // p's lease ends: it may take its quarter again
  run({{p, 32 * kKiB, true}, {p, 32 * kKiB, true}, {p, 1 * kKiB, false}});
  // A body's lease grows from small to large; shrunk and released, it gives
  // back what each part took.
  held.clear();
  large.Release();
  Lease body(&b, 0, p);
  ASSERT_TRUE(body.Grow(b, 64 * kKiB));
  ASSERT_TRUE(body.Grow(b, 128 * kKiB));
  EXPECT_EQ(p->small.load(), 64 * kKiB);
  body.Shrink(100 * kKiB);
  EXPECT_EQ(p->small.load(), 64 * kKiB);
  body.Shrink(16 * kKiB);
  EXPECT_EQ(p->small.load(), 16 * kKiB);
  EXPECT_EQ(p->held.load(), 16 * kKiB);
  body.Release();
  EXPECT_EQ(p->small.load(), 0u);
  EXPECT_EQ(b.used(), 0u);
}

}  // namespace
}  // namespace qiv::relay::http
