// File-system helpers with the operating system's error texts
// ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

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
// Writes text whole to PATH.tmp (0600), syncs it and renames it over path,
// so a reader sees the old file or the new one, never a part.
enum class Durability {
  kSynced,  // on disk before it returns: survives a crash
  // Left to the kernel to write back: a crash may leave the old file (or,
  // rarely, none). For what can be done without: kept tokens, notes.
  kCached,
};
Status WriteFileReplacing(const std::string& path, std::string_view text, Durability d = Durability::kSynced);
// Appends lines (each ending in a line feed) to an existing file of fewer
// than `limit` bytes that ends in a line feed, left to the kernel to write
// back; false, with nothing written, when the file is missing, empty, at
// its limit or not ending in a line feed (the caller then rewrites it whole).
Result<bool> AppendLines(const std::string& path, std::string_view lines, std::size_t limit);
// fsync of a directory, so a rename or link in it is durable.
void SyncDir(const std::string& dir);
std::string DirName(std::string_view path);

// A file descriptor, closed when its owner goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// An exclusive advisory lock on a file, held until destruction: closing
// the descriptor releases it.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qiv::base
