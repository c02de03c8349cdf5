/*
 * Spawns a qiv-relay binary as a child process and polls its /healthz until it counts as ready.
 * The constructor calls Start, which leaves pid_ unset unless the relay answered, so ok(), Stop
 * and Kill can all go by pid_. The log and any sqlite file live in dir_, which outlasts a single
 * run: Restart finds both as the previous process left them.
 */
#include "support/relay_harness.h"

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
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qiv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One plain GET /healthz: its status, or 0 without an answer. No HTTP
// library, so that every test program can link this file.
int HealthStatus(int port, const std::string& base_path) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  int status = 0;
  {
    const std::string req = "GET " + base_path + "/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the relay has already closed into a failed send instead of a
    // SIGPIPE that would end the test program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[64] = {};
      // A relay that accepts but stays silent costs two seconds here, then counts as no answer.
      if (::poll(&p, 1, 2000) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        // Twelve bytes are the nine of "HTTP/1.1 " plus three digits, so "HTTP/1.1 503 ..." gives
        // 503. The zeroed last byte of buf ends the string for atoi.
        if (n >= 12 && std::strncmp(buf, "HTTP/1.1 ", 9) == 0) status = std::atoi(buf + 9);
      }
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

RelayProcess::RelayProcess(RelayOptions opts) : opts_(std::move(opts)), dir_(std::make_unique<TempDir>()) {
  // Another process can take the port between FreePort and the relay's bind, so a failed attempt
  // is repeated with a new one. After three failures the object still exists, with ok() false and
  // the last attempt's error_.
  for (int attempt = 0; attempt < 3 && !ok(); ++attempt) Start(true);
}

// Stop waits for the relay to exit before dir_ is destroyed, so the directory is not removed under
// a running process.
RelayProcess::~RelayProcess() { Stop(); }

std::string RelayProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + opts_.base_path; }

std::string RelayProcess::Log() const { return ReadFileOrEmpty(*dir_ / "relay.log"); }

std::string RelayProcess::StorePath() const { return opts_.sqlite ? *dir_ / "relay.db" : std::string(); }

bool RelayProcess::Start(bool new_port) {
  if (new_port) port_ = FreePort();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  // An explicit store wins over the sqlite flag, and memory: is what remains when neither is set.
  std::vector<std::string> args = {BinPath("qiv-relay"), "--listen", opts_.listen_host + ":" + std::to_string(port_),
                                   "--store", !opts_.store.empty() ? opts_.store
                                              : opts_.sqlite       ? "sqlite:" + StorePath()
                                                                   : "memory:"};
  if (!opts_.base_path.empty()) {
    args.push_back("--base-path");
    args.push_back(opts_.base_path);
  }
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());

  // The caller's QIV_RELAY_* settings must not leak into the relay under test.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QIV_RELAY_", 10) != 0) env.emplace_back(*e);
  }
  // Added after the filter, so a test can still set QIV_RELAY_* variables itself.
  for (const auto& [k, v] : opts_.env) env.push_back(k + "=" + v);
  // These pointers refer into args and env, so neither vector may change until the spawn is done.
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string log = *dir_ / "relay.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both streams open the file separately. O_APPEND keeps them from overwriting each other and
  // preserves the output of earlier starts.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // A test program may block signals on its threads; the relay needs its own defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    error_ = "spawn " + args[0] + ": " + std::strerror(rc);
    return false;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    // Checked before the health request so that a relay that dies at startup is reported at once
    // with its log. This waitpid also reaps it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      error_ = "qiv-relay exited early: " + Log();
      return false;
    }
    const int health = HealthStatus(port_, opts_.base_path);
    // With wait_healthy false a 503 is enough; 0, meaning no answer, never is.
    if (health == 200 || (health != 0 && !opts_.wait_healthy)) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // pid_ was not set, so Stop could not end this child later.
  KillAndReap(pid);
  error_ = "qiv-relay did not answer /healthz within 10s: " + Log();
  return false;
}

// Waits without a time limit after SIGTERM. A relay ended by that signal itself gives 128 + 15 =
// 143.
int RelayProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be reused by the system, so it must not be signalled again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RelayProcess::Kill() {
  if (pid_ <= 0) return;
  KillAndReap(pid_);
  pid_ = -1;
}

bool RelayProcess::Restart() {
  // Does nothing after Kill, so Restart also brings back a crashed relay.
  Stop();
  // The same port, so URLs a test holds stay valid; the old socket is
  // closed, and httplib sets SO_REUSEADDR.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start(false)) return true;
  }
  return false;
}

}  // namespace qiv::testing
