#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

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
#include "relay/store.h"

namespace qiv::relay {
namespace {

using base::Fail;
using base::Result;
using base::Status;

constexpr int kSchemaVersion = 1;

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
  ciphertext BLOB NOT NULL
);
CREATE INDEX blobs_inbox ON blobs(owner, seq) WHERE kind = 1;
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

// The ciphertext column comes last so that reading the small columns never
// walks a large blob's overflow pages.
constexpr const char* kBlobColumns = "id, kind, owner, burn, created_at, expires_at, token_hash, ciphertext";
const std::string kSelectBlob =
    std::string("SELECT ") + kBlobColumns + " FROM blobs WHERE id = ?1 AND kind = ?2 AND expires_at > ?3";
constexpr const char* kListInbox =
    "SELECT id, size, burn, created_at, expires_at FROM blobs "
    "WHERE kind = 1 AND owner = ?1 AND expires_at > ?2 ORDER BY seq";
constexpr const char* kGetAgent = "SELECT sign_pub, age_recipient FROM agents WHERE id = ?1";

Result<void> Check(sqlite3* db, int rc, std::string_view what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return Fail("store: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// A prepared statement, reset and unbound when the use ends.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  Status Prepare(sqlite3* db, const std::string& sql) {
    db_ = db;
    return Check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr), sql);
  }
  sqlite3_stmt* get() const { return stmt_; }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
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
    return Fail(std::string("store: ") + sqlite3_errmsg(db_));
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
  ~SqliteStore() override {
    // Statements first: sqlite3_close refuses while any is alive.
    stmts_.reset();
    if (db_ != nullptr) sqlite3_close(db_);
  }

  static Result<std::unique_ptr<Store>> Open(const std::string& path) {
    if (path.empty()) return Fail("store: empty sqlite path");
    // Create the file ourselves so it is private from the first byte; the
    // WAL and shared-memory files take its permissions.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(base::OsError("open", path, errno));
    ::close(fd);

    auto store = std::unique_ptr<SqliteStore>(new SqliteStore());
    store->path_ = path;
    const int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      return Fail("store: open " + path + ": " +
                  (store->db_ != nullptr ? sqlite3_errmsg(store->db_) : sqlite3_errstr(rc)));
    }
    if (auto st = store->Init(); !st) return Fail(base::Error::Wrap("store: " + path + ": ", st.error()));
    return std::unique_ptr<Store>(std::move(store));
  }

  Status PutShare(const Blob& blob) override {
    return Group<void>([&]() -> Result<void> {
      return InsertBlob(blob);
    });
  }

  Result<PostOutcome> PostMessage(const Blob& blob, std::size_t max_inbox, std::int64_t now) override {
    return Group<PostOutcome>([&]() -> Result<PostOutcome> {
      Use count(stmts_->count_inbox);
      count.Bind(blob.owner).Bind(now);
      auto row = count.Step();
      if (!row) return std::unexpected(row.error());
      if (static_cast<std::uint64_t>(count.Int(0)) >= max_inbox) return PostOutcome::kInboxFull;
      if (auto st = InsertBlob(blob); !st) return std::unexpected(st.error());
      return PostOutcome::kStored;
    });
  }

  Result<std::optional<Blob>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                    std::int64_t now) override {
    {
      // Most fetches only read: they run on a reader connection, beside the
      // writer, and see committed data only. A burn-after-read blob is read
      // again and removed in one write below, so exactly one fetch wins it.
      auto reader = TakeReader();
      if (!reader) return std::unexpected(reader.error());
      auto seen = SelectBlob(reader->r->select_blob, kind, id, now);
      if (!seen || !*seen) return seen;
      if (kind == BlobKind::kMessage && (*seen)->owner != owner) return std::optional<Blob>();
      if (!(*seen)->burn_after_read) return seen;
    }
    return Group<std::optional<Blob>>([&]() -> Result<std::optional<Blob>> {
      auto found = SelectBlob(stmts_->select_blob, kind, id, now);
      if (!found || !*found) return found;
      const Blob& b = **found;
      if (kind == BlobKind::kMessage && b.owner != owner) return std::optional<Blob>();
      if (b.burn_after_read) {
        if (auto st = DeleteById(b.id); !st) return std::unexpected(st.error());
      }
      return found;
    });
  }

  Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                        std::int64_t now) override {
    return Group<DeleteOutcome>([&]() -> Result<DeleteOutcome> {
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
    return Group<DeleteOutcome>([&]() -> Result<DeleteOutcome> {
      Use d(stmts_->delete_message);
      d.Bind(id).Bind(owner).Bind(now);
      if (auto st = d.Run(); !st) return std::unexpected(st.error());
      return sqlite3_changes(db_) > 0 ? DeleteOutcome::kDeleted : DeleteOutcome::kNotFound;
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
      q.Bind(agent.id).Bind(crypto::ByteView(agent.sign_pub)).Bind(agent.age_recipient);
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
    a.id = std::string(id);
    if (!CopyDigest(q.BlobBytes(0), a.sign_pub)) return Fail("store: agent record has a bad key");
    a.age_recipient = q.Text(1);
    return std::optional<AgentRecord>(std::move(a));
  }

  Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                             std::int64_t now) override {
    return Group<bool>([&]() -> Result<bool> {
      // One statement: inserts, or revives a nonce that has already expired
      // but not yet been swept; a live one is left alone (no change).
      Use q(stmts_->remember_nonce);
      q.Bind(agent).Bind(nonce).Bind(expires_at).Bind(now);
      if (auto st = q.Run(); !st) return std::unexpected(st.error());
      return sqlite3_changes(db_) > 0;
    });
  }

  Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) override {
    return Group<std::size_t>([&]() -> Result<std::size_t> {
      std::size_t removed = 0;
      for (Stmt* s : {&stmts_->sweep_blobs, &stmts_->sweep_nonces}) {
        if (removed >= batch) break;
        Use q(*s);
        q.Bind(now).Bind(static_cast<std::int64_t>(batch - removed));
        if (auto st = q.Run(); !st) return std::unexpected(st.error());
        removed += static_cast<std::size_t>(sqlite3_changes(db_));
      }
      return removed;
    });
  }

  Status Ping() override {
    return Group<void>([&]() -> Result<void> {
      Use q(stmts_->ping);
      return q.Run();
    });
  }

 private:
  struct Statements {
    Stmt begin, commit, rollback, savepoint, release, rollback_to, insert_blob, count_inbox, select_blob, select_token, delete_blob,
        delete_message, list_inbox, put_agent, get_agent, remember_nonce, sweep_blobs, sweep_nonces, ping;
  };

  SqliteStore() = default;

  // A connection for reads only, with its statements.
  struct Reader {
    Stmt select_blob, list_inbox, get_agent;
    sqlite3* db = nullptr;
    ~Reader() { sqlite3_close_v2(db); }  // closes once the statements are finalized
  };
  // A reader borrowed from the pool, returned when the lease ends.
  struct Lease {
    SqliteStore* store;
    std::unique_ptr<Reader> r;
    Lease(SqliteStore* s, std::unique_ptr<Reader> reader) : store(s), r(std::move(reader)) {}
    Lease(Lease&& o) noexcept : store(o.store), r(std::move(o.r)) {}
    ~Lease() {
      if (!r) return;
      std::lock_guard lock(store->readers_mu_);
      store->readers_.push_back(std::move(r));
    }
  };

  Result<Lease> TakeReader() {
    {
      std::lock_guard lock(readers_mu_);
      if (!readers_.empty()) {
        auto r = std::move(readers_.back());
        readers_.pop_back();
        return Lease(this, std::move(r));
      }
    }
    auto r = std::make_unique<Reader>();
    const int rc = sqlite3_open_v2(path_.c_str(), &r->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return Fail(std::string("store: open reader: ") + sqlite3_errstr(rc));
    sqlite3_busy_timeout(r->db, 5000);
    for (const auto& [stmt, sql] : {std::pair<Stmt*, std::string>{&r->select_blob, kSelectBlob},
                                    {&r->list_inbox, kListInbox},
                                    {&r->get_agent, kGetAgent}}) {
      if (auto st = stmt->Prepare(r->db, sql); !st) return std::unexpected(st.error());
    }
    return Lease(this, std::move(r));
  }

  Status Exec(const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Fail(text);
  }

  Result<std::string> PragmaText(const char* sql) {
    Stmt s;
    if (auto st = s.Prepare(db_, sql); !st) return std::unexpected(st.error());
    Use q(s);
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    return *row ? q.Text(0) : std::string();
  }

  Status Init() {
    sqlite3_extended_result_codes(db_, 1);
    // Another relay process on the same file waits for the lock instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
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
        // A second process may have created it meanwhile.
        auto again = PragmaText("PRAGMA user_version");
        if (!again || *again != std::to_string(kSchemaVersion)) return st;
      }
    } else if (*version != std::to_string(kSchemaVersion)) {
      return Fail("unknown schema version " + *version);
    }
    return PrepareAll();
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
         "INSERT INTO blobs (" + cols + ", size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, length(?8))"},
        {&s.count_inbox, "SELECT count(*) FROM blobs WHERE kind = 1 AND owner = ?1 AND expires_at > ?2"},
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
        {&s.sweep_blobs,
         "DELETE FROM blobs WHERE seq IN (SELECT seq FROM blobs WHERE expires_at <= ?1 LIMIT ?2)"},
        {&s.sweep_nonces,
         "DELETE FROM nonces WHERE (agent, nonce) IN "
         "(SELECT agent, nonce FROM nonces WHERE expires_at <= ?1 LIMIT ?2)"},
        {&s.ping, "SELECT 1 FROM sqlite_schema LIMIT 1"},
    };
    for (const auto& [stmt, sql] : all) {
      if (auto st = stmt->Prepare(db_, sql); !st) return st;
    }
    return {};
  }

  // Group commit. Every operation runs in its own savepoint inside a
  // transaction shared with the operations that arrive while it runs; the
  // last of them (or the one that fills the group) commits for all, so one
  // fsync acknowledges many writes. No answer leaves before the commit that
  // makes it durable, and one operation's failure undoes only its own part.
  template <typename T, typename Fn>
  Result<T> Group(Fn&& fn) {
    pending_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mu_);
    pending_.fetch_sub(1, std::memory_order_relaxed);
    if (!in_txn_) {
      Use b(stmts_->begin);
      if (auto st = b.Run(); !st) return std::unexpected(st.error());
      in_txn_ = true;
      ops_in_txn_ = 0;
    }
    ++ops_in_txn_;
    Result<T> r = RunInSavepoint<T>(fn);
    const std::uint64_t mine = gen_;
    if (sqlite3_get_autocommit(db_)) {
      // A statement error (a full disk, an I/O error) rolled the whole
      // transaction back: the group ends here, failed for all of it, and the
      // next operation begins a fresh one.
      base::Error err = r ? base::Error("store: transaction rolled back") : r.error();
      in_txn_ = false;
      if (auto it = results_.find(mine); it != results_.end()) it->second.err = err;
      ++gen_;
      cv_.notify_all();
      return std::unexpected(std::move(err));
    }
    if (pending_.load(std::memory_order_relaxed) > 0 && ops_in_txn_ < kMaxGroup) {
      ++results_[mine].waiters;
      cv_.wait(lock, [&] { return gen_ != mine; });
      auto it = results_.find(mine);
      const std::optional<base::Error> err = it->second.err;
      if (--it->second.waiters == 0) results_.erase(it);
      if (r && err) return std::unexpected(*err);
      return r;
    }
    Status committed;
    {
      Use c(stmts_->commit);
      committed = c.Run();
    }
    if (!committed && !sqlite3_get_autocommit(db_)) {
      Use rb(stmts_->rollback);
      (void)rb.Run();
    }
    in_txn_ = false;
    if (auto it = results_.find(mine); it != results_.end() && !committed) it->second.err = committed.error();
    ++gen_;
    cv_.notify_all();
    if (r && !committed) return std::unexpected(committed.error());
    return r;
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
    Use q(stmts_->insert_blob);
    q.Bind(b.id)
        .Bind(static_cast<std::int64_t>(b.kind))
        .Bind(b.owner)
        .Bind(std::int64_t{b.burn_after_read ? 1 : 0})
        .Bind(b.created_at)
        .Bind(b.expires_at)
        .Bind(crypto::ByteView(b.token_hash))
        .Bind(crypto::ByteView(b.ciphertext));
    return q.Run();
  }

  static Result<std::optional<Blob>> SelectBlob(Stmt& stmt, BlobKind kind, std::string_view id, std::int64_t now) {
    Use q(stmt);
    q.Bind(id).Bind(static_cast<std::int64_t>(kind)).Bind(now);
    auto row = q.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Blob>();
    Blob b;
    b.id = q.Text(0);
    b.kind = static_cast<BlobKind>(q.Int(1));
    b.owner = q.Text(2);
    b.burn_after_read = q.Int(3) != 0;
    b.created_at = q.Int(4);
    b.expires_at = q.Int(5);
    if (!CopyDigest(q.BlobBytes(6), b.token_hash)) return Fail("store: blob record has a bad token digest");
    b.ciphertext = q.BlobBytes(7);
    return std::optional<Blob>(std::move(b));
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> pending_{0};  // operations waiting for mu_
  bool in_txn_ = false;
  int ops_in_txn_ = 0;
  std::uint64_t gen_ = 0;  // counts commits
  std::map<std::uint64_t, GroupResult> results_;
  std::string path_;
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Reader>> readers_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> stmts_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) { return SqliteStore::Open(path); }

}  // namespace qiv::relay
