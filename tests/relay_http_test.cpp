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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/http.h"

namespace qiv::relay::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Reply {
  int status = 0;
  std::string head, body;
};

// One client connection that reads whole responses.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }

  std::optional<Reply> Read(int ms = 3000) {
    const auto deadline = Clock::now() + milliseconds(ms);
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Reply r;
    r.head = buf_.substr(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (const auto at = Lower(r.head).find("\r\ncontent-length: "); at != std::string::npos) {
      length = std::stoul(r.head.substr(at + 18));
    }
    while (buf_.size() < end + 4 + length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return r;
  }

  // True when the server closes the connection within `ms` with nothing more to say.
  bool Closed(int ms = 3000) {
    const auto deadline = Clock::now() + milliseconds(ms);
    while (buf_.empty()) {
      if (!Fill(deadline)) return eof_;
    }
    return false;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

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
    // Echoes what it was given; "/slow" takes a while.
    h.handle = [this](const Request& req, Response& res) {
      if (req.target == "/slow") std::this_thread::sleep_for(milliseconds(400));
      res.set_content(req.method + " " + req.target + " " + req.body, "text/plain");
    };
    h.refuse = [](int status, Response& res) { res.set_content("refused " + std::to_string(status), "text/plain"); };
    h.log = [this](const Request&, const Response&, double) { ++logged_; };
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

TEST_F(HttpServerTest, SlowAndIdleClientsTimeOutWithoutHoldingOthersUp) {
  Limits l = TestLimits();
  l.read_timeout = milliseconds(600);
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

}  // namespace
}  // namespace qiv::relay::http
