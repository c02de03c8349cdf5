// Opening the SQLite store: the claim on its file, the writer connection,
// its pragmas, the schema (created, or migrated from an older version) and
// the writer's statements, and the reserve's first hold.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "relay/sqlite/schema.h"
#include "relay/sqlite/store.h"

namespace qiv::relay::sqlite {

using base::Fail;
using base::Result;
using base::Status;

Result<std::unique_ptr<Store>> SqliteStore::Open(const std::string& path) {
  // SQLite's memory statistics take a process-wide lock on every
  // allocation; nothing here reads them.
  static std::once_flag quiet;
  std::call_once(quiet, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (path.empty()) return Fail("store: empty sqlite path");
  // Create the file ourselves so it is private from the first byte; the
  // WAL and shared-memory files take its permissions.
  // The file is this store's alone: what it keeps in memory (a read
  // cache in front of it, the free-space counts) holds only while no one
  // else writes it. The claim is a flock on a file of its own beside the
  // database: closing any descriptor of the database itself would drop
  // SQLite's (fcntl) locks on it.
  const std::string claim_path = path + "-lock";
  base::UniqueFd claim(::open(claim_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!claim) return Fail(base::OsError("open", claim_path, errno));
  if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail("store: " + path + " is in use by another relay");
    return Fail(base::OsError("lock", claim_path, errno));
  }
  if (!base::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))) {
    return Fail(base::OsError("open", path, errno));
  }

  auto store = std::make_unique<SqliteStore>();
  store->claim_ = std::move(claim);
  store->path_ = path;
  store->SizeFromFileSystem();
  auto st = store->Connect();
  if (!st && st.error().Is(kStoreFull) && store->reserve_.Allocated() > 0) {
    // Opening writes too (the shared-memory index, the log's recovery):
    // on a full disk the reserve kept by the last run makes the room.
    store->reserve_.Release();
    store->Disconnect();
    st = store->Connect();
  }
  if (!st) return Fail(base::Error::Wrap("store: ", st.error()));
  const auto free = FreeBytes(path);
  const std::uint64_t want = store->reserve_.size();
  if (store->reserve_.Allocated() >= want || (free && *free >= want + store->headroom_)) {
    store->reserve_.Hold();
  }
  if (!store->reserve_.held()) {
    // Without it the disk is as good as full; the next commit looks again.
    store->reserve_.Release();
    store->full_ = true;
    store->wanted_ = store->headroom_;
  }
  return std::unique_ptr<Store>(std::move(store));
}

Status SqliteStore::Exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Fail(SqlError(db_.get(), rc, std::move(text)));
}

Result<std::string> SqliteStore::PragmaText(const char* sql) {
  Stmt s;
  if (auto st = s.Prepare(db_.get(), sql); !st) return std::unexpected(st.error());
  Use q(s);
  auto row = q.Step();
  if (!row) return std::unexpected(row.error());
  return *row ? q.Text(0) : std::string();
}

// The reserve is a sixteenth of the file system, within [1 MiB, 32 MiB]:
// at most, room for the log's tail a checkpoint must still copy (1000
// pages) and for zeroing a blob of the default largest size (16 MiB).
void SqliteStore::SizeFromFileSystem() {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct statvfs fs {};
  const std::uint64_t total = ::statvfs(path_.c_str(), &fs) == 0 ? std::uint64_t{fs.f_blocks} * fs.f_frsize : 0;
  reserve_.Init(path_ + "-reserve", std::clamp(total / 16, 1 * kMiB, 32 * kMiB));
}

Status SqliteStore::Connect() {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(db);
  if (rc != SQLITE_OK) {
    return Fail(SqlError(db, rc, "open " + path_ + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc))));
  }
  if (auto st = Init(); !st) return Fail(base::Error::Wrap(path_ + ": ", st.error()));
  return {};
}

void SqliteStore::Disconnect() {
  stmts_.reset();
  db_.reset();
}

Status SqliteStore::Init() {
  sqlite3_extended_result_codes(db_.get(), 1);
  // The writer waits for readers that hold up a checkpoint (and a reader
  // for recovery) instead of failing at once.
  sqlite3_busy_timeout(db_.get(), 5000);
  auto mode = PragmaText("PRAGMA journal_mode=WAL");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal") return Fail("cannot switch to WAL mode (got " + *mode + ")");
  // FULL: a commit is on disk before the answer goes out, so a crash
  // (or power loss) loses no acknowledged write. secure_delete: deleted
  // ciphertext is overwritten rather than left in free pages.
  if (auto st = Exec("PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"); !st) return st;

  auto version = PragmaText("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version == "0") {
    const std::string create = std::string("BEGIN IMMEDIATE;") + kSchema + "PRAGMA user_version=" +
                               std::to_string(kSchemaVersion) + "; COMMIT;";
    if (auto st = Exec(create.c_str()); !st) {
      base::Ignore(Exec("ROLLBACK"));
      // Something outside the relay may have created it meanwhile.
      auto again = PragmaText("PRAGMA user_version");
      if (!again || *again != std::to_string(kSchemaVersion)) return st;
    }
  } else if (*version == "1") {
    const std::string migrate = std::string("BEGIN IMMEDIATE;") + kMigrateFrom1 + "PRAGMA user_version=" +
                                std::to_string(kSchemaVersion) + "; COMMIT;";
    if (auto st = Exec(migrate.c_str()); !st) {
      base::Ignore(Exec("ROLLBACK"));
      return st;
    }
  } else if (*version != std::to_string(kSchemaVersion)) {
    return Fail("unknown schema version " + *version);
  }

  auto page = PragmaText("PRAGMA page_size");
  if (!page) return std::unexpected(page.error());
  page_size_ = std::max<std::uint64_t>(std::strtoull(page->c_str(), nullptr, 10), 512);
  // The log is copied into the database once it holds a quarter of the
  // reserve (at most SQLite's usual 1000 pages): what a checkpoint still has
  // to find room for then stays well below what the reserve gives back. The
  // log is cut back to twice that after each reset, so one large blob does
  // not leave it holding the disk.
  checkpoint_frames_ = static_cast<int>(std::clamp<std::uint64_t>(reserve_.size() / 4 / page_size_, 16, 1000));
  headroom_ = 2 * static_cast<std::uint64_t>(checkpoint_frames_) * page_size_;
  const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(headroom_);
  if (auto st = Exec(limit.c_str()); !st) return st;
  sqlite3_wal_hook(db_.get(), &SqliteStore::AfterLogWrite, this);
  return PrepareAll();
}

// In place of SQLite's automatic checkpoint (the same passive checkpoint at
// the same size), to learn whether the log was copied in full: the next
// transaction then writes it again from the start, in room it already has.
int SqliteStore::AfterLogWrite(void* self, sqlite3* db, const char* name, int frames) {
  auto* store = static_cast<SqliteStore*>(self);
  store->log_frames_ = frames;
  if (frames >= store->checkpoint_frames_) {
    int log = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK && copied == log) {
      store->log_frames_ = 0;
    }
  }
  return SQLITE_OK;
}

Status SqliteStore::PrepareAll() {
  stmts_ = std::make_unique<Statements>();
  Statements& s = *stmts_;
  const std::string cols = kBlobColumns;
  const std::pair<Stmt*, std::string> all[] = {
      {&s.begin, "BEGIN IMMEDIATE"},
      {&s.commit, "COMMIT"},
      {&s.rollback, "ROLLBACK"},
      {&s.savepoint, "SAVEPOINT op"},
      {&s.release, "RELEASE op"},
      {&s.rollback_to, "ROLLBACK TO op"},
      {&s.insert_blob,
       "INSERT INTO blobs (" + cols + ", size, sender) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, length(?8), ?9)"},
      {&s.count_inbox,
       "SELECT count(*), coalesce(sum(sender = ?3), 0) FROM blobs WHERE kind = 1 AND owner = ?1 AND expires_at > ?2"},
      {&s.select_blob, kSelectBlob},
      {&s.select_token, "SELECT token_hash FROM blobs WHERE id = ?1 AND kind = ?2 AND expires_at > ?3"},
      {&s.delete_blob, "DELETE FROM blobs WHERE id = ?1"},
      {&s.delete_message, "DELETE FROM blobs WHERE id = ?1 AND kind = 1 AND owner = ?2 AND expires_at > ?3"},
      {&s.list_inbox, kListInbox},
      {&s.put_agent, "INSERT INTO agents (id, sign_pub, age_recipient) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING"},
      {&s.get_agent, kGetAgent},
      {&s.remember_nonce,
       "INSERT INTO nonces (agent, nonce, expires_at) VALUES (?1, ?2, ?3) "
       "ON CONFLICT (agent, nonce) DO UPDATE SET expires_at = excluded.expires_at WHERE nonces.expires_at <= ?4"},
      {&s.forget_nonce, "DELETE FROM nonces WHERE agent = ?1 AND nonce = ?2"},
      {&s.sweep_blobs, "DELETE FROM blobs WHERE seq IN (SELECT seq FROM blobs WHERE expires_at <= ?1 LIMIT ?2)"},
      {&s.sweep_nonces,
       "DELETE FROM nonces WHERE (agent, nonce) IN "
       "(SELECT agent, nonce FROM nonces WHERE expires_at <= ?1 LIMIT ?2)"},
      {&s.ping, "SELECT 1 FROM sqlite_schema LIMIT 1"},
      {&s.page_count, "PRAGMA page_count"},
  };
  for (const auto& [stmt, sql] : all) {
    if (auto st = stmt->Prepare(db_.get(), sql); !st) return st;
  }
  return {};
}

}  // namespace qiv::relay::sqlite
