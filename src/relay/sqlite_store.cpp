#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/unique.h"
#include "relay/store.h"

namespace qiv::relay {
namespace {

using base::Fail;
using base::Result;
using base::Status;

constexpr int kSchemaVersion = 2;

constexpr const char* kSchema = R"sql(
CREATE TABLE blobs (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind INTEGER NOT NULL,
  owner TEXT NOT NULL,
  burn INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  token_hash BLOB NOT NULL,
  size INTEGER NOT NULL,
  ciphertext BLOB NOT NULL,
  sender TEXT NOT NULL DEFAULT ''
);
CREATE INDEX blobs_inbox ON blobs(owner, seq) WHERE kind = 1;
CREATE INDEX blobs_inbox_sender ON blobs(owner, sender) WHERE kind = 1;
CREATE INDEX blobs_expiry ON blobs(expires_at);
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  sign_pub BLOB NOT NULL,
  age_recipient TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE nonces (
  agent TEXT NOT NULL,
  nonce TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (agent, nonce)
) WITHOUT ROWID;
CREATE INDEX nonces_expiry ON nonces(expires_at);
)sql";

// From the first schema: a message's signed sender, for the inbox's
// per-sender cap. Messages stored before count as unsigned.
constexpr const char* kMigrateFrom1 = R"sql(
ALTER TABLE blobs ADD COLUMN sender TEXT NOT NULL DEFAULT '';
CREATE INDEX blobs_inbox_sender ON blobs(owner, sender) WHERE kind = 1;
)sql";

// The ciphertext column comes last so that reading the small columns never
// walks a large blob's overflow pages.
constexpr const char* kBlobColumns = "id, kind, owner, burn, created_at, expires_at, token_hash, ciphertext";
// The same columns, but the ciphertext only when its size is at most ?4
// (the overflow pages of a larger one are not read), then the size.
constexpr const char* kPeekBlob =
    "SELECT id, kind, owner, burn, created_at, expires_at, token_hash, "
    "CASE WHEN size <= ?4 THEN ciphertext END, size FROM blobs WHERE id = ?1 AND kind = ?2 AND expires_at > ?3";
const std::string kSelectBlob =
    std::string("SELECT ") + kBlobColumns + " FROM blobs WHERE id = ?1 AND kind = ?2 AND expires_at > ?3";
constexpr const char* kListInbox =
    "SELECT id, size, burn, created_at, expires_at FROM blobs "
    "WHERE kind = 1 AND owner = ?1 AND expires_at > ?2 ORDER BY seq";
constexpr const char* kGetAgent = "SELECT sign_pub, age_recipient FROM agents WHERE id = ?1";

// SQLite reports a full disk as SQLITE_FULL, but a write, a sync or the
// growth of the shared-memory file that finds no room can also come back as
// an I/O error; the system error tells.
bool NoRoom(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || db == nullptr) return false;
  const int err = sqlite3_system_errno(db);
  return err == ENOSPC || err == EDQUOT;
}

base::Error SqlError(sqlite3* db, int rc, std::string text) {
  return base::Error(std::move(text), NoRoom(db, rc) ? &kStoreFull : nullptr);
}

Result<void> Check(sqlite3* db, int rc, std::string_view what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return Fail(SqlError(db, rc, "store: " + std::string(what) + ": " + sqlite3_errmsg(db)));
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  return std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

// Room held back beside the database, in a file of its own. A delete writes
// before it frees anything (the zeroed pages, through the log), and a log
// that still holds pages the database has not taken in cannot be reset, so
// on a full disk a delete needs room that only this file can give back.
class Reserve {
 public:
  void Init(std::string path, std::uint64_t size) {
    path_ = std::move(path);
    size_ = size;
  }
  std::uint64_t size() const { return size_; }
  bool held() const { return held_; }

  // Bytes the file occupies on the disk now.
  std::uint64_t Allocated() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  }
  // Allocates the whole size (a no-op for what is already allocated).
  bool Hold() {
    const base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return held_ = false;
    int err = 0;
    do {
      err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size_));
    } while (err == EINTR);
    // On failure a part would hold room no one can use; on success, a larger
    // file from a run on a larger file system is cut to size.
    (void)::ftruncate(fd.get(), err == 0 ? static_cast<off_t>(size_) : 0);
    return held_ = err == 0;
  }
  void Release() {
    (void)::truncate(path_.c_str(), 0);
    held_ = false;
  }

 private:
  std::string path_;
  std::uint64_t size_ = 0;
  bool held_ = false;
};

// The owners of SQLite's handles. A connection closed while statements of
// it are alive closes once they are finalized.
using Db = base::UniquePtr<sqlite3, sqlite3_close_v2>;

// A prepared statement, reset and unbound when the use ends.
class Stmt {
 public:
  Status Prepare(sqlite3* db, const std::string& sql) {
    db_ = db;
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    stmt_.reset(s);
    return Check(db, rc, sql);
  }
  sqlite3_stmt* get() const { return stmt_.get(); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  base::UniquePtr<sqlite3_stmt, sqlite3_finalize> stmt_;
};

class Use {
 public:
  explicit Use(Stmt& s) : s_(s.get()), db_(s.db()) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  Use& Bind(std::string_view v) {
    Note(sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Use& Bind(std::int64_t v) {
    Note(sqlite3_bind_int64(s_, ++n_, v));
    return *this;
  }
  Use& Bind(crypto::ByteView v) {
    // An empty span may have a null data pointer, which SQLite would store as NULL.
    static const std::uint8_t kEmpty = 0;
    Note(sqlite3_bind_blob64(s_, ++n_, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_STATIC));
    return *this;
  }

  // A row (true), the end (false) or an error.
  Result<bool> Step() {
    if (bind_rc_ != SQLITE_OK) return Fail(std::string("store: bind: ") + sqlite3_errstr(bind_rc_));
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(SqlError(db_, rc, std::string("store: ") + sqlite3_errmsg(db_)));
  }
  Status Run() {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, col));
  }
  base::Bytes BlobBytes(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p == nullptr ? base::Bytes() : base::Bytes(p, p + n);
  }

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

class SqliteStore final : public Store {
 public:
  // Made by Open only.
  SqliteStore() = default;

  static Result<std::unique_ptr<Store>> Open(const std::string& path) {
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

  Status PutShare(const Blob& blob) override {
    return Group<void>([&]() -> Result<void> {
      return InsertBlob(blob);
    });
  }

  using Store::PostMessage;
  Result<PostOutcome> PostMessage(const Blob& blob, const InboxLimits& limits, std::int64_t now) override {
    // Told once committed, so that a listing made on being told sees it.
    auto r = Post(blob, limits, now);
    if (r && *r == PostOutcome::kStored) NotifyPosted(blob.Owner);
    return r;
  }

  Result<PostOutcome> Post(const Blob& blob, const InboxLimits& limits, std::int64_t now) {
    return Group<PostOutcome>([&]() -> Result<PostOutcome> {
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

  Result<std::optional<Blob>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                    std::int64_t now, const FetchOptions& opts) override {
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
      if (!*row) return std::optional<Blob>();
      auto seen = BlobRow(q, false);
      if (!seen) return std::unexpected(seen.error());
      if (kind == BlobKind::kMessage && seen->Owner != owner) return std::optional<Blob>();
      const std::int64_t size = q.Int(8);
      if (auto st = FetchAllowed(opts, static_cast<std::size_t>(size), seen->BurnAfterRead); !st) {
        return std::unexpected(st.error());
      }
      if (!seen->BurnAfterRead) {
        if (size <= limit) {
          seen->Ciphertext = q.BlobBytes(7);
          return std::optional<Blob>(std::move(*seen));
        }
        return SelectBlob(reader->r->select_blob, kind, id, now);
      }
    }
    return Freeing<std::optional<Blob>>([&]() -> Result<std::optional<Blob>> {
      auto found = SelectBlob(stmts_->select_blob, kind, id, now);
      if (!found || !*found) return found;
      const Blob& b = **found;
      if (kind == BlobKind::kMessage && b.Owner != owner) return std::optional<Blob>();
      if (b.BurnAfterRead) {
        if (auto st = DeleteById(b.ID); !st) return std::unexpected(st.error());
      }
      return found;
    });
  }

  // The peek a fetch starts with, asked for no bytes at all.
  Result<std::optional<MessageMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    auto reader = TakeReader();
    if (!reader) return std::unexpected(reader.error());
    Use q(reader->r->peek_blob);
    q.Bind(id).Bind(static_cast<std::int64_t>(BlobKind::kShare)).Bind(now).Bind(std::int64_t{-1});
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<MessageMeta>();
    return std::optional<MessageMeta>(MessageMeta{q.Text(0), q.Int(8), q.Int(3) != 0, q.Int(4), q.Int(5)});
  }

  Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                        std::int64_t now) override {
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

  Result<DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner, std::int64_t now) override {
    return Freeing<DeleteOutcome>([&]() -> Result<DeleteOutcome> {
      Use d(stmts_->delete_message);
      d.Bind(id).Bind(owner).Bind(now);
      if (auto st = d.Run(); !st) return std::unexpected(st.error());
      return sqlite3_changes(db_.get()) > 0 ? DeleteOutcome::kDeleted : DeleteOutcome::kNotFound;
    });
  }

  Result<std::vector<MessageMeta>> ListInbox(std::string_view owner, std::int64_t now) override {
    auto reader = TakeReader();
    if (!reader) return std::unexpected(reader.error());
    Use q(reader->r->list_inbox);
    q.Bind(owner).Bind(now);
    std::vector<MessageMeta> out;
    for (;;) {
      auto row = q.Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.push_back({q.Text(0), q.Int(1), q.Int(2) != 0, q.Int(3), q.Int(4)});
    }
    return out;
  }

  Status PutAgent(const AgentRecord& agent) override {
    return Group<void>([&]() -> Result<void> {
      Use q(stmts_->put_agent);
      q.Bind(agent.ID).Bind(crypto::ByteView(agent.SignPub)).Bind(agent.AgeRecipient);
      return q.Run();
    });
  }

  Result<std::optional<AgentRecord>> GetAgent(std::string_view id) override {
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

  using Store::RememberNonce;
  Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                             std::int64_t now, NonceFor) override {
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

  Status ForgetNonce(std::string_view agent, std::string_view nonce) override {
    return Freeing<void>([&]() -> Result<void> {
      Use q(stmts_->forget_nonce);
      q.Bind(agent).Bind(nonce);
      return q.Run();
    });
  }

  Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) override {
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

  // WAL readers do not wait for the writer (only, briefly, for a
  // checkpoint or recovery); a read is a page cache or disk read, as a web
  // server's read of a static file.
  bool LocalReads() const override { return true; }

  Status Ping() override {
    auto st = Group<void>([&]() -> Result<void> {
      Use q(stmts_->ping);
      return q.Run();
    });
    if (!st) return st;
    // The commit above looked again at the free space if the store was full.
    if (full_.load(std::memory_order_relaxed)) return Fail(base::Error("store: the disk is full", &kStoreFull));
    return {};
  }

 private:
  struct Statements {
    Stmt begin, commit, rollback, savepoint, release, rollback_to, insert_blob, count_inbox, select_blob, select_token, delete_blob,
        delete_message, list_inbox, put_agent, get_agent, remember_nonce, forget_nonce, sweep_blobs, sweep_nonces, ping, page_count;
  };

  // A connection for reads only, with its statements.
  struct Reader {
    Db db;  // declared first, so closed after its statements are finalized
    Stmt select_blob, peek_blob, list_inbox, get_agent;
  };
  // A reader borrowed from the pool, returned when the lease ends.
  // Each thread keeps the last reader it used, so that the threads that
  // read most (the event threads) never touch the shared pool's lock.
  struct ThreadReader {
    std::uint64_t store = 0;  // the serial_ of the store it belongs to
    std::unique_ptr<Reader> r;
  };
  static ThreadReader& Slot() {
    thread_local ThreadReader slot;
    return slot;
  }

  struct Lease {
    SqliteStore* store;
    std::unique_ptr<Reader> r;
    Lease(SqliteStore* s, std::unique_ptr<Reader> reader) : store(s), r(std::move(reader)) {}
    Lease(Lease&& o) noexcept : store(o.store), r(std::move(o.r)) {}
    ~Lease() {
      if (!r) return;
      if (ThreadReader& slot = Slot(); !slot.r || slot.store != store->serial_) {
        slot.store = store->serial_;
        slot.r = std::move(r);
        return;
      }
      std::lock_guard lock(store->readers_mu_);
      store->readers_.push_back(std::move(r));
    }
  };

  Result<Lease> TakeReader() {
    if (ThreadReader& slot = Slot(); slot.r && slot.store == serial_) return Lease(this, std::move(slot.r));
    {
      std::lock_guard lock(readers_mu_);
      if (!readers_.empty()) {
        auto r = std::move(readers_.back());
        readers_.pop_back();
        return Lease(this, std::move(r));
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
    return Lease(this, std::move(r));
  }

  Status Exec(const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Fail(SqlError(db_.get(), rc, std::move(text)));
  }

  Result<std::string> PragmaText(const char* sql) {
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
  void SizeFromFileSystem() {
    constexpr std::uint64_t kMiB = 1 << 20;
    struct statvfs fs {};
    const std::uint64_t total = ::statvfs(path_.c_str(), &fs) == 0 ? std::uint64_t{fs.f_blocks} * fs.f_frsize : 0;
    reserve_.Init(path_ + "-reserve", std::clamp(total / 16, 1 * kMiB, 32 * kMiB));
  }

  Status Connect() {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) {
      return Fail(SqlError(db, rc, "open " + path_ + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc))));
    }
    if (auto st = Init(); !st) return Fail(base::Error::Wrap(path_ + ": ", st.error()));
    return {};
  }

  void Disconnect() {
    stmts_.reset();
    db_.reset();
  }

  Status Init() {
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
        (void)Exec("ROLLBACK");
        // Something outside the relay may have created it meanwhile.
        auto again = PragmaText("PRAGMA user_version");
        if (!again || *again != std::to_string(kSchemaVersion)) return st;
      }
    } else if (*version == "1") {
      const std::string migrate = std::string("BEGIN IMMEDIATE;") + kMigrateFrom1 + "PRAGMA user_version=" +
                                  std::to_string(kSchemaVersion) + "; COMMIT;";
      if (auto st = Exec(migrate.c_str()); !st) {
        (void)Exec("ROLLBACK");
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
  static int AfterLogWrite(void* self, sqlite3* db, const char* name, int frames) {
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

  Status PrepareAll() {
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
        {&s.sweep_blobs,
         "DELETE FROM blobs WHERE seq IN (SELECT seq FROM blobs WHERE expires_at <= ?1 LIMIT ?2)"},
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

  // How an operation joins the group commit. The alone passes are retries on
  // a full disk: a transaction of its own, begun after the reserve is given
  // up and the log emptied; kAloneFast also leaves freed pages as they are
  // instead of zeroing them through the log (later writes reuse them).
  enum class Pass { kShared, kAlone, kAloneFast };

  // Group commit. Every operation runs in its own savepoint inside a
  // transaction shared with the operations that arrive while it runs; the
  // last of them (or the one that fills the group) commits for all, so one
  // fsync acknowledges many writes. No answer leaves before the commit that
  // makes it durable, and one operation's failure undoes only its own part.
  template <typename T, typename Fn>
  Result<T> Group(Fn&& fn, Pass pass = Pass::kShared) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mu_);
    pending_.fetch_sub(1, std::memory_order_relaxed);
    Result<T> r = RunInGroup<T>(fn, pass, lock);
    if (!r && r.error().Is(kStoreFull)) {
      full_.store(true, std::memory_order_relaxed);
      wanted_ = std::max(wanted_, headroom_);
    }
    return r;
  }

  // Deletes are how a full disk gets room back, yet they write before they
  // free. When one finds no room it runs again alone, with the reserve given
  // up, and at last without zeroing what it frees.
  template <typename T, typename Fn>
  Result<T> Freeing(Fn&& fn) {
    Result<T> r = Group<T>(fn);
    for (const Pass pass : {Pass::kAlone, Pass::kAloneFast}) {
      if (r || !r.error().Is(kStoreFull)) break;
      r = Group<T>(fn, pass);
    }
    return r;
  }

  template <typename T, typename Fn>
  Result<T> RunInGroup(Fn& fn, Pass pass, std::unique_lock<std::mutex>& lock) {
    const bool alone = pass != Pass::kShared;
    if (alone) {
      // The operations already in the transaction have run: answer them now.
      if (in_txn_) (void)Commit();
      MakeRoom();
    }
    struct SecureDeleteBack {
      SqliteStore* store;
      ~SecureDeleteBack() {
        if (store != nullptr) (void)store->Exec("PRAGMA secure_delete=ON");
      }
    } back{nullptr};
    if (pass == Pass::kAloneFast && Exec("PRAGMA secure_delete=FAST")) back.store = this;
    if (!in_txn_) {
      Use b(stmts_->begin);
      if (auto st = b.Run(); !st) return std::unexpected(st.error());
      in_txn_ = true;
      ops_in_txn_ = 0;
      txn_bytes_ = 0;
    }
    ++ops_in_txn_;
    Result<T> r = RunInSavepoint<T>(fn);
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
    if (r && !committed) return std::unexpected(committed.error());
    return r;
  }

  // Commits the open transaction for every operation in it.
  Status Commit() {
    const std::uint64_t mine = gen_;
    const bool wrote_blob = txn_bytes_ > 0;
    Status committed;
    {
      Use c(stmts_->commit);
      committed = c.Run();
    }
    if (!committed && !sqlite3_get_autocommit(db_.get())) {
      Use rb(stmts_->rollback);
      (void)rb.Run();
    }
    in_txn_ = false;
    if (auto it = results_.find(mine); it != results_.end() && !committed) it->second.err = committed.error();
    ++gen_;
    cv_.notify_all();
    if (committed) AfterCommit(wrote_blob);
    return committed;
  }

  // A blob that went in shows there is room again. While the store is full
  // or its reserve given up, the free space tells when room is back: enough
  // to take the reserve again and still write.
  void AfterCommit(bool wrote_blob) {
    if (wrote_blob) {
      full_.store(false, std::memory_order_relaxed);
      wanted_ = 0;
    }
    if (reserve_.held() && !full_.load(std::memory_order_relaxed)) return;
    auto free = FreeBytes(path_);
    if (!free) return;
    if (!reserve_.held() && *free >= reserve_.size() + headroom_ && reserve_.Hold()) *free -= reserve_.size();
    if (reserve_.held() && *free >= wanted_) {
      full_.store(false, std::memory_order_relaxed);
      wanted_ = 0;
    }
  }

  void MakeRoom() {
    if (reserve_.held()) reserve_.Release();
    // A log copied in full into the database is written again from its
    // start; truncated, it gives all its room back at once.
    if (sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
      log_frames_ = 0;
    }
  }

  // Refuses a write after which the database would have to grow by more than
  // the disk has free beside the log's room for the transaction (and beside
  // the reserve, while that is given up). A checkpoint that cannot grow the
  // database keeps the log from being reset, and then even deletes would
  // find no room. `free` is taken before the write: a large one spills part
  // of its pages into the log while it runs.
  Status CheckRoom(std::uint64_t log_bytes, std::optional<std::uint64_t> free) {
    Use q(stmts_->page_count);
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    const auto pages = static_cast<std::uint64_t>(q.Int(0));
    struct stat db {};
    if (::stat(path_.c_str(), &db) != 0 || !free) return {};  // left to SQLite to report
    const std::uint64_t on_disk = static_cast<std::uint64_t>(db.st_size) / page_size_;
    if (pages <= on_disk) return {};
    // A log copied in full is written again from its start, in its own room.
    struct stat log {};
    const std::uint64_t log_size = ::stat((path_ + "-wal").c_str(), &log) == 0 ? log.st_size : 0;
    const std::uint64_t log_used = log_frames_ == 0 ? 0 : kLogHeader + log_frames_ * (page_size_ + kFrameHeader);
    const std::uint64_t log_room = log_size > log_used ? log_size - log_used : 0;
    const std::uint64_t growth = (pages - on_disk) * page_size_;
    const std::uint64_t need = growth + (log_bytes > log_room ? log_bytes - log_room : 0);
    const std::uint64_t keep = reserve_.held() ? 0 : reserve_.size();
    if (*free >= keep && *free - keep >= need) return {};
    wanted_ = growth + log_bytes;  // the log's room may be gone by the time anyone looks again
    return Fail(base::Error("store: no room left on the disk", &kStoreFull));
  }

  template <typename T, typename Fn>
  Result<T> RunInSavepoint(Fn& fn) {
    {
      Use sp(stmts_->savepoint);
      if (auto st = sp.Run(); !st) return std::unexpected(st.error());
    }
    Result<T> r = fn();
    if (!r) {
      Use undo(stmts_->rollback_to);
      (void)undo.Run();
    }
    Use rel(stmts_->release);
    if (auto st = rel.Run(); !st && r) return std::unexpected(st.error());
    return r;
  }

  Status InsertBlob(const Blob& b) {
    const auto free = FreeBytes(path_);
    Use q(stmts_->insert_blob);
    q.Bind(b.ID)
        .Bind(static_cast<std::int64_t>(b.Kind))
        .Bind(b.Owner)
        .Bind(std::int64_t{b.BurnAfterRead ? 1 : 0})
        .Bind(b.CreatedAt)
        .Bind(b.ExpiresAt)
        .Bind(crypto::ByteView(b.TokenHash))
        .Bind(crypto::ByteView(b.Ciphertext))
        .Bind(b.Sender);
    if (auto st = q.Run(); !st) return st;
    // Its pages pass through the log at the commit: overflow pages carry
    // page - 4 bytes, each frame adds its header, and a few b-tree pages.
    const std::uint64_t frames = b.Ciphertext.size() / (page_size_ - 4) + 4;
    const std::uint64_t bytes = frames * (page_size_ + kFrameHeader);
    if (auto st = CheckRoom(txn_bytes_ + bytes, free); !st) return st;
    txn_bytes_ += bytes;
    return {};
  }

  // The columns of kBlobColumns (or kPeekBlob) from the current row; the
  // ciphertext only when asked.
  static Result<Blob> BlobRow(const Use& q, bool with_ciphertext) {
    Blob b;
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

  static Result<std::optional<Blob>> SelectBlob(Stmt& stmt, BlobKind kind, std::string_view id, std::int64_t now) {
    Use q(stmt);
    q.Bind(id).Bind(static_cast<std::int64_t>(kind)).Bind(now);
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Blob>();
    auto b = BlobRow(q, true);
    if (!b) return std::unexpected(b.error());
    return std::optional<Blob>(std::move(*b));
  }

  Status DeleteById(std::string_view id) {
    Use q(stmts_->delete_blob);
    q.Bind(id);
    return q.Run();
  }

  struct GroupResult {
    int waiters = 0;
    std::optional<base::Error> err;  // the commit's failure, for those who waited on it
  };
  static constexpr int kMaxGroup = 256;
  static constexpr std::uint64_t kLogHeader = 32;
  static constexpr std::uint64_t kFrameHeader = 24;

  // The claim on the file (see Open); first, so that it goes last.
  base::UniqueFd claim_;
  std::mutex mu_;  // the writer, the reserve and the room counts below
  std::condition_variable cv_;
  std::atomic<int> pending_{0};  // operations waiting for mu_
  bool in_txn_ = false;
  int ops_in_txn_ = 0;
  std::uint64_t gen_ = 0;  // counts commits
  std::map<std::uint64_t, GroupResult> results_;
  std::uint64_t txn_bytes_ = 0;  // blob bytes the open transaction will write to the log
  std::atomic<bool> full_{false};  // a write found no room, and none has since
  std::uint64_t wanted_ = 0;       // free bytes that tell room is back
  Reserve reserve_;
  std::uint64_t page_size_ = 4096;
  int checkpoint_frames_ = 1000;
  std::uint64_t log_frames_ = 0;  // frames the next transaction cannot write over
  std::uint64_t headroom_ = 0;    // the log's working room
  std::string path_;
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Reader>> readers_;
  // Tells this store's readers from another's in a thread's slot.
  const std::uint64_t serial_ = [] {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }();
  Db db_;  // the writer; declared before its statements, so closed after them
  std::unique_ptr<Statements> stmts_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) { return SqliteStore::Open(path); }

}  // namespace qiv::relay
