/*
 * Wraps the POSIX file calls and turns each failure they report into an error made by OsError.
 * Paths are handled as text by CleanPath, which JoinPath and DirName go through; MkdirAll uses
 * both to find the parent it must make first. Writing goes through WriteAll, either into a
 * temporary file that WriteFileReplacing renames into place or onto the end of an existing file in
 * AppendLines. Descriptors sit in UniqueFd, so early returns close them.
 */
#include "base/fs.h"
#include "base/text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qiv::base {

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Lowers a leading capital so the reason reads on after the colon, but not when a second capital
  // follows: "No such file" becomes "no such file", while a word such as "RPC" keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = LowerASCII(reason[0]);
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text), (err == ENOENT || err == ENOTDIR) ? &kNotExist : nullptr);
}

// Works on the text alone and never asks the file system, so a symbolic link before ".." is not
// followed. The parts are views into p.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    const std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the name before it. With none left it is kept in a relative path and dropped
      // at the root: "a/../../b" gives "../b", "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this an empty dir would put a "/" in front and make the name absolute.
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/x" yield "/" rather than an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(OsError("open", path, errno));
  std::string data;
  struct stat st {};
  // The size is only a hint for reserving; the end is where read returns 0, so a file that grows
  // or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // Cleaned first because DirName takes "a/b/" to "a/b", not to "a".
  const std::string parent = DirName(CleanPath(path));
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST counts as success, since another process may have made the directory after the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Status WriteFileReplacing(const std::string& path, std::string_view text, Durability d) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Fail(OsError("open", tmp, errno));
  auto written = WriteAll(fd.get(), text, tmp);
  // Synced before the rename, so that the new name cannot reach the disk ahead of the contents.
  // The error takes errno before the close below can change it.
  if (written && d == Durability::kSynced && ::fsync(fd.get()) != 0) written = Fail(OsError("sync", tmp, errno));
  fd.reset();
  if (!written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(OsError("rename", tmp, errno));
  if (d == Durability::kSynced) SyncDir(DirName(path));
  return {};
}

Result<bool> AppendLines(const std::string& path, std::string_view lines, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return false;
    return Fail(OsError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  // The limit is compared with the size before appending, so the lines added may carry the file
  // past it.
  if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) >= limit) return false;
  char last = 0;
  if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1 || last != '\n') return false;
  if (auto s = WriteAll(fd.get(), lines, path); !s) return Fail(s.error());
  return true;
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Fail(OsError("open", path, errno));
  // Blocks until the lock is free; a signal only restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Fail(OsError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace qiv::base
