// The statement wrappers of statement.h.
#include "relay/sqlite/statement.h"

#include <cerrno>
#include <utility>

#include "relay/store.h"

namespace qiv::relay::sqlite {

using base::Fail;
using base::Result;
using base::Status;

bool NoRoom(sqlite3* db, int rc) {
  // The low byte is the primary code, so extended codes match too: 778 (SQLITE_IOERR_WRITE) & 0xff
  // is 10, SQLITE_IOERR.
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || db == nullptr) return false;
  // A full disk or quota can also surface as a plain I/O error; only the errno SQLite kept on the
  // connection tells it apart.
  const int err = sqlite3_system_errno(db);
  return err == ENOSPC || err == EDQUOT;
}

base::Error SqlError(sqlite3* db, int rc, std::string text) {
  // The kStoreFull tag is what RunInGroup and Open test for with Is().
  return base::Error(std::move(text), NoRoom(db, rc) ? &kStoreFull : nullptr);
}

Status Check(sqlite3* db, int rc, std::string_view what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return Fail(SqlError(db, rc, "store: " + std::string(what) + ": " + sqlite3_errmsg(db)));
}

Status Stmt::Prepare(sqlite3* db, const std::string& sql) {
  db_ = db;
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  stmt_.reset(s);
  return Check(db, rc, sql);
}

Use& Use::Bind(std::string_view v) {
  // Parameters are numbered by call order, starting at ?1. SQLITE_STATIC makes no copy, so the
  // caller's bytes must stay alive and unchanged until the statement has run.
  Note(sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  return *this;
}

Use& Use::Bind(std::int64_t v) {
  Note(sqlite3_bind_int64(s_, ++n_, v));
  return *this;
}

Use& Use::Bind(crypto::ByteView v) {
  // An empty span may have a null data pointer, which SQLite would store as NULL.
  static const std::uint8_t kEmpty = 0;
  Note(sqlite3_bind_blob64(s_, ++n_, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_STATIC));
  return *this;
}

Result<bool> Use::Step() {
  // A failed bind stops here, before the statement can run with a parameter left NULL.
  if (bind_rc_ != SQLITE_OK) return Fail(std::string("store: bind: ") + sqlite3_errstr(bind_rc_));
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqlError(db_, rc, std::string("store: ") + sqlite3_errmsg(db_)));
}

Status Use::Run() {
  // Steps once and drops the row flag, so a returned row counts as success.
  auto r = Step();
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Use::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, col));
}

base::Bytes Use::BlobBytes(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
  const int n = sqlite3_column_bytes(s_, col);
  // SQLite gives a null pointer for NULL and for a zero-length blob, so both come back empty; with
  // kPeekBlob, the size column tells a withheld ciphertext from an empty one.
  return p == nullptr ? base::Bytes() : base::Bytes(p, p + n);
}

}  // namespace qiv::relay::sqlite
