// Connection set-up shared by the pool and the watcher (conn.h).
#include "relay/redis/conn.h"

#include <cerrno>

namespace qiv::relay::redis {

// Opens a Redis connection in a fixed order (connect, command timeout, keep-alive, AUTH) and hands
// back an owning handle, or null with a reason. The helpers for sending a command, reading a
// reply's text and telling a timeout from other failures keep no state of their own.
std::string Target::Name() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

timeval ToTimeval(std::chrono::milliseconds ms) {
  // The remainder is scaled after the modulo, so microseconds stay below a million: 1500 ms gives
  // 1 s and 500000 us.
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

std::string_view Text(const redisReply* r) {
  if (r == nullptr || (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS && r->type != REDIS_REPLY_ERROR)) {
    return {};
  }
  // The view borrows the reply's buffer and must not outlive the reply.
  return {r->str, r->len};
}

bool IsError(const redisReply* r) { return r != nullptr && r->type == REDIS_REPLY_ERROR; }

Reply Command(redisContext* c, const Cmd& cmd) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (std::string_view w : cmd) {
    // Lengths travel beside the pointers, so a word may hold zero bytes and needs no terminator.
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  return Reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

bool TimedOut(const redisContext* c, int err) {
#ifdef REDIS_ERR_TIMEOUT
  if (c->err == REDIS_ERR_TIMEOUT) return true;
#endif
  return c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT);
}

Conn Connect(const Target& t, std::chrono::milliseconds connect_timeout, std::chrono::milliseconds command_timeout,
             std::string& why) {
  Conn c(redisConnectWithTimeout(t.host.c_str(), t.port, ToTimeval(connect_timeout)));
  // hiredis returns a context even when connecting failed, so both the pointer and err are
  // checked.
  if (!c || c->err) {
    why = c ? c->errstr : "cannot connect";
    return nullptr;
  }
  if (redisSetTimeout(c.get(), ToTimeval(command_timeout)) != REDIS_OK) {
    why = "cannot set a timeout";
    return nullptr;
  }
  (void)redisEnableKeepAlive(c.get());
  if (!t.password.empty()) {
    Reply r = t.user.empty() ? Command(c.get(), {"AUTH", t.password}) : Command(c.get(), {"AUTH", t.user, t.password});
    // A null reply means the connection broke; an error reply means the server refused.
    if (!r || IsError(r.get())) {
      why = r ? "the server refused the credentials" : std::string(c->errstr);
      return nullptr;
    }
  }
  return c;
}

}  // namespace qiv::relay::redis
