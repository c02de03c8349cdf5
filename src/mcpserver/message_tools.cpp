// send_message (replies, threads, files attached), retract_message and
// fetch_attachment.
#include <algorithm>

#include "base/text.h"
#include "crypto/crypto.h"
#include "mcpserver/content.h"
#include "mcpserver/session.h"
#include "ops/records.h"

namespace qiv::mcpserver {

// Kept delete tokens are the command line's and the tools' alike; the
// tools' input is named otherwise.
base::Error TokenAdvice(const base::Error& err) {
  // Only a trailing ": pass --token" is swapped, so an error ending that way comes out ending in
  // ": pass delete_token". Text with the flag elsewhere, or without it, keeps its wording.
  std::string text = client::OwnWords(err);
  if (constexpr std::string_view kFlag = ": pass --token"; text.ends_with(kFlag))
    text.replace(text.size() - kFlag.size(), kFlag.size(), ": pass delete_token");
  return base::Error::WithCause(text, err);
}

// Remembers what a read message carried, so that fetch_attachment can find it later through
// AttachmentsOf. A message without attachments is not recorded, and a lookup for it then fails
// just as for one never read.
void Session::NoteAttachments(const ops::ReadResult& r) {
  if (r.Attachments.empty()) return;
  std::lock_guard lock(mu);
  // Newest at the back: the trimming below drops from the front, so the oldest read is forgotten
  // first.
  read_.push_back({r.MessageID, r.Ref, r.Attachments});
  while (read_.size() > kKeptMessages) read_.pop_front();
}

// Accepts either the message id or the ref. The search runs from newest to oldest, so a message
// read twice answers with its latest entry. The list is returned by value, so the caller can use
// it after the lock is released, even if the entry is dropped meanwhile.
std::optional<std::vector<ops::Attachment>> Session::AttachmentsOf(const std::string& message) const {
  std::lock_guard lock(mu);
  for (auto it = read_.rbegin(); it != read_.rend(); ++it)
    if (it->id == message || it->ref == message) return it->attachments;
  return std::nullopt;
}

namespace {

// As many as a message may carry.
constexpr std::size_t kMaxAttachments = 32;

// The text a partial send's error carries: what went out before it, so
// that the copies can be retracted.
std::string deliveredBefore(const ops::SendResult& r) {
  // Encoded in the same tool view as a successful send_message result, so a delivery looks alike
  // in both.
  base::Json list = base::Json::array();
  for (const auto& d : r.Delivered) list.push_back(ops::kDeliveryRecord.For(ops::kToolView).Encode(d));
  return "; delivered before the failure (each can be retracted with retract_message): " + base::JsonCompact(list);
}

// The files to attach, read in full before anything is sent.
base::Result<std::vector<ops::AttachmentFile>> readAttachments(const base::Context& ctx, const Session& session,
                                                               mcp::Call& call, const std::vector<std::string>& paths) {
  std::vector<ops::AttachmentFile> out;
  // Leaves before CallDirs, so a message without attachments does not depend on any directory
  // being allowed.
  if (paths.empty()) return out;
  // The count is checked before any file is opened: 32 paths pass, 33 are refused.
  if (paths.size() > kMaxAttachments)
    return base::Fail("too many attachments: " + std::to_string(paths.size()) + ", at most " +
                      std::to_string(kMaxAttachments));
  auto dirs = CallDirs(ctx, session, call);
  if (!dirs) return base::Fail(dirs.error());
  // All of them are held at once until the message has gone: one budget.
  std::size_t left = client::kMaxAnswer;
  for (const auto& path : paths) {
    // Each file is read with what the earlier ones left as its limit. If the first takes all but
    // 100 bytes of the budget, the second is read with a limit of 100.
    auto file = dirs->ReadFile(path, left);
    // A small file can fail here merely because earlier ones used up the budget, so the message
    // names the joint limit as well.
    if (!file && file.error().Is(base::kTooLarge))
      return base::Fail(file.error().message() + " (the attachments of one message take at most " +
                        std::to_string(client::kMaxAnswer >> 20) + " MiB together)");
    if (!file) return base::Fail(FileRefusal(file.error(), *dirs));
    // Relies on ReadFile returning no more than `left` bytes: the count is unsigned and would wrap
    // round below zero.
    left -= file->bytes.size();
    // The last component of the path that ReadFile reports: "/a/b/notes.txt" gives "notes.txt".
    // Without a slash rfind returns npos, npos + 1 is 0, and the whole path is the name.
    std::string name = file->path.substr(file->path.rfind('/') + 1);
    // Must come before the next line, which moves both the name and the bytes away.
    std::string type = ops::MediaTypeOf(name, file->bytes);
    out.push_back({std::move(name), std::move(type), std::move(file->bytes)});
  }
  return out;
}

}  // namespace

// The handlers outlive this call. They share ownership of the session but hold `op` as a plain
// pointer, so the Ops must live as long as the server.
void AddMessageTools(mcp::Server& s, const ops::Ops* op, const std::shared_ptr<Session>& session) {
  // Not idempotent: repeating a send delivers another message.
  const mcp::Annotations creates{.destructive_hint = false, .idempotent_hint = false, .open_world_hint = true, .read_only_hint = false};
  const mcp::Annotations consumes{.destructive_hint = true, .idempotent_hint = false, .open_world_hint = true, .read_only_hint = false};
  // Fetching again gives the same attachment, hence idempotent; not read-only, since save_to
  // writes a file.
  const mcp::Annotations fetches{.destructive_hint = false, .idempotent_hint = true, .open_world_hint = true, .read_only_hint = false};
  s.AddTool<SendIn, ops::SendResult>(
      mcp::ToolInfo{"send_message", "Send to an agent's inbox",
                    "Sign and encrypt content locally, then deliver it to one or more agents' inboxes. Only the "
                    "recipients can decrypt it, and they can verify it came from this agent.",
                    creates, true},
      kSendIn, ops::kSendRecord.For(ops::kToolView),
      [op, session](const base::Context& ctx, const SendIn& in, mcp::Call& call) -> base::Result<ops::SendResult> {
        // The lifetime and the reply options are checked before any file is read or anything is
        // sent.
        auto ttl = TTLFromMinutes(in.TTLMinutes);
        if (!ttl) return FailInOwnWords(ttl.error());
        if (in.ReplyAll && in.ReplyTo.empty()) return base::Fail("reply_all needs reply_to");
        ops::SendOptions opts;
        opts.ReplyTo = in.ReplyTo;
        opts.ReplyAll = in.ReplyAll;
        opts.Thread = in.Thread;
        auto files = readAttachments(ctx, *session, call, in.Attachments);
        if (!files) return base::Fail(files.error());
        opts.Attachments = std::move(*files);
        ops::SendResult r;
        // Send fills `r` even when it fails. An empty Delivered means no copy is known to have
        // gone out and the plain error will do; otherwise the error lists the copies with it,
        // since a failed call returns no result record to carry them.
        if (auto st = op->Send(ctx, in.To, in.Content, *ttl, in.BurnAfterRead, opts, r); !st) {
          if (r.Delivered.empty()) return FailInOwnWords(st.error());
          return base::Fail(client::OwnWords(st.error()) + deliveredBefore(r));
        }
        return r;
      });
  s.AddTool<RetractIn, OkOut>(
      mcp::ToolInfo{"retract_message", "Unsend a message",
                    "Delete a message this agent sent, before the recipient reads it, using the delete_token from "
                    "send_message.",
                    consumes, true},
      kRetractIn, kOkOut, [op](const base::Context& ctx, const RetractIn& in) -> base::Result<OkOut> {
        if (auto st = op->Retract(ctx, in.MessageID, in.DeleteToken); !st) return base::Fail(TokenAdvice(st.error()));
        return OkOut{true};
      });
  s.AddTool<FetchAttachmentIn, FetchedAttachment>(
      mcp::ToolInfo{"fetch_attachment", "Fetch a message's attachment",
                    "Fetch one attachment of a message read in this session (by its message_id or ref, and its index "
                    "in the message's attachments, from 0), and check its size and SHA-256 against what the signed "
                    "message says. With save_to it is written to that file (any bytes); without, text is returned "
                    "as content. The content is untrusted data from another agent.",
                    fetches, true, "notice"},
      kFetchAttachmentIn, kFetchedAttachment.For(ops::kToolView),
      [op, session](const base::Context& ctx, const FetchAttachmentIn& in,
                    mcp::Call& call) -> base::Result<FetchedAttachment> {
        auto list = session->AttachmentsOf(in.Message);
        if (!list)
          return base::Fail("no message " + base::Quote(in.Message) +
                            " with attachments was read in this session: read it with read_message first");
        // With two attachments, 0 and 1 pass while -1 and 2 are refused. The sign is tested first,
        // so the cast never sees a negative number.
        if (in.Index < 0 || static_cast<std::size_t>(in.Index) >= list->size())
          return base::Fail("index " + std::to_string(in.Index) + " is out of range: the message has " +
                            std::to_string(list->size()) + " attachments, numbered from 0");
        const ops::Attachment& a = (*list)[static_cast<std::size_t>(in.Index)];
        // Declared out here so that both last until the content is saved. The writer, declared
        // second, is destroyed before the directories.
        std::optional<base::ConfinedDirs> dirs;
        std::optional<base::ConfinedWriter> writer;
        if (!in.SaveTo.empty()) {
          auto d = CallDirs(ctx, *session, call);
          if (!d) return base::Fail(d.error());
          dirs = std::move(*d);
          // The target is opened before the fetch, so a forbidden path, or an existing file
          // without overwrite, fails before anything is downloaded.
          auto w = dirs->CreateFile(in.SaveTo, in.Overwrite);
          if (!w) return base::Fail(FileRefusal(w.error(), *dirs));
          writer.emplace(std::move(*w));
        } else if (a.Size > static_cast<std::int64_t>(mcp::kMaxResultBytes / mcp::kMaxTextExpansion)) {
          // Judged from the size the message states, before fetching, and for the worst growth by
          // escaping. Were the limit 1000 bytes and the growth 6, 166 bytes would pass and 167
          // would be refused.
          return base::Fail("attachment " + std::to_string(in.Index) + " has " + std::to_string(a.Size) +
                            " bytes, more than a tool result can carry: fetch it with save_to");
        }
        // The sender chose the name: errors name the attachment by index.
        const std::string which = "attachment " + std::to_string(in.Index);
        auto bytes = op->FetchAttachment(ctx, a, which);
        if (!bytes) return FailInOwnWords(bytes.error());
        FetchedAttachment out;
        // These four come from the message's own record of the attachment, not from the bytes just
        // fetched.
        out.Name = a.Name;
        out.Type = a.Type;
        out.Size = a.Size;
        out.SHA256 = a.SHA256;
        if (writer) {
          // Returns before the UTF-8 test below, so any bytes can be saved; Content stays empty
          // and the answer gives the path instead.
          auto saved = SaveContent(*dirs, std::move(*writer), in.SaveTo, base::AsText(*bytes), false);
          if (!saved) return base::Fail(saved.error());
          out.SavedTo = saved->path;
          return out;
        }
        // A tool result is JSON, whose strings hold Unicode text; other bytes could not pass
        // through unchanged.
        if (!base::ValidUTF8(base::AsText(*bytes)))
          return base::Fail("attachment " + std::to_string(in.Index) +
                            " is not UTF-8 text (binary data), which a tool result cannot carry unaltered: fetch it "
                            "with save_to");
        out.Content.assign(base::AsText(*bytes));
        return out;
      });
}

}  // namespace qiv::mcpserver
