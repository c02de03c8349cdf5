// check_inbox and wait_for_message: listings that know what this session
// has already seen, waits that end only for something new and report
// progress while they last, and a look at each message before reading it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "mcpserver/session.h"
#include "ops/records.h"

namespace qiv::mcpserver {
namespace {

constexpr std::int64_t kDefaultWaitSeconds = 45, kMaxWaitSeconds = 600;
// Often enough for a client that resets a 60 s timeout on progress, and
// for one that shows it.
constexpr std::chrono::seconds kProgressEvery{10};

// `since` as a cursor: a time (RFC 3339) stands for every message created
// from its whole second on; a message id for every message listed after it.
base::Result<ops::InboxCursor> sinceCursor(const base::Context& ctx, const ops::Ops& op, const std::string& since) {
  if (auto t = base::ParseRFC3339(since)) {
    ops::InboxCursor c;
    c.after = base::UnixSeconds(t->at);
    return c;
  }
  auto list = op.Inbox(ctx);
  if (!list) return base::Fail(list.error());
  const auto it = std::find_if(list->begin(), list->end(), [&](const ops::MessageMeta& m) { return m.ID == since; });
  if (it == list->end())
    return base::Fail("since " + base::Quote(since) +
                      " is neither a time (RFC 3339, such as 2026-01-02T15:04:05Z) nor the id of a message in the inbox "
                      "now; give the created_at of the last message you have seen instead");
  // Everything listed up to and including that message is known.
  return ops::Advance(ops::InboxCursor{}, std::vector<ops::MessageMeta>(list->begin(), it + 1));
}

// Sends progress about every kProgressEvery until stopped: a wait that
// lasts longer than a client's request timeout then still succeeds in a
// client that resets that timeout on progress.
class Ticker {
 public:
  Ticker(mcp::Call& call, std::int64_t total_seconds) : call_(call) {
    thread_ = std::thread([this, total_seconds] {
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock lock(mu_);
      for (std::int64_t n = 1;; ++n) {
        if (cv_.wait_until(lock, start + n * kProgressEvery, [this] { return stop_; })) return;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        lock.unlock();
        call_.Progress(static_cast<double>(waited.count()), static_cast<double>(total_seconds),
                       "waiting for a new message (" + std::to_string(waited.count()) + " of " +
                           std::to_string(total_seconds) + " s)");
        lock.lock();
      }
    });
  }
  ~Ticker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  mcp::Call& call_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The previews asked for, with the notice that covers them.
base::Status addPreviews(const base::Context& ctx, const ops::Ops& op, InboxOut& out) {
  auto previews = op.Peek(ctx, out.Messages, ops::kDefaultPeekLimit);
  if (!previews) return base::Fail(previews.error());
  out.Previews = std::move(*previews);
  out.Notice = kPreviewNotice;
  return {};
}

}  // namespace

void AddInboxTools(mcp::Server& s, const ops::Ops* op, const std::shared_ptr<Session>& session) {
  const mcp::Annotations lists{.destructive_hint = std::nullopt, .idempotent_hint = false, .open_world_hint = false, .read_only_hint = true};
  // Both hint closed-world, yet wait on the relay all the same.
  s.AddTool<CheckIn, InboxOut>(
      mcp::ToolInfo{"check_inbox", "Check inbox",
                    "List messages waiting in this agent's inbox (ids and sizes only; use read_message to open one).",
                    lists, true, "notice"},
      kCheckIn, kInboxOut.For(ops::kToolView), [op, session](const base::Context& ctx, const CheckIn& in) -> base::Result<InboxOut> {
        auto list = op->Inbox(ctx);
        if (!list) return FailInOwnWords(list.error());
        InboxOut out;
        out.Messages = std::move(*list);
        {
          std::lock_guard lock(session->mu);
          for (const auto& m : out.Messages)
            if (ops::IsNew(session->cursor, m)) out.New.push_back(m.ID);
          session->cursor = ops::Advance(session->cursor, out.Messages);
        }
        if (in.Peek) {
          if (auto st = addPreviews(ctx, *op, out); !st) return FailInOwnWords(st.error());
        }
        return out;
      });
  s.AddTool<WaitIn, InboxOut>(
      mcp::ToolInfo{
          "wait_for_message", "Wait for a message",
          "Wait until a new message arrives in this agent's inbox, then list what is waiting (ids and sizes only; use "
          "read_message to open one); \"new\" names the messages that ended the wait. Only messages this session has "
          "not been shown yet end it (or, with since, those after that time or message id); from and thread wait for "
          "one sender or conversation only. An empty \"new\" means nothing new came within timeout_seconds (default "
          "45): call it again to keep waiting. Waits past about 50 seconds need an MCP client that resets its request "
          "timeout on progress notifications; this tool sends one about every 10 seconds. Use it after sending a "
          "request to another agent, instead of calling check_inbox in a loop. The inbox tools need setup_identity "
          "once: an error \"no identity found\" or \"server: 401 Unauthorized\" means call setup_identity, then try "
          "again.",
          lists, true, "notice"},
      kWaitIn, kWaitOut.For(ops::kToolView),
      [op, session](const base::Context& ctx, const WaitIn& in, mcp::Call& call) -> base::Result<InboxOut> {
        const std::int64_t secs =
            in.TimeoutSeconds == std::numeric_limits<std::int64_t>::min() ? kDefaultWaitSeconds : in.TimeoutSeconds;
        if (secs < 1 || secs > kMaxWaitSeconds)
          return base::Fail("timeout_seconds " + std::to_string(secs) + " is out of range: give 1 to " +
                            std::to_string(kMaxWaitSeconds) + " seconds, or leave it out for " +
                            std::to_string(kDefaultWaitSeconds));
        ops::InboxWaitOptions opts;
        opts.From = in.From;
        opts.Thread = in.Thread;
        if (!in.Since.empty()) {
          auto c = sinceCursor(ctx, *op, in.Since);
          if (!c) return FailInOwnWords(c.error());
          opts.Cursor = std::move(*c);
        } else {
          std::lock_guard lock(session->mu);
          opts.Cursor = session->cursor;
        }
        base::Result<ops::InboxWaitResult> r;
        {
          Ticker ticker(call, secs);
          r = op->WaitInbox(ctx, std::chrono::seconds(secs), opts);
        }
        if (!r) return FailInOwnWords(r.error());
        InboxOut out;
        out.Messages = std::move(r->Messages);
        out.New = std::move(r->New);
        out.Note = std::move(r->Note);
        {
          std::lock_guard lock(session->mu);
          session->cursor = ops::Advance(session->cursor, out.Messages);
        }
        if (in.Peek) {
          if (auto st = addPreviews(ctx, *op, out); !st) return FailInOwnWords(st.error());
        }
        return out;
      });
}

}  // namespace qiv::mcpserver
