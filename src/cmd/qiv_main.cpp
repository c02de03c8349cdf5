// qiv's entry point, shared by the front and by qiv-net.
#include <cstdio>

#include "cmd/frame.h"

int main(int argc, char** argv) {
  // glibc's own allocator settings on purpose: a large share's buffers are
  // mapped and unmapped on their own, so each is returned as soon as it is
  // dropped and the peak stays at two buffers, not at the sum of all.
  const int status = qiv::cmd::Main(argc, argv);
  std::fflush(stdout);
  return status;
}
