// Drives one `qiv mcp` session: initialize, then COUNT tools/call requests
// of TOOL with ARGS (JSON text), at most IN_FLIGHT unanswered (0: all sent
// at once, pipelined, from a second thread so that answers are read
// meanwhile). Prints calls per second over the calls alone, and the
// server's peak resident memory and CPU time. Every request line is made
// before the clock starts, so the driver's own work is writing and reading.
// ERA "stateless" skips initialize and sends each call with the _meta of
// revision 2026-07-28 (its revision, client and capabilities) instead;
// "handshake", the default, is the initialize handshake.
//   mcp_drive QIV TOOL ARGS COUNT IN_FLIGHT [ERA]
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

int in_fd = -1, out_fd = -1;
std::string buf;

bool WriteAll(const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::write(in_fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The next answer line, or "" at the end of output.
std::string ReadLine() {
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    char chunk[1 << 16];
    const ssize_t n = ::read(out_fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: mcp_drive QIV TOOL ARGS COUNT IN_FLIGHT [handshake|stateless]\n");
    return 2;
  }
  const std::string tool = argv[2], args = argv[3], era = argc == 7 ? argv[6] : "handshake";
  if (era != "handshake" && era != "stateless") {
    std::fprintf(stderr, "mcp_drive: unknown era %s\n", era.c_str());
    return 2;
  }
  const bool stateless = era == "stateless";
  const int count = std::atoi(argv[4]), in_flight = std::atoi(argv[5]);
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char mcp[] = "mcp";
  char* child_argv[] = {argv[1], mcp, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[1], &fa, nullptr, child_argv, environ) != 0) return 1;
  ::close(in[0]);
  ::close(out[1]);
  in_fd = in[1];
  out_fd = out[0];

  if (!stateless) {
    WriteAll(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
    ReadLine();
  }
  const std::string meta =
      !stateless ? ""
                 : R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                   R"("io.modelcontextprotocol/clientInfo":{"name":"mcp_drive","version":"1"},)"
                   R"("io.modelcontextprotocol/clientCapabilities":{}})";
  std::vector<std::string> lines(static_cast<std::size_t>(count) + 1);
  for (int i = 1; i <= count; ++i)
    lines[static_cast<std::size_t>(i)] = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
                                         args + meta + "}}\n";
  int errors = 0;
  // An answer without a result (an error) or with an error result counts
  // as an error; a stateless one must also say it is complete.
  auto check = [&](const std::string& line) {
    if (line.find("\"result\":") == std::string::npos || line.find("\"isError\":true") != std::string::npos ||
        (stateless && line.find("\"resultType\":\"complete\"") == std::string::npos))
      ++errors;
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (in_flight == 0) {
    std::string all;
    for (int i = 1; i <= count; ++i) all += lines[static_cast<std::size_t>(i)];
    std::thread writer([&] { WriteAll(all); });
    for (int i = 0; i < count; ++i) check(ReadLine());
    writer.join();
  } else {
    int sent = 0;
    while (sent < std::min(in_flight, count)) WriteAll(lines[static_cast<std::size_t>(++sent)]);
    for (int i = 0; i < count; ++i) {
      check(ReadLine());
      if (sent < count) WriteAll(lines[static_cast<std::size_t>(++sent)]);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(in_fd);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%d %s calls (%s) in %.3f s: %.0f per second (%d errors); server peak RSS %ld KiB, CPU %.3f s\n",
              count, tool.c_str(), era.c_str(), secs, count / secs, errors, ru.ru_maxrss, cpu);
  return errors == 0 ? 0 : 1;
}
