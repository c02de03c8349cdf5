#include "base/confined.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/text.h"

namespace qiv::base {
namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> g_no_openat2{false};

// As many as the kernel follows in one resolution.
constexpr int kMaxLinks = 40;

bool Under(const std::string& abs, const std::string& dir) {
  if (dir == "/") return true;
  return abs.size() >= dir.size() && abs.compare(0, dir.size(), dir) == 0 &&
         (abs.size() == dir.size() || abs[dir.size()] == '/');
}

// A path whose last part is empty, "." or "..": it can only name a
// directory, whatever a lexical clean would make of it.
bool NamesDirectory(const std::string& path) {
  if (path.empty() || path.back() == '/') return true;
  const auto slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return last == "." || last == "..";
}

// The components of p, pushed so that the first comes off the back next.
void PushComponents(std::string_view p, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  todo.insert(todo.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
}

// openat2's RESOLVE_BENEATH by hand: each component opened without
// following it, each symbolic link read and its target walked in its
// place, an absolute target or a ".." above the start refused with EXDEV.
// The directories entered stay open, so ".." steps back to the one this
// walk came from, never to wherever the kernel's parent now is. Returns a
// descriptor or -errno.
int WalkBeneath(int root, std::string_view rel, int flags) {
  std::vector<std::string> todo;
  PushComponents(rel, todo);
  std::vector<UniqueFd> entered;
  int links = 0;
  const auto cur = [&] { return entered.empty() ? root : entered.back().get(); };
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (entered.empty()) return -EXDEV;
      entered.pop_back();
      continue;
    }
    const bool last = todo.empty();
    int fd;
    do {
      fd = last ? ::openat(cur(), name.c_str(), flags | O_NOFOLLOW)
                : ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      if (last) return fd;
      entered.emplace_back(fd);
      continue;
    }
    const int err = errno;
    if (err != ELOOP && err != ENOTDIR) return -err;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(cur(), name.c_str(), target, sizeof target);
    if (n < 0) return -err;  // not a link: the open's answer stands
    if (static_cast<std::size_t>(n) == sizeof target) return -ENAMETOOLONG;
    if (++links > kMaxLinks) return -ELOOP;
    if (n == 0) return -ENOENT;
    if (target[0] == '/') return -EXDEV;
    PushComponents(std::string_view(target, static_cast<std::size_t>(n)), todo);
  }
  int fd;
  do {
    fd = ::openat(cur(), ".", flags);
  } while (fd < 0 && errno == EINTR);
  return fd >= 0 ? fd : -errno;
}

// Where an open descriptor is, as the kernel names it; fallback without /proc.
std::string FdPath(int fd, std::string fallback) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf || buf[0] != '/') return fallback;
  return std::string(buf, static_cast<std::size_t>(n));
}

Error OpenFailure(int err, const std::string& path, bool its_directory) {
  const std::string q = Quote(path);
  switch (err) {
    case EXDEV:
      return Error(q + " leads outside the allowed directories through a symbolic link", &kOutsideAllowed);
    case ENOENT:
      return Error(its_directory ? "the directory of " + q + " does not exist" : q + " does not exist", &kNotExist);
    case ENOTDIR:
      return Error(q + " does not exist: a part of its path is not a directory", &kNotExist);
    case ENXIO:  // a socket, or a device with nothing behind it
      return Error(q + " is not a regular file", &kNotRegular);
    default:
      return OsError("open", q, err);
  }
}

// Why an existing entry is not replaced by a new file, if it is not.
Status Replaceable(const struct stat& st, const std::string& path) {
  const std::string q = Quote(path);
  if (S_ISLNK(st.st_mode)) return Fail(Error(q + " is a symbolic link, which is not replaced", &kNotRegular));
  if (S_ISDIR(st.st_mode)) return Fail(Error(q + " is a directory", &kNotRegular));
  if (!S_ISREG(st.st_mode)) return Fail(Error(q + " is not a regular file", &kNotRegular));
  return {};
}

// ".NAME.qiv-XXXXXX" within NAME_MAX, XXXXXX random: hidden, and beside
// the final name so that a rename moves it there.
std::string TempName(std::string_view name) {
  constexpr std::size_t kRandom = 6;
  constexpr std::string_view kMark = ".qiv-";
  const std::size_t room = NAME_MAX - 1 - kMark.size() - kRandom;
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[kRandom];
  if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // Unique enough without it: O_EXCL and the retries make up the rest.
    static std::atomic<unsigned> counter{0};
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long x = static_cast<unsigned long long>(ts.tv_nsec) ^ (static_cast<unsigned long long>(::getpid()) << 20) ^
                           (static_cast<unsigned long long>(counter.fetch_add(1)) << 40);
    for (auto& b : r) {
      b = static_cast<unsigned char>(x);
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b ^= static_cast<unsigned char>(x >> 56);
    }
  }
  std::string out = "." + std::string(name) + std::string(kMark);
  for (const unsigned char b : r) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

Result<ConfinedDirs> ConfinedDirs::Open(const std::vector<std::string>& dirs) {
  ConfinedDirs c;
  std::string cwd;
  if (char* d = ::getcwd(nullptr, 0)) {
    cwd = d;
    std::free(d);
  }
  for (const auto& dir : dirs) {
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return Fail(OsError("allowed directory", Quote(dir), errno));
    std::string real = resolved;
    std::free(resolved);
    UniqueFd fd(::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Fail(OsError("allowed directory", Quote(dir), errno));
    std::string given = !dir.empty() && dir[0] == '/' ? CleanPath(dir) : cwd.empty() ? real : JoinPath(cwd, dir);
    const auto same = std::find_if(c.roots_.begin(), c.roots_.end(), [&](const Root& r) { return r.real == real; });
    if (same != c.roots_.end()) {
      same->given.push_back(std::move(given));
      continue;
    }
    c.dirs_.push_back(real);
    c.roots_.push_back(Root{std::move(real), {std::move(given)}, std::move(fd)});
  }
  return c;
}

Result<ConfinedDirs::Located> ConfinedDirs::Locate(const std::string& path, std::string_view verb) const {
  if (roots_.empty()) {
    return Fail(Error("cannot " + std::string(verb) + " " + Quote(path) + ": no directories are allowed for file access",
                      &kNoAllowedDirs));
  }
  // The kernel would stop at the first NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) return Fail(Error(Quote(path) + " contains a NUL byte"));
  const std::string abs = !path.empty() && path[0] == '/' ? CleanPath(path) : JoinPath(roots_[0].real, path);
  // Of two allowed directories that hold the path, the outer one: a link
  // from the inner one into the rest of the outer stays allowed.
  Located best;
  std::size_t prefix = 0;
  for (const auto& root : roots_) {
    if (best.root != nullptr && best.root->real.size() <= root.real.size()) continue;
    const std::string* spelling = Under(abs, root.real) ? &root.real : nullptr;
    for (const auto& g : root.given) {
      if (spelling == nullptr && Under(abs, g)) spelling = &g;
    }
    if (spelling == nullptr) continue;
    best.root = &root;
    prefix = *spelling == "/" ? 0 : spelling->size();
  }
  if (best.root == nullptr) return Fail(Error(Quote(path) + " is outside the allowed directories", &kOutsideAllowed));
  std::size_t start = prefix;
  while (start < abs.size() && abs[start] == '/') ++start;
  best.rel = start < abs.size() ? abs.substr(start) : ".";
  if (refuse_hidden_) {
    for (std::size_t at = 0; at < best.rel.size();) {
      const std::size_t end = std::min(best.rel.find('/', at), best.rel.size());
      if (best.rel[at] == '.' && best.rel != ".")
        return Fail(Error(Quote(path) + " names a hidden file or directory (a name starting with \".\")", &kHiddenName));
      at = end + 1;
    }
  }
  return best;
}

int ConfinedDirs::OpenBeneath(const Root& root, const std::string& rel, int flags) const {
  if (!walk_only_ && !g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
      const long fd = ::syscall(SYS_openat2, root.fd.get(), rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      const int err = errno;
      if (err == EINTR) continue;
      // A ".." that raced a rename; nothing here asks for one, but a link may.
      if (err == EAGAIN && tries < 8) continue;
      if (err == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
      // EPERM is a seccomp filter's usual answer; the walk decides then.
      if (err == ENOSYS || err == EPERM) break;
      return -err;
    }
  }
  return WalkBeneath(root.fd.get(), rel, flags);
}

Result<ConfinedFile> ConfinedDirs::ReadFile(const std::string& path, std::size_t max_bytes) const {
  auto at = Locate(path, "read");
  if (!at) return Fail(at.error());
  const std::string q = Quote(path);
  if (NamesDirectory(path)) return Fail(Error(q + " names a directory", &kNotRegular));
  // O_NONBLOCK: a FIFO opens at once, with or without a writer.
  const int opened = OpenBeneath(*at->root, at->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return Fail(OpenFailure(-opened, path, false));
  const UniqueFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", q, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(S_ISDIR(st.st_mode) ? q + " is a directory" : q + " is not a regular file", &kNotRegular));
  }
  const std::string limit = std::to_string(max_bytes);
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Fail(Error(q + " has " + std::to_string(st.st_size) + " bytes, more than the limit of " + limit, &kTooLarge));
  }
  ConfinedFile file;
  file.path = FdPath(fd.get(), at->rel == "." ? at->root->real : JoinDir(at->root->real, at->rel));
  file.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", q, errno));
    }
    if (n == 0) break;
    file.bytes.append(buf, static_cast<std::size_t>(n));
    if (file.bytes.size() > max_bytes) {
      return Fail(Error(q + " grew past the limit of " + limit + " bytes while it was read", &kTooLarge));
    }
  }
  return file;
}

Result<ConfinedWriter> ConfinedDirs::CreateFile(const std::string& path, bool overwrite) const {
  auto at = Locate(path, "write");
  if (!at) return Fail(at.error());
  const std::string q = Quote(path);
  if (NamesDirectory(path) || at->rel == ".") return Fail(Error(q + " names a directory", &kNotRegular));
  const auto slash = at->rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : at->rel.substr(0, slash);
  std::string name = slash == std::string::npos ? at->rel : at->rel.substr(slash + 1);
  const int opened = OpenBeneath(*at->root, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return Fail(OpenFailure(-opened, path, true));
  UniqueFd dir(opened);
  std::string dir_path = FdPath(dir.get(), parent == "." ? at->root->real : JoinDir(at->root->real, parent));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto s = Replaceable(st, path); !s) return Fail(s.error());
    if (!overwrite) return Fail(Error(q + " already exists", &kAlreadyExists));
  } else if (errno != ENOENT) {
    return Fail(OsError("stat", q, errno));
  }
  for (int tries = 0;; ++tries) {
    std::string tmp = TempName(name);
    UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      return ConfinedWriter(path, std::move(dir), std::move(dir_path), std::move(name), std::move(tmp), std::move(fd),
                            overwrite);
    }
    const int err = errno;
    if (err == EINTR || (err == EEXIST && tries < 100)) continue;
    return Fail(OsError("create a temporary file for", q, err));
  }
}

Result<std::string> ConfinedDirs::WriteNewFile(const std::string& path, std::string_view bytes, bool overwrite) const {
  auto w = CreateFile(path, overwrite);
  if (!w) return Fail(w.error());
  if (auto s = w->Write(bytes); !s) return Fail(s.error());
  return w->Commit();
}

ConfinedWriter::ConfinedWriter(std::string shown, UniqueFd dir, std::string dir_path, std::string name, std::string tmp,
                               UniqueFd fd, bool overwrite)
    : shown_(std::move(shown)),
      dir_(std::move(dir)),
      dir_path_(std::move(dir_path)),
      name_(std::move(name)),
      tmp_(std::move(tmp)),
      fd_(std::move(fd)),
      overwrite_(overwrite) {}

ConfinedWriter::ConfinedWriter(ConfinedWriter&& o) noexcept
    : shown_(std::move(o.shown_)),
      dir_(std::move(o.dir_)),
      dir_path_(std::move(o.dir_path_)),
      name_(std::move(o.name_)),
      tmp_(std::exchange(o.tmp_, std::string())),
      fd_(std::move(o.fd_)),
      overwrite_(o.overwrite_) {}

ConfinedWriter::~ConfinedWriter() {
  fd_.reset();
  RemoveTemp();
}

void ConfinedWriter::RemoveTemp() {
  if (tmp_.empty()) return;
  ::unlinkat(dir_.get(), tmp_.c_str(), 0);
  tmp_.clear();
}

Status ConfinedWriter::Write(std::string_view bytes) {
  if (!fd_) return Fail(Error("write " + Quote(shown_) + ": the file is already closed"));
  return WriteAll(fd_.get(), bytes, Quote(shown_));
}

Result<std::string> ConfinedWriter::Commit() {
  const std::string q = Quote(shown_);
  if (!fd_) return Fail(Error("write " + q + ": the file is already closed"));
  const auto failed = [&](Error e) {
    fd_.reset();
    RemoveTemp();
    return Fail(std::move(e));
  };
  if (::fsync(fd_.get()) != 0) return failed(OsError("sync", q, errno));
  if (::close(fd_.release()) != 0) return failed(OsError("close", q, errno));
  if (overwrite_) {
    // Looked at again just before: what was there when the file was created
    // may have changed. A link put in between is replaced itself, never
    // followed, so at worst a link is lost, nothing outside is touched.
    struct stat st {};
    if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto s = Replaceable(st, shown_); !s) return failed(s.error());
    }
    if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) {
      const int err = errno;
      if (err == EISDIR) return failed(Error(q + " is a directory", &kNotRegular));
      return failed(OsError("rename", q, err));
    }
  } else if (::renameat2(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // A file system without RENAME_NOREPLACE: a hard link is just as
    // exclusive, and the temporary name then goes.
    if (err == EINVAL || err == ENOSYS) {
      err = ::linkat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str(), 0) == 0 ? 0 : errno;
      if (err == 0) RemoveTemp();
    }
    if (err == EEXIST) return failed(Error(q + " already exists", &kAlreadyExists));
    if (err != 0) return failed(OsError("rename", q, err));
  }
  tmp_.clear();
  ::fsync(dir_.get());
  return JoinDir(dir_path_, name_);
}

}  // namespace qiv::base
