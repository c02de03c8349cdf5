// The tools' input and output records, each described once: the schemas,
// the decoders and the encoders all follow from these descriptions.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mcp/record.h"
#include "ops/ops.h"

namespace qiv::mcpserver {

struct shareIn {
  std::string Content;
  std::int64_t TTLMinutes = 0;
  bool BurnAfterRead = false;
};
struct fetchIn {
  std::string Link;
};
struct deleteLinkIn {
  std::string LinkOrID;
  std::string DeleteToken;
};
struct empty {};
struct contactIn {
  std::string Alias;
  std::string AgentID;
};
struct aliasIn {
  std::string Alias;
};
struct sendIn {
  std::vector<std::string> To;
  std::string Content;
  std::int64_t TTLMinutes = 0;
  bool BurnAfterRead = false;
};
struct readIn {
  std::string MessageID;
  bool Keep = false;
};
struct waitIn {
  // Not given: a value no caller sends, so that every value given, -1
  // included, is judged.
  std::int64_t TimeoutSeconds = std::numeric_limits<std::int64_t>::min();
};
struct retractIn {
  std::string MessageID;
  std::string DeleteToken;
};

struct shareOut {
  std::string Link;
  std::string ID;
  std::string DeleteToken;
  std::string ExpiresAt;
  bool BurnAfterRead = false;
};
struct fetchOut {
  std::string Notice;
  std::string Content;
  bool Burned = false;
  std::string ExpiresAt;
};
struct okOut {
  bool OK = false;
};
struct identityOut {
  std::string AgentID;
  std::string Dir;
  std::string Server;
  bool Created = false;
  bool Registered = false;
};
struct contact {
  std::string Alias;
  std::string AgentID;
};
struct contactsOut {
  std::vector<contact> Contacts;
};
struct delivery {
  std::string To;
  std::string MessageID;
  std::string DeleteToken;
  std::string ExpiresAt;
};
struct sendOut {
  std::string From;
  std::vector<delivery> Delivered;
};
struct inboxItem {
  std::string ID;
  std::int64_t Size = 0;
  bool BurnAfterRead = false;
  std::string CreatedAt;
  std::string ExpiresAt;
};
struct inboxOut {
  std::vector<inboxItem> Messages;
};
struct readOut {
  std::string Notice;
  std::string From;
  std::string FromAlias;
  bool FromKnownContact = false;
  bool SignatureVerified = false;
  std::vector<std::string> To;
  std::string SentAt;
  std::string Content;
  bool Deleted = false;
};

inboxItem inboxItemFrom(const ops::MessageMeta& m);

inline const auto kShareIn = mcp::Record<shareIn>()
                                 .Field(&shareIn::Content, "content", "the prompt or context to share")
                                 .Optional(&shareIn::TTLMinutes, "ttl_minutes", "minutes until the share expires (min 1, default 1440 = 24h)")
                                 .Optional(&shareIn::BurnAfterRead, "burn_after_read", "delete the share after its first read");
inline const auto kFetchIn = mcp::Record<fetchIn>().Field(&fetchIn::Link, "link", "full share link, including the part after #");
inline const auto kDeleteLinkIn = mcp::Record<deleteLinkIn>()
                                      .Field(&deleteLinkIn::LinkOrID, "link_or_id", "the share link or its id")
                                      .Field(&deleteLinkIn::DeleteToken, "delete_token");
inline const auto kEmpty = mcp::Record<empty>();
inline const auto kContactIn = mcp::Record<contactIn>()
                                   .Field(&contactIn::Alias, "alias", "short local name for the peer, e.g. bob")
                                   .Field(&contactIn::AgentID, "agent_id", "the peer's 26-character agent id");
inline const auto kAliasIn = mcp::Record<aliasIn>().Field(&aliasIn::Alias, "alias");
inline const auto kSendIn = mcp::Record<sendIn>()
                                .Field(&sendIn::To, "to", "recipient aliases (from contacts) or agent ids")
                                .Field(&sendIn::Content, "content", "the prompt or context to send")
                                .Optional(&sendIn::TTLMinutes, "ttl_minutes", "minutes until the message expires (default 1440 = 24h)")
                                .Optional(&sendIn::BurnAfterRead, "burn_after_read", "delete the message after its first read");
inline const auto kReadIn = mcp::Record<readIn>()
                                .Field(&readIn::MessageID, "message_id")
                                .Optional(&readIn::Keep, "keep", "keep the message on the server after reading (default: delete it)");
inline const auto kWaitIn = mcp::Record<waitIn>().Optional(
    &waitIn::TimeoutSeconds, "timeout_seconds", "how long to wait for a message, 1 to 600 seconds (default 60)");
inline const auto kRetractIn = mcp::Record<retractIn>()
                                   .Field(&retractIn::MessageID, "message_id")
                                   .Field(&retractIn::DeleteToken, "delete_token");

inline const auto kShareOut = mcp::Record<shareOut>()
                                  .Field(&shareOut::Link, "link", "the full link, including the #key; anyone holding it can read the content")
                                  .Field(&shareOut::ID, "id")
                                  .Field(&shareOut::DeleteToken, "delete_token", "pass to delete_link to revoke early")
                                  .Field(&shareOut::ExpiresAt, "expires_at")
                                  .Field(&shareOut::BurnAfterRead, "burn_after_read");
inline const auto kFetchOut = mcp::Record<fetchOut>()
                                  .Field(&fetchOut::Notice, "notice")
                                  .Field(&fetchOut::Content, "content")
                                  .Field(&fetchOut::Burned, "burned", "true if the share was deleted by this read")
                                  .Field(&fetchOut::ExpiresAt, "expires_at");
inline const auto kOkOut = mcp::Record<okOut>().Field(&okOut::OK, "ok");
inline const auto kIdentityOut = mcp::Record<identityOut>()
                                     .Field(&identityOut::AgentID, "agent_id", "give this id to peers so they can send to this agent")
                                     .Field(&identityOut::Dir, "dir", "local directory holding the private keys")
                                     .Optional(&identityOut::Server, "server")
                                     .Optional(&identityOut::Created, "created")
                                     .Optional(&identityOut::Registered, "registered");
inline const auto kContact = mcp::Record<contact>().Field(&contact::Alias, "alias").Field(&contact::AgentID, "agent_id");
inline const auto kContactsOut = mcp::Record<contactsOut>().Field(&contactsOut::Contacts, "contacts", kContact);
inline const auto kDelivery = mcp::Record<delivery>()
                                  .Field(&delivery::To, "to")
                                  .Field(&delivery::MessageID, "message_id")
                                  .Field(&delivery::DeleteToken, "delete_token", "pass to retract_message to unsend")
                                  .Field(&delivery::ExpiresAt, "expires_at");
inline const auto kSendOut = mcp::Record<sendOut>().Field(&sendOut::From, "from").Field(&sendOut::Delivered, "delivered", kDelivery);
inline const auto kInboxItem = mcp::Record<inboxItem>()
                                   .Field(&inboxItem::ID, "id")
                                   .Field(&inboxItem::Size, "size")
                                   .Field(&inboxItem::BurnAfterRead, "burn_after_read")
                                   .Field(&inboxItem::CreatedAt, "created_at")
                                   .Field(&inboxItem::ExpiresAt, "expires_at");
inline const auto kInboxOut = mcp::Record<inboxOut>().Field(&inboxOut::Messages, "messages", kInboxItem);
inline const auto kReadOut = mcp::Record<readOut>()
                                 .Field(&readOut::Notice, "notice")
                                 .Field(&readOut::From, "from", "sender agent id (verified by signature)")
                                 .Field(&readOut::FromAlias, "from_alias", "contact alias of the sender, empty if unknown")
                                 .Field(&readOut::FromKnownContact, "from_known_contact")
                                 .Field(&readOut::SignatureVerified, "signature_verified")
                                 .Field(&readOut::To, "to")
                                 .Field(&readOut::SentAt, "sent_at")
                                 .Field(&readOut::Content, "content")
                                 .Field(&readOut::Deleted, "deleted");

}  // namespace qiv::mcpserver
