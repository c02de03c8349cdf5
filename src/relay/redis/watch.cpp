// The post watcher of watch.h: one subscriber connection, made anew after
// a pause whenever it fails or falls silent.
#include "relay/redis/watch.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "relay/redis/keys.h"

namespace qiv::relay::redis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWatchConnectTimeout = std::chrono::seconds(2);
constexpr auto kWatchCommandTimeout = std::chrono::seconds(5);
constexpr int kRetryMs = 500;
// A quiet link is checked with a PING; one silent for longer is dead (a
// server gone without a word) and is made anew.
constexpr auto kPingEvery = std::chrono::seconds(10);
constexpr auto kSilentAtMost = std::chrono::seconds(30);
// Recipients are agent ids; anything longer is not one of ours.
constexpr std::size_t kMaxPayload = 128;

}  // namespace

Watch::Watch(Target t, std::function<void(std::string_view)> posted, std::function<void()> missed)
    : t_(std::move(t)), posted_(std::move(posted)), missed_(std::move(missed)) {
  stop_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  thread_ = std::thread([this] { Run(); });
}

Watch::~Watch() {
  stopping_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_.get(), &one, sizeof one);
  thread_.join();
  crypto::Wipe(t_.password);
}

void Watch::Run() {
  while (Session() && Pause(kRetryMs)) {
  }
}

bool Watch::Pause(int ms) {
  pollfd p{stop_fd_.get(), POLLIN, 0};
  ::poll(&p, 1, ms);
  return !stopping_;
}

bool Watch::Session() {
  if (stopping_) return false;
  std::string why;
  Conn c = Connect(t_, kWatchConnectTimeout, kWatchCommandTimeout, why);
  if (!c) return true;
  const auto send = [&](const Cmd& cmd) { return Command(c.get(), cmd); };
  const std::string pattern = PostedChannel("*", t_.db);
  Reply sub = send({"PSUBSCRIBE", pattern});
  if (!sub || sub->type != REDIS_REPLY_ARRAY || sub->elements < 1 || Text(sub->element[0]) != "psubscribe") return true;
  // Posts made while no subscription stood went unheard.
  missed_();

  auto last_rx = Clock::now(), last_ping = last_rx;
  for (;;) {
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) return true;
      if (raw == nullptr) break;
      Reply r(static_cast<redisReply*>(raw));
      last_rx = Clock::now();
      // ["pmessage", pattern, channel, recipient]; a PING's "pong" only
      // shows the link lives.
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 4 && Text(r->element[0]) == "pmessage") {
        const std::string_view agent = Text(r->element[3]);
        if (!agent.empty() && agent.size() <= kMaxPayload) posted_(agent);
      }
    }
    pollfd p[2] = {{c->fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    ::poll(p, 2, 1000);
    if (stopping_) return false;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && redisBufferRead(c.get()) != REDIS_OK) return true;
    const auto now = Clock::now();
    if (now - last_rx > kSilentAtMost) return true;
    if (now - last_ping >= kPingEvery) {
      last_ping = now;
      if (redisAppendCommand(c.get(), "PING") != REDIS_OK) return true;
      int done = 0;
      while (done == 0) {
        if (redisBufferWrite(c.get(), &done) != REDIS_OK) return true;
      }
    }
  }
}

}  // namespace qiv::relay::redis
