// The tools that read files: share_file, and the directories any file
// input of a call may use.
#include "mcpserver/content.h"
#include "mcpserver/session.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "ops/records.h"

namespace qiv::mcpserver {

// Collects the directories this call may use, handing Dirs a callback that turns the client's
// roots into URIs. An empty set is returned as a refusal, so callers get at least one directory.
base::Result<base::ConfinedDirs> CallDirs(const base::Context& ctx, const Session& session, mcp::Call& call) {
  // Dirs ignores a failed callback and goes on with the allowed directories, so a request for
  // input has to be carried out of the lambda here or it would be lost.
  std::optional<base::Error> input_required;
  auto dirs = session.files.Dirs([&]() -> base::Result<std::vector<std::string>> {
    auto roots = call.Roots(ctx);
    if (!roots) {
      // The stateless revision asks the client for its roots in an answer
      // of its own: this call ends here and comes back with them.
      if (roots.error().Is(mcp::kInputRequired)) input_required = roots.error();
      return base::Fail(roots.error());
    }
    std::vector<std::string> uris;
    for (const auto& r : *roots) uris.push_back(r.uri);
    return uris;
  });
  // Checked before dirs, so the call ends even when the allowed directories opened.
  if (input_required) return base::Fail(*input_required);
  if (!dirs) return base::Fail(dirs.error());
  if (dirs->empty()) return base::Fail(FileRefusal(base::Error("no directories are allowed", &base::kNoAllowedDirs), *dirs));
  return dirs;
}

// The handler keeps op as a plain pointer, so the Ops object must outlive the server's use of the
// tool; session is kept alive by the captured shared_ptr.
void AddFileTools(mcp::Server& s, const ops::Ops* op, const std::shared_ptr<Session>& session) {
  const mcp::Annotations creates{.destructive_hint = false, .idempotent_hint = false, .open_world_hint = true, .read_only_hint = false};
  s.AddTool<ShareFileIn, SharedFileOut>(
      mcp::ToolInfo{"share_file", "Share a file via encrypted link",
                    "Encrypt a file (text or binary) locally and upload it; returns a link containing the decryption "
                    "key, as share_link does. The path must be in a directory the user allowed (the client's roots, "
                    "or `qiv mcp --allow-dir`).",
                    creates, true},
      kShareFileIn, kSharedFileOut.For(ops::kToolView),
      [op, session](const base::Context& ctx, const ShareFileIn& in, mcp::Call& call) -> base::Result<SharedFileOut> {
        // A bad lifetime is refused before the client is asked for roots or the file is read.
        auto ttl = TTLFromMinutes(in.TTLMinutes);
        if (!ttl) return FailInOwnWords(ttl.error());
        auto dirs = CallDirs(ctx, *session, call);
        if (!dirs) return base::Fail(dirs.error());
        auto file = dirs->ReadFile(in.Path, client::kMaxAnswer);
        if (!file) return base::Fail(FileRefusal(file.error(), *dirs));
        auto r = op->Share(ctx, file->bytes, *ttl, in.BurnAfterRead);
        if (!r) return FailInOwnWords(r.error());
        SharedFileOut out;
        out.Share = std::move(*r);
        out.Path = file->path;
        // Size and hash come from the plaintext buffer given to Share, not from a second look at
        // the file, which may have changed since.
        out.Size = static_cast<std::int64_t>(file->bytes.size());
        out.SHA256 = base::HexLower(crypto::Sha256(file->bytes));
        return out;
      });
}

}  // namespace qiv::mcpserver
