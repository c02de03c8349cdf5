// qiv's entry point, shared by the front and by qiv-net.
#include <malloc.h>

#include <cstdio>
#include <iostream>

#include "cmd/frame.h"

int main(int argc, char** argv) {
  // Large buffers (ciphertexts, plaintexts) are reused from the heap rather
  // than mapped fresh each time: first-touch page faults cost more than the
  // cryptography on large content.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  std::ios::sync_with_stdio(true);
  const int status = qiv::cmd::Main(argc, argv);
  std::fflush(stdout);
  return status;
}
