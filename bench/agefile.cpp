// agefile -e -r RECIPIENT IN OUT | agefile -d -i KEYFILE IN OUT
// Streams a file through age::Writer or age::Reader with one reused
// buffer, so whole-process runs can be timed against age.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "age/age.h"

namespace {

using namespace qiv;

// The most one read asks for. Shorter reads are fine, since the loops in main pass on just the
// bytes they got.
constexpr std::size_t kBufSize = 1 << 20;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "agefile: %s\n", msg.c_str());
  std::exit(1);
}

// write may take fewer bytes than offered, so b shrinks by what was taken until nothing is left. A
// call interrupted by a signal is simply repeated.
base::Status WriteAll(int fd, age::ByteView b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("write: ") + std::strerror(errno));
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns after one successful read, which may fill only part of buf. A count of 0 means end of
// file, and main's encrypt loop stops on it.
base::Result<std::size_t> ReadSome(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read: ") + std::strerror(errno));
    return static_cast<std::size_t>(n);
  }
}

// An age-keygen file: one identity per line, '#' comments.
std::vector<age::X25519Identity> ReadKeys(const char* path) {
  std::ifstream f(path);
  if (!f) Die(std::string("cannot open ") + path);
  std::vector<age::X25519Identity> ids;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto id = age::X25519Identity::Parse(line);
    if (!id) Die(id.error().message());
    ids.push_back(*id);
  }
  if (ids.empty()) Die(std::string("no identities in ") + path);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  // Joining the two arguments lets one comparison check both. A wrong argument count gives an
  // empty mode, which matches neither form and ends in the usage text.
  const std::string mode = argc == 6 ? std::string(argv[1]) + " " + argv[2] : "";
  if (mode != "-e -r" && mode != "-d -i") {
    std::fprintf(stderr, "usage: agefile -e -r RECIPIENT IN OUT | agefile -d -i KEYFILE IN OUT\n");
    return 2;
  }
  const int in = ::open(argv[4], O_RDONLY | O_CLOEXEC);
  if (in < 0) Die(std::string("open ") + argv[4] + ": " + std::strerror(errno));
  // The mode 0600 applies only when OUT is created; an existing file is emptied and keeps its
  // permissions.
  const int out = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) Die(std::string("open ") + argv[5] + ": " + std::strerror(errno));
  std::vector<std::uint8_t> buf(kBufSize);

  // The mode was checked above, so the letter after the dash can only be e or d.
  if (argv[1][1] == 'e') {
    auto r = age::X25519Recipient::Parse(argv[3]);
    if (!r) Die(r.error().message());
    auto w = age::Writer::Open(std::span(&*r, 1), [out](age::ByteView b) { return WriteAll(out, b); });
    if (!w) Die(w.error().message());
    for (;;) {
      auto n = ReadSome(in, buf);
      if (!n) Die(n.error().message());
      if (*n == 0) break;
      if (auto s = (*w)->Write(age::ByteView(buf).first(*n)); !s) Die(s.error().message());
    }
    // Close seals the last chunk with the final flag. Without it the output would read as a
    // truncated age file.
    if (auto s = (*w)->Close(); !s) Die(s.error().message());
  } else {
    const auto ids = ReadKeys(argv[3]);
    // Here the data is pulled: Read fetches ciphertext through this callback as it needs it.
    auto rd = age::Reader::Open([in](std::span<std::uint8_t> b) { return ReadSome(in, b); }, ids);
    if (!rd) Die(rd.error().message());
    for (;;) {
      auto n = (*rd)->Read(buf);
      if (!n) Die(n.error().message());
      if (*n == 0) break;
      // Plaintext goes out piece by piece, so an error later in the file leaves the earlier pieces
      // in OUT.
      if (auto s = WriteAll(out, age::ByteView(buf).first(*n)); !s) Die(s.error().message());
    }
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(out) != 0) Die(std::string("close: ") + std::strerror(errno));
  return 0;
}
