// Group commit. Every operation runs in its own savepoint inside a
// transaction shared with the operations that arrive while it runs; the
// last of them (or the one that fills the group) commits for all, so one
// fsync acknowledges many writes. No answer leaves before the commit that
// makes it durable, and one operation's failure undoes only its own part.
#include <algorithm>

#include "relay/sqlite/store.h"

namespace qiv::relay::sqlite {

using base::Status;

Status SqliteStore::RunInGroup(Op op, Pass pass) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  pending_.fetch_sub(1, std::memory_order_relaxed);
  Status r = RunInTransaction(op, pass, lock);
  if (!r && r.error().Is(kStoreFull)) {
    full_.store(true, std::memory_order_relaxed);
    wanted_ = std::max(wanted_, headroom_);
  }
  return r;
}

Status SqliteStore::RunInTransaction(Op op, Pass pass, std::unique_lock<std::mutex>& lock) {
  const bool alone = pass != Pass::kShared;
  if (alone) {
    // The operations already in the transaction have run: answer them now.
    if (in_txn_) base::Ignore(Commit());
    MakeRoom();
  }
  struct SecureDeleteBack {
    SqliteStore* store;
    ~SecureDeleteBack() {
      if (store != nullptr) base::Ignore(store->Exec("PRAGMA secure_delete=ON"));
    }
  } back{nullptr};
  if (pass == Pass::kAloneFast && Exec("PRAGMA secure_delete=FAST")) back.store = this;
  if (!in_txn_) {
    Use b(stmts_->begin);
    if (auto st = b.Run(); !st) return st;
    in_txn_ = true;
    ops_in_txn_ = 0;
    txn_bytes_ = 0;
  }
  ++ops_in_txn_;
  Status r = RunInSavepoint(op);
  const std::uint64_t mine = gen_;
  if (sqlite3_get_autocommit(db_.get())) {
    // A statement error (a full disk, an I/O error) rolled the whole
    // transaction back: the group ends here, failed for all of it, and the
    // next operation begins a fresh one.
    base::Error err =
        r ? SqlError(db_.get(), sqlite3_extended_errcode(db_.get()), "store: transaction rolled back") : r.error();
    in_txn_ = false;
    if (auto it = results_.find(mine); it != results_.end()) it->second.err = err;
    ++gen_;
    cv_.notify_all();
    return std::unexpected(std::move(err));
  }
  if (!alone && pending_.load(std::memory_order_relaxed) > 0 && ops_in_txn_ < kMaxGroup) {
    ++results_[mine].waiters;
    cv_.wait(lock, [&] { return gen_ != mine; });
    auto it = results_.find(mine);
    const std::optional<base::Error> err = it->second.err;
    if (--it->second.waiters == 0) results_.erase(it);
    if (r && err) return std::unexpected(*err);
    return r;
  }
  Status committed = Commit();
  if (r && !committed) return committed;
  return r;
}

// Commits the open transaction for every operation in it.
Status SqliteStore::Commit() {
  const std::uint64_t mine = gen_;
  const bool wrote_blob = txn_bytes_ > 0;
  Status committed;
  {
    Use c(stmts_->commit);
    committed = c.Run();
  }
  if (!committed && !sqlite3_get_autocommit(db_.get())) {
    Use rb(stmts_->rollback);
    base::Ignore(rb.Run());
  }
  in_txn_ = false;
  if (auto it = results_.find(mine); it != results_.end() && !committed) it->second.err = committed.error();
  ++gen_;
  cv_.notify_all();
  if (committed) AfterCommit(wrote_blob);
  return committed;
}

Status SqliteStore::RunInSavepoint(Op op) {
  {
    Use sp(stmts_->savepoint);
    if (auto st = sp.Run(); !st) return st;
  }
  Status r = op();
  if (!r) {
    Use undo(stmts_->rollback_to);
    base::Ignore(undo.Run());
  }
  Status released;
  {
    Use rel(stmts_->release);
    released = rel.Run();
  }
  if (!released && r) {
    // The operation is refused, so none of it may reach the shared
    // transaction's commit.
    {
      Use undo(stmts_->rollback_to);
      base::Ignore(undo.Run());
    }
    Use rel(stmts_->release);
    base::Ignore(rel.Run());
    return released;
  }
  return r;
}

}  // namespace qiv::relay::sqlite
