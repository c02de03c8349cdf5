// A connection to a Redis server, as both the store's pool and the post
// watcher make it: where the server is (Target, from a redis:// URL), the
// owners of hiredis's objects, and the set-up every connection shares
// (connect and command timeouts, keep-alive, AUTH). Errors never name the
// password.
#pragma once

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique.h"

namespace qiv::relay::redis {

using Conn = base::UniquePtr<redisContext, redisFree>;
using Reply = base::UniquePtr<redisReply, freeReplyObject>;

// One command: its words, which must outlive the call.
using Cmd = std::vector<std::string_view>;

struct Target {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string user;
  std::string password;  // wiped by whoever holds it last
  // host:port, an IPv6 host in brackets.
  std::string Name() const;
};

// redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], percent escapes allowed in
// the credentials. Errors never repeat the URL: it may hold a password.
base::Result<Target> ParseRedisURL(std::string_view url);

timeval ToTimeval(std::chrono::milliseconds ms);

// A reply's text (string, status or error); empty for any other reply.
std::string_view Text(const redisReply* r);
bool IsError(const redisReply* r);

// Sends one command and waits for its reply; null when the connection failed.
Reply Command(redisContext* c, const Cmd& cmd);

// A failed call on `c` ran out of time; `err` is errno just after it.
// hiredis reports a socket timeout (SO_RCVTIMEO/SO_SNDTIMEO) as an I/O
// error whose errno is EAGAIN; newer versions have an error type of its own.
bool TimedOut(const redisContext* c, int err);

// A new connection to `t` with both timeouts and keep-alive set,
// authenticated when `t` has a password; null with `why` on failure.
Conn Connect(const Target& t, std::chrono::milliseconds connect_timeout, std::chrono::milliseconds command_timeout,
             std::string& why);

}  // namespace qiv::relay::redis
