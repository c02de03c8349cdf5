/*
 * Tells new inbox messages from those already listed by remembering the latest second reached and
 * the ids seen within it. Times compare in whole seconds, so the ids separate messages that share
 * one. To advance the stored cursor, the file is locked, parsed, moved on by the listing and
 * rewritten if it changed.
 */
#include "ops/cursor.h"

#include <algorithm>
#include <charconv>

#include "base/fs.h"
#include "base/timefmt.h"
#include "identity/read_record.h"

namespace qiv::ops {
namespace {

constexpr std::string_view kHeader = "qiv-inbox-cursor-v1";

}  // namespace

std::int64_t CreatedSecond(const MessageMeta& m) { return base::UnixSeconds(m.CreatedAt.at); }

// A negative second means nothing was listed yet, so everything is new. With after 100 and seen
// {a}, a message at 99 is old, one at 101 is new, and at 100 only a is old.
bool IsNew(const InboxCursor& cursor, const MessageMeta& m) {
  if (cursor.after < 0) return true;
  const std::int64_t t = CreatedSecond(m);
  if (t != cursor.after) return t > cursor.after;
  return std::find(cursor.seen.begin(), cursor.seen.end(), m.ID) == cursor.seen.end();
}

std::int64_t LatestCredibleSecond() {
  return base::UnixSeconds(base::Now()) + std::chrono::duration_cast<std::chrono::seconds>(identity::kMessageClockSkew).count();
}

// The first pass settles the second, the second collects the ids at it, since an id gathered
// earlier could belong to a second already passed. From after 100, with latest 110, messages at
// 105, 105 and 999 give after 105 and two ids. The one at 999 is skipped, so a date far ahead
// cannot make later messages look old.
InboxCursor Advance(const InboxCursor& cursor, const std::vector<MessageMeta>& listing, std::int64_t latest) {
  InboxCursor out;
  out.after = cursor.after;
  for (const auto& m : listing)
    if (CreatedSecond(m) <= latest) out.after = std::max(out.after, CreatedSecond(m));
  for (const auto& m : listing) {
    if (CreatedSecond(m) == out.after && std::find(out.seen.begin(), out.seen.end(), m.ID) == out.seen.end())
      out.seen.push_back(m.ID);
  }
  return out;
}

base::Result<InboxCursor> ParseCursor(std::string_view text) {
  InboxCursor c;
  auto lines = base::ParseLines(text, kHeader, "not an inbox cursor",
                                [&c](std::size_t n, std::string_view line) -> std::optional<std::string> {
                                  if (n == 2) {
                                    const std::string_view num =
                                        line.starts_with("after ") ? line.substr(6) : std::string_view();
                                    const auto r = std::from_chars(num.data(), num.data() + num.size(), c.after);
                                    // The number must fill the rest of the line, so "after 12x" is
                                    // refused, as is a line without the prefix, which leaves num
                                    // empty. The lowest value accepted is -1.
                                    if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size() ||
                                        c.after < -1)
                                      return "bad second";
                                    return std::nullopt;
                                  }
                                  if (!client::PlainToken(line)) return "bad message id";
                                  c.seen.emplace_back(line);
                                  return std::nullopt;
                                });
  if (!lines) return base::Fail(lines.error());
  const std::size_t n = *lines;
  if (n < 2) return base::Fail("line " + std::to_string(n + 1) + ": missing");
  // IsNew ignores the ids while the second is negative, so such a file contradicts itself.
  if (c.after < 0 && !c.seen.empty()) return base::Fail("line 3: ids without a second");
  return c;
}

std::string FormatCursor(const InboxCursor& c) {
  std::string out = std::string(kHeader) + "\nafter " + std::to_string(c.after) + "\n";
  for (const auto& id : c.seen) out += id + "\n";
  return out;
}

std::string CursorPath(const std::string& dir) { return base::JoinPath(dir, "inbox-cursor"); }

namespace {

// Takes no lock itself, so AdvanceStoredCursor can call it while holding one. A damaged file is an
// error, not a fresh start.
base::Result<InboxCursor> loadUnlocked(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return InboxCursor{};
    return base::Fail(text.error());
  }
  auto parsed = ParseCursor(*text);
  if (!parsed) return base::FailWrap("inbox cursor " + path + ": ", parsed.error());
  return parsed;
}

}  // namespace

base::Result<InboxCursor> LoadCursor(const std::string& dir) { return loadUnlocked(CursorPath(dir)); }

base::Status AdvanceStoredCursor(const std::string& dir, const std::vector<MessageMeta>& listing) {
  const std::string path = CursorPath(dir);
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  // The directory must exist before the lock file can be made in it, and the cursor is loaded only
  // under the lock, so each advance builds on the last one stored.
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(lock.error());
  auto current = loadUnlocked(path);
  if (!current) return base::Fail(current.error());
  const InboxCursor next = Advance(*current, listing);
  if (next.after == current->after && next.seen == current->seen) return {};
  return base::WriteFileReplacing(path, FormatCursor(next));
}

}  // namespace qiv::ops
