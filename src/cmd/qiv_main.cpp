// qiv's entry point, shared by the front and by qiv-net.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>

#include "cmd/frame.h"

int main(int argc, char** argv) {
  // The process holds secret keys: no core file of it, and no other process
  // of the same user may attach to it or read its memory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // glibc's own allocator settings on purpose: a large share's buffers are
  // mapped and unmapped on their own, so each is returned as soon as it is
  // dropped and the peak stays at two buffers, not at the sum of all.
  const int status = qiv::cmd::Main(argc, argv);
  std::fflush(stdout);
  return status;
}
