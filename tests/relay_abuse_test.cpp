// The real relay under slow and greedy clients: its memory stays within
// the buffer budget plus a small constant, trickling clients are cut (and
// reset, leaving nothing queued), no few clients can take every connection
// or all of the budget, and everyone else is answered meanwhile.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "support/raw_client.h"
#include "support/relay_harness.h"

namespace qiv::relay {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::RawClient;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBudget = 32 * kMiB;
// Room for what is not buffered bodies or answers: thread stacks touched
// under load, allocator slack, the store's page cache.
constexpr std::size_t kConstant = 24 * kMiB;

// A blob body with `n` bytes of age-like ciphertext.
std::string BlobBody(std::size_t n) {
  std::string file = "age-encryption.org/v1\n";
  file.resize(n, 'x');
  return R"({"burn_after_read":false,"ciphertext":")" + base::Base64Std(base::AsBytes(file)) + R"(","ttl_seconds":600})";
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM").
std::size_t ProcBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// A sanitizer's allocator keeps freed memory in quarantine and adds shadow
// memory: the relay's resident size says nothing then (the relay binary is
// built the same way as this test).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class RelayAbuseTest : public ::testing::Test {
 protected:
  // The relay's flags; here one client may take all of the budget, so that
  // a single test client can fill it.
  virtual std::vector<std::string> Args() {
    return {"--max-blob", "2MiB", "--max-buffered", std::to_string(kBudget), "--max-peer-buffered",
            std::to_string(kBudget), "--threads", "2"};
  }

  void SetUp() override {
    testing::RelayOptions opts;
    opts.sqlite = true;
    opts.args = Args();
    relay_ = std::make_unique<testing::RelayProcess>(opts);
    ASSERT_TRUE(relay_->ok()) << relay_->error();
    // A small share for the normal clients, and the first allocations done.
    small_ = Share(1000);
    ASSERT_FALSE(small_.empty());
    ASSERT_EQ(Fetch("/v1/shares/" + small_).first, 200);
  }

  // Stores a share of n bytes; its id.
  std::string Share(std::size_t n) {
    RawClient c(relay_->port());
    c.Send(Post("/v1/shares", BlobBody(n)));
    auto r = c.Read(10'000);
    if (!r || r->status != 201) return "";
    return base::JsonParse(r->body)->at("id").get<std::string>();
  }

  // The status of a normal request and how long its answer took.
  std::pair<int, double> Fetch(const std::string& target, const std::string& request = "") {
    const auto t0 = Clock::now();
    RawClient c(relay_->port());
    c.Send(request.empty() ? Get(target) : request);
    auto r = c.Read(5000);
    return {r ? r->status : 0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
  }

  // Peak memory is measured from here.
  std::size_t Baseline() {
    std::this_thread::sleep_for(milliseconds(200));
    std::ofstream("/proc/" + std::to_string(relay_->pid()) + "/clear_refs") << "5";
    return ProcBytes(relay_->pid(), "VmRSS");
  }
  std::size_t Peak() { return ProcBytes(relay_->pid(), "VmHWM"); }

  // While attackers hold on, normal clients are answered quickly, and
  // /healthz tells whether the budget still has room for a large body.
  enum class Room { kSome, kNone, kEither };
  void ExpectOthersServed(Room room = Room::kSome) {
    ExpectSmallReadServed();
    const auto [status, body] = HealthNow();
    const bool full = status == 503 && body == R"({"error":"buffer budget saturated"})";
    if (room == Room::kSome || (room == Room::kEither && !full)) {
      EXPECT_EQ(status, 200) << body;
    } else {
      EXPECT_TRUE(full) << status << " " << body;
    }
  }

  // A small share read, answered at once.
  void ExpectSmallReadServed() {
    const auto [status, ms] = Fetch("/v1/shares/" + small_);
    EXPECT_EQ(status, 200);
    EXPECT_LT(ms, 1000);
  }

  // /healthz's status and body, answered within a second.
  std::pair<int, std::string> HealthNow() {
    const auto t0 = Clock::now();
    RawClient c(relay_->port());
    c.Send(Get("/healthz"));
    auto r = c.Read(5000);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  std::unique_ptr<testing::RelayProcess> relay_;
  std::string small_;
};

TEST_F(RelayAbuseTest, StalledUploadsAreHeldWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << "memory figures are meaningless under a sanitizer";
  const std::size_t base = Baseline();
  // Each declares a 2 MiB blob's body and sends half of it: only as many as
  // the budget holds are taken, the rest are refused from their heads.
  const std::string request = Post("/v1/shares", BlobBody(2 * kMiB - 100));
  const std::string half = request.substr(0, request.size() / 2);
  std::vector<std::unique_ptr<RawClient>> stalled;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawClient>(relay_->port()));
    stalled.back()->Send(half);
    if (auto r = stalled.back()->Read(100)) refused += r->status == 503;
  }
  const int admitted = 40 - refused;
  EXPECT_GE(refused, 20);
  EXPECT_LE(static_cast<std::size_t>(admitted) * (request.size() / 4 * 3) / 2, kBudget);
  ExpectOthersServed(Room::kNone);
  const std::size_t peak = Peak();
  std::cout << "relay memory: base " << base / kMiB << " MiB, peak " << peak / kMiB << " MiB\n";
  EXPECT_LT(peak, base + kBudget + kConstant) << "base " << base / kMiB << " MiB, peak " << peak / kMiB << " MiB";

  // Once they are gone, their memory is given back.
  stalled.clear();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(ProcBytes(relay_->pid(), "VmRSS"), base + 8 * kMiB);
  ExpectOthersServed();
}

TEST_F(RelayAbuseTest, ReadersThatNeverReadAreHeldWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << "memory figures are meaningless under a sanitizer";
  const std::string big = Share(2 * kMiB - 100);
  ASSERT_FALSE(big.empty());
  const std::size_t base = Baseline();
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 60; ++i) {
    readers.push_back(std::make_unique<RawClient>(relay_->port()));
    readers.back()->Send(Get("/v1/shares/" + big));
  }
  std::this_thread::sleep_for(milliseconds(500));
  ExpectOthersServed(Room::kEither);
  const std::size_t peak = Peak();
  std::cout << "relay memory: base " << base / kMiB << " MiB, peak " << peak / kMiB << " MiB\n";
  EXPECT_LT(peak, base + kBudget + kConstant) << "base " << base / kMiB << " MiB, peak " << peak / kMiB << " MiB";
}

TEST_F(RelayAbuseTest, DeeplyNestedBodiesAreRefusedWithoutBuildingThem) {
  const std::string nested(2 * kMiB, '[');
  const std::string with_ciphertext = BlobBody(1000).substr(0, BlobBody(1000).size() - 1) + ",\"x\":" + nested + "}";
  for (const std::string& body : {nested, with_ciphertext}) {
    const std::size_t base = Baseline();
    RawClient c(relay_->port());
    c.Send(Post("/v1/shares", body));
    auto r = c.Read(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(r->body.find("not a flat JSON object"), std::string::npos) << r->body;
    // The body itself, a copy or two of it, and nothing like a tree.
    if (!kSanitized) {
      EXPECT_LT(Peak(), base + 3 * body.size() + 8 * kMiB);
    }
  }
  ExpectOthersServed();
}

TEST_F(RelayAbuseTest, TricklingUploadsAreCut) {
  // A byte every 200 ms restarts no clock that matters: the minimum rate
  // (1 KiB/s over 5 s windows) cuts the connection.
  RawClient trickle(relay_->port());
  trickle.Send("POST /v1/shares HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{");
  const auto t0 = Clock::now();
  bool cut = false;
  while (!cut && Clock::now() - t0 < std::chrono::seconds(15)) {
    trickle.Send("\"");
    cut = trickle.Closed(200);
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(4));
  ExpectOthersServed();
}

// The relay's sockets to the given client addresses that still hold data
// queued for them, as `ss` lists them: "STATE PEER SEND-Q" each.
std::vector<std::string> RelaySockets(int port, const std::vector<std::string>& peers) {
  const std::string cmd = "ss -Htn state connected '( sport = :" + std::to_string(port) + " )' 2>&1";
  std::vector<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"cannot run ss"};
  std::array<char, 512> line;
  while (std::fgets(line.data(), line.size(), p) != nullptr) {
    std::istringstream in(line.data());
    std::string state, recv_q, send_q, local, peer;
    in >> state >> recv_q >> send_q >> local >> peer;
    for (const std::string& a : peers) {
      if (peer.starts_with(a + ":") && send_q != "0") out.push_back(state + " " + peer + " " + send_q);
    }
  }
  ::pclose(p);
  return out;
}

// The attacks at the default limits and ratios, scaled down 16 times: the
// budget of 512 MiB to 32 MiB, the largest blob of 16 MiB to 1 MiB (its
// body from about 22 MB to 1.4 MB), with the minimum rates as they are.
class RelayUnderAttackTest : public RelayAbuseTest {
 protected:
  static constexpr std::size_t kBlob = kMiB;
  std::vector<std::string> Args() override {
    return {"--max-blob", "1MiB", "--max-buffered", std::to_string(kBudget), "--threads", "2"};
  }
  // Client addresses of their own for the attackers.
  static std::string Attacker(int i) { return "127.0.0." + std::to_string(10 + i); }
};

TEST_F(RelayUnderAttackTest, TricklingUploadsLeaveRoomForSmallOnes) {
  // Attackers from 13 addresses send most of a large body each until the
  // relay refuses one for want of room, then bodies of halving sizes down
  // to 64 bytes to take whatever room is left. The large ones trickle on at
  // 1.4 KiB/s, above the minimum rate; the small ones a byte a second.
  struct Held {
    std::unique_ptr<RawClient> c;
    std::string rest;
    std::size_t per_second;
  };
  std::vector<Held> held;
  // False when the relay refused it at once.
  const auto attack = [&](int i, const std::string& request, std::size_t tail, std::size_t per_second) {
    held.push_back({std::make_unique<RawClient>(relay_->port(), Attacker(i % 13).c_str()),
                    request.substr(request.size() - tail), per_second});
    held.back().c->Send(request.substr(0, request.size() - tail));
    if (auto r = held.back().c->Read(100)) {
      EXPECT_EQ(r->status, 503);
      held.pop_back();
      return false;
    }
    return true;
  };
  auto last = Clock::now();
  const auto trickle = [&] {
    if (Clock::now() - last < std::chrono::seconds(1)) return;
    last = Clock::now();
    for (auto& h : held) {
      const std::size_t n = std::min(h.per_second, h.rest.size());
      h.c->Send(h.rest.substr(0, n));
      h.rest.erase(0, n);
    }
  };
  bool refused = false;
  const std::string large = Post("/v1/shares", BlobBody(kBlob - 100));
  for (int i = 0; i < 40 && !refused; ++i) {
    trickle();
    refused = !attack(i, large, 64 << 10, 1434);
  }
  ASSERT_TRUE(refused);
  for (std::size_t size = kBlob, i = 0; size >= 64; size /= 2, ++i) {
    trickle();
    attack(static_cast<int>(i), Post("/v1/shares", std::string(size, 'x')), size / 2, 1);
  }

  const std::string small = Post("/v1/shares", BlobBody(54));
  for (int second = 0; second < 7; ++second) {
    SCOPED_TRACE("second " + std::to_string(second));
    const auto t0 = Clock::now();
    trickle();
    EXPECT_EQ(Fetch("/v1/shares", small).first, 201);
    ExpectSmallReadServed();
    const auto health = HealthNow();
    EXPECT_EQ(health.first, 503);
    EXPECT_EQ(health.second, R"({"error":"buffer budget saturated"})");
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1010));
  }
  held.clear();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(HealthNow().first, 200);
}

TEST_F(RelayUnderAttackTest, SlowReadersAreCutAndResetLeavingNothingQueued) {
  const std::string big = Share(kBlob - 100);
  ASSERT_FALSE(big.empty());
  // 24 readers from 12 addresses ask for the large share and read nothing;
  // their receive buffers are small, so the answers queue on the relay's side.
  std::vector<std::unique_ptr<RawClient>> readers;
  std::vector<std::string> addresses;
  for (int i = 0; i < 24; ++i) {
    readers.push_back(std::make_unique<RawClient>(relay_->port(), Attacker(i % 12).c_str(), 4096));
    readers.back()->Send(Get("/v1/shares/" + big));
    if (i < 12) addresses.push_back(Attacker(i));
  }
  const std::string small = Post("/v1/shares", BlobBody(54));
  const auto t0 = Clock::now();
  std::vector<std::string> left;
  bool queued = false;
  do {
    EXPECT_EQ(Fetch("/v1/shares", small).first, 201);
    ExpectSmallReadServed();
    left = RelaySockets(relay_->port(), addresses);
    queued = queued || !left.empty();
    std::this_thread::sleep_for(milliseconds(500));
  } while ((!queued || !left.empty()) && Clock::now() - t0 < std::chrono::seconds(25));
  EXPECT_TRUE(queued) << "the answers queued on the relay's side before they were cut";
  std::string listing;
  for (const std::string& s : left) listing += s + "\n";
  EXPECT_TRUE(left.empty()) << "still queued on the relay's side:\n" << listing;
  // Each reader was refused for want of room (its peer's share holds one
  // such answer), or finds its connection reset, not its answer.
  int reset = 0;
  for (auto& r : readers) {
    if (auto a = r->Read(1000)) {
      EXPECT_EQ(a->status, 503);
    } else {
      ++reset;
    }
  }
  EXPECT_GE(reset, 12);
}

TEST_F(RelayUnderAttackTest, TransfersMustKeepTheirAverageRateWhenTheBudgetIsFull) {
  // Most of a body fast, then 2 KiB/s: above the minimum rate of every
  // window, far below an average rate of 256 KiB/s. Alone it keeps going
  // (an honest slow link); once a second such body fills the budget, the
  // average is enforced.
  relay_.reset();
  testing::RelayOptions opts;
  opts.args = {"--max-blob", "1MiB", "--max-buffered", "3MiB", "--max-peer-buffered", "3MiB",
               "--min-average-rate", "256KiB", "--threads", "2"};
  relay_ = std::make_unique<testing::RelayProcess>(opts);
  ASSERT_TRUE(relay_->ok()) << relay_->error();
  const std::string request = Post("/v1/shares", BlobBody(kBlob - 100));
  constexpr std::size_t kFast = 1'300'000;
  ASSERT_LT(kFast + 40 * 2048, request.size());
  RawClient upload(relay_->port(), Attacker(0).c_str());
  upload.Send(request.substr(0, kFast));
  std::size_t at = kFast;
  const auto trickle_until = [&](Clock::time_point end) {
    bool cut = false;
    while (!cut && Clock::now() < end) {
      upload.Send(request.substr(at, 2048));
      at += 2048;
      cut = upload.Closed(1000);
    }
    return cut;
  };
  EXPECT_FALSE(trickle_until(Clock::now() + std::chrono::seconds(8))) << "cut while the budget had room";
  EXPECT_EQ(HealthNow().first, 200);
  RawClient other(relay_->port(), Attacker(1).c_str());
  other.Send(request.substr(0, kFast));
  const auto t0 = Clock::now();
  EXPECT_TRUE(trickle_until(t0 + std::chrono::seconds(15)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(12));
}

TEST_F(RelayUnderAttackTest, OneAddressCannotTakeEveryConnection) {
  relay_.reset();
  testing::RelayOptions opts;
  opts.args = {"--max-connections", "64", "--max-peer-connections", "16", "--head-timeout", "1s", "--threads", "2"};
  relay_ = std::make_unique<testing::RelayProcess>(opts);
  ASSERT_TRUE(relay_->ok()) << relay_->error();
  // 64 partial heads from one address: 16 are taken, the rest turned away.
  std::vector<std::unique_ptr<RawClient>> partial;
  int turned_away = 0;
  for (int i = 0; i < 64; ++i) {
    partial.push_back(std::make_unique<RawClient>(relay_->port(), "127.0.0.2"));
    partial.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  }
  for (auto& c : partial) {
    if (auto r = c->Read(300)) {
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->body, R"({"error":"too many connections"})");
      ++turned_away;
    }
  }
  EXPECT_EQ(turned_away, 48);
  const auto health = HealthNow();
  EXPECT_EQ(health.first, 200) << health.second;
  // The head deadline cuts the partial heads soon.
  const auto t0 = Clock::now();
  for (auto& c : partial) EXPECT_TRUE(c->Closed(5000));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

TEST_F(RelayUnderAttackTest, ATrustedProxyNamesTheClient) {
  relay_.reset();
  testing::RelayOptions opts;
  opts.args = {"--max-blob", "1MiB", "--max-peer-buffered", "3MiB", "--trusted-proxy", "127.0.0.3",
               "--max-peer-connections", "4", "--threads", "2"};
  relay_ = std::make_unique<testing::RelayProcess>(opts);
  ASSERT_TRUE(relay_->ok()) << relay_->error();
  // The proxy's connections carry many clients: not capped by address.
  std::vector<std::unique_ptr<RawClient>> proxy;
  for (int i = 0; i < 8; ++i) {
    proxy.push_back(std::make_unique<RawClient>(relay_->port(), "127.0.0.3"));
    proxy.back()->Send(Get("/healthz"));
    auto r = proxy.back()->Read(5000);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  // A client the proxy names holds two large bodies (2.8 MB of its 3 MiB
  // share); a third is refused from its head when it is that client's.
  const std::string request = Post("/v1/shares", BlobBody(kBlob - 100));
  const std::size_t head = request.find("\r\n\r\n") + 2;
  const auto from = [&](const std::string& header) {
    return request.substr(0, head) + header + "\r\n" + request.substr(head);
  };
  std::vector<std::unique_ptr<RawClient>> holding;
  for (int i = 0; i < 2; ++i) {
    holding.push_back(std::make_unique<RawClient>(relay_->port(), "127.0.0.3"));
    const std::string r = from("X-Real-IP: 10.0.0.1");
    holding.back()->Send(r.substr(0, r.size() - 1000));
  }
  std::this_thread::sleep_for(milliseconds(300));
  struct Case {
    const char* from;
    std::string header;
    int status;  // 0: taken in (and answered 201 once all is sent)
  };
  const Case cases[] = {
      {"127.0.0.3", "X-Real-IP: 10.0.0.1", 503},
      {"127.0.0.3", "X-Real-IP: 10.0.0.2", 0},
      // Not the header the relay trusts (X-Real-IP by default): the
      // request is the proxy's own, whose share is free.
      {"127.0.0.3", "X-Forwarded-For: 6.6.6.6, 10.0.0.1", 0},
      {"127.0.0.4", "X-Real-IP: 10.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.header);
    RawClient cli(relay_->port(), c.from);
    const std::string r = from(c.header);
    const std::size_t body_start = r.find("\r\n\r\n") + 4;
    cli.Send(r.substr(0, body_start + 1000));
    auto early = cli.Read(500);
    if (c.status != 0) {
      ASSERT_TRUE(early);
      EXPECT_EQ(early->status, c.status);
      continue;
    }
    EXPECT_FALSE(early);
    cli.Send(r.substr(body_start + 1000));
    auto done = cli.Read(10'000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 201) << done->body;
  }
}

}  // namespace
}  // namespace qiv::relay
