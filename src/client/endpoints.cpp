// The relay's endpoints: each one exchange with a fixed method, path,
// signature flag, body and answer record.
#include <algorithm>

#include "base/json.h"
#include "client/client.h"

namespace qiv::client {
namespace {

// The returned decoder holds a reference to out, so out must outlive the exchange; here Do runs it
// before returning. It runs only for a 2xx answer with a non-empty body, so an empty one succeeds
// and leaves out as it was.
template <typename T>
Decoder into(T& out, base::Status (*decode)(std::string_view, T&)) {
  return [&out, decode](Bytes& body) { return decode(base::AsText(body), out); };
}

// A share or a message: the answer's ciphertext is decoded where it lies.
base::Result<Blob> getBlob(const Client& c, const base::Context& ctx, const std::string& path, bool sign) {
  Blob out;
  // A lambda rather than into(), because DecodeBlob needs the mutable buffer: it decodes the
  // Base64 inside it and moves it into out.Ciphertext.
  if (auto s = c.Do(ctx, "GET", path, nullptr, sign, nullptr, [&out](Bytes& body) { return DecodeBlob(body, out); }); !s)
    return base::Fail(s.error());
  return out;
}

}  // namespace

base::Result<BlobCreated> Client::CreateShare(const base::Context& ctx, std::span<const std::uint8_t> ciphertext,
                                              base::Duration ttl, bool burn) const {
  // The lifetime is cut to whole seconds: 1500 ms is sent as 1.
  const Bytes body = blobReq(ciphertext, ttl, burn);
  BlobCreated out;
  if (auto s = Do(ctx, "POST", "/v1/shares", &body, false, nullptr, into(out, DecodeBlobCreated), kMaxRecordAnswer); !s)
    return base::Fail(s.error());
  return out;
}

// Base64 is produced as curl reads, so the encoded body is never held whole. Its length is
// computed up front from ciphertext.size, which must therefore equal the bytes the stream yields.
// curl can resend the body only if the stream has a working rewind.
base::Result<BlobCreated> Client::CreateShare(const base::Context& ctx, BodyStream ciphertext, base::Duration ttl,
                                              bool burn) const {
  const BodyStream body = BlobReqStream(std::move(ciphertext), ttl, burn);
  BlobCreated out;
  if (auto s = Do(ctx, "POST", "/v1/shares", body, into(out, DecodeBlobCreated), kMaxRecordAnswer); !s) return base::Fail(s.error());
  return out;
}

base::Result<Blob> Client::GetShare(const base::Context& ctx, std::string_view id) const {
  // Escaping keeps the id a single path segment: "a/b" becomes "a%2Fb".
  return getBlob(*this, ctx, "/v1/shares/" + PathEscape(id), false);
}

// When the answer's record has no size, or a null one, Size is -1, which tells unknown from empty.
base::Result<ShareMeta> Client::GetShareMeta(const base::Context& ctx, std::string_view id) const {
  ShareMeta out;
  if (auto s = Do(ctx, "GET", "/v1/shares/" + PathEscape(id) + "/meta", nullptr, false, nullptr,
                  into(out, DecodeShareMeta), kMaxRecordAnswer);
      !s)
    return base::Fail(s.error());
  return out;
}

base::Status Client::DeleteShare(const base::Context& ctx, std::string_view id, std::string_view token) const {
  // A non-empty header list also turns redirects off, so the token is not carried to another
  // address; a 3xx comes back as an error.
  const Headers h{{"X-Delete-Token", std::string(token)}};
  return Do(ctx, "DELETE", "/v1/shares/" + PathEscape(id), nullptr, false, &h, nullptr, kMaxRecordAnswer);
}

base::Result<Agent> Client::Register(const base::Context& ctx) const {
  // Checked before the body is built, since the lines below dereference the identity.
  if (LocalIdentity == nullptr) return base::Fail(identity::ErrNoIdentity());
  base::Json req = base::Json::object();
  req["id"] = "";
  req["sign_pub"] = base::JsonBytesValue(LocalIdentity->SignPub);
  req["age_recipient"] = LocalIdentity->AgeRecipient();
  const std::string text = base::JsonCompact(req);
  // Serialised once: the signature covers exactly these bytes, and the same bytes are sent.
  const Bytes body(text.begin(), text.end());
  Agent out;
  if (auto s = Do(ctx, "POST", "/v1/agents", &body, true, nullptr, into(out, DecodeAgent), kMaxRecordAnswer); !s)
    return base::Fail(s.error());
  return out;
}

// The decoder checks only the form of the fields, and the keys may be absent; matching the answer
// to id is left to the caller.
base::Result<Agent> Client::GetAgent(const base::Context& ctx, std::string_view id) const {
  Agent out;
  if (auto s = Do(ctx, "GET", "/v1/agents/" + PathEscape(id), nullptr, false, nullptr, into(out, DecodeAgent),
                  kMaxRecordAnswer);
      !s)
    return base::Fail(s.error());
  return out;
}

base::Result<BlobCreated> Client::PostMessage(const base::Context& ctx, std::string_view to,
                                              std::span<const std::uint8_t> ciphertext, base::Duration ttl,
                                              bool burn) const {
  const Bytes body = blobReq(ciphertext, ttl, burn);
  BlobCreated out;
  // Signed when the sender is known: the relay counts a signed post against
  // its sender's share of the inbox, apart from unsigned posts by anyone.
  if (auto s = Do(ctx, "POST", "/v1/agents/" + PathEscape(to) + "/inbox", &body, LocalIdentity != nullptr, nullptr,
                  into(out, DecodeBlobCreated), kMaxRecordAnswer);
      !s)
    return base::Fail(s.error());
  return out;
}

// An answer without a message list gives an empty vector, while one malformed entry fails the
// whole call.
base::Result<std::vector<MessageMeta>> Client::ListInbox(const base::Context& ctx) const {
  std::vector<MessageMeta> out;
  if (auto s = Do(ctx, "GET", "/v1/inbox", nullptr, true, nullptr, into(out, DecodeInbox), kMaxInboxAnswer); !s)
    return base::Fail(s.error());
  return out;
}

base::Result<std::vector<MessageMeta>> Client::WaitInbox(const base::Context& ctx, std::chrono::seconds wait) const {
  // Timeout belongs to the client and this method is const, so a copy carries the longer limit.
  // With a Timeout of 30 s and a wait of 60 s, the exchange may take 90 s; otherwise it would be
  // cut off while the relay still holds the request.
  Client c = *this;
  c.Timeout = Timeout + wait;
  std::vector<MessageMeta> out;
  if (auto s = c.Do(ctx, "GET", "/v1/inbox?wait=" + std::to_string(wait.count()), nullptr, true, nullptr,
                    into(out, DecodeInbox), kMaxInboxAnswer);
      !s)
    return base::Fail(s.error());
  return out;
}

// With wait 30, after 7 and seen b, a, b the result is "/v1/inbox?wait=30&after=7&seen=a,b".
std::string WaitInboxTarget(std::chrono::seconds wait, const InboxCursor& cursor) {
  std::string target = "/v1/inbox?wait=" + std::to_string(wait.count());
  // A negative position means no cursor, and the seen ids are then left out too.
  if (cursor.after < 0) return target;
  target += "&after=" + std::to_string(cursor.after);
  std::vector<std::string> ids;
  for (const auto& id : cursor.seen) {
    // Ids go into the query unescaped, so one holding a comma or "&" would change its meaning;
    // such ids are dropped.
    if (PlainToken(id)) ids.push_back(id);
  }
  // unique removes only adjacent duplicates, hence the sort.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Cut after duplicates are gone, so they take no places; the ids kept are the first in sort
  // order.
  if (ids.size() > kMaxCursorSeen) ids.resize(kMaxCursorSeen);
  for (std::size_t i = 0; i < ids.size(); ++i) target += (i == 0 ? "&seen=" : ",") + ids[i];
  return target;
}

base::Result<std::vector<MessageMeta>> Client::WaitInbox(const base::Context& ctx, std::chrono::seconds wait,
                                                         const InboxCursor& cursor) const {
  Client c = *this;
  c.Timeout = Timeout + wait;
  std::vector<MessageMeta> out;
  if (auto s = c.Do(ctx, "GET", WaitInboxTarget(wait, cursor), nullptr, true, nullptr, into(out, DecodeInbox),
                    kMaxInboxAnswer);
      !s)
    return base::Fail(s.error());
  return out;
}

base::Result<Blob> Client::GetMessage(const base::Context& ctx, std::string_view id) const {
  return getBlob(*this, ctx, "/v1/inbox/" + PathEscape(id), true);
}

base::Status Client::DeleteMessage(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/inbox/" + PathEscape(id), nullptr, true, nullptr, nullptr, kMaxRecordAnswer);
}

// Uses the path of DeleteMessage, but the token replaces the signature, so no local identity is
// needed. PostMessage returns such a token.
base::Status Client::RetractMessage(const base::Context& ctx, std::string_view id, std::string_view token) const {
  const Headers h{{"X-Delete-Token", std::string(token)}};
  return Do(ctx, "DELETE", "/v1/inbox/" + PathEscape(id), nullptr, false, &h, nullptr, kMaxRecordAnswer);
}

}  // namespace qiv::client
