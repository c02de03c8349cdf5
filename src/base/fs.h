// File-system helpers with the operating system's error texts
// ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qiv::base {

// "op path: reason"; ENOENT and ENOTDIR carry kNotExist.
Error OsError(std::string_view op, std::string_view path, int err);

// Lexical clean and join: doubled separators and "." removed, "name/.."
// dropped together.
std::string CleanPath(std::string_view p);
std::string JoinPath(std::string_view dir, std::string_view name);

Result<std::string> ReadFile(const std::string& path);
Status MkdirAll(const std::string& path, mode_t mode);
// Writes all of data to fd, retrying short writes.
Status WriteAll(int fd, std::string_view data, const std::string& path);
// fsync of a directory, so a rename or link in it is durable.
void SyncDir(const std::string& dir);
std::string DirName(std::string_view path);

// An exclusive advisory lock on a file, held until destruction.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qiv::base
