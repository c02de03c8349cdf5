// The tools' input records, and the answer of the tools whose operation
// returns nothing: the schemas, the decoders and the encoders all follow
// from these descriptions. The results of the operations are described in
// ops/records.h.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/record.h"

namespace qiv::mcpserver {

struct ShareIn {
  std::string Content;
  std::int64_t TTLMinutes = 0;
  bool BurnAfterRead = false;
};
struct FetchIn {
  std::string Link;
};
struct DeleteLinkIn {
  std::string LinkOrID;
  std::string DeleteToken;
};
struct NoInput {};
struct ContactIn {
  std::string Alias;
  std::string AgentID;
};
struct AliasIn {
  std::string Alias;
};
struct SendIn {
  std::vector<std::string> To;
  std::string Content;
  std::int64_t TTLMinutes = 0;
  bool BurnAfterRead = false;
};
struct ReadIn {
  std::string MessageID;
  bool Keep = false;
};
struct WaitIn {
  // Not given: a value no caller sends, so that every value given, -1
  // included, is judged.
  std::int64_t TimeoutSeconds = std::numeric_limits<std::int64_t>::min();
};
struct RetractIn {
  std::string MessageID;
  std::string DeleteToken;
};

struct OkOut {
  bool OK = false;
};

inline const auto kShareIn = base::Record<ShareIn>()
                                 .Field(&ShareIn::Content, "content", "the prompt or context to share")
                                 .Optional(&ShareIn::TTLMinutes, "ttl_minutes", "minutes until the share expires (min 1, default 1440 = 24h)")
                                 .Optional(&ShareIn::BurnAfterRead, "burn_after_read", "delete the share after its first read");
inline const auto kFetchIn = base::Record<FetchIn>().Field(&FetchIn::Link, "link", "full share link, including the part after #");
inline const auto kDeleteLinkIn = base::Record<DeleteLinkIn>()
                                      .Field(&DeleteLinkIn::LinkOrID, "link_or_id", "the share link or its id")
                                      .Field(&DeleteLinkIn::DeleteToken, "delete_token");
inline const auto kNoInput = base::Record<NoInput>();
inline const auto kContactIn = base::Record<ContactIn>()
                                   .Field(&ContactIn::Alias, "alias", "short local name for the peer, e.g. bob")
                                   .Field(&ContactIn::AgentID, "agent_id", "the peer's 26-character agent id");
inline const auto kAliasIn = base::Record<AliasIn>().Field(&AliasIn::Alias, "alias");
inline const auto kSendIn = base::Record<SendIn>()
                                .Field(&SendIn::To, "to", "recipient aliases (from contacts) or agent ids")
                                .Field(&SendIn::Content, "content", "the prompt or context to send")
                                .Optional(&SendIn::TTLMinutes, "ttl_minutes", "minutes until the message expires (default 1440 = 24h)")
                                .Optional(&SendIn::BurnAfterRead, "burn_after_read", "delete the message after its first read");
inline const auto kReadIn = base::Record<ReadIn>()
                                .Field(&ReadIn::MessageID, "message_id")
                                .Optional(&ReadIn::Keep, "keep", "keep the message on the server after reading (default: delete it)");
inline const auto kWaitIn = base::Record<WaitIn>().Optional(
    &WaitIn::TimeoutSeconds, "timeout_seconds", "how long to wait for a message, 1 to 600 seconds (default 60)");
inline const auto kRetractIn = base::Record<RetractIn>()
                                   .Field(&RetractIn::MessageID, "message_id")
                                   .Field(&RetractIn::DeleteToken, "delete_token");

inline const auto kOkOut = base::Record<OkOut>().Field(&OkOut::OK, "ok");

}  // namespace qiv::mcpserver
