// Opening a waiting message to look at it: never deleted, never noted as
// read. Shared by Peek and the filtered wait.
#pragma once

#include <cstdint>
#include <string>

#include "client/client.h"
#include "envelope/envelope.h"
#include "identity/contacts.h"
#include "identity/identity.h"
#include "identity/read_record.h"
#include "ops/ops.h"

namespace qiv::ops::detail {

struct ThreadFields {
  std::string Thread;
  std::string InReplyTo;
};
// The envelope's thread and the message it answers (empty where it names
// none), as a preview and a filtered wait see them.
ThreadFields MessageThread(const envelope::Message& m);

// Why a message that opened would be refused when read, or "" when it
// would be shown.
std::string StaleReason(identity::Freshness f, std::int64_t sent_at);

// The first line of the content, cut to at most kPreviewChars characters
// ("..." ending a cut one).
std::string FirstLine(std::string_view content);

struct Looker {
  const client::Client& c;
  const identity::Identity& id;
  const identity::Contacts& book;
  const identity::ReadRecord& record;
  std::int64_t now = 0;
};
// The message's preview. A burn-after-read message, or one larger than
// max_size (0: any size), is left unopened. Fails only when the relay does
// not give the message (other than 404: that is a failed preview).
base::Result<Preview> Look(const base::Context& ctx, const Looker& l, const MessageMeta& m, std::int64_t max_size);

}  // namespace qiv::ops::detail
