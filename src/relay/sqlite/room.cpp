// Disk-room accounting. A write is refused (kStoreFull) when the database
// would have to grow past what the disk has free; a full store notes so,
// and the free space after each commit tells when room is back. The
// reserve (reserve.h) is given up when a delete needs its room.
#include <sys/stat.h>

#include "relay/sqlite/store.h"

namespace qiv::relay::sqlite {

using base::Fail;
using base::Status;

// A blob that went in shows there is room again. While the store is full
// or its reserve given up, the free space tells when room is back: enough
// to take the reserve again and still write.
void SqliteStore::AfterCommit(bool wrote_blob) {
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

void SqliteStore::MakeRoom() {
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
Status SqliteStore::CheckRoom(std::uint64_t log_bytes, std::optional<std::uint64_t> free) {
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

Status SqliteStore::InsertBlob(const BlobRecord& b) {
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

}  // namespace qiv::relay::sqlite
