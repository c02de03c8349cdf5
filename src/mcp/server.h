// An MCP server over a byte stream (standard input and output): JSON-RPC
// 2.0 framing, the "initialize" handshake, "ping", and typed tools whose
// input and output schemas come from their records. Beside the handshake,
// on the same stream, it serves the stateless revision (kStatelessRevision
// in mcp/framing.h): a request whose "_meta" names it is answered from that
// request alone ("server/discover", "tools/list", "tools/call",
// "subscriptions/listen"), and neither era changes how the other is
// answered.
//
//   mcp::Server server({"name", "Title", "1.0"}, "instructions for the model");
//   server.AddTool<EchoIn, EchoOut>(
//       {"echo", "Echo", "Says it back.", {.idempotent_hint = true, .read_only_hint = true}},
//       kEchoIn, kEchoOut,
//       [](const base::Context& ctx, const EchoIn& in) -> base::Result<EchoOut> { ... });
//   base::Status st = server.RunStdio(ctx);
//
// A handler that also takes an mcp::Call can report its progress and ask
// for the client's roots while it runs:
//
//   server.AddTool<In, Out>(info, kIn, kOut,
//       [](const base::Context& ctx, const In& in, mcp::Call& call) -> base::Result<Out> {
//         call.Progress(1, 3, "uploading");
//         auto roots = call.Roots(ctx);  // kNoRoots when the client has none
//         ...
//       });
//
// Tool calls run on worker threads and are answered as they finish, so a
// handler must be safe to run concurrently with itself and the others.
// Tools that declare open_world_hint (they reach out over the network), or
// are marked remote, run on their own pool, so that slow calls never hold
// up local ones; "ping", cancellations and the other session methods are
// answered on the reading thread, which never waits for a pool. A call
// cancelled before it starts is answered at once and never runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/record.h"
#include "mcp/schema.h"

namespace qiv::mcp {

// Tools' inputs and outputs are described as records.
using base::Record;

// The server's description in the "initialize" answer ("serverInfo").
struct Implementation {
  std::string name = {};
  std::string title = {};  // left out when empty
  std::string version = {};
};

// Behaviour hints for clients; the optional ones are written only when set.
struct Annotations {
  std::optional<bool> destructive_hint = std::nullopt;
  bool idempotent_hint = false;
  std::optional<bool> open_world_hint = std::nullopt;
  bool read_only_hint = false;
};

struct ToolInfo {
  std::string name = {};
  std::string title = {};        // left out of the listing when empty
  std::string description = {};  // likewise
  Annotations annotations = {};
  // Runs on the pool for calls that wait on the network. Unset, the
  // open-world hint decides; a tool that hints closed-world but still
  // waits on a server says so here.
  std::optional<bool> remote = std::nullopt;
  // An output key written first in the call's text item, ahead of the byte
  // order of the others: a notice that must be read before what it speaks
  // of.
  std::string lead_key = {};
};

// A directory or file the client names as relevant to its work
// ("roots/list"). Both come from the client: untrusted.
struct Root {
  std::string uri = {};   // as sent; the revisions ask for file:// URIs
  std::string name = {};  // empty when the client gave none
};

// What Call::Roots fails with when the client declared no roots
// capability: "the client offers no roots".
inline constexpr base::ErrorKind kNoRoots{"the client offers no roots"};
// What Call::Roots fails with in the stateless revision when the roots have
// to be asked of the client first. A handler passes the failure on; the call
// is then answered with an input-required result that asks for them, and
// the client retries it with its roots.
inline constexpr base::ErrorKind kInputRequired{"the call needs the client's roots first"};
// The most a client's roots list may take parsed (ParsedBytes in
// mcp/framing.h); a longer one is refused rather than kept.
inline constexpr std::size_t kMaxRootsBytes = std::size_t{1} << 20;

// What a running tool call can ask of its session. Valid until the handler
// returns; safe to use from several threads at once.
class Call {
 public:
  virtual ~Call() = default;
  // Sends "notifications/progress" for this call with the client's
  // progressToken as it was sent. Sends nothing and returns false when the
  // request carried no token, the call has been cancelled or answered,
  // `progress` is not above the last value sent, or a value is not finite.
  // The message is left out when empty and on revisions without it
  // (2024-11-05).
  virtual bool Progress(double progress, std::optional<double> total = std::nullopt,
                        std::string_view message = {}) = 0;
  // The client's roots. After a handshake they are asked of the client
  // ("roots/list") once and kept until it says they changed; the wait is
  // bounded by Limits::roots_wait and ctx. A stateless call takes them from
  // its own request (see kInputRequired). kNoRoots when the client has
  // none to offer.
  virtual base::Result<std::vector<Root>> Roots(const base::Context& ctx) = 0;
};

template <typename In, typename Out>
using Handler = std::function<base::Result<Out>(const base::Context& ctx, const In& in)>;
template <typename In, typename Out>
using CallHandler = std::function<base::Result<Out>(const base::Context& ctx, const In& in, Call& call)>;

// The most a successful call's result object may take as written: its
// output once in "structuredContent" and once more, escaped again, as the
// text item. The official TypeScript SDK's stdio transport drops the
// session once one buffered message passes 10 MiB; 8 MiB leaves room for
// the JSON-RPC envelope around the result and for the start of the next
// message read along with it. A larger result is answered with an error
// result instead (the session goes on).
inline constexpr std::size_t kMaxResultBytes = std::size_t{8} << 20;
// The most bytes one byte of a text field can take in a result: "<" is
// \u003c (6) in "structuredContent" and \\u003c (7) inside the text item;
// control characters fare the same.
inline constexpr std::size_t kMaxTextExpansion = 13;

struct Limits {
  std::size_t open_world_threads = 32;  // for remote tools (see ToolInfo::remote)
  std::size_t local_threads = 4;        // for all other tools
  // Memory that the calls of each pool may hold while they wait or run, as
  // estimated from their parsed params (ParsedBytes in mcp/framing.h, plus
  // kCallBytes per call). A call that would take its pool past it is answered at once
  // with the error result kBusyText; the reader never waits for a pool.
  // A call larger than the whole budget still runs when its pool holds
  // nothing else. A session thus holds about twice this, plus one message
  // being read (at most kMaxValueBytes, kMaxValues) and the calls' answers.
  std::size_t pool_bytes = 128 << 20;
  // The most a call's result may take as written (see kMaxResultBytes).
  std::size_t max_result_bytes = kMaxResultBytes;
  // How long Call::Roots waits for the client to answer "roots/list".
  std::chrono::milliseconds roots_wait = std::chrono::seconds(10);
};

// What a call costs its pool besides its params: its task, contexts, id
// and the bookkeeping that lets it be cancelled.
inline constexpr std::size_t kCallBytes = 1024;

// How long a client may keep the stateless "server/discover" and
// "tools/list" answers. Nothing in them changes while a server runs; an
// hour still lets a client that keeps its cache across restarts see a new
// tool set soon after an upgrade.
inline constexpr std::int64_t kStatelessListTtlMs = 3'600'000;

// The text of the error result (isError true, the session goes on) that
// answers a call its pool has no room for. A result rather than a JSON-RPC
// error, so that the model sees it and can retry.
inline constexpr std::string_view kBusyText = "server busy: too many calls in progress, try again";

class Server {
 public:
  // Empty instructions are left out of the "initialize" answer.
  Server(Implementation impl, std::string instructions, Limits limits = {});

  // Derives both schemas once, here. A later tool of the same name
  // replaces an earlier one.
  template <typename In, typename Out>
  void AddTool(ToolInfo info, const Record<In>& in, const Record<Out>& out, Handler<In, Out> handler) {
    AddTool<In, Out>(std::move(info), in, out,
                     CallHandler<In, Out>([handler = std::move(handler)](const base::Context& ctx, const In& input,
                                                                         Call&) { return handler(ctx, input); }));
  }
  template <typename In, typename Out>
  void AddTool(ToolInfo info, const Record<In>& in, const Record<Out>& out, CallHandler<In, Out> handler) {
    Invoke invoke = [in, out, handler = std::move(handler)](const base::Context& ctx, const Value& arguments,
                                                             Call& call) -> base::Result<base::Json> {
      auto decoded = in.Decode(arguments);
      if (!decoded) return std::unexpected(decoded.error());
      auto result = handler(ctx, *decoded, call);
      if (!result) return std::unexpected(result.error());
      return out.Encode(*result);
    };
    Register(std::move(info), in.schema(), out.schema(), std::move(invoke));
  }

  // Serves one session: reads messages from in_fd and writes answers to
  // out_fd until the input ends (success, once every call has been
  // answered), the input cannot be read as JSON-RPC (its error), a write
  // fails, or ctx ends (ctx's error). Calls still running when the session
  // fails are cancelled and waited for. Never writes to standard error.
  base::Status Run(const base::Context& ctx, int in_fd, int out_fd) const;
  base::Status RunStdio(const base::Context& ctx) const { return Run(ctx, 0, 1); }

  // What "initialize" and "tools/list" answer with.
  base::Json InitializeResult(const std::string& revision) const;
  base::Json ToolsListResult() const;
  // The stateless revision's "server/discover" and "tools/list" answers:
  // the capabilities, instructions, identity and tools of the handshake,
  // every revision served, and cache hints.
  base::Json DiscoverResult() const;
  base::Json StatelessToolsListResult() const;
  // `result` as the stateless revision sends every result: marked complete
  // (unless it says another "resultType"), with the server's identity in
  // its "_meta" (besides any `meta` given).
  base::Json StatelessResult(base::Json result, base::Json meta = base::Json::object()) const;
  // Tools are a capability the server declares only when it has some.
  bool has_tools() const { return !tools_.empty(); }

  struct Tool;
  // Validated arguments in; the encoded output record, or the message of an
  // error result, out.
  using Invoke = std::function<base::Result<base::Json>(const base::Context&, const Value& arguments, Call&)>;
  // Null when no tool has the name.
  std::shared_ptr<const Tool> FindTool(const std::string& name) const;
  const Limits& limits() const { return limits_; }

 private:
  void Register(ToolInfo info, Schema input, Schema output, Invoke invoke);
  base::Json CapabilitiesJson() const;
  base::Json ImplementationJson() const;

  Implementation impl_;
  std::string instructions_;
  Limits limits_;
  std::map<std::string, std::shared_ptr<const Tool>> tools_;  // by name, in byte order
  base::Json info_;  // impl_ as "serverInfo"
};

struct Server::Tool {
  ToolInfo info;
  Schema input;
  Schema output;
  base::Json listing;  // the "tools/list" entry
  Invoke invoke;
};

// The bytes of the result object that answers a call whose output record
// encodes as `out`: {"content":[{"type":"text","text":…}],"structuredContent":…}
// as written, the text being `out` in compact form.
std::size_t CallResultBytes(const base::Json& out);

// The revision that "initialize" agrees to for the one the client asks for.
std::string NegotiateRevision(const std::string& requested);

}  // namespace qiv::mcp
