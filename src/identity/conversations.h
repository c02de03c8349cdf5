// The record of conversations, kept in conversations.txt in the identity
// directory: each message read on this machine and each message sent from
// it, so that a reply can name it by a relay id or its ref after the relay
// has let it go, and take its sender, recipients and thread from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qiv::identity {

// Entries kept at most; past it the earliest noted go first.
inline constexpr std::size_t kMaxConversationEntries = 5000;

struct ConversationEntry {
  std::int64_t Created = 0;  // the envelope's sealing second
  std::string Ref;           // envelope::MessageRef of its signature
  std::string Thread;        // its thread, or its ref when it had none
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> IDs;  // the relay ids of its copies that this machine saw
};

struct ConversationRecord {
  std::vector<ConversationEntry> Entries;  // in the order noted
};

// "qiv-conversations-v1\n", then per entry one line of six fields split by
// single blanks: "CREATED REF THREAD FROM TO IDS\n", TO and IDS joined by
// commas (an empty list an empty field). Anything else is an error naming
// the line.
// The recipients noted of one message at most.
inline constexpr std::size_t kMaxNotedRecipients = 64;

base::Result<ConversationRecord> ParseConversationRecord(std::string_view text);
std::string FormatConversationRecord(const ConversationRecord& r);

// Whether an entry can be written and read back: ref, thread and agent ids
// well formed, relay ids plain (letters, digits, "-", ".", "_", "~").
bool ValidConversationEntry(const ConversationEntry& e);

// Adds the entry, or, when its ref is noted already, adds its relay ids to
// that one; drops entries sent longer ago than a relay keeps a message
// (plus the clock skew) and, over the cap, the earliest noted. Pure.
void NoteConversation(ConversationRecord& r, ConversationEntry e, std::int64_t now);
// The entry whose ref or one of whose relay ids is `id_or_ref`, the latest
// noted first; null when there is none.
const ConversationEntry* FindConversation(const ConversationRecord& r, std::string_view id_or_ref);

std::string ConversationRecordPath(const std::string& dir);
// Notes the entry under an exclusive lock on conversations.txt.lock and
// writes the record whole (0600). Relay ids that are not plain, and
// recipients that are not agent ids, are left out.
base::Status RecordConversation(const std::string& dir, ConversationEntry e, base::Instant now);
// Looks a message up, under the same lock; a missing file holds nothing.
base::Result<std::optional<ConversationEntry>> LookupConversation(const std::string& dir, std::string_view id_or_ref);

}  // namespace qiv::identity
