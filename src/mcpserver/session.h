// What the tools of one MCP session share: the inbox cursor (what this
// session has been shown), the directories its file inputs may use, and
// the registrations of the tools that live in their own files.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "mcp/server.h"
#include "mcpserver/files.h"
#include "mcpserver/records.h"
#include "ops/ops.h"

namespace qiv::mcpserver {

struct Session {
  explicit Session(std::vector<std::string> allow_dirs) : files(std::move(allow_dirs)) {}

  // The attachments of the messages read in this session, by message id
  // and by ref, for fetch_attachment; the oldest go past kKeptMessages.
  void NoteAttachments(const ops::ReadResult& r);
  std::optional<std::vector<ops::Attachment>> AttachmentsOf(const std::string& message) const;
  static constexpr std::size_t kKeptMessages = 256;

  mutable std::mutex mu;
  ops::InboxCursor cursor;  // under mu
  const FileAccess files;

 private:
  struct Read {
    std::string id, ref;
    std::vector<ops::Attachment> attachments;
  };
  std::deque<Read> read_;  // under mu
};

// A kept-token refusal in the tools' words (delete_token, not --token).
base::Error TokenAdvice(const base::Error& err);

// A failed call's text: a relay's words never reach the model as ours.
inline std::unexpected<base::Error> FailInOwnWords(const base::Error& err) { return base::Fail(client::OwnWords(err)); }

// The directories this call may read and write: --allow-dir, then the
// client's roots. A refusal tells the model how the user can allow one.
base::Result<base::ConfinedDirs> CallDirs(const base::Context& ctx, const Session& session, mcp::Call& call);

// ttl_minutes as the operations' duration, refused out of range.
base::Result<base::Duration> TTLFromMinutes(std::int64_t minutes);

void AddFileTools(mcp::Server& s, const ops::Ops* op, const std::shared_ptr<Session>& session);
void AddMessageTools(mcp::Server& s, const ops::Ops* op, const std::shared_ptr<Session>& session);
void AddInboxTools(mcp::Server& s, const ops::Ops* op, const std::shared_ptr<Session>& session);

}  // namespace qiv::mcpserver
