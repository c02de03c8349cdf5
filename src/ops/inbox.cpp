// Inbox messages: signed envelopes sealed once for every recipient, listed,
// read and deleted with signed requests.
#include <algorithm>
#include <chrono>
#include <optional>

#include "client/client.h"
#include "envelope/envelope.h"
#include "identity/contacts.h"
#include "identity/conversations.h"
#include "identity/identity.h"
#include "identity/read_record.h"
#include "ops/look.h"
#include "ops/ops.h"
#include "ops/tokens.h"

namespace qiv::ops {
namespace {

// Why a message that opened must not be shown, or "" when it may be.
std::string staleReason(identity::Freshness f, std::int64_t sent_at) { return detail::StaleReason(f, sent_at); }

ReadResult readResult(const std::string& message_id, envelope::Message msg, const identity::Contacts& book,
                      bool deleted) {
  ReadResult r;
  r.MessageID = message_id;
  r.From = msg.From;
  r.FromAlias = book.AliasOf(msg.From);
  r.FromKnownContact = !r.FromAlias.empty();
  r.SignatureVerified = true;
  r.To = std::move(msg.To);
  r.SentAt = base::Instant(std::chrono::seconds(msg.Created));
  r.Content = std::move(msg.Content);
  r.Deleted = deleted;
  r.Ref = envelope::MessageRef(msg.Sig);
  r.Thread = std::move(msg.Thread);
  r.InReplyTo = std::move(msg.InReplyTo);
  r.Attachments = std::move(msg.Attachments);
  r.Sig = std::move(msg.Sig);
  return r;
}

// A message as the conversation record keeps it; one without a thread
// starts its own, named by its ref.
identity::ConversationEntry conversationEntry(const envelope::Message& msg, std::vector<std::string> ids) {
  const std::string ref = envelope::MessageRef(msg.Sig);
  return {msg.Created, ref, msg.Thread.empty() ? ref : msg.Thread, msg.From, msg.To, std::move(ids)};
}

const char* const kThreadRule = "1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\"";

// A message refused only because the record forgot what came before it may
// well be new: it is left on the relay, not deleted.
bool deleteRefused(identity::Freshness f) { return f != identity::Freshness::kForgotten; }

}  // namespace

base::Status Ops::Send(const base::Context& ctx, const std::vector<std::string>& to, const std::string& content,
                       base::Duration ttl, bool burn, SendResult& out) const {
  return Send(ctx, to, content, ttl, burn, SendOptions{}, out);
}

base::Status Ops::Send(const base::Context& ctx, const std::vector<std::string>& given_to, const std::string& content,
                       base::Duration ttl, bool burn, const SendOptions& opts, SendResult& out) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  const std::string own = id->ID();
  // Everything the caller gave is checked before the relay hears of it.
  std::optional<identity::ConversationEntry> original;
  if (!opts.ReplyTo.empty()) {
    auto found = identity::LookupConversation(*dir, opts.ReplyTo);
    if (!found) return base::Fail(found.error());
    if (!*found)
      return base::Fail("reply to " + base::Quote(opts.ReplyTo) +
                        ": no such message on this machine (reply to a message read here or sent from here, by its "
                        "message id or ref)");
    original = std::move(**found);
  }
  if (!opts.Thread.empty() && !envelope::ValidThread(opts.Thread))
    return base::Fail(std::string("thread must be ") + kThreadRule);
  if (opts.Attachments.size() > envelope::kMaxAttachments)
    return base::Fail("at most " + std::to_string(envelope::kMaxAttachments) + " attachments");
  for (const auto& f : opts.Attachments) {
    if (!envelope::PlainFileName(f.Name))
      return base::Fail("attachment name " + base::Quote(f.Name) +
                        " is not a plain file name (1 to 255 bytes of UTF-8, no \"/\", no control characters)");
    if (!envelope::ValidMediaType(f.Type))
      return base::Fail("attachment " + base::Quote(f.Name) + ": " + base::Quote(f.Type) + " is not a media type");
  }
  std::vector<std::string> to;
  if (original) {
    // Never to this agent itself, unless that is all there is (a reply
    // to a note to self).
    if (original->From != own) to.push_back(original->From);
    if (opts.ReplyAll) {
      for (const auto& r : original->To) {
        if (r != own) to.push_back(r);
      }
    }
    if (to.empty()) to.push_back(original->From);
  }
  to.insert(to.end(), given_to.begin(), given_to.end());
  if (to.empty()) return base::Fail("no recipients");
  auto book = identity::LoadContacts(*dir);
  if (!book) return base::Fail(book.error());
  const client::Client c = client::New(Server, &*id);

  // Every recipient is resolved and checked before anything is posted.
  std::vector<std::string> ids;
  std::vector<age::X25519Recipient> recipients;
  for (const auto& name : to) {
    auto agent_id = book->Resolve(name);
    if (!agent_id) return base::Fail(agent_id.error());
    if (std::find(ids.begin(), ids.end(), *agent_id) != ids.end()) continue;
    auto agent = c.GetAgent(ctx, *agent_id);
    if (!agent) return base::FailWrap("lookup " + name + ": ", agent.error());
    if (envelope::AgentID(agent->SignPub, agent->AgeRecipient) != *agent_id)
      return base::Fail("server returned keys that do not match agent id " + *agent_id);
    auto recipient = age::X25519Recipient::Parse(agent->AgeRecipient);
    if (!recipient) return base::Fail(recipient.error());
    ids.push_back(*agent_id);
    recipients.push_back(*recipient);
  }

  envelope::Extras extras;
  extras.Thread = !opts.Thread.empty() ? opts.Thread : original ? original->Thread : envelope::NewThreadID();
  if (original) extras.InReplyTo = original->Ref;
  // Attachments go up first: the message carries their links. Should the
  // message not go out, nobody can use them, so they are deleted again.
  std::vector<SentAttachment> shares;
  const auto unshare = [&] {
    const client::Client anyone = client::New(Server);
    for (const auto& a : shares) base::Ignore(anyone.DeleteShare(ctx, a.ID, a.DeleteToken));
  };
  for (const auto& f : opts.Attachments) {
    // One recipient alone can burn it by fetching; several could not all.
    auto shared = Share(ctx, f.Content, ttl, burn && ids.size() == 1);
    if (!shared) {
      unshare();
      return base::FailWrap("attachment " + base::Quote(f.Name) + ": ", shared.error());
    }
    shares.push_back({f.Name, shared->ID, shared->DeleteToken});
    extras.Attachments.push_back({f.Name, f.Type, static_cast<std::int64_t>(f.Content.size()),
                                  base::HexLower(crypto::Sha256(f.Content)), shared->Link});
  }

  auto sealed = envelope::SealMessage(id->Sender(), ids, content, recipients, base::Now(), extras);
  if (!sealed) {
    unshare();
    return base::Fail(sealed.error());
  }
  out.From = own;
  out.Delivered.clear();
  out.Ref = envelope::MessageRef(sealed->Msg.Sig);
  out.Thread = extras.Thread;
  out.Attachments = shares;
  // Noted once sent to anyone, so that replies can name it; best effort:
  // the message is out either way.
  const auto note = [&] {
    if (out.Delivered.empty()) return;
    std::vector<std::string> copies;
    for (const auto& d : out.Delivered) copies.push_back(d.MessageID);
    base::Ignore(identity::RecordConversation(*dir, conversationEntry(sealed->Msg, std::move(copies)), base::Now()));
  };
  for (const auto& rid : ids) {
    auto created = c.PostMessage(ctx, rid, sealed->Ciphertext, ttl, burn);
    if (!created || created->ID.empty()) {
      if (out.Delivered.empty()) {
        unshare();
        out.Attachments.clear();
      }
      note();
      if (!created) return base::FailWrap("deliver to " + rid + ": ", created.error());
      return base::Fail("deliver to " + rid + ": server returned no message id");
    }
    out.Delivered.push_back({rid, created->ID, created->DeleteToken, created->ExpiresAt});
    base::Ignore(KeepToken(*this, kMessageToken, Server, created->ID, created->DeleteToken, created->ExpiresAt));
  }
  note();
  return {};
}

base::Result<std::vector<MessageMeta>> Ops::Inbox(const base::Context& ctx) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  const client::Client c = client::New(Server, &*id);
  return c.ListInbox(ctx);
}

base::Result<ReadResult> Ops::Read(const base::Context& ctx, const std::string& message_id, bool keep) const {
  return Read(ctx, message_id, keep, nullptr, nullptr);
}

base::Result<ReadResult> Ops::Read(const base::Context& ctx, const std::string& message_id, bool keep,
                                   const BeforeFetch& before, const AfterFetch<ReadResult>& after) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  auto book = identity::LoadContacts(*dir);
  if (!book) return base::Fail(book.error());
  client::Client c = client::New(Server, &*id);
  c.MaxAnswer = MaxAnswer;
  if (before) {
    // What the listing says of the message, when it can be read at all: a
    // listing that fails leaves the read to say what is wrong.
    if (auto list = c.ListInbox(ctx)) {
      const auto m = std::find_if(list->begin(), list->end(), [&](const MessageMeta& e) { return e.ID == message_id; });
      if (m != list->end()) {
        if (auto s = before(m->Size, m->BurnAfterRead); !s) return base::Fail(s.error());
      }
    } else if (auto err = ctx.Err()) {
      return base::Fail(*err);
    }
  }
  auto blob = c.GetMessage(ctx, message_id);
  if (!blob) {
    if (client::IsNotFound(blob.error()))
      return base::Fail(base::Error::WithCause("message not found (expired, deleted or already burned)", blob.error()));
    return base::Fail(blob.error());
  }
  const std::string own = id->ID();
  auto msg = envelope::OpenMessage(blob->Ciphertext, own, id->AgeID);
  if (!msg) return base::Fail(msg.error());
  // A second copy of an envelope already read, or one too old to tell from
  // such a copy, is refused and removed: it is a replay, not a new message.
  auto fresh = identity::CheckAndNoteRead(*dir, msg->Sig, message_id, msg->Created, base::Now(), true);
  if (!fresh) return base::Fail(fresh.error());
  if (const std::string why = staleReason(*fresh, msg->Created); !why.empty()) {
    std::string text = "message refused: " + why;
    if (blob->BurnAfterRead) return base::Fail(text + "; the relay deleted it when it was fetched");
    if (!deleteRefused(*fresh)) return base::Fail(text + "; it was left on the relay");
    if (auto s = c.DeleteMessage(ctx, message_id); !s && !client::IsNotFound(s.error()))
      return base::FailWrap(text + "; deleting it from the relay failed: ", s.error());
    return base::Fail(text + "; it was deleted from the relay");
  }

  if (after) {
    ReadResult shown = readResult(message_id, *msg, *book, blob->BurnAfterRead);
    if (auto s = after(shown); !s) {
      if (blob->BurnAfterRead) base::Ignore(identity::NoteCopyGone(*dir, msg->Sig));
      return base::Fail(s.error());
    }
  }
  bool deleted = blob->BurnAfterRead;
  if (!keep && !blob->BurnAfterRead) {
    if (auto s = c.DeleteMessage(ctx, message_id); !s && !client::IsNotFound(s.error()))
      return base::FailWrap("message read but not deleted: ", s.error());
    deleted = true;
  }
  // The copy is gone now: should the relay list the same id again, it is a
  // replay. Best effort: the read itself has succeeded, and a record that
  // cannot be written says so on the next read.
  if (deleted) base::Ignore(identity::NoteCopyGone(*dir, msg->Sig));
  // Kept for replies; best effort like the line above.
  base::Ignore(identity::RecordConversation(*dir, conversationEntry(*msg, {message_id}), base::Now()));
  return readResult(message_id, std::move(*msg), *book, deleted);
}

base::Status Ops::DeleteRead(const base::Context& ctx, const ReadResult& read) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  const client::Client c = client::New(Server, &*id);
  if (auto s = c.DeleteMessage(ctx, read.MessageID); !s && !client::IsNotFound(s.error())) return s;
  base::Ignore(identity::NoteCopyGone(*dir, read.Sig));
  return {};
}

base::Status Ops::Retract(const base::Context& ctx, const std::string& message_id, const std::string& token) const {
  std::string use = token;
  if (use.empty()) {
    auto kept = KeptTokenFor(*this, kMessageToken, Server, message_id);
    if (!kept) return base::Fail(kept.error());
    use = std::move(*kept);
  }
  const client::Client c = client::New(Server);
  auto s = c.RetractMessage(ctx, message_id, use);
  // Once the copy is gone its token can do nothing more.
  if (s || client::IsNotFound(s.error())) base::Ignore(ForgetKeptToken(*this, kMessageToken, Server, message_id));
  return s;
}

base::Result<PurgeResult> Ops::Purge(const base::Context& ctx) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  const client::Client c = client::New(Server, &*id);
  auto list = c.ListInbox(ctx);
  if (!list) return base::Fail(list.error());
  const std::string own = id->ID();
  // Read once: a purge only looks, and may look at many messages.
  auto record = identity::LoadReadRecord(*dir);
  if (!record) return base::Fail(record.error());
  const std::int64_t now = base::UnixSeconds(base::Now());
  PurgeResult out;
  for (const auto& m : *list) {
    if (m.BurnAfterRead) {
      out.Kept.push_back({m.ID, "burn-after-read: opening it would delete it; read it to open it"});
      continue;
    }
    auto blob = c.GetMessage(ctx, m.ID);
    if (!blob && client::IsNotFound(blob.error())) continue;  // gone meanwhile
    if (!blob) return base::Fail(blob.error());
    std::string why;
    bool may_delete = true;
    if (auto msg = envelope::OpenMessage(blob->Ciphertext, own, id->AgeID); !msg) {
      why = msg.error().message();
    } else {
      const auto fresh = identity::CheckRead(*record, msg->Sig, m.ID, msg->Created, now);
      why = staleReason(fresh, msg->Created);
      may_delete = deleteRefused(fresh);
    }
    if (why.empty() || !may_delete) {
      out.Kept.push_back({m.ID, std::move(why)});
      continue;
    }
    if (auto s = c.DeleteMessage(ctx, m.ID); !s && !client::IsNotFound(s.error())) return base::Fail(s.error());
    out.Deleted.push_back({m.ID, std::move(why)});
  }
  return out;
}

}  // namespace qiv::ops
