// Waiting for a new message: the relay is asked to hold the listing until
// something new to the cursor waits, but whether something is new (and, for
// a filtered wait, whether it matches) is judged here, from each listing: a
// relay that ignores the cursor, answers early or goes away meanwhile only
// costs another ask.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "ops/look.h"

namespace qiv::ops {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for `d` unless ctx ends first; false when it did.
bool pause(const base::Context& ctx, Clock::duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  const auto watch = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  auto until = Clock::now() + d;
  if (const auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock lock(mu);
  cv.wait_until(lock, until, [&] { return cancelled; });
  return !cancelled && !ctx.Err();
}

// A relay restarting, or a proxy in front of it that is busy or cut the
// wait short, has not refused the request: it is asked again.
bool passing(const base::Error& err) {
  if (err.Is(client::kUnreachable)) return true;
  const base::Error* api = err.Find(client::kAPI);
  return api != nullptr && (api->status() == 502 || api->status() == 503 || api->status() == 504);
}

}  // namespace

base::Result<std::vector<MessageMeta>> Ops::WaitInbox(const base::Context& ctx, base::Duration wait) const {
  auto r = WaitInbox(ctx, wait, InboxWaitOptions{});
  if (!r) return base::Fail(r.error());
  if (r->New.empty()) return std::vector<MessageMeta>{};
  return std::move(r->Messages);
}

base::Result<InboxWaitResult> Ops::WaitInbox(const base::Context& ctx, base::Duration wait,
                                             const InboxWaitOptions& opts) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  const bool filtered = !opts.From.empty() || !opts.Thread.empty();
  identity::Contacts book;
  identity::ReadRecord record;
  std::string from;
  if (filtered) {
    auto loaded = identity::LoadContacts(*dir);
    if (!loaded) return base::Fail(loaded.error());
    book = std::move(*loaded);
    if (!opts.From.empty()) {
      auto resolved = book.Resolve(opts.From);
      if (!resolved) return base::Fail(resolved.error());
      from = *resolved;
    }
    auto read = identity::LoadReadRecord(*dir);
    if (!read) return base::Fail(read.error());
    record = std::move(*read);
  }
  client::Client c = client::New(Server, &*id);
  c.MaxAnswer = MaxAnswer;
  const detail::Looker looker{c, *id, book, record, base::UnixSeconds(base::Now())};

  const auto end = Clock::now() + wait;
  InboxCursor ask = opts.Cursor;
  std::set<std::string> passed_over;  // opened, and not what the filters ask for
  std::optional<InboxWaitResult> last;
  std::optional<base::Error> failed;
  const auto pauseOrEnd = [&]() -> base::Status {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return {};
    if (!pause(ctx, std::min<Clock::duration>(kInboxPollInterval, left))) {
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
    return {};
  };
  do {
    // Whole seconds, rounded up; the relay serves its own cap for more.
    const auto secs = std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(end - Clock::now()));
    const auto asked = Clock::now();
    auto list = c.WaitInbox(ctx, secs, ask);
    if (!list) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      if (!passing(list.error())) return base::Fail(list.error());
      failed = list.error();
      if (auto s = pauseOrEnd(); !s) return base::Fail(s.error());
      continue;
    }
    failed.reset();
    InboxWaitResult r{*list, {}, ""};
    bool unsure = false;  // a message that could not be looked at yet
    for (const auto& m : *list) {
      if (!IsNew(opts.Cursor, m) || passed_over.contains(m.ID)) continue;
      if (!filtered) {
        r.New.push_back(m.ID);
        continue;
      }
      // Opening it would destroy it: whoever sent it, it ends the wait.
      if (m.BurnAfterRead) {
        r.New.push_back(m.ID);
        r.Note = kBurnWaitingNote;
        continue;
      }
      // Every ask looks again at what is new: a look is bounded, as previews are.
      auto p = detail::Look(ctx, looker, m, kMaxPeekSize);
      if (!p) {
        if (auto err = ctx.Err()) return base::Fail(*err);
        if (!passing(p.error())) return base::Fail(p.error());
        unsure = true;
        continue;
      }
      if (p->State == "unopened") {
        // Too large to look at: like a burn-after-read one, it ends the wait.
        r.New.push_back(m.ID);
        r.Note = kLargeWaitingNote;
        continue;
      }
      if (p->State == "opened" && (from.empty() || p->From == from) && (opts.Thread.empty() || p->Thread == opts.Thread)) {
        r.New.push_back(m.ID);
      } else {
        passed_over.insert(m.ID);
      }
    }
    if (!r.New.empty()) return r;
    last = std::move(r);
    // What was looked at need not wake the next ask; a message not yet
    // looked at must, so the cursor stays.
    if (!unsure) ask = Advance(ask, *list);
    // An answer that came at once, with nothing new, is from a relay that
    // does not wait for this cursor (or one stopping): ask again at a
    // modest pace.
    const auto took = Clock::now() - asked;
    if (unsure || took < std::min<Clock::duration>(secs, std::chrono::seconds(1)) / 2) {
      if (auto s = pauseOrEnd(); !s) return base::Fail(s.error());
    }
  } while (Clock::now() < end);
  if (last) return std::move(*last);
  if (failed) return base::Fail(*failed);
  return InboxWaitResult{};
}

}  // namespace qiv::ops
