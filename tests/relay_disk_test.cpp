// The sqlite store on a disk that fills up: a small tmpfs of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/store.h"
#include "support/relay_data.h"

namespace qiv::relay {
namespace {

using testing::kNow;

// A tmpfs of `bytes` mounted on a fresh directory; unmounted and removed at
// the end (after the store on it is closed).
class SmallDisk {
 public:
  // A failure throws nothing: mounted() stays false and error() holds the errno text, which the
  // test uses to skip. dir_ is set only once mkdtemp has made the directory, so the destructor has
  // nothing to remove if that step failed and still removes the directory if only the mount did.
  explicit SmallDisk(std::size_t bytes) {
    std::string tmpl = "/tmp/qiv-disk-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount off the directory even while a file on it is open; rmdir would
    // fail on a directory that is still a mount point.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  // A copy would unmount and remove the same directory a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

  std::uint64_t FreeBytes() const {
    // f_bavail counts blocks of f_frsize bytes, hence the product; a failed statvfs also gives 0.
    struct statvfs fs {};
    return ::statvfs(dir_.c_str(), &fs) == 0 ? std::uint64_t{fs.f_bavail} * fs.f_frsize : 0;
  }
  // What else lives on the disk takes every byte left.
  void FillUp() const {
    const int fd = ::open((*this / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    // Stops at the first write that takes nothing, which on a full disk is the ENOSPC error.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

BlobRecord MakeBlob(BlobKind kind, const std::string& owner, std::int64_t expires, const std::string& token,
              bool burn = false) {
  static const std::string kHeader = "age-encryption.org/v1\n";
  BlobRecord b;
  b.Kind = kind;
  b.ID = base::Base64URLRaw(crypto::RandomArray<16>());
  b.Owner = owner;
  b.Ciphertext.assign(kHeader.begin(), kHeader.end());
  // Grows to 262144 bytes: the 22 header bytes stay in front and the rest is overwritten with
  // random data, so each blob has its own contents to compare after a fetch.
  b.Ciphertext.resize(256 << 10);
  crypto::RandomBytes(std::span(b.Ciphertext).subspan(kHeader.size()));
  b.BurnAfterRead = burn;
  b.CreatedAt = kNow;
  b.ExpiresAt = expires;
  b.TokenHash = crypto::Sha256(token);
  return b;
}

// False for a success and for an error of another kind, so a test using it also pins down the
// reason for the refusal.
bool IsFull(const base::Status& st) { return !st && st.error().Is(kStoreFull); }

TEST(SqliteStoreFullDiskTest, RefusesUploadsAsFullKeepsWhatItHasAndDeletesMakeRoomWithoutARestart) {
  // Declared before the store, so it is destroyed after it.
  SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs to fill (this needs root): " << disk.error();
  auto opened = OpenSqliteStore(disk / "relay.db");
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;

  // Two messages for the recipient's delete and a burn-after-read fetch,
  // then shares until the store says it is full; every fourth share
  // expires early, for the sweeper.
  const BlobRecord kept = MakeBlob(BlobKind::kMessage, "alice", kNow + 1000, "m");
  const BlobRecord burn = MakeBlob(BlobKind::kMessage, "alice", kNow + 1000, "m", true);
  for (const BlobRecord* m : {&kept, &burn}) {
    auto posted = store.PostMessage(*m, 10, kNow);
    ASSERT_TRUE(posted && *posted == PostOutcome::kStored);
  }
  std::vector<BlobRecord> shares;
  base::Status refused;
  // A default Status counts as success, so the loop starts, and it ends at the first refused
  // share. Only accepted shares are kept, so shares[i] has the token "t" followed by i. The bound
  // is 64 blobs of 256 KiB, or 16 MiB.
  for (int i = 0; refused; ++i) {
    ASSERT_LT(i, 64) << "an 8 MiB disk took 16 MiB";
    BlobRecord b = MakeBlob(BlobKind::kShare, "", i % 4 == 0 ? kNow + 10 : kNow + 1000, "t" + std::to_string(i));
    refused = store.PutShare(b);
    if (refused) shares.push_back(std::move(b));
  }
  EXPECT_TRUE(IsFull(refused)) << refused.error().message();
  ASSERT_GE(shares.size(), 12u);
  // The store may refuse a 256 KiB blob while smaller gaps remain; filling them leaves the deletes
  // below no free space on the file system to lean on.
  disk.FillUp();
  ASSERT_EQ(disk.FreeBytes(), 0u);

  EXPECT_TRUE(IsFull(store.Ping()));
  EXPECT_TRUE(IsFull(store.PutShare(MakeBlob(BlobKind::kShare, "", kNow + 1000, "late"))));
  for (const BlobRecord& b : shares) {
    auto got = store.Fetch(BlobKind::kShare, b.ID, "", kNow);
    ASSERT_TRUE(got && *got) << "an acknowledged share is gone";
    EXPECT_EQ((*got)->Ciphertext, b.Ciphertext);
  }
  auto inbox = store.ListInbox("alice", kNow);
  ASSERT_TRUE(inbox) << inbox.error().message();
  EXPECT_EQ(inbox->size(), 2u);

  // Everything that frees room works on the full disk: it is how room comes back.
  auto nonce = store.RememberNonce("alice", "n1", kNow + 5, kNow);
  ASSERT_TRUE(nonce) << "a signed delete remembers its nonce: " << nonce.error().message();
  EXPECT_TRUE(*nonce);
  auto burned = store.Fetch(BlobKind::kMessage, burn.ID, "alice", kNow);
  ASSERT_TRUE(burned && *burned) << (burned ? "gone" : burned.error().message());
  EXPECT_EQ((*burned)->Ciphertext, burn.Ciphertext);
  auto again = store.Fetch(BlobKind::kMessage, burn.ID, "alice", kNow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "burnt after its read";
  auto by_recipient = store.DeleteMessage(kept.ID, "alice", kNow);
  ASSERT_TRUE(by_recipient) << by_recipient.error().message();
  EXPECT_EQ(*by_recipient, DeleteOutcome::kDeleted);
  auto by_token = store.DeleteWithToken(BlobKind::kShare, shares[1].ID, crypto::Sha256("t1"), kNow);
  ASSERT_TRUE(by_token) << by_token.error().message();
  EXPECT_EQ(*by_token, DeleteOutcome::kDeleted);
  // Rounds up, as share 0 expires early too: 13 shares give 16 / 4 = 4, namely 0, 4, 8 and 12.
  const std::size_t expiring = (shares.size() + 3) / 4;
  // A share expiring at exactly kNow + 10 is already due. The nonce ran out at kNow + 5, and share
  // 1, deleted above, was not among the early ones.
  auto swept = store.SweepExpired(kNow + 10, 1000);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, expiring + 1) << "the expired shares and the nonce";

  // The room they freed takes new uploads, on the same open store.
  const std::size_t freed = expiring + 3;
  // Freed are the expired shares, both messages and share 1. One blob's room is left as slack: 12
  // shares make 3 expiring, 6 freed and 5 uploads.
  for (std::size_t i = 0; i + 1 < freed; ++i) {
    auto st = store.PutShare(MakeBlob(BlobKind::kShare, "", kNow + 1000, "again"));
    ASSERT_TRUE(st) << "upload " << i << " of " << freed << " into freed room: " << st.error().message();
  }
  auto ping = store.Ping();
  EXPECT_TRUE(ping) << ping.error().message();
  for (std::size_t i = 0; i < shares.size(); ++i) {
    // Share 1 went by its token, the multiples of four by the sweep.
    const bool gone = i == 1 || i % 4 == 0;
    auto got = store.Fetch(BlobKind::kShare, shares[i].ID, "", kNow + 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), !gone) << "share " << i;
  }
}

}  // namespace
}  // namespace qiv::relay
