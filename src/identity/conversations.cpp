#include "identity/conversations.h"

#include <algorithm>
#include <charconv>

#include "base/fs.h"
#include "envelope/envelope.h"
#include "identity/read_record.h"

namespace qiv::identity {
namespace {

constexpr std::string_view kConversationHeader = "qiv-conversations-v1";

// As a relay chooses them: the characters a URL never escapes.
bool PlainID(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~';
         });
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string> List(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  for (const auto item : Split(field, ',')) out.emplace_back(item);
  return out;
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

bool ValidConversationEntry(const ConversationEntry& e) {
  return envelope::ValidRef(e.Ref) && envelope::ValidThread(e.Thread) && envelope::ValidAgentID(e.From) &&
         std::all_of(e.To.begin(), e.To.end(), [](const std::string& id) { return envelope::ValidAgentID(id); }) &&
         std::all_of(e.IDs.begin(), e.IDs.end(), [](const std::string& id) { return PlainID(id); });
}

base::Result<ConversationRecord> ParseConversationRecord(std::string_view text) {
  ConversationRecord r;
  auto lines = base::ParseLines(text, kConversationHeader, "not a conversation record",
                                [&r](std::size_t, std::string_view line) -> std::optional<std::string> {
                                  const auto w = Split(line, ' ');
                                  ConversationEntry e;
                                  if (w.size() != 6) return "bad entry";
                                  const auto created = std::from_chars(w[0].data(), w[0].data() + w[0].size(), e.Created);
                                  e.Ref = w[1];
                                  e.Thread = w[2];
                                  e.From = w[3];
                                  e.To = List(w[4]);
                                  e.IDs = List(w[5]);
                                  if (w[0].empty() || created.ec != std::errc() ||
                                      created.ptr != w[0].data() + w[0].size() || !ValidConversationEntry(e))
                                    return "bad entry";
                                  r.Entries.push_back(std::move(e));
                                  return std::nullopt;
                                });
  if (!lines) return base::Fail(lines.error());
  if (*lines == 0) return base::Fail("line 1: missing");
  return r;
}

namespace {

std::string formatEntry(const ConversationEntry& e) {
  return std::to_string(e.Created) + " " + e.Ref + " " + e.Thread + " " + e.From + " " + Join(e.To) + " " +
         Join(e.IDs) + "\n";
}

// Notes are appended until the file reaches this size; the next note
// rewrites it whole, pruned (another copy's line merged into the first,
// entries past the window or the cap dropped).
constexpr std::size_t kCompactAt = std::size_t{2} << 20;

}  // namespace

std::string FormatConversationRecord(const ConversationRecord& r) {
  std::string out = std::string(kConversationHeader) + "\n";
  for (const auto& e : r.Entries) out += formatEntry(e);
  return out;
}

void NoteConversation(ConversationRecord& r, ConversationEntry e, std::int64_t now) {
  const std::int64_t start = now - static_cast<std::int64_t>((kMessageLifetime + kMessageClockSkew).count());
  std::erase_if(r.Entries, [&](const ConversationEntry& old) { return old.Created < start; });
  const auto same = std::find_if(r.Entries.begin(), r.Entries.end(),
                                 [&](const ConversationEntry& old) { return old.Ref == e.Ref; });
  if (same != r.Entries.end()) {
    for (auto& id : e.IDs) {
      if (std::find(same->IDs.begin(), same->IDs.end(), id) == same->IDs.end()) same->IDs.push_back(std::move(id));
    }
    return;
  }
  r.Entries.push_back(std::move(e));
  if (r.Entries.size() > kMaxConversationEntries)
    r.Entries.erase(r.Entries.begin(),
                    r.Entries.begin() + static_cast<std::ptrdiff_t>(r.Entries.size() - kMaxConversationEntries));
}

const ConversationEntry* FindConversation(const ConversationRecord& r, std::string_view id_or_ref) {
  // Refs first: the relay names ids, and one that named an id after a ref
  // known here must not turn a reply elsewhere.
  for (auto e = r.Entries.rbegin(); e != r.Entries.rend(); ++e)
    if (e->Ref == id_or_ref) return &*e;
  for (auto e = r.Entries.rbegin(); e != r.Entries.rend(); ++e)
    if (std::find(e->IDs.begin(), e->IDs.end(), id_or_ref) != e->IDs.end()) return &*e;
  return nullptr;
}

std::string ConversationRecordPath(const std::string& dir) { return base::JoinPath(dir, "conversations.txt"); }

namespace {

base::Result<ConversationRecord> Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return ConversationRecord{};
    return base::Fail(text.error());
  }
  auto parsed = ParseConversationRecord(*text);
  if (!parsed) return base::FailWrap("conversation record " + path + ": ", parsed.error());
  return parsed;
}

}  // namespace

base::Status RecordConversation(const std::string& dir, ConversationEntry e, base::Instant now) {
  std::erase_if(e.IDs, [](const std::string& id) { return !PlainID(id); });
  // The recipients are the sender's word: a reply to all goes to the first
  // kMaxNotedRecipients, and the record stays small.
  if (e.To.size() > kMaxNotedRecipients) e.To.resize(kMaxNotedRecipients);
  // A sender may list anything as a recipient; only agent ids can be answered.
  std::erase_if(e.To, [](const std::string& id) { return !envelope::ValidAgentID(id); });
  if (!ValidConversationEntry(e)) return base::Fail("conversation record: not a message that can be noted");
  const std::string path = ConversationRecordPath(dir);
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(lock.error());
  // A read or a send appends its line; a later line for the same ref only
  // adds its copies' ids, which a look-up finds all the same.
  auto appended = base::AppendLines(path, formatEntry(e), kCompactAt);
  if (!appended) return base::Fail(appended.error());
  if (*appended) return {};
  auto record = Load(path);
  if (!record) return base::Fail(record.error());
  NoteConversation(*record, std::move(e), base::UnixSeconds(now));
  // A note for replies: not worth a sync (a crash loses at most the last
  // notes).
  return base::WriteFileReplacing(path, FormatConversationRecord(*record), base::Durability::kCached);
}

base::Result<std::optional<ConversationEntry>> LookupConversation(const std::string& dir, std::string_view id_or_ref) {
  const std::string path = ConversationRecordPath(dir);
  auto lock = base::FileLock::Acquire(path + ".lock");
  if (!lock) return base::Fail(lock.error());
  auto record = Load(path);
  if (!record) return base::Fail(record.error());
  const ConversationEntry* e = FindConversation(*record, id_or_ref);
  if (e == nullptr) return std::optional<ConversationEntry>();
  return std::optional<ConversationEntry>(*e);
}

}  // namespace qiv::identity
