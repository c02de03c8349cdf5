/*
 * Decides whether a message may be shown, given its age and what was read before, and keeps the
 * file that remembers this. CheckAndNoteRead, LoadReadRecord and NoteCopyGone go through
 * WithRecord, which locks, reads and parses the record, runs a callback on it and formats it back
 * to disk only if the callback set `changed`. CheckRead and NoteRead work on the record in memory
 * and share WindowStart, so an entry is dropped for age only once its message is refused as too
 * old.
 */
#include "identity/read_record.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "base/fs.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace qiv::identity {
namespace {

constexpr std::string_view kHeader = "qiv-read-v1";
constexpr std::string_view kGone = "-";

std::int64_t WindowStart(std::int64_t now) {
  // The sum is 604800 + 900 = 605700 seconds, so with now = 1000000 the window starts at 394300. A
  // message sent in that very second still passes.
  return now - static_cast<std::int64_t>((kMessageLifetime + kMessageClockSkew).count());
}

std::string SigDigest(std::span<const std::uint8_t> sig) { return base::HexLower(crypto::Sha256(sig)); }
// Half of the 32-byte hash gives 32 hex digits, the length ParseReadRecord asks of a copy digest.
// Changing one without the other makes written records unreadable.
std::string CopyDigest(std::string_view id) {
  const auto d = crypto::Sha256(id);
  return base::HexLower(std::span<const std::uint8_t>(d.data(), 16));
}

bool IsHex(std::string_view s, std::size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ParseInt(std::string_view s, std::int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first byte that does not fit, so the end pointer is tested too: "12x"
  // is refused, not read as 12.
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The words of a line split at single blanks.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto sp = line.find(' ');
    // Two blanks in a row give an empty word between them, so "5  a b" has four words and fails
    // the count in ParseReadRecord.
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line.remove_prefix(sp + 1);
  }
}

}  // namespace

base::Result<ReadRecord> ParseReadRecord(std::string_view text) {
  ReadRecord r;
  auto lines = base::ParseLines(text, kHeader, "not a read record",
                                [&r](std::size_t n, std::string_view line) -> std::optional<std::string> {
                                  const auto w = Words(line);
                                  if (n == 2) {
                                    if (w.size() != 2 || w[0] != "floor" || !ParseInt(w[1], r.Floor)) return "bad floor";
                                    return std::nullopt;
                                  }
                                  ReadEntry e;
                                  if (w.size() != 3 || !ParseInt(w[0], e.SentAt) || !IsHex(w[1], 64) ||
                                      (w[2] != kGone && !IsHex(w[2], 32)))
                                    return "bad entry";
                                  e.Sig = w[1];
                                  e.Copy = w[2];
                                  r.Entries.push_back(std::move(e));
                                  return std::nullopt;
                                });
  if (!lines) return base::Fail(lines.error());
  const std::size_t n = *lines;
  if (n < 2) return base::Fail("line " + std::to_string(n + 1) + ": missing");
  return r;
}

std::string FormatReadRecord(const ReadRecord& r) {
  std::string out = std::string(kHeader) + "\nfloor " + std::to_string(r.Floor) + "\n";
  out.reserve(out.size() + r.Entries.size() * 120);
  for (const auto& e : r.Entries) out += std::to_string(e.SentAt) + " " + e.Sig + " " + e.Copy + "\n";
  return out;
}

Freshness CheckRead(const ReadRecord& r, std::span<const std::uint8_t> sig, std::string_view message_id,
                    std::int64_t sent_at, std::int64_t now) {
  if (sent_at > now + kMessageClockSkew.count()) return Freshness::kFuture;
  if (sent_at < WindowStart(now)) return Freshness::kTooOld;
  // Must come before the search: entries at or before the floor have been erased, and their
  // absence would read as kNew.
  if (sent_at <= r.Floor) return Freshness::kForgotten;
  const std::string s = SigDigest(sig);
  for (const auto& e : r.Entries) {
    if (e.Sig != s) continue;
    // A gone copy holds "-", which equals no 32-digit digest, so it comes out as kReplayed
    // whatever the id.
    return e.Copy == CopyDigest(message_id) ? Freshness::kSameCopy : Freshness::kReplayed;
  }
  return Freshness::kNew;
}

void NoteRead(ReadRecord& r, std::span<const std::uint8_t> sig, std::string_view message_id, std::int64_t sent_at,
              std::int64_t now) {
  const std::int64_t start = WindowStart(now);
  std::erase_if(r.Entries, [&](const ReadEntry& e) { return e.SentAt < start; });
  // No search for an entry with the same signature is made. Call this only after CheckRead gave
  // kNew, since CheckRead stops at the first match.
  r.Entries.push_back({sent_at, SigDigest(sig), CopyDigest(message_id)});
  if (r.Entries.size() <= kMaxReadEntries) return;
  std::stable_sort(r.Entries.begin(), r.Entries.end(),
                   [](const ReadEntry& a, const ReadEntry& b) { return a.SentAt < b.SentAt; });
  const std::size_t drop = r.Entries.size() - kMaxReadEntries;
  // Everything sent up to the newest entry dropped is refused from now on,
  // so forgetting it lets no copy through.
  r.Floor = std::max(r.Floor, r.Entries[drop - 1].SentAt);
  r.Entries.erase(r.Entries.begin(), r.Entries.begin() + static_cast<std::ptrdiff_t>(drop));
  // Other entries may share the floor's second. CheckRead refuses that second before it looks at
  // entries, so they are of no more use; the message just added can be among those erased.
  std::erase_if(r.Entries, [&](const ReadEntry& e) { return e.SentAt <= r.Floor; });
}

std::string ReadRecordPath(const std::string& dir) { return base::JoinPath(dir, "read-messages.txt"); }

namespace {

// Runs `fn` on the record under its lock and writes it back when fn says so.
template <typename T>
base::Result<T> WithRecord(const std::string& dir, const std::function<T(ReadRecord&, bool& changed)>& fn) {
  const std::string path = ReadRecordPath(dir);
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(lock.error());
  ReadRecord record;
  if (auto text = base::ReadFile(path); text) {
    auto parsed = ParseReadRecord(*text);
    // A damaged file is an error and not an empty record, which would make messages already read
    // look new.
    if (!parsed) return base::FailWrap("read record " + path + ": ", parsed.error());
    record = std::move(*parsed);
  } else if (!text.error().Is(base::kNotExist)) {
    return base::Fail(text.error());
  }
  bool changed = false;
  T out = fn(record, changed);
  if (changed) {
    // When the write fails the caller gets the error in place of fn's result, so kNew is not
    // reported for a noted message that is not on disk.
    if (auto s = base::WriteFileReplacing(path, FormatReadRecord(record)); !s) return base::Fail(s.error());
  }
  return out;
}

}  // namespace

base::Result<Freshness> CheckAndNoteRead(const std::string& dir, std::span<const std::uint8_t> sig,
                                         std::string_view message_id, std::int64_t sent_at, base::Instant now,
                                         bool note) {
  const std::int64_t now_s = base::UnixSeconds(now);
  return WithRecord<Freshness>(dir, [&](ReadRecord& record, bool& changed) {
    const Freshness f = CheckRead(record, sig, message_id, sent_at, now_s);
    if (f == Freshness::kNew && note) {
      NoteRead(record, sig, message_id, sent_at, now_s);
      changed = true;
    }
    return f;
  });
}

base::Result<ReadRecord> LoadReadRecord(const std::string& dir) {
  return WithRecord<ReadRecord>(dir, [](ReadRecord& record, bool&) { return record; });
}

base::Status NoteCopyGone(const std::string& dir, std::span<const std::uint8_t> sig) {
  const std::string digest = SigDigest(sig);
  auto r = WithRecord<bool>(dir, [&](ReadRecord& record, bool& changed) {
    for (auto& e : record.Entries) {
      // An entry already marked is left alone, so a repeated call writes nothing. A signature with
      // no entry is no error either.
      if (e.Sig == digest && e.Copy != kGone) {
        e.Copy = kGone;
        changed = true;
      }
    }
    return true;
  });
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace qiv::identity
