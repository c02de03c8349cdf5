// The relay client: one HTTP exchange per call, JSON bodies, optional
// request signatures, and relay refusals as APIError values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "identity/identity.h"

namespace qiv::client {

using base::Bytes;

// A registered agent.
struct Agent {
  std::string ID;
  Bytes SignPub;
  std::string AgeRecipient;
};

// The relay's answer to a stored ciphertext.
struct BlobCreated {
  std::string ID;
  std::string DeleteToken;
  base::Timestamp ExpiresAt;
};

// A stored ciphertext as fetched.
struct Blob {
  std::string ID;
  Bytes Ciphertext;
  bool BurnAfterRead = false;
  base::Timestamp CreatedAt;
  base::Timestamp ExpiresAt;
};

// What the relay tells of a share without fetching it (never burns it).
struct ShareMeta {
  bool BurnAfterRead = false;
  base::Timestamp ExpiresAt;
  std::int64_t Size = -1;  // ciphertext bytes; -1 when the relay did not say
};

// One entry of an inbox listing.
struct MessageMeta {
  std::string ID;
  std::int64_t Size = 0;
  bool BurnAfterRead = false;
  base::Timestamp CreatedAt;
  base::Timestamp ExpiresAt;
};

// Where a reader stands in its inbox: the newest whole second of
// created_at it has listed (-1: none yet) and the ids listed in that second.
// A message is new when created later, or in that second under another id.
struct InboxCursor {
  std::int64_t after = -1;
  std::vector<std::string> seen;
};
// The most ids a wait names in ?seen=.
inline constexpr std::size_t kMaxCursorSeen = 64;

// Time limit of one exchange: connecting, sending, redirects and the whole
// answer.
inline constexpr std::chrono::seconds kExchangeLimit{30};
// The largest answer read. A relay stores 16 MiB by default (about 22 MB
// of JSON); this leaves room for relays configured well above that while a
// hostile one cannot make the client buffer without end.
inline constexpr std::size_t kMaxAnswer = std::size_t{256} << 20;
// Answers that carry no blob are small: an agent or a created id is a few
// hundred bytes, an inbox listing about 150 bytes a message.
inline constexpr std::size_t kMaxRecordAnswer = std::size_t{1} << 20;
inline constexpr std::size_t kMaxInboxAnswer = std::size_t{16} << 20;
// JSON values one answer may hold: a parsed value costs far more memory
// than its text, so the count is bounded as well as the bytes.
inline constexpr std::size_t kMaxAnswerValues = 100'000;

using Headers = std::map<std::string, std::string>;

// A request body made while it is sent, of a size known up front: a large
// upload then never exists whole in memory. `read` fills up to the span's
// size and returns how much it wrote; 0 only at the end.
struct BodyStream {
  std::size_t size = 0;
  std::function<base::Result<std::size_t>(std::span<std::uint8_t>)> read;
  // Starts the body again from its first byte, for a request that must be
  // sent again; false when it cannot.
  std::function<bool()> rewind;
};
// Fills the caller's record from a 2xx answer body; it may take the body's
// memory.
using Decoder = std::function<base::Status(Bytes& body)>;

struct Client {
  std::string BaseURL;
  std::chrono::milliseconds Timeout = kExchangeLimit;
  std::size_t MaxAnswer = kMaxAnswer;
  const identity::Identity* LocalIdentity = nullptr;

  // One exchange. `body` is the encoded request record, if any; `decode`
  // receives a non-empty 2xx answer. Any status outside 200-299 becomes an
  // APIError; nothing is retried. `cap` lowers MaxAnswer for this answer.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path, const Bytes* body,
                  bool sign, const Headers* extra, const Decoder& decode, std::size_t cap = 0) const;
  // The same with a streamed body; never signed, since a signature covers
  // the body's hash before anything is sent.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path, const BodyStream& body,
                  const Decoder& decode, std::size_t cap = 0) const;

  base::Result<BlobCreated> CreateShare(const base::Context& ctx, std::span<const std::uint8_t> ciphertext,
                                        base::Duration ttl, bool burn) const;
  // The ciphertext streamed as it is made.
  base::Result<BlobCreated> CreateShare(const base::Context& ctx, BodyStream ciphertext, base::Duration ttl,
                                        bool burn) const;
  base::Result<Blob> GetShare(const base::Context& ctx, std::string_view id) const;
  // GET /v1/shares/{id}/meta. A relay without that route answers 404 or
  // 405, as for a share it does not have.
  base::Result<ShareMeta> GetShareMeta(const base::Context& ctx, std::string_view id) const;
  base::Status DeleteShare(const base::Context& ctx, std::string_view id, std::string_view token) const;
  base::Result<Agent> Register(const base::Context& ctx) const;
  base::Result<Agent> GetAgent(const base::Context& ctx, std::string_view id) const;
  base::Result<BlobCreated> PostMessage(const base::Context& ctx, std::string_view to,
                                        std::span<const std::uint8_t> ciphertext, base::Duration ttl, bool burn) const;
  base::Result<std::vector<MessageMeta>> ListInbox(const base::Context& ctx) const;
  // The listing once a message waits or `wait` has passed, whichever is
  // first (?wait=SECONDS; the relay may wait less). The exchange's time
  // limit is Timeout past the wait.
  base::Result<std::vector<MessageMeta>> WaitInbox(const base::Context& ctx, std::chrono::seconds wait) const;
  // The same, held until a message new to `cursor` waits (the request of
  // WaitInboxTarget). The relay answers the full listing either way, and an
  // older relay ignores the cursor: newness is the caller's to judge.
  base::Result<std::vector<MessageMeta>> WaitInbox(const base::Context& ctx, std::chrono::seconds wait,
                                                   const InboxCursor& cursor) const;
  base::Result<Blob> GetMessage(const base::Context& ctx, std::string_view id) const;
  base::Status DeleteMessage(const base::Context& ctx, std::string_view id) const;
  base::Status RetractMessage(const base::Context& ctx, std::string_view id, std::string_view token) const;
};

// The server URL with every trailing "/" removed; nothing else changes.
Client New(std::string_view server, const identity::Identity* id = nullptr);

// A relay's refusal, "server: %d %s". The text after the status is the
// relay's "error" text when that is short printable ASCII (the usual case:
// "server: 404 not found"); the status's standard reason phrase when the
// relay gave none (empty for unknown codes); otherwise the reason phrase
// followed by a short excerpt of the relay's text with everything outside
// printable ASCII escaped, labelled as the relay's words.
base::Error APIError(int status, std::string_view relay_text);
// The kind of an APIError; its status() holds the HTTP status.
inline constexpr base::ErrorKind kAPI{"api"};
// The longest relay text shown whole, and the most of a longer one shown.
inline constexpr std::size_t kMaxRelayText = 100;
// The error's text for readers that must not take a relay's words for ours
// (a model reading a tool result): the relay's part of a refusal anywhere in
// it is replaced by the status's reason phrase ("server: 403 Forbidden").
std::string OwnWords(const base::Error& err);
// A relay that could not be reached or dropped the connection (refused,
// reset, nothing answered, cut off mid-answer, name not resolved): a
// transport failure that may pass, unlike a refusal or a TLS failure.
inline constexpr base::ErrorKind kUnreachable{"unreachable"};
// A 404 APIError, directly or anywhere in the cause chain.
bool IsNotFound(const base::Error& err);
// The standard reason phrase of a status, or "".
std::string_view StatusText(int status);

// One URL path segment: unreserved characters and $&+:=@ stay, every other
// byte becomes %XX (upper-case hex). A segment of only dots ("." or "..")
// is escaped whole, since URL parsers would otherwise fold it away and move
// the request to another path.
std::string PathEscape(std::string_view segment);

// "/v1/inbox?wait=S", then "&after=T" when the cursor has a second, then
// "&seen=ID,ID..." when it has ids. Ids that are not plain tokens are left
// out, and of more than kMaxCursorSeen only the first kMaxCursorSeen in
// byte order are named: an id left out only makes the relay take a known
// message for new and answer early, where the caller judges again; naming
// fewer can never hide a new one.
std::string WaitInboxTarget(std::chrono::seconds wait, const InboxCursor& cursor);

// {"burn_after_read":…,"ciphertext":"…","ttl_seconds":…}, built in one
// buffer: the ciphertext may be large.
Bytes blobReq(std::span<const std::uint8_t> ciphertext, base::Duration ttl, bool burn);
// The same body around a ciphertext stream, Base64-encoded as it is read.
BodyStream BlobReqStream(BodyStream ciphertext, base::Duration ttl, bool burn);

// Answer decoders, in the classic manner: keys matched without regard to
// case, unknown keys ignored, missing ones left at zero. What a relay
// writes reaches terminals and models, so every record is checked as it is
// decoded: ids and delete tokens must be present and plain (PlainToken),
// agent ids valid agent ids, times (when present) RFC 3339, keys well
// formed. A record that fails is refused with an error that names the
// field and shows nothing of its value.
base::Status DecodeAgent(std::string_view body, Agent& out);
base::Status DecodeBlobCreated(std::string_view body, BlobCreated& out);
base::Status DecodeInbox(std::string_view body, std::vector<MessageMeta>& out);
// A size that is present must be a whole number of bytes, 0 or more.
base::Status DecodeShareMeta(std::string_view body, ShareMeta& out);
// Takes the body's memory for the ciphertext: the Base64 text is decoded
// where it lies, so a large blob is never held twice.
base::Status DecodeBlob(Bytes& body, Blob& out);
// The "error" text of a relay error body (at most its first 1024 bytes,
// unchecked), or "" for anything else.
std::string DecodeErrorText(std::string_view body);

// Ids and delete tokens as a relay may choose them: 1 to kMaxToken
// characters, each a letter, digit, "-", ".", "_" or "~" (the characters a
// URL never escapes).
inline constexpr std::size_t kMaxToken = 128;
bool PlainToken(std::string_view s);

}  // namespace qiv::client
