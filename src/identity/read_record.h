// The record of messages this agent has read, kept in read-messages.txt
// in the identity directory.
//
// A message sent to several agents is one ciphertext, so any of them (or
// the relay) can post it again into another's inbox, where it opens and
// verifies like the first copy. The record remembers each envelope read,
// by a digest of its signature (the same in every copy) and of the id of
// the copy read, for as long as a relay may keep a message plus the clock
// skew; older messages are refused, so nothing needs remembering longer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qiv::identity {

// How long a relay keeps a message at most (its default longest lifetime),
// and how far the sender's clock may be off.
inline constexpr std::chrono::seconds kMessageLifetime = std::chrono::hours(168);
inline constexpr std::chrono::seconds kMessageClockSkew = std::chrono::minutes(15);
// Entries kept at most; past it the oldest go and the floor rises.
inline constexpr std::size_t kMaxReadEntries = 20000;

struct ReadEntry {
  std::int64_t SentAt = 0;
  std::string Sig;  // SHA-256 of the envelope's signature, lower-case hex
  // SHA-256 of the message id read (lower-case hex, first 16 bytes) while
  // that copy may still be on the relay (read with keep); "-" once it is
  // gone. The relay names ids, so a copy known to be gone that comes back
  // under the same id is a replay too.
  std::string Copy;
};

struct ReadRecord {
  // Messages sent at or before this second are refused: entries that old
  // had to go to keep the record within kMaxReadEntries.
  std::int64_t Floor = 0;
  std::vector<ReadEntry> Entries;
};

// "qiv-read-v1\nfloor N\n" then "SENT SIG COPY\n" per entry (COPY: the
// digest, or "-"). Anything else is an error naming the line.
base::Result<ReadRecord> ParseReadRecord(std::string_view text);
std::string FormatReadRecord(const ReadRecord& r);

enum class Freshness {
  kNew,       // never read: may be shown
  kSameCopy,   // this very copy was read and kept (--keep): may be shown again
  kReplayed,   // another copy of an envelope already read, or a copy read and gone
  kTooOld,     // sent before the window
  kFuture,     // sent further in the future than the clock skew
  kForgotten,  // sent at or before the floor: may have been read, cannot tell
};

// Where a message stands against the record; pure.
Freshness CheckRead(const ReadRecord& r, std::span<const std::uint8_t> sig, std::string_view message_id,
                    std::int64_t sent_at, std::int64_t now);
// Adds the message, drops entries past the window and, over the cap, the
// oldest (raising the floor); pure.
void NoteRead(ReadRecord& r, std::span<const std::uint8_t> sig, std::string_view message_id, std::int64_t sent_at,
              std::int64_t now);

std::string ReadRecordPath(const std::string& dir);
// Checks the message and, when it may be shown and `note` is set, records
// it, all under an exclusive lock on read-messages.txt.lock, so concurrent
// reads of two copies let exactly one through. A missing file is an empty
// record.
base::Result<Freshness> CheckAndNoteRead(const std::string& dir, std::span<const std::uint8_t> sig,
                                         std::string_view message_id, std::int64_t sent_at, base::Instant now,
                                         bool note);
// The record as it stands, read under its lock; a missing file is empty.
base::Result<ReadRecord> LoadReadRecord(const std::string& dir);
// Marks the copy read of that envelope as gone from the relay (deleted or
// burnt after the read), under the same lock.
base::Status NoteCopyGone(const std::string& dir, std::span<const std::uint8_t> sig);

}  // namespace qiv::identity
