// The connection pool and its breaker (pool.h).
#include "relay/redis/pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <iostream>

#include "crypto/crypto.h"
#include "relay/store.h"

namespace qiv::relay::redis {

using base::Fail;
using base::Result;

namespace {

// After a command timed out, a PING on a new connection must answer within
// this, or the server is taken for gone.
constexpr auto kCheckTimeout = std::chrono::milliseconds(1000);
// Once the server is found unreachable, calls fail at once for this long,
// and then while one of them tries a connection, instead of each waiting on
// its own connect or timeout.
constexpr auto kRetryConnectAfter = std::chrono::milliseconds(200);
// Above the relay's request threads, so they seldom wait for one.
constexpr std::size_t kMaxConnections = 64;
// hiredis keeps its read buffer, as large as the largest reply, until the
// next read on that connection: one that carried more than this is closed
// rather than pooled, so idle connections hold no blob-sized buffers
// outside the relay's buffer budget.
constexpr std::size_t kPooledReplyMax = 1 << 20;

// The bytes of a reply's strings, nested ones included.
std::size_t ReplyBytes(const redisReply* r) {
  std::size_t n = r->len > 0 ? static_cast<std::size_t>(r->len) : 0;
  for (std::size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; ++i) n += ReplyBytes(r->element[i]);
  return n;
}

void Log(const std::string& line) {
  const std::string text = "qiv-relay: " + line + "\n";
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

// An idle connection whose server has closed it (a restart) reads as
// end of file; anything else waiting on it is unexpected too.
bool Alive(redisContext* c) {
  char b;
  const ssize_t n = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string NoAnswer() { return "no answer within " + std::to_string(kCommandTimeout.count()) + " ms"; }

// A failure once the commands were on their way: the server may have run
// them and its answer been lost, so the caller must not take it for a write
// that never happened.
base::Error MayHaveWritten(const std::string& why) {
  return base::Error::Wrap(why, base::Error("", &kMayHaveWritten), &kStoreUnavailable);
}

}  // namespace

Pool::Pool(Target t, std::string name, Ready ready) : t_(std::move(t)), name_(std::move(name)), ready_(std::move(ready)) {}

Pool::~Pool() { crypto::Wipe(t_.password); }

Result<std::vector<Reply>> Pool::Run(const std::vector<Cmd>& cmds, bool retry_safe) {
  for (int attempt = 0;; ++attempt) {
    auto loan = Take();
    if (!loan) return std::unexpected(loan.error());
    redisContext* c = loan->conn.get();
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    bool ok = true;
    for (const Cmd& cmd : cmds) {
      argv.clear();
      lens.clear();
      for (std::string_view w : cmd) {
        argv.push_back(w.data());
        lens.push_back(w.size());
      }
      if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
        ok = false;
        break;
      }
    }
    std::vector<Reply> replies;
    int err = 0;
    for (std::size_t i = 0; ok && i < cmds.size(); ++i) {
      void* raw = nullptr;
      errno = 0;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        err = errno;
        ok = false;
        break;
      }
      replies.emplace_back(static_cast<redisReply*>(raw));
    }
    if (ok) {
      std::size_t bytes = 0;
      for (const Reply& r : replies) bytes += ReplyBytes(r.get());
      if (bytes > kPooledReplyMax) {
        Retire(std::move(*loan));
      } else {
        Give(std::move(*loan), false);
      }
      return replies;
    }
    const bool timed_out = TimedOut(c, err);
    const std::string why = timed_out ? NoAnswer() : c->errstr;
    const bool was_idle = !loan->fresh;
    if (timed_out) {
      // One slow command (a large reply on a slow link) is not a server
      // gone: only when a new connection's PING goes unanswered too. Its
      // connection is closed (a reply may still be on its way), the
      // others are kept, and the command is not tried again (a write
      // may have been done).
      const bool gone = !ServerAnswers();
      if (gone) {
        Give(std::move(*loan), true);
        std::lock_guard lock(mu_);
        GoneLocked(why);
      } else {
        Retire(std::move(*loan));
      }
      return Fail(MayHaveWritten(name_ + ": " + why));
    }
    // A server that failed a connection just made is taken for gone. An
    // idle connection may only have outlived its server's restart: the
    // commands go once more on a new one.
    const bool gone = !was_idle;
    Give(std::move(*loan), true);
    if (gone) {
      std::lock_guard lock(mu_);
      GoneLocked(why);
    }
    if (retry_safe && was_idle && attempt == 0 && !gone) continue;
    return Fail(MayHaveWritten(name_ + ": " + why));
  }
}

Result<Pool::ConnLoan> Pool::Take() {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + kCommandTimeout;
  for (;;) {
    // The breaker is open: fail at once, unless it is this call's turn
    // to try the server again.
    const bool probe = down_ && !probing_ && Clock::now() >= down_until_;
    if (down_ && !probe) return Fail(base::Error(name_ + ": " + down_why_, &kStoreUnavailable));
    while (!probe && !idle_.empty()) {
      Conn c = std::move(idle_.back());
      idle_.pop_back();
      if (Alive(c.get())) return ConnLoan{std::move(c), false, gen_};
      --open_;
    }
    if (open_ < kMaxConnections) {
      ++open_;
      probing_ = probing_ || probe;
      const std::uint64_t gen = gen_;
      lock.unlock();
      std::string why;
      Conn c = Open(why);
      lock.lock();
      if (probe) probing_ = false;
      if (c) {
        if (down_) {
          down_ = false;
          Log(name_ + " is back");
        }
        return ConnLoan{std::move(c), true, gen};
      }
      --open_;
      GoneLocked(why);
      cv_.notify_one();
      return Fail(base::Error(name_ + ": " + why, &kStoreUnavailable));
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= kMaxConnections) {
      return Fail(base::Error(name_ + ": no free connection", &kStoreUnavailable));
    }
  }
}

// Back to the pool, or closed when it failed. A failure most likely hit
// every idle connection too (the server went away): they are closed, and
// those in use now are closed when they come back.
void Pool::Give(ConnLoan loan, bool failed) {
  std::vector<Conn> closing;
  {
    std::lock_guard lock(mu_);
    if (failed) {
      ++gen_;
      open_ -= idle_.size();
      closing = std::move(idle_);
      idle_.clear();
    }
    if (failed || loan.gen != gen_) {
      --open_;
      closing.push_back(std::move(loan.conn));
    } else {
      idle_.push_back(std::move(loan.conn));
    }
  }
  // A failure frees many slots at once.
  if (failed) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

// The server is unreachable: calls fail at once for a while. Logged when
// it was thought up.
void Pool::GoneLocked(const std::string& why) {
  down_until_ = Clock::now() + kRetryConnectAfter;
  down_why_ = why;
  if (!down_) {
    down_ = true;
    Log(name_ + " is unreachable (" + why + "); requests that need it get 503 until it answers again");
  }
}

// Whether the server answers a PING on a new connection within
// kCheckTimeout (any reply will do: a refusal for want of AUTH is an
// answer). One call checks at a time; the others take the server for
// up meanwhile, since the one checking opens the breaker if it is not.
bool Pool::ServerAnswers() {
  {
    std::lock_guard lock(mu_);
    if (checking_ || down_) return !down_;
    checking_ = true;
  }
  Conn c(redisConnectWithTimeout(t_.host.c_str(), t_.port, ToTimeval(kConnectTimeout)));
  bool answers = false;
  if (c && c->err == 0 && redisSetTimeout(c.get(), ToTimeval(kCheckTimeout)) == REDIS_OK) {
    Reply r(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
    answers = r != nullptr;
  }
  std::lock_guard lock(mu_);
  checking_ = false;
  return answers;
}

// Closes a connection that worked, without touching the others.
void Pool::Retire(ConnLoan loan) {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_one();
  loan.conn.reset();
}

// A new connection, authenticated, on its database, answering, and made
// ready by the store. `why` names the failure, never the password.
Conn Pool::Open(std::string& why) {
  Conn c = Connect(t_, kConnectTimeout, kCommandTimeout, why);
  if (!c) return nullptr;
  if (t_.db != 0) {
    const std::string db = std::to_string(t_.db);
    Reply r = Command(c.get(), {"SELECT", db});
    if (!r || IsError(r.get())) {
      why = r ? "no database " + db : std::string(c->errstr);
      return nullptr;
    }
  }
  // Connecting proves little (a paused server's kernel still accepts):
  // the server must answer.
  errno = 0;
  if (Reply r = Command(c.get(), {"PING"}); !r || IsError(r.get())) {
    const int err = errno;
    why = r ? "PING refused: " + std::string(Text(r.get()).substr(0, 120))
            : TimedOut(c.get(), err) ? NoAnswer()
                                     : std::string(c->errstr);
    return nullptr;
  }
  if (ready_ && !ready_(c.get(), why)) return nullptr;
  return c;
}

}  // namespace qiv::relay::redis
