// The operations that the command line and the MCP tools share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "client/client.h"  // records only; the transport is linked by the relay operations alone
#include "envelope/envelope.h"

namespace qiv::ops {

struct IdentityInfo {
  std::string AgentID;
  std::string AgeRecipient;
  std::string Dir;
  std::string Server;       // omitted when empty
  bool Created = false;     // omitted when false
  bool Registered = false;  // omitted when false
};

struct Contact {
  std::string Alias;
  std::string AgentID;
};
struct ContactList {
  std::vector<Contact> Contacts;
};

// Where content went when the tools did not return it whole: the file it
// was saved to (its size and SHA-256), or how much of a text is left.
struct ContentPlace {
  std::string SavedTo;
  std::int64_t Size = 0;
  std::string SHA256;
  std::int64_t TotalChars = 0;
  std::int64_t NextOffset = 0;
};

struct ShareResult {
  std::string Link;
  std::string ID;
  std::string DeleteToken;
  base::Timestamp ExpiresAt;
  bool BurnAfterRead = false;
};

struct FetchResult {
  std::string ID;
  base::Bytes Content;
  bool Burned = false;
  base::Timestamp ExpiresAt;
  // What the tools show in place of content, or beside a part of it.
  ContentPlace Place;
};

struct Delivery {
  std::string To;
  std::string MessageID;
  std::string DeleteToken;
  base::Timestamp ExpiresAt;
};

// An attachment as a message carries it: name, media type, size, the
// SHA-256 of its content and the link of the share that holds it.
using Attachment = envelope::Attachment;

// A file to send beside a message: its bytes, and the name and media type
// it travels under.
struct AttachmentFile {
  std::string Name;
  std::string Type;
  std::string Content;
};

struct SendOptions {
  // A message read on this machine or sent from it, by relay id or ref: the
  // reply goes to its sender (with ReplyAll also to its other recipients
  // but this agent), answers it, and continues its thread.
  std::string ReplyTo;
  bool ReplyAll = false;
  // The thread to send in; empty: the replied message's, else a new one.
  std::string Thread;
  std::vector<AttachmentFile> Attachments;
};

// The share that carries one attachment, for deleting it early.
struct SentAttachment {
  std::string Name;
  std::string ID;
  std::string DeleteToken;
};

struct SendResult {
  std::string From;
  std::vector<Delivery> Delivered;
  std::string Ref;
  std::string Thread;
  std::vector<SentAttachment> Attachments;
};

struct ReadResult {
  std::string MessageID;
  std::string From;
  std::string FromAlias;
  bool FromKnownContact = false;
  bool SignatureVerified = false;
  std::vector<std::string> To;
  base::Instant SentAt{};  // whole seconds, shown in UTC
  std::string Content;
  bool Deleted = false;
  std::string Ref;
  std::string Thread;
  std::string InReplyTo;
  std::vector<Attachment> Attachments;
  // What the tools show in place of content, or beside a part of it.
  ContentPlace Place;
  // The envelope's signature: not shown, it lets DeleteRead note the copy
  // gone.
  base::Bytes Sig;
};

// The media type an attachment travels under when the caller names none:
// by the file name's extension, else text/plain for UTF-8 text, else
// application/octet-stream.
std::string MediaTypeOf(std::string_view name, std::string_view content);

// A message that `inbox --purge` deleted, and why; one it kept, and why
// (empty when it opened as it should).
struct PurgedMessage {
  std::string ID;
  std::string Reason;
};
struct PurgeResult {
  std::vector<PurgedMessage> Deleted;
  std::vector<PurgedMessage> Kept;
};

inline constexpr std::chrono::seconds kInboxPollInterval{2};

// One relay listing entry.
using MessageMeta = client::MessageMeta;
struct InboxList {
  std::vector<MessageMeta> Messages;
};

// Where this agent stands in its inbox (client.h): what a wait compares
// each listed message with.
using InboxCursor = client::InboxCursor;

// The whole second of a listing entry's created_at.
std::int64_t CreatedSecond(const MessageMeta& m);
// Whether the message is new to the cursor; every message is new to a
// cursor that has no second yet.
bool IsNew(const InboxCursor& cursor, const MessageMeta& m);
// The cursor after `listing` (a whole inbox) was seen: its newest second,
// and the ids listed in that second. Ids listed no longer are gone, and
// are dropped; a cursor never moves back.
//
// This clock's second plus the skew allowed between clocks.
std::int64_t LatestCredibleSecond();
// A relay's times are its word: a message dated later than `latest` (by
// default a quarter of an hour past this clock) does not move the cursor,
// so a listing dated far ahead cannot make every later message old.
InboxCursor Advance(const InboxCursor& cursor, const std::vector<MessageMeta>& listing,
                    std::int64_t latest = LatestCredibleSecond());

struct InboxWaitOptions {
  InboxCursor Cursor;  // what counts as new
  std::string From;    // alias or agent id: only messages it sent end the wait
  std::string Thread;  // only messages of this thread end the wait
};
struct InboxWaitResult {
  std::vector<MessageMeta> Messages;  // the last listing the relay gave
  std::vector<std::string> New;       // the new (and, filtered, matching) messages' ids, in listing order
  std::string Note;                   // a filtered wait's remark on what it could not tell
};
inline constexpr const char* kBurnWaitingNote =
    "a burn-after-read message is waiting; its sender is known only once read";
inline constexpr const char* kLargeWaitingNote =
    "a message too large to look at without reading it is waiting; its sender is known only once read";

// A look at a message before reading it, taken without deleting it or
// noting it as read.
struct Preview {
  std::string ID;
  std::string State;  // "opened", "unopened" (burn-after-read, too large) or "failed"
  std::string Note;   // why unopened, or why it failed
  std::string From;   // the verified sender's agent id
  std::string FromAlias;
  bool FromKnownContact = false;
  std::string Thread;
  std::string InReplyTo;
  std::string FirstLine;  // the sender's words: at most kPreviewChars characters
};
inline constexpr std::size_t kPreviewChars = 80;
inline constexpr std::size_t kDefaultPeekLimit = 30;
// Larger messages are not fetched for a look.
inline constexpr std::int64_t kMaxPeekSize = std::int64_t{4} << 20;

// For callers that can take only some content (the MCP tools: text, and
// only so much of it), checks that Fetch and Read make before they consume
// anything; an error refuses, and the operation returns it as it is.
//
// Before the fetch, from what the relay tells without fetching: the
// ciphertext's size in bytes (-1 when its record leaves it out) and whether
// fetching deletes it. Not called when the relay tells nothing (a relay
// without the share meta route, an inbox listing that cannot be read or
// lacks the message).
using BeforeFetch = std::function<base::Status(std::int64_t size, bool burn)>;
// The result as it would be returned, before anything is deleted; its
// Burned or Deleted flag says whether the fetch itself already deleted it.
template <typename R>
using AfterFetch = std::function<base::Status(const R& result)>;

// Init, Whoami and the contact operations are local (local.cpp, linked by
// the static front); the others talk to the relay (share.cpp, agents.cpp,
// inbox.cpp, linked by qiv-net only).
struct Ops {
  std::string Server;
  // The identity directory; empty: found as identity::Dir() says, when an
  // operation needs it (share, fetch, delete and retract never do).
  std::string Dir;
  // The largest relay answer a fetch or read takes; a larger one is
  // refused as it arrives, before it is held whole.
  std::size_t MaxAnswer = client::kMaxAnswer;
  // Where delete tokens are kept (tokens.h); empty: Dir when that is set
  // (each identity keeps its own), else DataDir().
  std::string TokenDir = {};

  base::Result<std::string> IdentityDir() const;
  base::Result<std::string> TokenDirectory() const;

  base::Result<IdentityInfo> Init() const;
  base::Result<IdentityInfo> Whoami() const;

  base::Status ContactsAdd(const std::string& alias, const std::string& agent_id) const;
  base::Status ContactsRemove(const std::string& alias) const;
  base::Result<std::vector<Contact>> ContactsList() const;

  // Link shares. Share encrypts as it uploads: the ciphertext is never
  // held whole beside the content.
  base::Result<ShareResult> Share(const base::Context& ctx, const std::string& content, base::Duration ttl,
                                 bool burn) const;
  base::Result<FetchResult> Fetch(const base::Context& ctx, const std::string& link) const;
  // The same with the checks above; `before` asks the relay for the
  // share's meta record first.
  base::Result<FetchResult> Fetch(const base::Context& ctx, const std::string& link, const BeforeFetch& before,
                                  const AfterFetch<FetchResult>& after) const;
  // Sets `used_id` to the share id it sent, also when the relay refuses.
  // An empty token is the one kept when the share was made; a delete that
  // succeeds, or finds the share gone, forgets the kept token.
  base::Status DeleteShare(const base::Context& ctx, const std::string& link_or_id, const std::string& token,
                           std::string& used_id) const;

  base::Result<IdentityInfo> Register(const base::Context& ctx) const;
  base::Result<IdentityInfo> Setup(const base::Context& ctx) const;

  // After a failed delivery `out` holds the deliveries made before it.
  // Each delivery's delete token is kept as it is made.
  base::Status Send(const base::Context& ctx, const std::vector<std::string>& to, const std::string& content,
                    base::Duration ttl, bool burn, SendResult& out) const;
  // The same as a reply, in a thread, or with attachments, each uploaded as
  // a link share with the message's ttl (burn-after-read only when the
  // message is and goes to one recipient alone).
  base::Status Send(const base::Context& ctx, const std::vector<std::string>& to, const std::string& content,
                    base::Duration ttl, bool burn, const SendOptions& opts, SendResult& out) const;
  base::Result<std::vector<MessageMeta>> Inbox(const base::Context& ctx) const;
  // The listing once at least one message waits, or the empty listing once
  // `wait` has passed. Relay waits are asked again as the relay's cap ends
  // each; a relay that answers at once (one that does not wait) is asked
  // every kInboxPollInterval instead. A cancelled ctx ends it at once.
  base::Result<std::vector<MessageMeta>> WaitInbox(const base::Context& ctx, base::Duration wait) const;
  // Ends once a message new to the cursor (and matching the filters)
  // waits, or when `wait` has passed, with no new message and the last
  // listing. A relay that is unreachable, restarting or busy (502, 503,
  // 504) is asked again after a pause, as is one that answers at once with
  // nothing new; any other error ends it, and so does the last error when
  // no listing came at all. Filters open each new message without deleting
  // it; one that does not match stays, unnoted, and the wait goes on. A new
  // burn-after-read message is never opened: it ends a filtered wait, with
  // kBurnWaitingNote.
  base::Result<InboxWaitResult> WaitInbox(const base::Context& ctx, base::Duration wait,
                                          const InboxWaitOptions& opts) const;
  // Looks at up to `limit` of the listing's messages, newest first (a
  // burn-after-read one is left unopened, a larger one than kMaxPeekSize
  // too). A message that fails to open says why in its preview; only the
  // identity, the contacts book, the read record or the context ending
  // fail the whole.
  base::Result<std::vector<Preview>> Peek(const base::Context& ctx, const std::vector<MessageMeta>& listing,
                                          std::size_t limit) const;
  base::Result<ReadResult> Read(const base::Context& ctx, const std::string& message_id, bool keep) const;
  // The same with the checks above; `before` lists the inbox first. A
  // message that `after` refuses stays on the relay unless it was
  // burn-after-read.
  base::Result<ReadResult> Read(const base::Context& ctx, const std::string& message_id, bool keep,
                                const BeforeFetch& before, const AfterFetch<ReadResult>& after) const;
  // An empty token is the one kept when the message was sent; a retract
  // that succeeds, or finds the message gone, forgets it.
  base::Status Retract(const base::Context& ctx, const std::string& message_id, const std::string& token) const;
  // Fetches an attachment's share and returns its content only when its
  // size and SHA-256 are those the sender signed.
  // `label` names the attachment in errors (default: its name, quoted).
  base::Result<base::Bytes> FetchAttachment(const base::Context& ctx, const Attachment& a,
                                            std::string_view label = {}) const;
  // Deletes a message that Read kept, once its reader has all it wanted of
  // it, and notes the copy gone as Read would have.
  base::Status DeleteRead(const base::Context& ctx, const ReadResult& read) const;
  // Opens every waiting message and deletes those that cannot be shown
  // (undecryptable, forged, not addressed to this agent, malformed, already
  // read, out of the time window); keeps the rest. Burn-after-read messages
  // are kept unopened: opening one destroys it. A failure to reach the relay
  // or to load the identity ends it with an error.
  base::Result<PurgeResult> Purge(const base::Context& ctx) const;
};

Ops New(const std::string& server);

}  // namespace qiv::ops
