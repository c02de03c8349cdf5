// qiv, the front: it runs the local commands itself and hands the commands
// that talk to the relay, command line and standard streams unchanged, to
// qiv-net beside this program, so that only they load the network stack.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/fs.h"
#include "cmd/command_tree.h"
#include "cmd/run.h"

namespace qiv::cmd {
namespace {

// Beside this program, never looked up on PATH or in the working directory.
base::Result<std::string> helperPath() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return base::Fail(base::OsError("readlink", "/proc/self/exe", errno));
  self[n] = '\0';
  const std::string dir = base::DirName(self);
  const std::string beside = base::JoinPath(dir, "qiv-net");
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  // An installed layout: bin/qiv with libexec/qiv/qiv-net.
  const std::string libexec = base::JoinPath(dir, "../libexec/qiv/qiv-net");
  if (::access(libexec.c_str(), X_OK) == 0) return base::CleanPath(libexec);
  return beside;
}

Status handOver(cli::Command& self, const Args&) {
  const auto helper = helperPath();
  if (!helper) return base::Fail(self.CommandPath() + " needs its network helper: " + helper.error().message());
  std::fflush(stdout);
  ::execv(helper->c_str(), Globals().Argv.data());
  return base::Fail(self.CommandPath() + " needs its network helper: " + base::OsError("exec", *helper, errno).message());
}

// Every network command is handed over the same way.
cli::Action netAction(NetCommand) { return handOver; }

}  // namespace
}  // namespace qiv::cmd

int main(int argc, char** argv) { return qiv::cmd::Main(argc, argv, qiv::cmd::netAction); }
