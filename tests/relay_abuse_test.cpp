// The real relay under slow and greedy clients: its memory stays within
// the buffer budget plus a small constant, trickling clients are cut, and
// everyone else is answered meanwhile.
#include <gtest/gtest.h>

#include <chrono>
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
  void SetUp() override {
    testing::RelayOptions opts;
    opts.sqlite = true;
    opts.args = {"--max-blob", "2MiB", "--max-buffered", std::to_string(kBudget), "--threads", "2"};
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
  std::pair<int, double> Fetch(const std::string& target) {
    const auto t0 = Clock::now();
    RawClient c(relay_->port());
    c.Send(Get(target));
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

  // While attackers hold on, normal clients are answered quickly.
  void ExpectOthersServed() {
    for (const std::string& target : std::vector<std::string>{"/healthz", "/v1/shares/" + small_}) {
      const auto [status, ms] = Fetch(target);
      EXPECT_EQ(status, 200) << target;
      EXPECT_LT(ms, 1000) << target;
    }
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
  ExpectOthersServed();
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
  ExpectOthersServed();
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

}  // namespace
}  // namespace qiv::relay
