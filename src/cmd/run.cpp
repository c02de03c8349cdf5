#include "cmd/run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/fs.h"

namespace qiv::cmd {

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
  Status s = body(ctx, o);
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
