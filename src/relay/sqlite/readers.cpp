// The reader pool. Reads run on connections of their own beside the writer
// and see committed data only. Each thread keeps the last reader it used,
// so that the threads that read most (the event threads) never touch the
// shared pool's lock; the others wait in the pool, made on demand.
#include <utility>

#include "relay/sqlite/schema.h"
#include "relay/sqlite/store.h"

namespace qiv::relay::sqlite {

using base::Fail;
using base::Result;

SqliteStore::ThreadReader& SqliteStore::Slot() {
  thread_local ThreadReader slot;
  return slot;
}

SqliteStore::ReaderLoan::~ReaderLoan() {
  if (!r) return;
  if (ThreadReader& slot = Slot(); !slot.r || slot.store != store->serial_) {
    slot.store = store->serial_;
    slot.r = std::move(r);
    return;
  }
  std::lock_guard lock(store->readers_mu_);
  store->readers_.push_back(std::move(r));
}

Result<SqliteStore::ReaderLoan> SqliteStore::TakeReader() {
  if (ThreadReader& slot = Slot(); slot.r && slot.store == serial_) return ReaderLoan(this, std::move(slot.r));
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto r = std::move(readers_.back());
      readers_.pop_back();
      return ReaderLoan(this, std::move(r));
    }
  }
  auto r = std::make_unique<Reader>();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  r->db.reset(db);
  if (rc != SQLITE_OK) return Fail(std::string("store: open reader: ") + sqlite3_errstr(rc));
  sqlite3_busy_timeout(r->db.get(), 5000);
  // A reader per request thread: each keeps a small page cache (the
  // system's page cache is beneath it), so many readers of large blobs
  // add little memory outside the buffer budget.
  if (const int c = sqlite3_exec(r->db.get(), "PRAGMA cache_size=-512", nullptr, nullptr, nullptr); c != SQLITE_OK) {
    return Fail(std::string("store: reader cache size: ") + sqlite3_errstr(c));
  }
  for (const auto& [stmt, sql] : {std::pair<Stmt*, std::string>{&r->select_blob, kSelectBlob},
                                  {&r->peek_blob, kPeekBlob},
                                  {&r->list_inbox, kListInbox},
                                  {&r->get_agent, kGetAgent}}) {
    if (auto st = stmt->Prepare(r->db.get(), sql); !st) return std::unexpected(st.error());
  }
  return ReaderLoan(this, std::move(r));
}

}  // namespace qiv::relay::sqlite
