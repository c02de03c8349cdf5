// The SQLite store's operations (see store.h for how the store is laid
// out). Writes go through the group commit; deletes, and the nonces of
// signed requests, through Freeing, which retries them on a full disk with
// the reserve given up. Reads take a reader connection.
#include "relay/sqlite/store.h"

#include <cstdint>
#include <utility>

namespace qiv::relay::sqlite {

using base::Fail;
using base::Result;
using base::Status;

Status SqliteStore::PutShare(const BlobRecord& blob) {
  return Group<void>([&]() -> Result<void> { return InsertBlob(blob); });
}

Result<PostOutcome> SqliteStore::PostMessage(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) {
  // Told once committed, so that a listing made on being told sees it.
  auto r = Post(blob, limits, now);
  if (r && *r == PostOutcome::kStored) NotifyPosted(blob.Owner);
  return r;
}

Result<PostOutcome> SqliteStore::Post(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) {
  return Group<PostOutcome>([&]() -> Result<PostOutcome> {
    if (limits.registered_only) {
      Use agent(stmts_->get_agent);
      agent.Bind(blob.Owner);
      auto found = agent.Step();
      if (!found) return std::unexpected(found.error());
      if (!*found) return PostOutcome::kUnknownRecipient;
    }
    Use count(stmts_->count_inbox);
    count.Bind(blob.Owner).Bind(now).Bind(blob.Sender);
    auto row = count.Step();
    if (!row) return std::unexpected(row.error());
    const auto room = InboxRoom(limits, !blob.Sender.empty(), static_cast<std::size_t>(count.Int(0)),
                                static_cast<std::size_t>(count.Int(1)));
    if (room != PostOutcome::kStored) return room;
    if (auto st = InsertBlob(blob); !st) return std::unexpected(st.error());
    return PostOutcome::kStored;
  });
}

Result<std::optional<BlobRecord>> SqliteStore::Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                               std::int64_t now, const FetchOptions& opts) {
  {
    // Most fetches only read: they run on a reader connection, beside the
    // writer, and see committed data only. A burn-after-read blob is read
    // again and removed in one write below, so exactly one fetch wins it.
    auto reader = TakeReader();
    if (!reader) return std::unexpected(reader.error());
    // One step for the small columns and, up to the size nobody needs
    // asking about, the bytes; a larger blob's size is asked about first.
    const auto limit = opts.admit ? static_cast<std::int64_t>(opts.ask_above) : INT64_MAX;
    Use q(reader->r->peek_blob);
    q.Bind(id).Bind(static_cast<std::int64_t>(kind)).Bind(now).Bind(limit);
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<BlobRecord>();
    auto seen = BlobRow(q, false);
    if (!seen) return std::unexpected(seen.error());
    if (kind == BlobKind::kMessage && seen->Owner != owner) return std::optional<BlobRecord>();
    const std::int64_t size = q.Int(8);
    if (auto st = FetchAllowed(opts, static_cast<std::size_t>(size), seen->BurnAfterRead); !st) {
      return std::unexpected(st.error());
    }
    if (!seen->BurnAfterRead) {
      if (size <= limit) {
        seen->Ciphertext = q.BlobBytes(7);
        return std::optional<BlobRecord>(std::move(*seen));
      }
      return SelectBlob(reader->r->select_blob, kind, id, now);
    }
  }
  return Freeing<std::optional<BlobRecord>>([&]() -> Result<std::optional<BlobRecord>> {
    auto found = SelectBlob(stmts_->select_blob, kind, id, now);
    if (!found || !*found) return found;
    const BlobRecord& b = **found;
    if (kind == BlobKind::kMessage && b.Owner != owner) return std::optional<BlobRecord>();
    if (b.BurnAfterRead) {
      if (auto st = DeleteById(b.ID); !st) return std::unexpected(st.error());
    }
    return found;
  });
}

// The peek a fetch starts with, asked for no bytes at all.
Result<std::optional<BlobMeta>> SqliteStore::PeekShare(std::string_view id, std::int64_t now) {
  auto reader = TakeReader();
  if (!reader) return std::unexpected(reader.error());
  Use q(reader->r->peek_blob);
  q.Bind(id).Bind(static_cast<std::int64_t>(BlobKind::kShare)).Bind(now).Bind(std::int64_t{-1});
  auto row = q.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<BlobMeta>();
  return std::optional<BlobMeta>(BlobMeta{q.Text(0), q.Int(8), q.Int(3) != 0, q.Int(4), q.Int(5)});
}

Result<DeleteOutcome> SqliteStore::DeleteWithToken(BlobKind kind, std::string_view id,
                                                   const crypto::Digest& token_hash, std::int64_t now) {
  return Freeing<DeleteOutcome>([&]() -> Result<DeleteOutcome> {
    Use q(stmts_->select_token);
    q.Bind(id).Bind(static_cast<std::int64_t>(kind)).Bind(now);
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return DeleteOutcome::kNotFound;
    crypto::Digest stored{};
    if (!CopyDigest(q.BlobBytes(0), stored) || !crypto::ConstantTimeEqual(stored, token_hash)) {
      return DeleteOutcome::kWrongToken;
    }
    if (auto st = DeleteById(id); !st) return std::unexpected(st.error());
    return DeleteOutcome::kDeleted;
  });
}

Result<DeleteOutcome> SqliteStore::DeleteMessage(std::string_view id, std::string_view owner, std::int64_t now) {
  return Freeing<DeleteOutcome>([&]() -> Result<DeleteOutcome> {
    Use d(stmts_->delete_message);
    d.Bind(id).Bind(owner).Bind(now);
    if (auto st = d.Run(); !st) return std::unexpected(st.error());
    return sqlite3_changes(db_.get()) > 0 ? DeleteOutcome::kDeleted : DeleteOutcome::kNotFound;
  });
}

Result<std::vector<BlobMeta>> SqliteStore::ListInbox(std::string_view owner, std::int64_t now) {
  auto reader = TakeReader();
  if (!reader) return std::unexpected(reader.error());
  Use q(reader->r->list_inbox);
  q.Bind(owner).Bind(now);
  std::vector<BlobMeta> out;
  for (;;) {
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({q.Text(0), q.Int(1), q.Int(2) != 0, q.Int(3), q.Int(4)});
  }
  return out;
}

Status SqliteStore::PutAgent(const AgentRecord& agent) {
  return Group<void>([&]() -> Result<void> {
    Use q(stmts_->put_agent);
    q.Bind(agent.ID).Bind(crypto::ByteView(agent.SignPub)).Bind(agent.AgeRecipient);
    return q.Run();
  });
}

Result<std::optional<AgentRecord>> SqliteStore::GetAgent(std::string_view id) {
  auto reader = TakeReader();
  if (!reader) return std::unexpected(reader.error());
  Use q(reader->r->get_agent);
  q.Bind(id);
  auto row = q.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<AgentRecord>();
  AgentRecord a;
  a.ID = std::string(id);
  if (!CopyDigest(q.BlobBytes(0), a.SignPub)) return Fail("store: agent record has a bad key");
  a.AgeRecipient = q.Text(1);
  return std::optional<AgentRecord>(std::move(a));
}

Result<bool> SqliteStore::RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                        std::int64_t now, NonceFor) {
  // Every signed request, a recipient's delete among them, remembers its
  // nonce: that small write gets the same help as a delete on a full disk.
  return Freeing<bool>([&]() -> Result<bool> {
    // One statement: inserts, or revives a nonce that has already expired
    // but not yet been swept; a live one is left alone (no change).
    Use q(stmts_->remember_nonce);
    q.Bind(agent).Bind(nonce).Bind(expires_at).Bind(now);
    if (auto st = q.Run(); !st) return std::unexpected(st.error());
    return sqlite3_changes(db_.get()) > 0;
  });
}

Status SqliteStore::ForgetNonce(std::string_view agent, std::string_view nonce) {
  return Freeing<void>([&]() -> Result<void> {
    Use q(stmts_->forget_nonce);
    q.Bind(agent).Bind(nonce);
    return q.Run();
  });
}

Result<std::size_t> SqliteStore::SweepExpired(std::int64_t now, std::size_t batch) {
  return Freeing<std::size_t>([&]() -> Result<std::size_t> {
    std::size_t removed = 0;
    for (Stmt* s : {&stmts_->sweep_blobs, &stmts_->sweep_nonces}) {
      if (removed >= batch) break;
      Use q(*s);
      q.Bind(now).Bind(static_cast<std::int64_t>(batch - removed));
      if (auto st = q.Run(); !st) return std::unexpected(st.error());
      removed += static_cast<std::size_t>(sqlite3_changes(db_.get()));
    }
    return removed;
  });
}

Status SqliteStore::Ping() {
  auto st = Group<void>([&]() -> Result<void> {
    Use q(stmts_->ping);
    return q.Run();
  });
  if (!st) return st;
  // The commit above looked again at the free space if the store was full.
  if (full_.load(std::memory_order_relaxed)) return Fail(base::Error("store: the disk is full", &kStoreFull));
  return {};
}

// The columns of kBlobColumns (or kPeekBlob) from the current row; the
// ciphertext only when asked.
Result<BlobRecord> SqliteStore::BlobRow(const Use& q, bool with_ciphertext) {
  BlobRecord b;
  b.ID = q.Text(0);
  b.Kind = static_cast<BlobKind>(q.Int(1));
  b.Owner = q.Text(2);
  b.BurnAfterRead = q.Int(3) != 0;
  b.CreatedAt = q.Int(4);
  b.ExpiresAt = q.Int(5);
  if (!CopyDigest(q.BlobBytes(6), b.TokenHash)) return Fail("store: blob record has a bad token digest");
  if (with_ciphertext) b.Ciphertext = q.BlobBytes(7);
  return b;
}

Result<std::optional<BlobRecord>> SqliteStore::SelectBlob(Stmt& stmt, BlobKind kind, std::string_view id,
                                                    std::int64_t now) {
  Use q(stmt);
  q.Bind(id).Bind(static_cast<std::int64_t>(kind)).Bind(now);
  auto row = q.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<BlobRecord>();
  auto b = BlobRow(q, true);
  if (!b) return std::unexpected(b.error());
  return std::optional<BlobRecord>(std::move(*b));
}

Status SqliteStore::DeleteById(std::string_view id) {
  Use q(stmts_->delete_blob);
  q.Bind(id);
  return q.Run();
}

}  // namespace qiv::relay::sqlite

namespace qiv::relay {

base::Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  return sqlite::SqliteStore::Open(path);
}

}  // namespace qiv::relay
