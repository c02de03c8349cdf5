// qiv-net, the network side of qiv: the actions of the commands that talk
// to the relay, with their text printers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/confined.h"
#include "base/fs.h"
#include "cmd/command_tree.h"
#include "cmd/run.h"
#include "mcpserver/mcpserver.h"
#include "ops/cursor.h"

namespace qiv::cmd {
namespace {

// Ids and tokens come from the relay and are printed inside commands meant
// to be pasted into a shell: anything beyond a plain word is quoted.
std::string shellWord(const std::string& s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("-_.~=+:@/%,", c) != nullptr);
  });
  if (plain) return s;
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Content someone else wrote: to a pipe or a file byte for byte; on a
// terminal its control characters are shown as escapes, never acted on, so
// that it cannot move the cursor, rewrite the lines qiv printed (the
// verified sender of a message) or talk to the terminal.
void writeContent(std::string_view content) {
  if (::isatty(STDOUT_FILENO) == 1) {
    Write(base::EscapeControls(content));
  } else {
    Write(content);
  }
}

Status share(cli::Command& self, const Args& args) {
  const BlobFlags f = BlobFlags::From(self);
  auto content = ReadInput(f.File, args);
  if (!content) return base::Fail(content.error());
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Share(ctx, *content, f.TTL, f.Burn);
    if (!r) return base::Fail(r.error());
    EmitRecord(ops::kShareRecord, *r, [&] {
      Write(r->Link + "\n");
      WriteErr("expires " + base::FormatRFC3339Local(r->ExpiresAt.at) + "; delete with: qiv delete " + shellWord(r->ID) +
               " --token " + shellWord(r->DeleteToken) + "\n");
    });
    return {};
  });
}

// -o: a file to write the content to; "-" (or nothing) is standard output.
struct Output {
  std::string path;
  std::optional<OutputFile> file;
};
base::Result<Output> openOutput(const cli::Command& self) {
  Output out{self.Flags().Lookup("output")->StringValue(), std::nullopt};
  if (out.path.empty() || out.path == "-") return out;
  auto f = OutputFile::Create(out.path);
  if (!f) return base::Fail(f.error());
  out.file.emplace(std::move(*f));
  return out;
}

// Bytes that are not UTF-8 text are never shown on a terminal (as noise
// that may act on it) nor put into JSON (which would have to alter them);
// the error says what works, and that the share is still there.
Status refuseBinary(bool json, const std::string& how, const std::string& kept) {
  std::string text = json ? "the content is binary (not UTF-8 text), which JSON output cannot carry unchanged: use `" + how + "`"
                          : "the content is binary (not UTF-8 text) and is not written to a terminal: use `" + how +
                                "` or a pipe";
  return base::Fail(text + "; " + kept);
}

// The same for content this fetch has already deleted from the relay:
// nothing would work any more, so it is kept in a new file of the current
// directory, and the error (the command still did not do what was asked)
// says where.
Status refuseSpentBinary(bool json, const std::string& id, std::string_view content, const std::string& gone) {
  const std::string text = json ? "the content is binary (not UTF-8 text), which JSON output cannot carry unchanged; "
                                : "the content is binary (not UTF-8 text) and is not written to a terminal; ";
  // The id came in the link: only its plain characters go into a file name.
  std::string stem = "qiv-share-";
  for (const char c : id.substr(0, 64))
    stem += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ? c : '_';
  auto saved = SaveNewFile(stem, content);
  if (!saved) return base::FailWrap(text + gone + "; its content is lost: ", saved.error());
  return base::Fail(text + gone + "; its content was saved to " + *saved);
}

bool refusesBinary(const Output& out) {
  if (out.file) return false;
  return Globals().JSON || (out.path.empty() && ::isatty(STDOUT_FILENO) == 1);
}

Status fetch(cli::Command& self, const Args& args) {
  auto out = openOutput(self);
  if (!out) return base::Fail(out.error());
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Fetch(ctx, args[0]);
    if (!r) return base::Fail(r.error());
    const std::string_view content = base::AsText(r->Content);
    const std::string gone = "it was a burn-after-read share, which this fetch deleted from the relay";
    if (out->file) {
      if (auto s = out->file->Commit(content); !s)
        return r->Burned ? base::FailWrap(gone + "; its content is lost: ", s.error()) : s;
      if (Globals().JSON) Emit(WithFile(ops::kFetchRecord.For(ops::kCommandView).Encode(*r), out->path, content.size()), nullptr);
      return {};
    }
    if (refusesBinary(*out) && !base::ValidUTF8(content)) {
      if (r->Burned) return refuseSpentBinary(Globals().JSON, r->ID, content, gone);
      return refuseBinary(Globals().JSON, "qiv fetch -o FILE <link>", "the share is still on the relay");
    }
    EmitRecord(ops::kFetchRecord, *r, [&] { writeContent(content); });
    return {};
  });
}

Status deleteShare(cli::Command& self, const Args& args) {
  const std::string token = self.Flags().Lookup("token")->StringValue();
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    std::string id;
    if (auto s = o.DeleteShare(ctx, args[0], token, id); !s) return s;
    Emit(Json{{"deleted", id}}, [&] { Write("deleted " + id + "\n"); });
    return {};
  });
}

Status registerAgent(cli::Command&, const Args&) {
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto info = o.Register(ctx);
    if (!info) return base::Fail(info.error());
    EmitRecord(ops::kIdentityRecord, *info, [&] { Write("registered " + info->AgentID + " on " + info->Server + "\n"); });
    return {};
  });
}

Status setup(cli::Command&, const Args&) {
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto info = o.Setup(ctx);
    if (!info) return base::Fail(info.error());
    EmitRecord(ops::kIdentityRecord, *info, [&] { Write("agent " + info->AgentID + " registered on " + info->Server + "\n"); });
    return {};
  });
}

std::string sentLines(const ops::SendResult& r) {
  std::string text;
  for (const auto& d : r.Delivered)
    text += "sent to " + d.To + ": message " + d.MessageID + " (retract: qiv retract " + shellWord(d.MessageID) +
            " --token " + shellWord(d.DeleteToken) + ")\n";
  return text;
}

Status send(cli::Command& self, const Args& args) {
  const BlobFlags f = BlobFlags::From(self);
  const cli::Flag* to_flag = self.Flags().Lookup("to");
  const std::vector<std::string> to = to_flag->ListValue();
  ops::SendOptions opts;
  opts.ReplyTo = self.Flags().Lookup("reply-to")->StringValue();
  opts.ReplyAll = self.Flags().Lookup("all")->BoolValue();
  opts.Thread = self.Flags().Lookup("thread")->StringValue();
  // The parser's own words: --to is required whenever --reply-to does not
  // name the recipients.
  if (!to_flag->changed() && opts.ReplyTo.empty()) return base::Fail("required flag(s) \"to\" not set");
  if (opts.ReplyAll && opts.ReplyTo.empty()) return base::Fail("--all needs --reply-to");
  // Every file is read before anything is sent.
  for (const auto& path : self.Flags().Lookup("attach")->ListValue()) {
    auto bytes = base::ReadFile(path);
    if (!bytes) return base::Fail(bytes.error());
    std::string name = path.substr(path.rfind('/') + 1);
    std::string type = ops::MediaTypeOf(name, *bytes);
    opts.Attachments.push_back({std::move(name), std::move(type), std::move(*bytes)});
  }
  auto content = ReadInput(f.File, args);
  if (!content) return base::Fail(content.error());
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    ops::SendResult r;
    if (auto s = o.Send(ctx, to, *content, f.TTL, f.Burn, opts, r); !s) {
      if (r.Delivered.empty()) return s;
      // The copies already delivered stay on the relay: the user needs
      // their ids and tokens as much as the error.
      if (!Globals().JSON) {
        Write(sentLines(r));
        return s;
      }
      Json delivered = Json::array();
      for (const auto& d : r.Delivered) delivered.push_back(ops::kDeliveryRecord.For(ops::kCommandView).Encode(d));
      Write(base::JsonCompact(Json{{"error", s.error().message()}, {"delivered", std::move(delivered)}}) + "\n");
      return base::Fail(base::Error(s.error().message(), &kReported));
    }
    EmitRecord(ops::kSendRecord, r, [&] {
      Write(sentLines(r));
      // Beside the delivery lines, not among them: scripts read those.
      std::string more = "ref: " + r.Ref + " (thread " + r.Thread + ")\n";
      for (const auto& a : r.Attachments)
        more += "attached " + base::EscapeControls(a.Name) + ": share " + a.ID + " (delete: qiv delete " +
                shellWord(a.ID) + " --token " + shellWord(a.DeleteToken) + ")\n";
      WriteErr(more);
    });
    return {};
  });
}

Status purge() {
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Purge(ctx);
    if (!r) return base::Fail(r.error());
    EmitRecord(ops::kPurgeRecord, *r, [&] {
      std::string text;
      // A reason may quote the bytes of what another party sent.
      for (const auto& m : r->Deleted) text += "deleted " + m.ID + ": " + base::EscapeControls(m.Reason) + "\n";
      for (const auto& m : r->Kept)
        if (!m.Reason.empty()) text += "kept " + m.ID + ": " + m.Reason + "\n";
      text += "purged " + std::to_string(r->Deleted.size()) + ", kept " + std::to_string(r->Kept.size()) + "\n";
      Write(text);
    });
    return {};
  });
}

// A duration as a person writes it: "10m" rather than "10m0s".
std::string shortDuration(base::Duration d) {
  std::string s = base::FormatDuration(d);
  const auto strip = [&s](std::string_view zero, std::string_view after) {
    if (s.size() > zero.size() && s.ends_with(zero) && after.find(s[s.size() - zero.size() - 1]) != std::string_view::npos)
      s.resize(s.size() - zero.size());
  };
  strip("0s", "mh");
  strip("0m", "h");
  return s;
}

// The lines under a message's listing line that `--long` shows. All but
// the state come from the sender: escaped, and its first line quoted as
// its words.
std::string previewLines(const ops::Preview& p) {
  if (p.State == "unopened") return "    " + p.Note + " (unopened)\n";
  if (p.State != "opened") return "    not opened: " + base::EscapeControls(p.Note) + "\n";
  std::string text = "    from: " + (p.FromAlias.empty() ? p.From + " (not in contacts)" : base::EscapeControls(p.FromAlias) + " (" + p.From + ")") +
                     " [signature verified]\n";
  if (!p.Thread.empty()) text += "    thread: " + base::EscapeControls(p.Thread) + "\n";
  if (!p.InReplyTo.empty()) text += "    in reply to: " + base::EscapeControls(p.InReplyTo) + "\n";
  text += "    first line, in the sender's words: " + base::Quote(p.FirstLine) + "\n";
  if (!p.Note.empty()) text += "    " + p.Note + "\n";
  return text;
}

Status inbox(cli::Command& self, const Args&) {
  const base::Duration wait = self.Flags().Lookup("wait")->DurationValue();
  const cli::Flag* from = self.Flags().Lookup("from");
  const cli::Flag* thread = self.Flags().Lookup("thread");
  const cli::Flag* limit_flag = self.Flags().Lookup("limit");
  const bool long_form = self.Flags().Lookup("long")->BoolValue();
  if (self.Flags().Lookup("purge")->BoolValue()) {
    if (wait > base::Duration::zero()) return base::Fail("--wait and --purge cannot be used together");
    if (long_form) return base::Fail("--long and --purge cannot be used together");
  }
  if (wait <= base::Duration::zero()) {
    if (from->changed()) return base::Fail("--from can be used only with --wait");
    if (thread->changed()) return base::Fail("--thread can be used only with --wait");
  }
  if (limit_flag->changed() && !long_form) return base::Fail("--limit can be used only with --long");
  if (self.Flags().Lookup("purge")->BoolValue()) return purge();
  const std::size_t limit =
      limit_flag->changed() ? static_cast<std::size_t>(std::stoul(limit_flag->StringValue())) : ops::kDefaultPeekLimit;
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto dir = o.IdentityDir();
    if (!dir) return base::Fail(dir.error());
    std::optional<ops::InboxWaitResult> waited;
    std::vector<ops::MessageMeta> list;
    if (wait > base::Duration::zero()) {
      auto cursor = ops::LoadCursor(*dir);
      if (!cursor) return base::Fail(cursor.error());
      const bool line = !Globals().JSON && ::isatty(STDERR_FILENO) == 1;
      if (line) {
        std::string what = "a new message";
        if (!from->StringValue().empty()) what += " from " + from->StringValue();
        if (!thread->StringValue().empty()) what += " in thread " + thread->StringValue();
        WriteErr(base::EscapeControls("waiting up to " + shortDuration(wait) + " for " + what + " (Ctrl-C to stop)..."));
      }
      auto r = o.WaitInbox(ctx, wait, ops::InboxWaitOptions{*cursor, from->StringValue(), thread->StringValue()});
      if (line) WriteErr("\r\x1b[K");
      if (!r) return base::Fail(r.error());
      waited = std::move(*r);
      list = waited->Messages;
    } else {
      auto r = o.Inbox(ctx);
      if (!r) return base::Fail(r.error());
      list = std::move(*r);
    }
    // What was listed is no longer new to the next wait. A cursor that
    // cannot be kept only makes that wait end early.
    base::Ignore(ops::AdvanceStoredCursor(*dir, list));

    std::vector<ops::Preview> previews;
    if (long_form) {
      auto p = o.Peek(ctx, list, limit);
      if (!p) return base::Fail(p.error());
      previews = std::move(*p);
    }
    const auto previewOf = [&](const std::string& id) -> const ops::Preview* {
      for (const auto& p : previews) {
        if (p.ID == id) return &p;
      }
      return nullptr;
    };

    if (Globals().JSON) {
      Json j = waited ? ops::kInboxWaitRecord.For(ops::kCommandView).Encode(*waited)
                      : ops::kInboxRecord.For(ops::kCommandView).Encode(ops::InboxList{list});
      for (auto& m : j["messages"]) {
        if (const ops::Preview* p = previewOf(m["id"].get<std::string>()))
          m["preview"] = ops::kPreviewRecord.For(ops::kCommandView).Encode(*p);
      }
      Emit(j, nullptr);
      return {};
    }
    if (list.empty()) {
      Write("inbox empty\n");
    } else if (waited && waited->New.empty()) {
      Write("no new message within " + shortDuration(wait) + "\n");
    } else {
      std::string text;
      for (const auto& m : list) {
        text += m.ID + "\t" + base::FormatRFC3339Local(m.CreatedAt.at) + "\t" + std::to_string(m.Size) + "B" +
                (m.BurnAfterRead ? " burn-after-read" : "") + "\n";
        if (const ops::Preview* p = previewOf(m.ID)) text += previewLines(*p);
      }
      Write(text);
    }
    if (waited && !waited->Note.empty()) WriteErr(waited->Note + "\n");
    return {};
  }, wait);
}

// --save-attachments: each attachment fetched, checked and saved on its
// own; one that fails is reported and the others still go.
Status saveAttachments(const base::Context& ctx, const ops::Ops& o, const std::string& dir,
                       const std::vector<ops::Attachment>& list) {
  // Each file is made whole beside its name and moved into place without
  // replacing anything, beneath DIR (a name is one plain component).
  auto into = base::ConfinedDirs::Open({dir});
  if (!into) return base::Fail(into.error());
  std::size_t failed = 0;
  for (const auto& a : list) {
    const std::string path = base::JoinPath(dir, a.Name);
    struct stat st{};
    Status s;
    if (::lstat(path.c_str(), &st) == 0) {
      // Not fetched: a burn-after-read share would be spent for nothing.
      s = base::Fail(path + " already exists; it was left as it is");
    } else if (auto content = o.FetchAttachment(ctx, a); !content) {
      s = base::Fail(content.error());
    } else {
      if (auto saved = into->WriteNewFile(a.Name, base::AsText(*content), false); !saved)
        s = saved.error().Is(base::kAlreadyExists) ? base::Fail(path + " already exists; it was left as it is")
                                                  : base::Fail(saved.error());
    }
    if (!s) {
      ++failed;
      WriteErr("qiv: attachment " + base::EscapeControls(base::Quote(a.Name)) + " not saved: " +
               base::EscapeControls(s.error().message()) + "\n");
    } else if (!Globals().JSON) {
      WriteErr("saved " + base::EscapeControls(path) + "\n");
    }
  }
  if (failed > 0) return base::Fail(std::to_string(failed) + " of " + std::to_string(list.size()) + " attachments not saved");
  return {};
}

// The lines about a message beyond its sender and time; all but the ref
// are the sender's words, escaped like the rest.
std::string conversationLines(const ops::ReadResult& r) {
  std::string text = "ref: " + r.Ref;
  if (!r.Thread.empty()) text += " (thread " + base::EscapeControls(r.Thread) + ")";
  text += "\n";
  if (!r.InReplyTo.empty()) text += "in reply to: " + base::EscapeControls(r.InReplyTo) + "\n";
  for (const auto& a : r.Attachments)
    text += "attachment: " + base::EscapeControls(a.Name) + " (" + std::to_string(a.Size) + " bytes, " +
            base::EscapeControls(a.Type) + ")\n";
  return text;
}

Status read(cli::Command& self, const Args& args) {
  const bool keep = self.Flags().Lookup("keep")->BoolValue();
  const std::string save_dir = self.Flags().Lookup("save-attachments")->StringValue();
  // Checked before the read, which may delete the message.
  if (!save_dir.empty()) {
    struct stat st{};
    if (::stat(save_dir.c_str(), &st) != 0) return base::Fail(base::OsError("stat", save_dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail("--save-attachments: " + save_dir + " is not a directory");
  }
  auto out = openOutput(self);
  if (!out) return base::Fail(out.error());
  const std::string gone = "it was a burn-after-read message, which this read deleted from the relay";
  // A message's content is always UTF-8 text (the envelope carries text
  // only), so unlike a share's it is never refused. The file is written
  // before the message is deleted: one that cannot be leaves the message to
  // be read again.
  ops::AfterFetch<ops::ReadResult> write;
  if (out->file) {
    write = [&](const ops::ReadResult& r) -> Status {
      auto s = out->file->Commit(r.Content);
      if (!s && r.Deleted) return base::FailWrap(gone + "; its content is lost: ", s.error());
      if (!s) return base::Fail(base::Error::WithCause(s.error().message() + "; the message is still in the inbox", s.error()));
      return {};
    };
  }
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Read(ctx, args[0], keep, nullptr, write);
    if (!r) return base::Fail(r.error());
    const std::string sender = r->FromAlias.empty() ? r->From + " (not in contacts)" : r->FromAlias + " (" + r->From + ")";
    const std::string header = "from: " + sender + " [signature verified]\nsent: " + base::FormatRFC3339Local(r->SentAt) +
                               "\n" + conversationLines(*r);
    if (out->file) {
      if (Globals().JSON) {
        Emit(WithFile(ops::kReadRecord.For(ops::kCommandView).Encode(*r), out->path, r->Content.size()), nullptr);
      } else {
        WriteErr(header);
      }
    } else {
      EmitRecord(ops::kReadRecord, *r, [&] {
        WriteErr(header + "---\n");
        writeContent(r->Content);
        if (r->Content.empty() || r->Content.back() != '\n') Write("\n");
      });
    }
    if (save_dir.empty() || r->Attachments.empty()) return {};
    std::fflush(stdout);
    return saveAttachments(ctx, o, save_dir, r->Attachments);
  });
}

Status retract(cli::Command& self, const Args& args) {
  const std::string token = self.Flags().Lookup("token")->StringValue();
  return Run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    if (auto s = o.Retract(ctx, args[0], token); !s) return s;
    Emit(Json{{"retracted", args[0]}}, [&] { Write("retracted " + args[0] + "\n"); });
    return {};
  });
}

// The MCP session runs until its client closes standard input: no deadline.
Status mcp(cli::Command& self, const Args&) {
  // Started by hand, it would look hung; standard output is the protocol's,
  // so the word goes to standard error.
  if (::isatty(STDIN_FILENO) == 1)
    WriteErr("qiv mcp: waiting for an MCP client on standard input (MCP clients start this command themselves; "
             "Ctrl-D ends it)\n");
  mcpserver::Options opts;
  opts.AllowDirs = self.Flags().Lookup("allow-dir")->ListValue();
  // A directory named wrongly is said at once, not at the first file call.
  if (auto dirs = base::ConfinedDirs::Open(opts.AllowDirs); !dirs) return base::FailWrap("--allow-dir: ", dirs.error());
  return mcpserver::RunStdio(base::Context::Background(), ops::New(Globals().Server), std::move(opts));
}

cli::Action netAction(NetCommand command) {
  switch (command) {
    case NetCommand::kShare: return share;
    case NetCommand::kFetch: return fetch;
    case NetCommand::kDelete: return deleteShare;
    case NetCommand::kRegister: return registerAgent;
    case NetCommand::kSetup: return setup;
    case NetCommand::kSend: return send;
    case NetCommand::kInbox: return inbox;
    case NetCommand::kRead: return read;
    case NetCommand::kRetract: return retract;
    case NetCommand::kMcp: return mcp;
  }
  return nullptr;  // not an enumerator: the switch above names every one
}

}  // namespace
}  // namespace qiv::cmd

int main(int argc, char** argv) { return qiv::cmd::Main(argc, argv, qiv::cmd::netAction); }
