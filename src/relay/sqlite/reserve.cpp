// The reserve file of reserve.h, and the free-space count it is sized by.
#include "relay/sqlite/reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace qiv::relay::sqlite {

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

std::uint64_t Reserve::Allocated() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

bool Reserve::Hold() {
  const base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return held_ = false;
  int err = 0;
  do {
    err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size_));
  } while (err == EINTR);
  // On failure a part would hold room no one can use; on success, a larger
  // file from a run on a larger file system is cut to size.
  (void)::ftruncate(fd.get(), err == 0 ? static_cast<off_t>(size_) : 0);
  return held_ = err == 0;
}

void Reserve::Release() {
  (void)::truncate(path_.c_str(), 0);
  held_ = false;
}

}  // namespace qiv::relay::sqlite
