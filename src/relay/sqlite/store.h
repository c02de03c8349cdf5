// The store in one SQLite file, for a single relay process.
//
// One writer connection under a mutex, with group commit (group_commit.cpp):
// the writes that arrive while one runs share its transaction, each in a
// savepoint of its own, and one fsync acknowledges them all. Reads run on a
// pool of reader connections (readers.cpp), one kept per thread, beside the
// writer (WAL mode). The file is claimed for this store alone and opened,
// created or migrated in open.cpp. A full disk is met with room kept back
// in a reserve file (reserve.h) and with a count of what each write will
// need (room.cpp), so that deletes, which are how room comes back, still go
// through. The operations themselves are in store.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/unique.h"
#include "relay/sqlite/reserve.h"
#include "relay/sqlite/statement.h"
#include "relay/store.h"

namespace qiv::relay::sqlite {

class SqliteStore final : public Store {
 public:
  // Made by Open only.
  SqliteStore() = default;

  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  base::Status PutShare(const BlobRecord& blob) override;
  using Store::PostMessage;
  base::Result<PostOutcome> PostMessage(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now) override;
  base::Result<std::optional<BlobRecord>> Fetch(BlobKind kind, std::string_view id, std::string_view owner,
                                          std::int64_t now, const FetchOptions& opts) override;
  base::Result<std::optional<BlobMeta>> PeekShare(std::string_view id, std::int64_t now) override;
  base::Result<DeleteOutcome> DeleteWithToken(BlobKind kind, std::string_view id, const crypto::Digest& token_hash,
                                              std::int64_t now) override;
  base::Result<DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner, std::int64_t now) override;
  base::Result<std::vector<BlobMeta>> ListInbox(std::string_view owner, std::int64_t now) override;
  base::Status PutAgent(const AgentRecord& agent) override;
  base::Result<std::optional<AgentRecord>> GetAgent(std::string_view id) override;
  using Store::RememberNonce;
  base::Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                   std::int64_t now, NonceFor) override;
  base::Status ForgetNonce(std::string_view agent, std::string_view nonce) override;
  base::Result<std::size_t> SweepExpired(std::int64_t now, std::size_t batch) override;
  // WAL readers do not wait for the writer (only, briefly, for a
  // checkpoint or recovery); a read is a page cache or disk read, as a web
  // server's read of a static file.
  bool LocalReads() const override { return true; }
  base::Status Ping() override;

 private:
  struct Statements {
    Stmt begin, commit, rollback, savepoint, release, rollback_to, insert_blob, count_inbox, select_blob, select_token,
        delete_blob, delete_message, list_inbox, put_agent, get_agent, remember_nonce, forget_nonce, sweep_blobs, sweep_nonces, ping,
        page_count;
  };

  // A connection for reads only, with its statements.
  struct Reader {
    Db db;  // declared first, so closed after its statements are finalized
    Stmt select_blob, peek_blob, list_inbox, get_agent;
  };
  // A reader borrowed from the pool, returned when the borrow ends: to the
  // thread's own slot, or to the shared pool.
  struct ReaderLoan {
    SqliteStore* store;
    std::unique_ptr<Reader> r;
    ReaderLoan(SqliteStore* s, std::unique_ptr<Reader> reader) : store(s), r(std::move(reader)) {}
    ReaderLoan(ReaderLoan&& o) noexcept : store(o.store), r(std::move(o.r)) {}
    ~ReaderLoan();
  };
  base::Result<ReaderLoan> TakeReader();
  struct ThreadReader {
    std::uint64_t store = 0;  // the serial_ of the store it belongs to
    std::unique_ptr<Reader> r;
  };
  static ThreadReader& Slot();

  // ---- open.cpp ----
  base::Status Connect();
  void Disconnect();
  base::Status Init();
  base::Status PrepareAll();
  base::Status Exec(const char* sql);
  base::Result<std::string> PragmaText(const char* sql);
  void SizeFromFileSystem();
  static int AfterLogWrite(void* self, sqlite3* db, const char* name, int frames);

  // ---- group_commit.cpp ----
  // How an operation joins the group commit. The alone passes are retries on
  // a full disk: a transaction of its own, begun after the reserve is given
  // up and the log emptied; kAloneFast also leaves freed pages as they are
  // instead of zeroing them through the log (later writes reuse them).
  enum class Pass { kShared, kAlone, kAloneFast };

  // An operation's body as the group commit runs it: a call of a caller's
  // function, without owning it.
  class Op {
   public:
    template <typename F>
    explicit Op(F& f) : obj_(&f), call_([](void* o) -> base::Status { return (*static_cast<F*>(o))(); }) {}
    base::Status operator()() const { return call_(obj_); }

   private:
    void* obj_;
    base::Status (*call_)(void*);
  };

  // Runs `fn` (returning Result<T>) in the group commit; see RunInGroup.
  template <typename T, typename Fn>
  base::Result<T> Group(Fn&& fn, Pass pass = Pass::kShared) {
    std::optional<base::Result<T>> out;
    auto body = [&]() -> base::Status {
      out.emplace(fn());
      if (*out) return {};
      return std::unexpected(out->error());
    };
    if (auto st = RunInGroup(Op(body), pass); !st) return std::unexpected(st.error());
    return std::move(*out);
  }

  // Deletes are how a full disk gets room back, yet they write before they
  // free. When one finds no room it runs again alone, with the reserve given
  // up, and at last without zeroing what it frees.
  template <typename T, typename Fn>
  base::Result<T> Freeing(Fn&& fn) {
    base::Result<T> r = Group<T>(fn);
    for (const Pass pass : {Pass::kAlone, Pass::kAloneFast}) {
      if (r || !r.error().Is(kStoreFull)) break;
      r = Group<T>(fn, pass);
    }
    return r;
  }

  base::Status RunInGroup(Op op, Pass pass);
  base::Status RunInTransaction(Op op, Pass pass, std::unique_lock<std::mutex>& lock);
  base::Status RunInSavepoint(Op op);
  base::Status Commit();

  // ---- room.cpp ----
  void AfterCommit(bool wrote_blob);
  void MakeRoom();
  base::Status CheckRoom(std::uint64_t log_bytes, std::optional<std::uint64_t> free);
  base::Status InsertBlob(const BlobRecord& b);

  // ---- store.cpp ----
  base::Result<PostOutcome> Post(const BlobRecord& blob, const InboxLimits& limits, std::int64_t now);
  static base::Result<BlobRecord> BlobRow(const Use& q, bool with_ciphertext);
  static base::Result<std::optional<BlobRecord>> SelectBlob(Stmt& stmt, BlobKind kind, std::string_view id,
                                                      std::int64_t now);
  base::Status DeleteById(std::string_view id);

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

}  // namespace qiv::relay::sqlite
