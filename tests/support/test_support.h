// Helpers shared by the test programs: temporary directories, running
// the real binaries, reading files.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qiv::testing {

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the given environment additions (a value of
// "\x01unset" removes the variable) and standard input.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& stdin_data = "");

// The same with standard output and standard error on one pseudo-terminal
// in raw mode (so the program sees a terminal, and the test the exact bytes
// it wrote, in `out`) and standard input from /dev/null.
RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Which standard streams are one pseudo-terminal (raw mode); standard
// input otherwise reads /dev/null, the outputs otherwise go to pipes.
struct OnTerminal {
  bool in = false;
  bool out = false;
  bool err = true;
};
struct TerminalRunResult {
  int status = -1;
  std::string out;  // the pipes', where not on the terminal
  std::string err;
  std::string tty;  // everything written to the terminal
};
// Runs argv with the chosen streams on the terminal. With `hangup_after`
// set, the terminal is hung up (its other end closed) once that text has
// appeared on it, so a program reading it sees its input end. A program
// still running after `limit_seconds` is killed.
TerminalRunResult RunWithTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                  OnTerminal on, const std::string& hangup_after = "", int limit_seconds = 120);

std::string ReadFileOrEmpty(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, int mode = 0600);
int FileMode(const std::string& path);  // permission bits, or -1
bool Exists(const std::string& path);
std::string BinPath(const std::string& name);  // the built qiv or qiv-relay
// A loopback port the kernel just handed out, or 0; another process may
// still take it before the caller binds, so callers try again on failure.
int FreePort();
// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// SIGKILL, then waits for the process so that it leaves no zombie.
void KillAndReap(int pid);

}  // namespace qiv::testing
