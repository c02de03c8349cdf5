// The command line's inbox cursor, kept per identity in inbox-cursor, so
// that `qiv inbox --wait` waits for what the last listing did not show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ops/ops.h"

namespace qiv::ops {

// "qiv-inbox-cursor-v1\nafter T\n" then one seen id a line; "after -1"
// with no ids is the cursor of an inbox never listed. Anything else is an
// error naming the line.
base::Result<InboxCursor> ParseCursor(std::string_view text);
std::string FormatCursor(const InboxCursor& c);

std::string CursorPath(const std::string& dir);
// A missing file is the empty cursor.
base::Result<InboxCursor> LoadCursor(const std::string& dir);
// Advances the stored cursor by a listing, under a lock on
// inbox-cursor.lock, so two listings at once never move it back.
base::Status AdvanceStoredCursor(const std::string& dir, const std::vector<MessageMeta>& listing);

}  // namespace qiv::ops
