// A store that fails one chosen call, as the disk or the link to a store
// server might fail just then: after FailCall(n), the n-th call into it
// returns a store error without reaching the store beneath. Walking n
// through 1, 2, ... until a request gets through untouched puts a fault on
// every store call that request makes, one run each.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/store.h"

namespace qiv::testing {

class FaultyStore final : public relay::ForwardingStore {
 public:
  explicit FaultyStore(std::unique_ptr<relay::Store> beneath) : ForwardingStore(std::move(beneath)) {}

  // The n-th call from now fails; counting starts again at each FailCall.
  // The sweeper's calls are not counted: they come at times of their own.
  void FailCall(int n) {
    std::lock_guard lock(mu_);
    calls_ = 0;
    fail_at_ = n;
    failed_.clear();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    fail_at_ = 0;
    lose_answer_ = false;
  }
  // The next post runs in the store beneath, then fails as a store server
  // whose answer never came: the write may have been done.
  void LoseTheNextPostsAnswer() {
    std::lock_guard lock(mu_);
    lose_answer_ = true;
  }
  // The call that failed ("PutAgent"), or "" when none did.
  std::string Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  // The id of the last share handed to PutShare, stored or not: an upload
  // that failed answers no id, and the test still looks for its bytes.
  std::string LastShareID() const {
    std::lock_guard lock(mu_);
    return last_share_;
  }
  // The store beneath, for the test to look at without faults.
  relay::Store& Beneath() { return inner(); }

  base::Status PutShare(const relay::BlobRecord& blob) override {
    {
      std::lock_guard lock(mu_);
      last_share_ = blob.ID;
    }
    if (Fault("PutShare")) return Injected();
    return inner().PutShare(blob);
  }
  using Store::PostMessage;
  base::Result<relay::PostOutcome> PostMessage(const relay::BlobRecord& blob, const relay::InboxLimits& limits,
                                               std::int64_t now) override {
    if (Fault("PostMessage")) return Injected();
    bool lose = false;
    {
      std::lock_guard lock(mu_);
      std::swap(lose, lose_answer_);
    }
    auto r = inner().PostMessage(blob, limits, now);
    if (lose && r) {
      return base::Fail(base::Error::Wrap("store: no answer", base::Error("", &relay::kMayHaveWritten),
                                          &relay::kStoreUnavailable));
    }
    return r;
  }
  base::Result<std::optional<relay::BlobRecord>> Fetch(relay::BlobKind kind, std::string_view id, std::string_view owner,
                                                 std::int64_t now, const relay::FetchOptions& opts) override {
    if (Fault("Fetch")) return Injected();
    return inner().Fetch(kind, id, owner, now, opts);
  }
  base::Result<std::optional<relay::BlobMeta>> PeekShare(std::string_view id, std::int64_t now) override {
    if (Fault("PeekShare")) return Injected();
    return inner().PeekShare(id, now);
  }
  base::Result<relay::DeleteOutcome> DeleteWithToken(relay::BlobKind kind, std::string_view id,
                                                     const crypto::Digest& token_hash, std::int64_t now) override {
    if (Fault("DeleteWithToken")) return Injected();
    return inner().DeleteWithToken(kind, id, token_hash, now);
  }
  base::Result<relay::DeleteOutcome> DeleteMessage(std::string_view id, std::string_view owner,
                                                   std::int64_t now) override {
    if (Fault("DeleteMessage")) return Injected();
    return inner().DeleteMessage(id, owner, now);
  }
  base::Result<std::vector<relay::BlobMeta>> ListInbox(std::string_view owner, std::int64_t now) override {
    if (Fault("ListInbox")) return Injected();
    return inner().ListInbox(owner, now);
  }
  base::Status PutAgent(const relay::AgentRecord& agent) override {
    if (Fault("PutAgent")) return Injected();
    return inner().PutAgent(agent);
  }
  base::Result<std::optional<relay::AgentRecord>> GetAgent(std::string_view id) override {
    if (Fault("GetAgent")) return Injected();
    return inner().GetAgent(id);
  }
  using Store::RememberNonce;
  base::Result<bool> RememberNonce(std::string_view agent, std::string_view nonce, std::int64_t expires_at,
                                   std::int64_t now, relay::NonceFor use) override {
    if (Fault("RememberNonce")) return Injected();
    return inner().RememberNonce(agent, nonce, expires_at, now, use);
  }
  base::Status ForgetNonce(std::string_view agent, std::string_view nonce) override {
    if (Fault("ForgetNonce")) return Injected();
    return inner().ForgetNonce(agent, nonce);
  }
  base::Status Ping() override {
    if (Fault("Ping")) return Injected();
    return inner().Ping();
  }

 private:
  bool Fault(const char* call) {
    std::lock_guard lock(mu_);
    if (++calls_ != fail_at_) return false;
    failed_ = call;
    return true;
  }
  static std::unexpected<base::Error> Injected() { return base::Fail(base::Error("store: injected fault")); }

  mutable std::mutex mu_;
  int calls_ = 0;
  int fail_at_ = 0;
  bool lose_answer_ = false;
  std::string failed_;
  std::string last_share_;
};

}  // namespace qiv::testing
