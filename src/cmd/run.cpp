#include "cmd/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>

#include "base/fs.h"
#include "base/text.h"

namespace qiv::cmd {
namespace {

// What an interrupt leaves to tidy: the temporary file of -o and a progress
// line still open on the terminal. Plain storage, for the signal handler.
char g_tmp_path[PATH_MAX + 1];
volatile std::sig_atomic_t g_tmp_set = 0;
volatile std::sig_atomic_t g_line_open = 0;

void onInterrupt(int sig) {
  if (g_tmp_set != 0) ::unlink(g_tmp_path);
  if (g_line_open != 0) {
    const char nl = '\n';
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &nl, 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The interrupt still ends the command as it would have; only first the
// handler tidies up.
void catchInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // started ignoring it
    ::sigaction(sig, &sa, nullptr);
  }
}

// Transfers smaller than this finish before a line would be worth reading.
constexpr std::uint64_t kProgressFrom = std::uint64_t{4} << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

std::string mib(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / (1 << 20));
  return buf;
}

std::string progressText(const char* what, std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::string(what) + " " + mib(done) + " MiB";
  return std::string(what) + " " + mib(done) + " of " + mib(total) + " MiB (" + std::to_string(done * 100 / total) +
         "%)";
}

// One line on the terminal's standard error, rewritten in place as a large
// transfer goes on (at most every kProgressEvery) and cleared when it ends,
// so that the command's own output follows on a clean line.
class ProgressLine {
 public:
  void Update(const base::Progress& p) {
    if (p.finished) {
      if (open_) WriteErr("\r\x1b[K");
      open_ = false;
      g_line_open = 0;
      return;
    }
    std::string text;
    if (p.send_total >= kProgressFrom && p.received == 0) {
      text = progressText("uploading", p.sent, p.send_total);
    } else if (p.receive_total >= kProgressFrom || (p.receive_total == 0 && p.received >= kProgressFrom)) {
      text = progressText("downloading", p.received, p.receive_total);
    }
    if (text.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (open_ && now - last_ < kProgressEvery) return;
    last_ = now;
    if (!open_) catchInterrupts();
    open_ = true;
    g_line_open = 1;
    WriteErr("\r" + text + "\x1b[K");
  }

 private:
  bool open_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

GlobalFlags& Globals() {
  static GlobalFlags flags;
  return flags;
}

void Write(std::string_view s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), stdout);
}

void WriteErr(std::string_view s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), stderr);
}

void Emit(const Json& value, const std::function<void()>& text) {
  if (Globals().JSON) {
    Write(base::JsonIndent(value));
    Write("\n");
  } else {
    text();
  }
}

Status Run(const Body& body, base::Duration wait) {
  const ops::Ops o = ops::New(Globals().Server);
  constexpr auto kLimit = std::chrono::seconds(60);
  const auto ctx = base::Context::WithTimeout(kLimit + std::chrono::ceil<std::chrono::milliseconds>(wait));
  // Progress is for a person watching: never in JSON, never into a pipe.
  Status s;
  if (!Globals().JSON && ::isatty(STDERR_FILENO) == 1) {
    auto line = std::make_shared<ProgressLine>();
    s = body(ctx.WithProgress([line](const base::Progress& p) { line->Update(p); }), o);
  } else {
    s = body(ctx, o);
  }
  ctx.Cancel();
  // Say which limit ended the command: the context's deadline is this one.
  if (!s && s.error().Is(base::kDeadline))
    return base::Fail(base::Error::WithCause(
        s.error().message() + " (the command's " + std::to_string(kLimit.count()) + "s time limit)", s.error()));
  return s;
}

base::Result<std::string> ReadInput(const std::string& file, const Args& args) {
  if (!file.empty() && file != "-") return base::ReadFile(file);
  if (!args.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    return joined;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsError("read", "/dev/stdin", errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {

// Where writing to path lands: the final target of a symlink (a chain of
// them), so that the link stays and its target gets the content. A link
// whose target does not exist yet names the file to create.
base::Result<std::string> resolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == 40) return base::Fail(base::OsError("open", path, ELOOP));
    char resolved[PATH_MAX];
    if (::realpath(p.c_str(), resolved) != nullptr) return std::string(resolved);
    if (errno != ENOENT) return base::Fail(base::OsError("open", path, errno));
    // Dangling: follow one link by hand. A relative target is relative to
    // the link's own directory.
    char target[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n < 0) return base::Fail(base::OsError("open", path, errno));
    const std::string t(target, static_cast<std::size_t>(n));
    const auto slash = p.rfind('/');
    p = t.starts_with('/') || slash == std::string::npos ? t : p.substr(0, slash + 1) + t;
  }
}

// The temporary file's name, ".NAME.qiv-XXXXXX", within NAME_MAX: a long
// name is cut (at a character's start, so that a listing shows it whole).
std::string tempName(std::string_view name) {
  constexpr std::string_view kSuffix = ".qiv-XXXXXX";
  const std::size_t room = NAME_MAX - 1 - kSuffix.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return "." + std::string(name) + std::string(kSuffix);
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(const std::string& path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (path.ends_with('/') || (exists && S_ISDIR(st.st_mode))) return base::Fail(base::OsError("open", path, EISDIR));
  // A device, a pipe or a socket (/dev/null, /dev/stdout, a shell's
  // >(command)) is written as it is: nothing to replace, and a file renamed
  // over it would take its place.
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::OsError("open", path, errno));
    return OutputFile(path, std::string(), fd);
  }
  auto target = resolveLinks(path);
  if (!target) return base::Fail(target.error());
  // Beside the target, joined as is: a lexical clean of "link/../x" could
  // name another directory, where the rename would then fail.
  const auto slash = target->rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string tmpl = target->substr(0, base) + tempName(std::string_view(*target).substr(base));
  if (tmpl.size() > PATH_MAX) return base::Fail(base::OsError("open", path, ENAMETOOLONG));
  // The handler is in place, and interrupts held back, before the file
  // exists: an interrupt at any point finds it and removes it.
  catchInterrupts();
  sigset_t held, old;
  sigemptyset(&held);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &old);
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  const int err = errno;
  if (fd >= 0) {
    std::snprintf(g_tmp_path, sizeof g_tmp_path, "%s", tmpl.c_str());
    g_tmp_set = 1;
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) return base::Fail(base::OsError("open", path, err));
  OutputFile f(path, std::move(tmpl), fd);
  f.target_ = std::move(*target);
  return f;
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)),
      target_(std::move(o.target_)),
      tmp_(std::exchange(o.tmp_, std::string())),
      fd_(std::exchange(o.fd_, -1)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) {
    ::unlink(tmp_.c_str());
    g_tmp_set = 0;
  }
}

Status OutputFile::Commit(std::string_view content) {
  if (tmp_.empty()) {  // written in place
    // A terminal (/dev/tty, /dev/stdout on one) shows the content as -o -
    // does: escaped, so that what someone else wrote cannot act on it.
    const std::string escaped = ::isatty(fd_) == 1 ? base::EscapeControls(content) : std::string();
    if (auto s = base::WriteAll(fd_, escaped.empty() ? content : std::string_view(escaped), path_); !s) return s;
    if (::close(std::exchange(fd_, -1)) != 0) return base::Fail(base::OsError("close", path_, errno));
    return {};
  }
  if (auto s = base::WriteAll(fd_, content, path_); !s) return s;
  if (::fsync(fd_) != 0) return base::Fail(base::OsError("sync", path_, errno));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Fail(base::OsError("close", path_, errno));
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return base::Fail(base::OsError("rename", path_, errno));
  tmp_.clear();
  g_tmp_set = 0;
  const auto slash = target_.rfind('/');
  base::SyncDir(slash == std::string::npos ? "." : target_.substr(0, slash + 1));
  return {};
}

base::Result<std::string> SaveNewFile(const std::string& stem, std::string_view content) {
  std::string name = stem + ".bin";
  base::UniqueFd fd;
  for (int n = 1; !fd; ++n) {
    fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST || n > 999) return base::Fail(base::OsError("create", name, errno));
    name = stem + "-" + std::to_string(n) + ".bin";
  }
  auto s = base::WriteAll(fd.get(), content, name);
  if (s && ::fsync(fd.get()) != 0) s = base::Fail(base::OsError("sync", name, errno));
  if (s && ::close(fd.release()) != 0) s = base::Fail(base::OsError("close", name, errno));
  if (!s) {
    ::unlink(name.c_str());  // a part of the content is no copy of it
    return base::Fail(s.error());
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) return base::JoinPath(cwd, name);
  return name;
}

Json WithFile(const Json& record, const std::string& path, std::size_t size) {
  Json out = Json::object();
  for (const auto& [key, value] : record.items()) {
    if (key == "content") {
      out["file"] = path;
      out["size"] = size;
    } else {
      out[key] = value;
    }
  }
  return out;
}

void BlobFlags::Register(cli::Command& c) {
  c.Flags().String("file", nullptr, "read content from file (default: args or stdin)").Short('f');
  c.Flags().Duration("ttl", nullptr, "time to live, e.g. 30m, 24h (default: server default, 24h)");
  c.Flags().Bool("burn", nullptr, "delete after the first read");
}

BlobFlags BlobFlags::From(const cli::Command& c) {
  BlobFlags f;
  f.File = c.Flags().Lookup("file")->StringValue();
  f.TTL = c.Flags().Lookup("ttl")->DurationValue();
  f.Burn = c.Flags().Lookup("burn")->BoolValue();
  return f;
}

}  // namespace qiv::cmd
