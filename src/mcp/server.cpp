#include "mcp/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "mcp/framing.h"
#include "mcp/work_pool.h"

namespace qiv::mcp {
namespace {

constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kUnsupportedRevision = -32022;

constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

// In order of preference. The newest is served per request only, so a
// handshake never settles on it.
constexpr std::string_view kRevisions[] = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view kPerRequestRevision = "2026-07-28";
constexpr std::string_view kFallbackRevision = "2025-11-25";
constexpr std::string_view kNoBatchRevision = "2025-06-18";
// The first revision whose progress notifications carry a message.
constexpr std::string_view kProgressMessageRevision = "2025-03-26";

// The key under which a stateless call asks for the client's roots in an
// input-required result, and finds them in the retry's "inputResponses".
constexpr std::string_view kRootsInputKey = "roots";

// How often a reader with nothing to read looks at its context.
constexpr int kPollMillis = 100;

std::string ErrnoText(int err) { return std::system_category().message(err); }

base::Json IdJson(const Value& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_float()) return id.get<double>();
  return nullptr;
}

// The key under which a request can be cancelled: 1 and "1" differ.
std::string IdKey(const Value& id) { return id.dump(-1, ' ', false, Value::error_handler_t::replace); }

base::Json Response(const Value& id, base::Json result) {
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = IdJson(id);
  m["result"] = std::move(result);
  return m;
}

base::Json ErrorResponse(const Value& id, int code, std::string message) {
  base::Json err = base::Json::object();
  err["code"] = code;
  err["message"] = std::move(message);
  base::Json m = base::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = IdJson(id);
  m["error"] = std::move(err);
  return m;
}

// A progress value as JSON: whole numbers as integers, as clients write them.
base::Json NumberJson(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

// A progress token is a string or a number; anything else names no token.
std::optional<base::Json> ProgressToken(const Value& params) {
  if (!params.is_object()) return std::nullopt;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  const auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number())) return std::nullopt;
  return IdJson(*token);
}

// A client's "roots/list" result, checked as it enters.
base::Result<std::vector<Root>> ReadRoots(const Value& result) {
  if (ParsedBytes(result) > kMaxRootsBytes) {
    return base::Fail("roots/list: the client's roots take more than " + std::to_string(kMaxRootsBytes) + " bytes");
  }
  if (!result.is_object()) {
    return base::Fail("roots/list: the client's result is a JSON " + JsonTypeName(result) + ", not an object");
  }
  const auto list = result.find("roots");
  if (list == result.end() || !list->is_array()) return base::Fail("roots/list: the client's result has no \"roots\" list");
  std::vector<Root> roots;
  roots.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Value& e = (*list)[i];
    const std::string at = "roots/list: roots[" + std::to_string(i) + "]";
    if (!e.is_object()) return base::Fail(at + " is a JSON " + JsonTypeName(e) + ", not an object");
    const auto uri = e.find("uri");
    if (uri == e.end() || !uri->is_string() || uri->get_ref<const std::string&>().empty()) {
      return base::Fail(at + " has no \"uri\" text");
    }
    Root root{uri->get<std::string>(), {}};
    if (const auto name = e.find("name"); name != e.end()) {
      if (!name->is_string()) return base::Fail(at + ".name is a JSON " + JsonTypeName(*name) + ", not a string");
      root.name = name->get<std::string>();
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

// A client's error answer, its words quoted as the client's.
base::Error RootsRefused(const Value& error) {
  std::string text = "roots/list: the client answered with an error";
  if (error.is_object()) {
    if (const auto code = error.find("code"); code != error.end() && code->is_number_integer()) {
      text += " " + std::to_string(code->get<std::int64_t>());
    }
    if (const auto message = error.find("message"); message != error.end() && message->is_string()) {
      // Enough to tell what went wrong, not a page of the client's.
      constexpr std::size_t kMost = 200;
      std::string_view words = message->get_ref<const std::string&>();
      if (words.size() > kMost) {
        std::size_t cut = kMost;
        while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
        words = words.substr(0, cut);
      }
      text += ": " + base::Quote(words);
    }
  }
  return base::Error(std::move(text));
}

base::Json CallResult(std::string text, bool is_error, std::optional<base::Json> structured = std::nullopt) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  base::Json result = base::Json::object();
  result["content"] = base::Json::array();
  result["content"].push_back(std::move(item));
  if (structured) result["structuredContent"] = std::move(*structured);
  if (is_error) result["isError"] = true;
  return result;
}

// The bytes of CallResult(text, false, structured) as written, where
// `text` is `structured` in compact form (so as long): the text once as
// written and once more inside the text item, where only its quotes and
// backslashes gain an escape (it holds no control characters, no "<", ">"
// or "&", and no U+2028 or U+2029 raw).
std::size_t ResultBytes(std::string_view text) {
  static constexpr std::string_view kHead = R"({"content":[{"type":"text","text":")";
  static constexpr std::string_view kMiddle = R"("}],"structuredContent":)";
  std::size_t escapes = 0;
  for (const char c : text) escapes += c == '"' || c == '\\';
  return kHead.size() + 2 * text.size() + escapes + kMiddle.size() + 1;
}

// Every object's keys in ascending byte order, nested ones included.
base::Json SortKeys(const base::Json& v) {
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(SortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<const std::string*, const base::Json*>> items;
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  base::Json out = base::Json::object();
  for (const auto& [k, e] : items) out[*k] = SortKeys(*e);
  return out;
}

// Blocks SIGPIPE while writing, so that a reader that went away shows as
// EPIPE instead of ending the process, and takes back a SIGPIPE that the
// write raised.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  void Raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

base::Status WriteAll(int fd, std::string_view data) {
  PipeSignalGuard guard;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (err == EPIPE) guard.Raised();
    return base::Fail("write: " + ErrnoText(err));
  }
  return {};
}

// Whole messages, one at a time; after the first failed write nothing more
// is written.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  void Send(const base::Json& message) {
    std::string line = base::JsonCompact(message);
    line += '\n';
    std::lock_guard lock(mu_);
    if (error_) return;
    if (auto st = WriteAll(fd_, line); !st) error_ = st.error();
  }

  std::optional<base::Error> error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  const int fd_;
  mutable std::mutex mu_;
  std::optional<base::Error> error_;
};

using Reply = std::function<void(base::Json message)>;

// The answers to one batch, written together as one array once the last
// request in it has been answered.
class Batch : public std::enable_shared_from_this<Batch> {
 public:
  Batch(Writer& writer, std::size_t requests) : writer_(writer), slots_(requests), pending_(requests) {}

  Reply Slot(std::size_t i) {
    return [self = shared_from_this(), i](base::Json message) { self->Fill(i, std::move(message)); };
  }

 private:
  void Fill(std::size_t i, base::Json message) {
    base::Json all;
    {
      std::lock_guard lock(mu_);
      slots_[i] = std::move(message);
      if (--pending_ > 0) return;
      all = base::Json::array();
      for (auto& s : slots_) all.push_back(std::move(s));
    }
    writer_.Send(all);
  }

  Writer& writer_;
  std::mutex mu_;
  std::vector<base::Json> slots_;
  std::size_t pending_;
};

class Session {
 public:

  Session(const Server& server, const base::Context& ctx, int out_fd)
      : server_(server),
        ctx_(ctx),
        calls_ctx_(ctx.WithCancel()),
        writer_(out_fd),
        open_pool_(server.limits().open_world_threads, server.limits().pool_bytes),
        local_pool_(server.limits().local_threads, server.limits().pool_bytes) {}
  // Serve waits for every call itself; this is for leaving through an
  // exception, where no call may outlive the session.
  ~Session() { calls_ctx_.Cancel(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Status Serve(int in_fd);

 private:
  class CallState;
  struct RootsAsk;

  base::Status HandleValue(std::string_view text);
  void Handle(Message& m, const Reply& reply, bool batched);
  void HandleStateless(Message& m, const RequestEra& era, const Reply& reply, bool batched);
  base::Json Initialize(const Message& m);
  void StartCall(const Value& id, Value params, const Reply& reply, bool stateless);
  base::Json RunCall(const Server::Tool& tool, CallState& call, const Value& params) const;
  void Listen(const Message& m, const Reply& reply);
  void EndListens();
  void CancelRequest(const Value& params);
  base::Result<std::vector<Root>> ClientRoots(const base::Context& ctx);
  void Answered(const Message& m);
  void RootsChanged();
  void EndAsks();

  const Server& server_;
  const base::Context ctx_;
  // Parent of every call's context: cancelled when the session fails.
  const base::Context calls_ctx_;
  Writer writer_;
  Reply direct_ = [this](base::Json message) { writer_.Send(message); };
  std::string revision_;  // agreed by "initialize"; empty before. Reader thread only.

  // Open "subscriptions/listen" requests, by id. Reader thread only.
  std::map<std::string, std::pair<Value, Reply>> listens_;

  using Calls = std::multimap<std::string, std::shared_ptr<CallState>>;
  std::mutex calls_mu_;
  Calls calls_;  // calls queued or running, by id

  // The client's roots after a handshake, guarded by roots_mu_.
  std::mutex roots_mu_;
  bool client_roots_ = false;  // the capability, from "initialize"
  bool input_ended_ = false;   // nothing more will be answered
  std::optional<std::vector<Root>> roots_;
  std::uint64_t roots_epoch_ = 0;     // counts the client's "roots changed"
  std::shared_ptr<RootsAsk> asking_;  // the "roots/list" awaiting its answer
  std::uint64_t requests_sent_ = 0;   // names the server's own request ids

  // Last, so that their threads are gone before anything they use.
  WorkPool open_pool_;
  WorkPool local_pool_;
};

// A call as its handler sees it and as the session keeps track of it.
class Session::CallState final : public Call {
 public:
  CallState(Session& session, base::Context call_ctx, Value call_id, Reply call_reply)
      : session_(session), ctx(std::move(call_ctx)), id(std::move(call_id)), reply(std::move(call_reply)) {}

  bool Progress(double progress, std::optional<double> total, std::string_view message) override;
  base::Result<std::vector<Root>> Roots(const base::Context& within) override;

  // Nothing more is sent for the call but its answer.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

 private:
  Session& session_;
  std::mutex mu_;  // orders progress before the answer
  bool ended_ = false;
  std::optional<double> last_progress_;

 public:
  const base::Context ctx;
  const Value id;
  const Reply reply;
  // Where the call waits until it starts; set once it is queued, and
  // used on the reader thread only.
  WorkPool* pool = nullptr;
  WorkPool::Ticket ticket = 0;
  // A stateless call, once cancelled, is never answered (silenced is
  // guarded by calls_mu_).
  bool stateless = false;
  bool silenced = false;
  // Set before the call is queued.
  std::optional<base::Json> progress_token;
  bool progress_message = false;
  // A stateless call's roots come with its request: the capability, and
  // the roots themselves on a retry.
  bool offers_roots = false;
  std::optional<Value> given_roots;
  // The handler was told to ask the client for its roots.
  std::atomic<bool> input_required{false};
};

// One "roots/list" the server sent, until it is answered or given up.
struct Session::RootsAsk {
  std::string key;  // IdKey of its id
  std::uint64_t epoch = 0;
  std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<std::vector<Root>>> answer;
};

base::Error NoRoots() { return base::Error(std::string(kNoRoots.name), &kNoRoots); }

bool Session::CallState::Progress(double progress, std::optional<double> total, std::string_view message) {
  if (!progress_token || !std::isfinite(progress) || (total && !std::isfinite(*total))) return false;
  base::Json params = base::Json::object();
  params["progressToken"] = *progress_token;
  params["progress"] = NumberJson(progress);
  if (total) params["total"] = NumberJson(*total);
  if (progress_message && !message.empty()) params["message"] = std::string(message);
  base::Json note = base::Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/progress";
  note["params"] = std::move(params);
  // Held while writing, so that the answer, which waits for End, can never
  // overtake it.
  std::lock_guard lock(mu_);
  if (ended_ || ctx.Err() || (last_progress_ && progress <= *last_progress_)) return false;
  last_progress_ = progress;
  session_.writer_.Send(note);
  return true;
}

base::Result<std::vector<Root>> Session::CallState::Roots(const base::Context& within) {
  if (!stateless) return session_.ClientRoots(within);
  // The revision sends the server no requests: the call ends asking for the
  // roots, and the client's retry brings them.
  if (given_roots) return ReadRoots(*given_roots);
  if (!offers_roots) return std::unexpected(NoRoots());
  input_required = true;
  return std::unexpected(base::Error(std::string(kInputRequired.name), &kInputRequired));
}

base::Status Session::Serve(int in_fd) {
  Splitter splitter;
  bool eof = false;
  base::Status status;
  std::string chunk(64 * 1024, '\0');
  while (status) {
    const auto st = splitter.Next(eof);
    if (st == Splitter::Status::kValue) {
      status = HandleValue(splitter.value());
      continue;
    }
    if (st == Splitter::Status::kEnd) break;
    if (st == Splitter::Status::kError) {
      status = base::Fail(splitter.error());
      break;
    }
    if (auto err = writer_.error()) {
      status = std::unexpected(*err);
      break;
    }
    if (auto err = ctx_.Err()) {
      status = std::unexpected(*err);
      break;
    }
    pollfd p{in_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMillis);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) {
      status = base::Fail("read: " + ErrnoText(errno));
      break;
    }
    const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n > 0) {
      splitter.Append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      eof = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      status = base::Fail("read: " + ErrnoText(errno));
    }
  }
  if (!status) calls_ctx_.Cancel();
  EndAsks();
  open_pool_.Close();
  local_pool_.Close();
  if (status) EndListens();
  if (status) {
    if (auto err = writer_.error()) status = std::unexpected(*err);
  }
  return status;
}

base::Status Session::HandleValue(std::string_view text) {
  auto in = ParseMessages(text);
  if (!in) return std::unexpected(in.error());
  if (!in->batch) {
    Handle(in->messages.front(), direct_, false);
    return {};
  }
  // Judged by the handshake only when the batch holds something of its era:
  // a stateless request is never answered by what "initialize" agreed.
  const auto handshake_era = [](const Message& m) {
    return ReadRequestEra(m.params).kind == RequestEra::Kind::kHandshake;
  };
  if (!revision_.empty() && revision_ >= kNoBatchRevision &&
      std::any_of(in->messages.begin(), in->messages.end(), handshake_era)) {
    return base::Fail("JSON-RPC batching is not supported in " + std::string(kNoBatchRevision) +
                      " and later (request version: " + revision_ + ")");
  }
  const auto requests = static_cast<std::size_t>(std::count_if(
      in->messages.begin(), in->messages.end(), [](const Message& m) { return m.kind == Message::Kind::kRequest; }));
  auto batch = std::make_shared<Batch>(writer_, requests);
  std::size_t slot = 0;
  for (auto& m : in->messages) {
    const Reply reply = m.kind == Message::Kind::kRequest ? batch->Slot(slot++) : Reply();
    Handle(m, reply, true);
  }
  return {};
}

void Session::Handle(Message& m, const Reply& reply, bool batched) {
  if (m.kind == Message::Kind::kResponse) {
    Answered(m);
    return;
  }
  if (m.kind == Message::Kind::kNotification) {
    if (m.method == "notifications/cancelled") CancelRequest(m.params);
    if (m.method == "notifications/roots/list_changed") RootsChanged();
    return;
  }
  // Even "initialize": with the revision in its "_meta" it is a method that
  // revision removed, and it opens no handshake.
  if (const RequestEra era = ReadRequestEra(m.params); era.kind != RequestEra::Kind::kHandshake) {
    HandleStateless(m, era, reply, batched);
    return;
  }
  if (m.method == "initialize") {
    reply(Initialize(m));
  } else if (m.method == "ping") {
    reply(Response(m.id, base::Json::object()));
  } else if (revision_.empty()) {
    // Not the end of the session: a client may probe with a newer method
    // first and fall back to "initialize".
    reply(ErrorResponse(m.id, kInvalidRequest,
                        "method " + base::Quote(m.method) + " is invalid during session initialization"));
  } else if (m.method == "tools/list") {
    reply(Response(m.id, server_.ToolsListResult()));
  } else if (m.method == "tools/call") {
    StartCall(m.id, std::move(m.params), reply, false);
  } else {
    reply(ErrorResponse(m.id, kMethodNotFound, "method " + base::Quote(m.method) + " not found"));
  }
}

// Everything here comes from the request itself and the server: never from
// revision_ or any other request.
void Session::HandleStateless(Message& m, const RequestEra& era, const Reply& reply, bool batched) {
  if (era.kind == RequestEra::Kind::kMalformed) {
    reply(ErrorResponse(m.id, kInvalidParams, "invalid params: " + era.error));
    return;
  }
  if (era.kind == RequestEra::Kind::kUnsupported) {
    base::Json supported = base::Json::array();
    for (const auto r : kRevisions) supported.push_back(std::string(r));
    base::Json data = base::Json::object();
    data["supported"] = std::move(supported);
    data["requested"] = era.revision;
    base::Json answer = ErrorResponse(m.id, kUnsupportedRevision, "Unsupported protocol version");
    answer["error"]["data"] = std::move(data);
    reply(std::move(answer));
    return;
  }
  if (batched) {
    reply(ErrorResponse(m.id, kInvalidRequest,
                        "JSON-RPC batching is not supported in " + std::string(kStatelessRevision)));
    return;
  }
  const bool tools = server_.has_tools();
  if (m.method == "server/discover") {
    reply(Response(m.id, server_.DiscoverResult()));
  } else if (m.method == "tools/list" && tools) {
    reply(Response(m.id, server_.StatelessToolsListResult()));
  } else if (m.method == "tools/call" && tools) {
    StartCall(m.id, std::move(m.params), reply, true);
  } else if (m.method == "subscriptions/listen") {
    Listen(m, reply);
  } else {
    // Also what the revision removed ("initialize", "ping", ...) and
    // what needs a capability this server does not declare.
    reply(ErrorResponse(m.id, kMethodNotFound, "method " + base::Quote(m.method) + " not found"));
  }
}

// The stream stays open until the client cancels it (then nothing more is
// sent for it) or the input ends (EndListens). This server's tool list
// never changes, so an acknowledged toolsListChanged never fires; it
// offers no other notification.
void Session::Listen(const Message& m, const Reply& reply) {
  const auto filter = m.params.find("notifications");
  if (filter == m.params.end() || !filter->is_object()) {
    const std::string why = filter == m.params.end()
                                ? std::string("missing \"notifications\"")
                                : base::DecodeError(*filter, "notifications", "object").message();
    reply(ErrorResponse(m.id, kInvalidParams, "invalid params: " + why));
    return;
  }
  const std::string key = IdKey(m.id);
  if (listens_.contains(key)) {
    reply(ErrorResponse(m.id, kInvalidRequest, "request id " + key + " is already listening"));
    return;
  }
  base::Json agreed = base::Json::object();
  if (const auto it = filter->find("toolsListChanged");
      it != filter->end() && it->is_boolean() && it->get<bool>() && server_.has_tools()) {
    agreed["toolsListChanged"] = true;
  }
  base::Json meta = base::Json::object();
  meta[std::string(kMetaSubscriptionId)] = IdJson(m.id);
  base::Json params = base::Json::object();
  params["_meta"] = std::move(meta);
  params["notifications"] = std::move(agreed);
  base::Json ack = base::Json::object();
  ack["jsonrpc"] = "2.0";
  ack["method"] = "notifications/subscriptions/acknowledged";
  ack["params"] = std::move(params);
  writer_.Send(ack);
  listens_.emplace(key, std::make_pair(m.id, reply));
}

// The server ends what is still open as it shuts down, each with the empty
// result that says the stream ended on purpose.
void Session::EndListens() {
  for (auto& [key, listen] : listens_) {
    base::Json meta = base::Json::object();
    meta[std::string(kMetaSubscriptionId)] = IdJson(listen.first);
    listen.second(Response(listen.first, server_.StatelessResult(base::Json::object(), std::move(meta))));
  }
  listens_.clear();
}

base::Json Session::Initialize(const Message& m) {
  if (!revision_.empty()) {
    return ErrorResponse(m.id, kInvalidRequest, "duplicate " + base::Quote(m.method) + " received");
  }
  std::string asked;
  if (!m.params.is_null() && !m.params.is_object()) {
    return ErrorResponse(m.id, kInvalidParams, "invalid params: " + base::DecodeError(m.params, "", "object").message());
  }
  if (m.params.is_object()) {
    if (const auto it = m.params.find("protocolVersion"); it != m.params.end()) {
      if (auto st = base::detail::DecodeString(*it, asked, "protocolVersion"); !st) {
        return ErrorResponse(m.id, kInvalidParams, "invalid params: " + st.error().message());
      }
    }
  }
  revision_ = NegotiateRevision(asked);
  if (m.params.is_object()) {
    if (const auto caps = m.params.find("capabilities"); caps != m.params.end() && caps->is_object()) {
      const auto roots = caps->find("roots");
      std::lock_guard lock(roots_mu_);
      client_roots_ = roots != caps->end() && roots->is_object();
    }
  }
  return Response(m.id, server_.InitializeResult(revision_));
}

base::Result<std::vector<Root>> Session::ClientRoots(const base::Context& ctx) {
  std::shared_ptr<RootsAsk> ask;
  std::optional<base::Json> request;
  {
    std::lock_guard lock(roots_mu_);
    if (!client_roots_) return std::unexpected(NoRoots());
    if (roots_) return *roots_;
    if (input_ended_) return base::Fail("roots/list: the client's input has ended");
    // Calls that want the roots at once share one request; one left
    // unanswered past its bound is given up, and the next call asks anew.
    const auto now = std::chrono::steady_clock::now();
    if (!asking_ || asking_->deadline <= now) {
      // Never a number, so never one of the ids the client's requests
      // carry, whatever it counts with.
      const std::string id = "srv-" + std::to_string(++requests_sent_);
      asking_ = std::make_shared<RootsAsk>();
      asking_->key = IdKey(Value(id));
      asking_->epoch = roots_epoch_;
      asking_->deadline = now + server_.limits().roots_wait;
      request = base::Json::object();
      (*request)["jsonrpc"] = "2.0";
      (*request)["id"] = id;
      (*request)["method"] = "roots/list";
    }
    ask = asking_;
  }
  if (request) writer_.Send(*request);

  const auto watch = ctx.OnCancel([ask] {
    std::lock_guard lock(ask->mu);
    ask->cv.notify_all();
  });
  auto until = ask->deadline;
  if (const auto d = ctx.Deadline(); d && *d < until) until = *d;
  {
    std::unique_lock lock(ask->mu);
    ask->cv.wait_until(lock, until, [&] { return ask->answer.has_value() || ctx.Err().has_value(); });
    if (ask->answer) return *ask->answer;
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);
  {
    std::lock_guard lock(roots_mu_);
    if (asking_ == ask) asking_.reset();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(server_.limits().roots_wait).count();
  return base::Fail("roots/list: the client did not answer within " + std::to_string(ms) + " ms");
}

// A response to anything but the request in flight is dropped as it comes:
// the client's responses cost nothing past their own reading.
void Session::Answered(const Message& m) {
  std::shared_ptr<RootsAsk> ask;
  {
    std::lock_guard lock(roots_mu_);
    if (!asking_ || asking_->key != IdKey(m.id)) return;
    ask = std::move(asking_);
    asking_.reset();
  }
  base::Result<std::vector<Root>> answer =
      m.error.is_null() ? ReadRoots(m.result) : base::Result<std::vector<Root>>(std::unexpected(RootsRefused(m.error)));
  {
    // Roots that changed while they were asked for serve this call only.
    std::lock_guard lock(roots_mu_);
    if (answer && ask->epoch == roots_epoch_) roots_ = *answer;
  }
  {
    std::lock_guard lock(ask->mu);
    ask->answer = std::move(answer);
  }
  ask->cv.notify_all();
}

void Session::RootsChanged() {
  std::lock_guard lock(roots_mu_);
  ++roots_epoch_;
  roots_.reset();
}

// Once the input has ended no answer can come: calls waiting for one stop
// waiting, so that the session ends with them.
void Session::EndAsks() {
  std::shared_ptr<RootsAsk> ask;
  {
    std::lock_guard lock(roots_mu_);
    input_ended_ = true;
    ask = std::move(asking_);
    asking_.reset();
  }
  if (!ask) return;
  {
    std::lock_guard lock(ask->mu);
    ask->answer = base::Fail("roots/list: the client's input ended before it answered");
  }
  ask->cv.notify_all();
}

void Session::StartCall(const Value& id, Value params, const Reply& given, bool stateless) {
  const Reply reply = !stateless ? given : Reply([this, given](base::Json message) {
    if (auto it = message.find("result"); it != message.end()) *it = server_.StatelessResult(std::move(*it));
    given(std::move(message));
  });
  std::string name;
  if (!params.is_null() && !params.is_object()) {
    reply(ErrorResponse(id, kInvalidParams, "invalid params: " + base::DecodeError(params, "", "object").message()));
    return;
  }
  if (params.is_object()) {
    if (const auto it = params.find("name"); it != params.end()) {
      if (auto st = base::detail::DecodeString(*it, name, "name"); !st) {
        reply(ErrorResponse(id, kInvalidParams, "invalid params: " + st.error().message()));
        return;
      }
    }
  }
  auto tool = server_.FindTool(name);
  if (!tool) {
    reply(ErrorResponse(id, kInvalidParams, "unknown tool " + base::Quote(name)));
    return;
  }

  auto call = std::make_shared<CallState>(*this, calls_ctx_.WithCancel(), id, reply);
  call->stateless = stateless;
  call->progress_token = ProgressToken(params);
  call->progress_message = stateless || revision_ >= kProgressMessageRevision;
  if (stateless) {
    // ReadRequestEra found the capabilities an object.
    const Value& caps = *params.find("_meta")->find(kMetaCapabilities);
    const auto roots = caps.find("roots");
    call->offers_roots = roots != caps.end() && roots->is_object();
    // The call needs nothing of its _meta once it is read.
    params.erase("_meta");
  }
  const std::size_t bytes = kCallBytes + ParsedBytes(params);
  if (stateless) {
    if (const auto in = params.find("inputResponses"); in != params.end() && in->is_object()) {
      if (const auto roots = in->find(kRootsInputKey); roots != in->end()) call->given_roots = std::move(*roots);
    }
  }
  Calls::iterator entry;
  {
    std::lock_guard lock(calls_mu_);
    entry = calls_.emplace(IdKey(id), call);
  }
  auto forget = [this, entry] {
    std::lock_guard lock(calls_mu_);
    calls_.erase(entry);
  };
  // The task keeps the params, and with them its bytes, until it is done.
  auto task = [this, tool, call, params = std::move(params), entry] {
    base::Json answer;
    try {
      answer = RunCall(*tool, *call, params);
    } catch (const std::exception& e) {
      answer = ErrorResponse(call->id, kInternalError, e.what());
    } catch (...) {
      answer = ErrorResponse(call->id, kInternalError, "internal error");
    }
    call->End();
    {
      std::lock_guard lock(calls_mu_);
      calls_.erase(entry);
      if (call->silenced) return;
    }
    call->reply(std::move(answer));
  };
  const bool remote = tool->info.remote.value_or(tool->info.annotations.open_world_hint.value_or(false));
  WorkPool& pool = remote ? open_pool_ : local_pool_;
  const auto ticket = pool.Submit(bytes, std::move(task));
  if (!ticket) {
    forget();
    reply(Response(id, CallResult(std::string(kBusyText), true)));
    return;
  }
  // The call may have run already; then nothing reads these.
  call->pool = &pool;
  call->ticket = *ticket;
}

base::Json Session::RunCall(const Server::Tool& tool, CallState& call, const Value& params) const {
  const base::Context& ctx = call.ctx;
  const Value& id = call.id;
  // Cancelled before it could start (the session failing, or a
  // cancellation just as a thread took it): answered without running.
  if (auto err = ctx.Err()) return Response(id, CallResult(err->message(), true));

  static const Value kNoArguments = Value::object();
  const Value* args = &kNoArguments;
  if (const auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = &*it;
  if (!args->is_object()) {
    return Response(id, CallResult("validating \"arguments\": unmarshaling arguments: " +
                                       base::DecodeError(*args, "", "object").message(),
                                   true));
  }
  if (auto st = Validate(tool.input, *args); !st) {
    return Response(id, CallResult("validating \"arguments\": " + st.error().message(), true));
  }
  auto out = tool.invoke(ctx, *args, call);
  if (!out && call.input_required) {
    // Whatever the handler made of it, the call failed for want of the
    // roots: the client is asked for them and retries.
    base::Json ask = base::Json::object();
    ask["method"] = "roots/list";
    base::Json result = base::Json::object();
    result["inputRequests"] = base::Json::object();
    result["inputRequests"][std::string(kRootsInputKey)] = std::move(ask);
    result["resultType"] = "input_required";
    return Response(id, std::move(result));
  }
  if (!out) return Response(id, CallResult(out.error().message(), true));
  if (auto st = Validate(tool.output, *out); !st) {
    return ErrorResponse(id, kInternalError, "validating tool output: " + st.error().message());
  }
  base::Json structured = SortKeys(*out);
  std::string text;
  if (const std::string& lead = tool.info.lead_key; !lead.empty() && structured.contains(lead)) {
    // The text item, which a model reads from its start, opens with the
    // lead key; "structuredContent" keeps the byte order.
    base::Json led = base::Json::object();
    led[lead] = structured[lead];
    for (const auto& [k, v] : structured.items()) {
      if (k != lead) led[k] = v;
    }
    text = base::JsonCompact(led);
  } else {
    text = base::JsonCompact(structured);
  }
  // Answered all the same, the message would end the session in clients
  // that cap one message's size.
  if (const std::size_t n = ResultBytes(text); n > server_.limits().max_result_bytes) {
    return Response(id, CallResult("the result of " + tool.info.name + " takes " + std::to_string(n) +
                                       " bytes, more than the " + std::to_string(server_.limits().max_result_bytes) +
                                       " bytes one tool result may carry, so it was not sent",
                                   true));
  }
  return Response(id, CallResult(std::move(text), false, std::move(structured)));
}

void Session::CancelRequest(const Value& params) {
  if (!params.is_object()) return;
  const auto it = params.find("requestId");
  if (it == params.end()) return;
  // A subscription ends with nothing more sent for it.
  const std::string key = IdKey(*it);
  listens_.erase(key);
  // A call that has not started is taken out of its queue and answered
  // now, as it would be had it started (RunCall); one that runs sees its
  // context end. A stateless call is answered neither way: servers "MUST
  // NOT send any further messages for it" (the stdio transport). The
  // withdrawn tasks, which hold the params, go after the lock.
  std::vector<std::pair<std::shared_ptr<CallState>, std::function<void()>>> withdrawn;
  {
    std::lock_guard lock(calls_mu_);
    auto [c, last] = calls_.equal_range(key);
    while (c != last) {
      const auto& call = c->second;
      call->silenced = call->stateless;
      call->ctx.Cancel();
      auto task = call->pool ? call->pool->Withdraw(call->ticket) : nullptr;
      if (!task) {
        ++c;
        continue;
      }
      withdrawn.emplace_back(call, std::move(task));
      c = calls_.erase(c);
    }
  }
  for (auto& [call, task] : withdrawn) {
    task = nullptr;
    if (call->stateless) continue;
    const auto err = call->ctx.Err();
    call->reply(Response(call->id, CallResult(err ? err->message() : "context canceled", true)));
  }
}

base::Json AnnotationsJson(const Annotations& a) {
  base::Json out = base::Json::object();
  if (a.destructive_hint) out["destructiveHint"] = *a.destructive_hint;
  out["idempotentHint"] = a.idempotent_hint;
  if (a.open_world_hint) out["openWorldHint"] = *a.open_world_hint;
  out["readOnlyHint"] = a.read_only_hint;
  return out;
}

}  // namespace

std::size_t CallResultBytes(const base::Json& out) { return ResultBytes(base::JsonCompact(SortKeys(out))); }

std::string NegotiateRevision(const std::string& requested) {
  const bool supported = std::find(std::begin(kRevisions), std::end(kRevisions), requested) != std::end(kRevisions);
  if (supported && requested < kPerRequestRevision) return requested;
  return std::string(kFallbackRevision);
}

Server::Server(Implementation impl, std::string instructions, Limits limits)
    : impl_(std::move(impl)), instructions_(std::move(instructions)), limits_(limits), info_(ImplementationJson()) {}

void Server::Register(ToolInfo info, Schema input, Schema output, Invoke invoke) {
  auto tool = std::make_shared<Tool>();
  base::Json& l = tool->listing;
  l = base::Json::object();
  l["annotations"] = AnnotationsJson(info.annotations);
  if (!info.description.empty()) l["description"] = info.description;
  l["inputSchema"] = SchemaJson(input);
  l["name"] = info.name;
  l["outputSchema"] = SchemaJson(output);
  if (!info.title.empty()) l["title"] = info.title;
  tool->info = std::move(info);
  tool->input = std::move(input);
  tool->output = std::move(output);
  tool->invoke = std::move(invoke);
  const std::string name = tool->info.name;
  tools_[name] = std::move(tool);
}

std::shared_ptr<const Server::Tool> Server::FindTool(const std::string& name) const {
  const auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

base::Json Server::CapabilitiesJson() const {
  base::Json caps = base::Json::object();
  if (!tools_.empty()) {
    base::Json tools = base::Json::object();
    tools["listChanged"] = true;
    caps["tools"] = std::move(tools);
  }
  return caps;
}

base::Json Server::ImplementationJson() const {
  base::Json info = base::Json::object();
  info["name"] = impl_.name;
  if (!impl_.title.empty()) info["title"] = impl_.title;
  info["version"] = impl_.version;
  return info;
}

base::Json Server::InitializeResult(const std::string& revision) const {
  base::Json r = base::Json::object();
  r["capabilities"] = CapabilitiesJson();
  if (!instructions_.empty()) r["instructions"] = instructions_;
  r["protocolVersion"] = revision;
  r["serverInfo"] = info_;
  return r;
}

base::Json Server::DiscoverResult() const {
  base::Json versions = base::Json::array();
  for (const auto r : kRevisions) versions.push_back(std::string(r));
  base::Json r = base::Json::object();
  r["capabilities"] = CapabilitiesJson();
  if (!instructions_.empty()) r["instructions"] = instructions_;
  r["supportedVersions"] = std::move(versions);
  r["ttlMs"] = kStatelessListTtlMs;
  r["cacheScope"] = "public";
  return StatelessResult(std::move(r));
}

base::Json Server::StatelessToolsListResult() const {
  base::Json r = ToolsListResult();
  r["ttlMs"] = kStatelessListTtlMs;
  return StatelessResult(std::move(r));
}

base::Json Server::StatelessResult(base::Json result, base::Json meta) const {
  meta[std::string(kMetaServerInfo)] = info_;
  if (!result.contains("resultType")) result["resultType"] = "complete";
  result["_meta"] = std::move(meta);
  return result;
}

base::Json Server::ToolsListResult() const {
  base::Json list = base::Json::array();
  for (const auto& [name, tool] : tools_) list.push_back(tool->listing);
  base::Json r = base::Json::object();
  r["tools"] = std::move(list);
  r["ttlMs"] = 0;
  r["cacheScope"] = "public";
  return r;
}

base::Status Server::Run(const base::Context& ctx, int in_fd, int out_fd) const {
  try {
    Session session(*this, ctx, out_fd);
    return session.Serve(in_fd);
  } catch (const std::exception& e) {
    return base::Fail(std::string("mcp: ") + e.what());
  }
}

}  // namespace qiv::mcp
