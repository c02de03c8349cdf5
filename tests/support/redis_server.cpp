/*
 * Runs a real redis-server as a child process for tests. Start spawns it and sends PING through
 * Command until it answers; only then does pid_ stay set, and ok() rests on that. Kill clears pid_
 * again, and Restart repeats Start with the port and directory unchanged.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace qiv::testing {

RedisServer::RedisServer(bool append_only) : append_only_(append_only), dir_(std::make_unique<TempDir>()) {
  if (!Installed()) {
    error_ = std::string(kRedisServer) + " is not installed";
    return;
  }
  port_ = FreePort();
  // The server binds the port only later, and another process may have taken it by then, so each
  // failed start is followed by a new choice.
  for (int attempt = 0; attempt < 3 && !Start(); ++attempt) port_ = FreePort();
}

RedisServer::~RedisServer() { Kill(); }

bool RedisServer::Installed() { return ::access(kRedisServer, X_OK) == 0; }

bool RedisServer::Start() {
  std::vector<std::string> args = {kRedisServer, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--dir", dir_->path(), "--daemonize", "no",
                                   "--logfile", *dir_ / "redis.log"};
  if (append_only_) {
    args.insert(args.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  } else {
    args.insert(args.end(), {"--appendonly", "no"});
  }
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's blocked signals, even across exec; the empty mask gives the
  // server a normal start.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error_ = std::string("spawn redis-server: ") + std::strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // This also reaps a child that has exited, so the early return has nothing left to kill.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      error_ = "redis-server exited early: " + ReadFileOrEmpty(*dir_ / "redis.log");
      return false;
    }
    pid_ = pid;
    if (Command("PING") == "+PONG") return true;
    pid_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  KillAndReap(pid);
  error_ = "redis-server did not answer PING within 10s";
  return false;
}

// Each call opens its own connection, so a SELECT does not carry over to the next. A bulk reply
// yields only its length line, such as "$3".
std::string RedisServer::Command(const std::string& line) const {
  const int fd = ConnectLoopback(port_);
  if (fd < 0) return "";
  std::string out;
  {
    const std::string req = line + "\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      while (out.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

void RedisServer::Kill() {
  // Makes a second Kill harmless and keeps -1 from KillAndReap: to kill(2) that means every
  // process the user may signal.
  if (pid_ <= 0) return;
  KillAndReap(pid_);
  pid_ = -1;
}

bool RedisServer::Restart() {
  Kill();
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Keeps the port, unlike the constructor, so URLs already handed out stay valid.
    if (Start()) return true;
    // The port may linger a moment after the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

RedisServer* SharedRedis(std::string* why) {
  static RedisServer* server = [] {
    // Never destroyed by static teardown order: killed at exit instead.
    auto* s = new RedisServer();
    std::atexit([] {
      if (RedisServer* p = SharedRedis(nullptr)) p->Kill();
    });
    return s;
  }();
  // A failed first start is not tried again. A test that kills the shared server must restart it,
  // or later callers get null.
  if (!server->ok()) {
    if (why != nullptr) *why = server->error();
    return nullptr;
  }
  return server;
}

}  // namespace qiv::testing
