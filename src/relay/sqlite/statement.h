// SQLite's handles and the few ways the store uses them: a connection
// owner, a prepared statement kept for the connection's life, and one use of
// it that binds in order and is reset when the use ends. Errors carry
// kStoreFull when SQLite (or the system under it) found no room.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "base/unique.h"
#include "crypto/crypto.h"

namespace qiv::relay::sqlite {

// A connection closed while statements of it are alive closes once they
// are finalized.
using Db = base::UniquePtr<sqlite3, sqlite3_close_v2>;

// Whether `rc` on `db` means a full disk: SQLITE_FULL, or an I/O error whose
// system error says so (a write, a sync or the growth of the shared-memory
// file that finds no room).
bool NoRoom(sqlite3* db, int rc);
base::Error SqlError(sqlite3* db, int rc, std::string text);
base::Status Check(sqlite3* db, int rc, std::string_view what);

// A prepared statement, reset and unbound when each use ends.
class Stmt {
 public:
  base::Status Prepare(sqlite3* db, const std::string& sql);
  sqlite3_stmt* get() const { return stmt_.get(); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  base::UniquePtr<sqlite3_stmt, sqlite3_finalize> stmt_;
};

// One use of a Stmt: binds parameters in order, steps, reads columns.
class Use {
 public:
  explicit Use(Stmt& s) : s_(s.get()), db_(s.db()) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  Use& Bind(std::string_view v);
  Use& Bind(std::int64_t v);
  Use& Bind(crypto::ByteView v);

  // A row (true), the end (false) or an error.
  base::Result<bool> Step();
  base::Status Run();

  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const;
  base::Bytes BlobBytes(int col) const;

 private:
  void Note(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }
  sqlite3_stmt* s_;
  sqlite3* db_;
  int n_ = 0;
  int bind_rc_ = SQLITE_OK;
};

template <std::size_t N>
bool CopyDigest(const base::Bytes& b, std::array<std::uint8_t, N>& out) {
  if (b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}

}  // namespace qiv::relay::sqlite
