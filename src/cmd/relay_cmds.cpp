// qiv-net's side of the split: the commands that talk to the relay, with
// their text printers.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "cmd/frame.h"
#include "mcpserver/mcpserver.h"

namespace qiv::cmd {
namespace {

// The zero timestamp gets a fixed text of its own, so a time field in the JSON is a string whether
// or not the time was set.
std::string timeJson(const base::Timestamp& t) { return t.IsZero() ? base::kZeroTimeRFC3339 : base::FormatRFC3339(t); }

// Ids and tokens come from the relay and are printed inside commands meant
// to be pasted into a shell: anything beyond a plain word is quoted.
std::string shellWord(const std::string& s) {
  // An empty word counts as not plain and comes out as '', since a shell would otherwise drop the
  // argument and shift the ones after it.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // strchr also finds the terminating zero of its list, so a NUL character has to be ruled out
    // before the call or it would pass as plain.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("-_.~=+:@/%,", c) != nullptr);
  });
  if (plain) return s;
  std::string out = "'";
  // Inside single quotes a shell takes everything literally except the quote itself, which is
  // therefore closed, escaped and reopened: it's becomes 'it'\''s'.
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

// Reads the content before run starts, so unreadable input ends the command before the relay is
// asked for anything.
Status share(cli::Command& self, const Args& args) {
  const blobFlags f = blobFlags::From(self);
  auto content = readInput(f.file, args);
  if (!content) return base::Fail(content.error());
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Share(ctx, *content, f.ttl, f.burn);
    if (!r) return base::Fail(r.error());
    Json j;
    j["link"] = r->Link;
    j["id"] = r->ID;
    j["delete_token"] = r->DeleteToken;
    j["expires_at"] = timeJson(r->ExpiresAt);
    j["burn_after_read"] = r->BurnAfterRead;
    emit(j, [&] {
      // Only the link goes to standard output, so a script can capture it; the expiry and the
      // delete command go to standard error.
      Write(r->Link + "\n");
      WriteErr("expires " + base::FormatRFC3339Local(r->ExpiresAt.at) + "; delete with: qiv delete " + shellWord(r->ID) +
               " --token " + shellWord(r->DeleteToken) + "\n");
    });
    return {};
  });
}

Status fetch(cli::Command&, const Args& args) {
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Fetch(ctx, args[0]);
    if (!r) return base::Fail(r.error());
    const std::string_view content = base::AsText(r->Content);
    // Text output is the content alone, with no newline added, so a redirected fetch stays byte
    // for byte; id, expiry and whether the share was burned are reported only with --json.
    if (!g_json) {
      writeContent(content);
      return {};
    }
    Json j;
    j["id"] = r->ID;
    j["content"] = std::string(content);
    j["burned"] = r->Burned;
    j["expires_at"] = timeJson(r->ExpiresAt);
    emit(j, nullptr);
    return {};
  });
}

Status deleteShare(cli::Command& self, const Args& args) {
  const std::string token = self.Flags().Lookup("token")->StringValue();
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    // DeleteShare fills in the id, and that is what gets reported, rather than args[0] as typed.
    std::string id;
    if (auto s = o.DeleteShare(ctx, args[0], token, id); !s) return s;
    emit(Json{{"deleted", id}}, [&] { Write("deleted " + id + "\n"); });
    return {};
  });
}

Status registerAgent(cli::Command&, const Args&) {
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto info = o.Register(ctx);
    if (!info) return base::Fail(info.error());
    emit(InfoJson(*info), [&] { Write("registered " + info->AgentID + " on " + info->Server + "\n"); });
    return {};
  });
}

Status setup(cli::Command&, const Args&) {
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto info = o.Setup(ctx);
    if (!info) return base::Fail(info.error());
    emit(InfoJson(*info), [&] { Write("agent " + info->AgentID + " registered on " + info->Server + "\n"); });
    return {};
  });
}

// As in share, the input is read first, so a bad file fails before anything is delivered.
Status send(cli::Command& self, const Args& args) {
  const blobFlags f = blobFlags::From(self);
  const std::vector<std::string> to = self.Flags().Lookup("to")->ListValue();
  auto content = readInput(f.file, args);
  if (!content) return base::Fail(content.error());
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    ops::SendResult r;
    // After a partial delivery only the error is reported.
    if (auto s = o.Send(ctx, to, *content, f.ttl, f.burn, r); !s) return s;
    Json delivered = Json::array();
    // Each delivery has its own message id and delete token, so taking back a message sent to
    // three recipients needs three retract commands, one per entry.
    for (const auto& d : r.Delivered)
      delivered.push_back(Json{{"to", d.To}, {"message_id", d.MessageID}, {"delete_token", d.DeleteToken},
                               {"expires_at", timeJson(d.ExpiresAt)}});
    emit(Json{{"from", r.From}, {"delivered", delivered}}, [&] {
      std::string text;
      for (const auto& d : r.Delivered)
        text += "sent to " + d.To + ": message " + d.MessageID + " (retract: qiv retract " + shellWord(d.MessageID) +
                " --token " + shellWord(d.DeleteToken) + ")\n";
      Write(text);
    });
    return {};
  });
}

Status purge() {
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Purge(ctx);
    if (!r) return base::Fail(r.error());
    // Both lists carry the same Reason field, but JSON names it "reason" for a deleted message and
    // "note" for a kept one.
    const auto list = [](const std::vector<ops::PurgedMessage>& ms, const char* key) {
      Json arr = Json::array();
      for (const auto& m : ms) arr.push_back(Json{{"id", m.ID}, {key, m.Reason}});
      return arr;
    };
    emit(Json{{"deleted", list(r->Deleted, "reason")}, {"kept", list(r->Kept, "note")}}, [&] {
      std::string text;
      // A reason may quote the bytes of what another party sent.
      for (const auto& m : r->Deleted) text += "deleted " + m.ID + ": " + base::EscapeControls(m.Reason) + "\n";
      // A kept message without a reason gets no line yet still counts in the total: two deleted
      // and three kept, one of them with a reason, print three lines and then "purged 2, kept 3".
      for (const auto& m : r->Kept)
        if (!m.Reason.empty()) text += "kept " + m.ID + ": " + m.Reason + "\n";
      text += "purged " + std::to_string(r->Deleted.size()) + ", kept " + std::to_string(r->Kept.size()) + "\n";
      Write(text);
    });
    return {};
  });
}

// Lists the messages or, with --purge, hands over to purge. Only a wait above zero conflicts with
// --purge, so an explicit --wait 0s passes.
Status inbox(cli::Command& self, const Args&) {
  const base::Duration wait = self.Flags().Lookup("wait")->DurationValue();
  if (self.Flags().Lookup("purge")->BoolValue()) {
    if (wait > base::Duration::zero()) return base::Fail("--wait and --purge cannot be used together");
    return purge();
  }
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    // A positive wait selects WaitInbox; otherwise the inbox is listed once as it stands. The same
    // wait is passed to run at the end of the call, so that the time allowed covers the waiting as
    // well; change the two together.
    auto list = wait > base::Duration::zero() ? o.WaitInbox(ctx, wait) : o.Inbox(ctx);
    if (!list) return base::Fail(list.error());
    Json arr = Json::array();
    for (const auto& m : *list)
      arr.push_back(Json{{"id", m.ID}, {"size", m.Size}, {"burn_after_read", m.BurnAfterRead},
                         {"created_at", timeJson(m.CreatedAt)}, {"expires_at", timeJson(m.ExpiresAt)}});
    emit(Json{{"messages", arr}}, [&] {
      if (list->empty()) {
        Write("inbox empty\n");
        return;
      }
      std::string text;
      for (const auto& m : *list)
        text += m.ID + "\t" + base::FormatRFC3339Local(m.CreatedAt.at) + "\t" + std::to_string(m.Size) + "B" +
                (m.BurnAfterRead ? " burn-after-read" : "") + "\n";
      Write(text);
    });
    return {};
  }, wait);
}

Status read(cli::Command& self, const Args& args) {
  const bool keep = self.Flags().Lookup("keep")->BoolValue();
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    auto r = o.Read(ctx, args[0], keep);
    if (!r) return base::Fail(r.error());
    Json to = Json::array();
    for (const auto& t : r->To) to.push_back(t);
    Json j;
    j["message_id"] = r->MessageID;
    j["from"] = r->From;
    j["from_alias"] = r->FromAlias;
    j["from_known_contact"] = r->FromKnownContact;
    j["signature_verified"] = r->SignatureVerified;
    j["to"] = to;
    j["sent_at"] = base::FormatRFC3339UTC(r->SentAt);
    j["content"] = r->Content;
    j["deleted"] = r->Deleted;
    emit(j, [&] {
      const std::string sender = r->FromAlias.empty() ? r->From + " (not in contacts)" : r->FromAlias + " (" + r->From + ")";
      // The header goes to standard error, so a pipe receives the message body alone.
      WriteErr("from: " + sender + " [signature verified]\nsent: " + base::FormatRFC3339Local(r->SentAt) + "\n---\n");
      writeContent(r->Content);
      // Closes an unfinished last line, so piped output can be one byte longer than the message:
      // hi becomes hi plus a newline, and empty content becomes a bare newline. The empty test
      // comes first because back() on an empty string is undefined.
      if (r->Content.empty() || r->Content.back() != '\n') Write("\n");
    });
    return {};
  });
}

Status retract(cli::Command& self, const Args& args) {
  const std::string token = self.Flags().Lookup("token")->StringValue();
  return run([&](const base::Context& ctx, const ops::Ops& o) -> Status {
    if (auto s = o.Retract(ctx, args[0], token); !s) return s;
    // Retract returns no id, so the confirmation repeats the argument, unlike deleteShare.
    emit(Json{{"retracted", args[0]}}, [&] { Write("retracted " + args[0] + "\n"); });
    return {};
  });
}

// The MCP session runs until its client closes standard input: no deadline.
Status mcp(cli::Command&, const Args&) {
  // Builds its own operations object instead of going through run. The object stays alive on this
  // frame until RunStdio returns.
  auto o = ops::New(g_server);
  if (!o) return base::Fail(o.error());
  return mcpserver::RunStdio(base::Context::Background(), *o);
}

}  // namespace

// Looks up the action for a command name. The map is built on the first call, and its string_view
// keys point at literals, so they stay valid. An unknown name makes at throw std::out_of_range, so
// a command wired to this function needs an entry here.
cli::Action relayAction(std::string_view command) {
  static const std::map<std::string_view, cli::Action> actions{
      {"share", share},   {"fetch", fetch}, {"delete", deleteShare}, {"register", registerAgent},
      {"setup", setup},   {"send", send},   {"inbox", inbox},        {"read", read},
      {"retract", retract}, {"mcp", mcp},
  };
  return actions.at(command);
}

}  // namespace qiv::cmd
