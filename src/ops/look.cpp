// Previews: each message opened where it lies, to show who sent it and
// how it begins before anyone reads (and so deletes) it.
#include "ops/look.h"

#include <algorithm>
#include <numeric>

namespace qiv::ops {
namespace detail {

ThreadFields MessageThread(const envelope::Message& m) { return {m.Thread, m.InReplyTo}; }

std::string StaleReason(identity::Freshness f, std::int64_t sent_at) {
  const std::string when = base::FormatRFC3339Seconds(sent_at);
  switch (f) {
    case identity::Freshness::kNew:
    // Looking again at the same copy is no replay, so it passes like a new message.
    case identity::Freshness::kSameCopy: return "";
    case identity::Freshness::kReplayed: return "a copy of a message already read (replayed)";
    case identity::Freshness::kTooOld:
      return "sent at " + when + ", longer ago than a relay keeps a message, so it may be a replay";
    case identity::Freshness::kFuture:
      return "sent at " + when + ", further ahead of this clock than " +
             base::FormatDuration(identity::kMessageClockSkew);
    case identity::Freshness::kForgotten:
      return "sent at " + when +
             ", no later than the oldest message the full record of messages read had to forget, so it may have "
             "been read before";
  }
  return "";
}

std::string FirstLine(std::string_view content) {
  // Without a newline, find gives npos and the whole content is the line.
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Characters are counted by their first bytes; a cut never splits one.
  std::size_t chars = 0, cut = line.size(), keep = line.size();
  // Bytes of the form 10xxxxxx continue a character and are not counted. With a limit of 80, keep
  // marks where the 78th character starts and cut where the 81st does: 80 characters come back
  // whole, 81 become the first 77 plus the three dots.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kPreviewChars - 3) keep = i;
    if (chars == kPreviewChars) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == line.size()) return std::string(line);
  return std::string(line.substr(0, keep)) + "...";
}

base::Result<Preview> Look(const base::Context& ctx, const Looker& l, const MessageMeta& m, std::int64_t max_size) {
  Preview p;
  p.ID = m.ID;
  // Both refusals rest on the listing alone and must come before GetMessage, because fetching a
  // burn-after-read message deletes it.
  if (m.BurnAfterRead) {
    p.State = "unopened";
    p.Note = "burn-after-read";
    return p;
  }
  // A message of exactly max_size is still opened. The shift turns bytes into MiB for the note:
  // 4194304 gives 4.
  if (max_size > 0 && m.Size > max_size) {
    p.State = "unopened";
    p.Note = "larger than " + std::to_string(max_size >> 20) + " MiB";
    return p;
  }
  auto blob = l.c.GetMessage(ctx, m.ID);
  if (!blob) {
    // A message can vanish between the listing and this look, which is a fact about that message;
    // other errors go to the caller, so that a filtered wait can ask again.
    if (!client::IsNotFound(blob.error())) return base::Fail(blob.error());
    p.State = "failed";
    p.Note = "message not found (expired, deleted or already burned)";
    return p;
  }
  auto msg = envelope::OpenMessage(blob->Ciphertext, l.id.ID(), l.id.AgeID);
  if (!msg) {
    p.State = "failed";
    p.Note = msg.error().message();
    return p;
  }
  // The record is only consulted, through a const reference, so looking leaves the message unread.
  // The sender's fields are filled in only after this check passes.
  if (std::string why = StaleReason(identity::CheckRead(l.record, msg->Sig, m.ID, msg->Created, l.now), msg->Created);
      !why.empty()) {
    p.State = "failed";
    p.Note = "it would be refused when read: " + why;
    return p;
  }
  p.State = "opened";
  // The listing said otherwise, but the relay has burnt it all the same.
  if (blob->BurnAfterRead) p.Note = "burn-after-read: this look deleted it from the relay";
  p.From = msg->From;
  p.FromAlias = l.book.AliasOf(msg->From);
  p.FromKnownContact = !p.FromAlias.empty();
  const ThreadFields t = MessageThread(*msg);
  p.Thread = t.Thread;
  p.InReplyTo = t.InReplyTo;
  p.FirstLine = FirstLine(msg->Content);
  return p;
}

}  // namespace detail

base::Result<std::vector<Preview>> Ops::Peek(const base::Context& ctx, const std::vector<MessageMeta>& listing,
                                             std::size_t limit) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  auto book = identity::LoadContacts(*dir);
  if (!book) return base::Fail(book.error());
  auto record = identity::LoadReadRecord(*dir);
  if (!record) return base::Fail(record.error());
  client::Client c = client::New(Server, &*id);
  // Room for the Base64 and JSON around the largest message looked at.
  c.MaxAnswer = std::min<std::size_t>(MaxAnswer, static_cast<std::size_t>(kMaxPeekSize) * 2);
  // Looker holds references, so the client, identity, book and record must outlive the loop below.
  // The clock is read once, and all messages are judged against the same second.
  const detail::Looker l{c, *id, *book, *record, base::UnixSeconds(base::Now())};

  std::vector<std::size_t> order(listing.size());
  // Newest first; of one second, the one listed last first.
  std::iota(order.rbegin(), order.rend(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return listing[a].CreatedAt.at > listing[b].CreatedAt.at; });
  // Cut only after sorting, so the oldest are dropped; a limit of 0 gives an empty result.
  if (order.size() > limit) order.resize(limit);
  std::vector<Preview> out;
  for (const std::size_t i : order) {
    auto p = detail::Look(ctx, l, listing[i], kMaxPeekSize);
    if (!p) {
      // An ended context would fail each later look too, so it ends the whole call; any other
      // error costs only this message its preview.
      if (auto err = ctx.Err()) return base::Fail(*err);
      Preview failed;
      failed.ID = listing[i].ID;
      failed.State = "failed";
      failed.Note = client::OwnWords(p.error());
      out.push_back(std::move(failed));
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace qiv::ops
