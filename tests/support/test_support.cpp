/*
 * Runs programs as child processes and collects their output and exit status, beside small helpers
 * for files and loopback sockets. Run and RunWithTerminal follow the same path: envStrings builds
 * the environment, posix_spawn starts the child, a poll loop drains its output to the end, and
 * waitpid fetches the status. The parent has to close its copies of the child's ends before that
 * loop, or the end of the output would never show. Setup failures throw, while a program's own
 * failure is reported in the result's status.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qiv::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so path_ is taken from
  // tmpl after the call.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qiv-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// This process's environment with the additions ("\x01unset" removes).
std::vector<std::string> envStrings(const std::map<std::string, std::string>& env) {
  // Merging through a map leaves one entry per name, so an addition replaces the inherited value
  // instead of standing beside it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // Splits at the first '=', so "A=b=c" is the name A with the value "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == "\x01unset") {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  return env_strings;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& stdin_data) {
  std::vector<std::string> env_strings = envStrings(env);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so they point into a copy that lives until the
  // function returns.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends; holding the write end of
  // its own input, it would never see that input end. The dup2 copies on 0, 1 and 2 do not carry
  // the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
    throw std::runtime_error("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  RunResult r;
  std::size_t written = 0;
  int in_fd = in[1];
  // Without input the pipe is closed at once, so the child reads end of file. Otherwise writes are
  // non-blocking: a blocked write here and a child blocked on a full output pipe would wait for
  // each other forever.
  if (stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  ::signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  // Ends when both outputs are closed, even if the child has not taken all its input.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      // Other events than POLLIN count too: a hang-up alone must still reach the read below, whose
      // 0 marks the stream as closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        // A write may be partial: if 65536 of 100000 bytes go through, the next round offers the
        // remaining 34464.
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error, such as EPIPE from a child that stopped reading, just ends the input. SIGPIPE
        // is ignored above so that it arrives as an error.
        if (w < 0 || written == stdin_data.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<std::size_t>(got));
      } else {
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 3 stays 3; death by SIGKILL (9) becomes 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Both outputs share one terminal, so their bytes arrive in r.out in the order written, and
  // r.err stays empty.
  TerminalRunResult t = RunWithTerminal(argv, env, {.in = false, .out = true, .err = true});
  RunResult r;
  r.status = t.status;
  r.out = std::move(t.tty);
  return r;
}

TerminalRunResult RunWithTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  OnTerminal on, const std::string& hangup_after, int limit_seconds) {
  std::vector<std::string> env_strings = envStrings(env);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Raw mode is set before the spawn, so it covers the program's first byte. It turns off echo and
  // the change of "\n" into "\r\n".
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  int out[2], err[2];
  // Both pipes are made even for streams that go to the terminal. Such a pipe has no writer once
  // the parent closes its end, so the loop sees it end at once.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, on.in ? slave : null_in, 0);
  posix_spawn_file_actions_adddup2(&fa, on.out ? slave : out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, on.err ? slave : err[1], 2);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) throw std::runtime_error("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(null_in);
  ::close(slave);
  ::close(out[1]);
  ::close(err[1]);

  TerminalRunResult r;
  // The same index picks a descriptor here and its buffer in dst; -1 marks a closed one.
  int fds_open[3] = {master, out[0], err[0]};
  std::string* dst[3] = {&r.tty, &r.out, &r.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  bool killed = false;
  for (;;) {
    pollfd fds[3];
    // Maps a poll slot back to its stream: with the terminal closed, slot 0 holds out[0] and
    // idx[0] is 1.
    int idx[3];
    nfds_t n = 0;
    for (int i = 0; i < 3; ++i) {
      if (fds_open[i] >= 0) {
        fds[n] = {fds_open[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (n == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After the kill the loop keeps reading, so output already written is still collected.
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // The floor of 100 ms matters past the deadline, when left is zero or negative: poll would
    // take a negative timeout as no limit, and zero would spin.
    if (::poll(fds, n, static_cast<int>(std::max<long long>(left.count(), 100))) < 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = idx[k];
      char buf[65536];
      const ssize_t got = ::read(fds_open[i], buf, sizeof buf);
      // On Linux, reading a terminal whose other side is fully closed fails with EIO instead of
      // returning 0, so an error other than EINTR also counts as the end.
      if (got > 0) {
        // Text accumulates across reads, so hangup_after is found even when it arrives in two
        // pieces.
        dst[i]->append(buf, static_cast<std::size_t>(got));
      } else if (!(got < 0 && errno == EINTR)) {
        ::close(fds_open[i]);
        fds_open[i] = -1;
      }
    }
    // Hung up: the program reads the end of its input.
    if (fds_open[0] >= 0 && !hangup_after.empty() && r.tty.find(hangup_after) != std::string::npos) {
      ::close(fds_open[0]);
      // Takes the terminal out of later polls and keeps the hang-up from happening twice; r.tty
      // gets nothing more.
      fds_open[0] = -1;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  // The mode applies when the file is created, and less the umask; an existing file is truncated
  // and keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) throw std::runtime_error("write");
  ::close(fd);
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type and keeps setuid, setgid and sticky bits: 0100600 becomes 0600.
  return static_cast<int>(st.st_mode & 07777);
}

// Follows symbolic links, so a dangling link counts as absent.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string BinPath(const std::string& name) { return std::string(QIV_BIN_DIR) + "/" + name; }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still 0, which asks the kernel to choose a port; getsockname then reads the choice
  // back. The socket never listens, so closing it frees the port for the caller.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}


int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With nothing listening, the connect is refused and the caller gets -1. On success the caller
  // owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pid must be a child of this process that has not been reaped yet. kill gives 0 and -1 a
// wider meaning, a whole group or every process it may signal, so callers check first.
void KillAndReap(int pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace qiv::testing
