/*
 * Tests an MCP server from its parts up to whole sessions. Record schemas, decoding, encoding,
 * validation, stream splitting, message parsing and the worker pool are checked directly, mostly
 * from tables of input and expected text. The session tests build a server with small tools, run
 * it on a thread of its own over real descriptors and compare answer lines byte for byte. Shared
 * atomic counters show a test which handlers have started, and a flag holds some of them back.
 * That order matters: a test that cancels a running call or counts on a busy thread first waits
 * for the handler to start.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/framing.h"
#include "base/record.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/work_pool.h"

namespace qiv::mcp {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Toy records and tools.

struct Item {
  std::string name;
  // A required member in ItemRecord, so zero is still written: the encoding test expects
  // {"name":"i","count":0}, while Echo's optional n of 0 disappears from the output.
  std::int64_t count = 0;
};

// Mixes required and optional members, scalars, a list of strings and a list of records, so that
// one type reaches most branches of schema, validation, decoding and encoding. The member order
// here also matters, because the encoding test fills an Echo by position.
struct Echo {
  std::string text;
  // Optional in EchoRecord: absent in the input leaves this default, and 0 is left out on output.
  // A reader of the output therefore sees no difference between "n was 0" and "n was not given".
  std::int64_t n = 0;
  bool flag = false;
  // Required as a key, yet null is accepted and decodes to an empty list. Encoding goes the other
  // way and writes [] for an empty list, not null.
  std::vector<std::string> tags;
  std::vector<Item> items;
  std::string note;
};

// One required text with two optional settings. The defaults here are what the handler gets for
// absent keys: the "default 1440" in the field's description is plain text for the client and is
// not applied by the record, which leaves ttl_minutes at 0.
struct Share {
  std::string content;
  std::int64_t ttl_minutes = 0;
  bool burn_after_read = false;
};

// Stands for "no arguments". Its record has no fields, so its schema has no "properties" member
// but still says additionalProperties false, and a call with {"x":1} is refused.
struct Empty {};

struct Ok {
  bool ok = false;
};

// The record is a function-local static, built on first use and then shared. The reference stays
// good for the rest of the run, which matters because EchoRecord hands it on as the element type
// of "items".
const Record<Item>& ItemRecord() {
  static const auto r = Record<Item>().Field(&Item::name, "name").Field(&Item::count, "count", "how many");
  return r;
}

// The order of these calls is part of what is tested: schema properties, the "required" list and
// encoded members come out in this order, not by name. Field puts a key in "required"; Optional
// leaves it out and also drops the member from the output when it holds its empty value. Adding or
// moving a field changes expected strings in many tests.
const Record<Echo>& EchoRecord() {
  static const auto r = Record<Echo>()
                            .Field(&Echo::text, "text", "what to say")
                            .Optional(&Echo::n, "n")
                            .Optional(&Echo::flag, "flag", "a switch")
                            .Field(&Echo::tags, "tags", "labels")
                            .Field(&Echo::items, "items", ItemRecord())
                            .Optional(&Echo::note, "note");
  return r;
}

// The descriptions appear word for word in the schema and in both tools/list tests. The one for
// ttl_minutes holds a closing bracket right before its quote, which would end a plain raw string
// literal, so those tests write that line with the delimiter x.
const Record<Share>& ShareRecord() {
  static const auto r = Record<Share>()
                            .Field(&Share::content, "content", "the prompt or context to share")
                            .Optional(&Share::ttl_minutes, "ttl_minutes",
                                      "minutes until the share expires (min 1, default 1440 = 24h)")
                            .Optional(&Share::burn_after_read, "burn_after_read", "delete the share after its first read");
  return r;
}

const Record<Empty>& EmptyRecord() {
  static const Record<Empty> r;
  return r;
}

const Record<Ok>& OkRecord() {
  static const auto r = Record<Ok>().Field(&Ok::ok, "ok");
  return r;
}

// Reports bad JSON as a test failure and then carries on with a default Value, since an EXPECT
// does not stop the caller. A test that goes on to compare the result may thus fail a second time;
// the first message, with the text in it, names the cause.
Value Parse(const std::string& text) {
  auto v = ParseValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// What the tools of the test server share with the test.
struct Probe {
  // Rises once for each run of the "slow" handler, before it begins to wait. A call that is still
  // queued, or withdrawn from the queue, does not count, so comparing this number with the calls
  // sent shows how many never ran.
  std::atomic<int> slow_started{0};
  // Counts starts of "gate", and of "held" in the second server. Tests of refused requests name
  // "gate" and then expect 0 here, which proves that the refusal came before any handler.
  std::atomic<int> gate_started{0};
  // The number of echo handlers inside their body at this moment. The "held" tool borrows it for
  // another purpose: there it counts progress reports that were accepted after cancellation, and
  // the test expects 0.
  std::atomic<int> echo_running{0};
  // The highest value echo_running has reached. It is what the thread bound is checked against, as
  // the momentary count would be back at 0 by the time a test looks.
  std::atomic<int> echo_peak{0};
  // Starts closed. Once a test sets it, present and later gate calls return at once; nothing
  // closes it again within a test.
  std::atomic<bool> gate_open{false};
};

// Polls once a millisecond and tests the condition before the clock, so a condition that already
// holds succeeds even with a limit of zero. Returns false on timeout instead of failing, which
// lets callers assert either way: Finished(300ms) is expected to be false in one test. The
// condition runs on the calling thread, so whatever it reads from other threads has to be atomic
// or locked.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// echo (local): returns its input. share: the shape of a real upload tool.
// ok: no arguments. fail: an operation that fails. throws: a handler with
// a bug. slow (open world):
// blocks until cancelled. gate (local): blocks until the test opens it.
std::unique_ptr<Server> ToyServer(const std::shared_ptr<Probe>& probe, Limits limits = {}) {
  auto s = std::make_unique<Server>(Implementation{"toy", "Toy Server", "1.2.3"}, "Use the tools.\nBe <nice> & kind.",
                                    limits);
  // The handler holds its own shared_ptr to the probe, so the counters live at least as long as
  // the handler does, even when the test passed in a temporary. With no open-world hint set the
  // tool runs on the local threads, which is what the bounded-threads test relies on.
  s->AddTool<Echo, Echo>({"echo", "Echo", "Says it back.", {.idempotent_hint = true, .read_only_hint = true}},
                         EchoRecord(), EchoRecord(), [probe](const base::Context&, const Echo& in) -> base::Result<Echo> {
                           const int now = ++probe->echo_running;
                           int peak = probe->echo_peak.load();
                           // Raises the peak without a lock. When the exchange fails, peak is
                           // reloaded with the current value and the test repeats: with now = 3
                           // and a stored 2, the 3 is written; if another thread wrote 3 first,
                           // the reload gives 3 and the loop ends. A plain store could overwrite a
                           // higher peak with a lower one.
                           while (now > peak && !probe->echo_peak.compare_exchange_weak(peak, now)) {
                           }
                           // Makes the handler last long enough for calls to overlap. Without it a
                           // handler might finish before the next one starts, and the peak would
                           // say little about the thread bound.
                           std::this_thread::sleep_for(100us);
                           --probe->echo_running;
                           return in;
                         });
  // Ignores its input and returns the same Ok, so what the share cases observe is the checking of
  // arguments in front of the handler. A call that fails validation or decoding gets an error
  // result, and a good one gets {"ok":true}.
  s->AddTool<Share, Ok>({"share", "Share", "Uploads.", {.destructive_hint = false, .open_world_hint = true}},
                        ShareRecord(), OkRecord(),
                        [](const base::Context&, const Share&) -> base::Result<Ok> { return Ok{true}; });
  s->AddTool<Empty, Ok>({"ok", "OK", "Nothing to it.", {}}, EmptyRecord(), OkRecord(),
                        [](const base::Context&, const Empty&) -> base::Result<Ok> { return Ok{true}; });
  // Returns an error value, which reaches the client as a normal result with isError true. The
  // characters <&> in the text check that error texts are escaped in the same way as other output.
  s->AddTool<Empty, Ok>({"fail", "Fail", "Always fails.", {}}, EmptyRecord(), OkRecord(),
                        [](const base::Context&, const Empty&) -> base::Result<Ok> { return base::Fail("it broke <&>"); });
  // An exception, unlike a returned error, is answered with a JSON-RPC error of code -32603
  // carrying the exception's text. The session survives it, as the tool call tests end with a
  // successful Finish.
  s->AddTool<Empty, Ok>({"throws", "Throws", "A bug in a handler.", {}}, EmptyRecord(), OkRecord(),
                        [](const base::Context&, const Empty&) -> base::Result<Ok> { throw std::runtime_error("kaboom"); });
  // The open-world hint is what sends this tool to a different set of threads from the local ones.
  // The test with 40 slow calls depends on it: "ok" must still be answered while every thread for
  // open-world calls is taken.
  s->AddTool<Empty, Ok>({"slow", "Slow", "Waits for cancellation.", {.open_world_hint = true}}, EmptyRecord(), OkRecord(),
                        [probe](const base::Context& ctx, const Empty&) -> base::Result<Ok> {
                          ++probe->slow_started;
                          while (!ctx.Err()) std::this_thread::sleep_for(1ms);
                          // Passing on the context's own error is what gives the "context
                          // canceled" text that the tests expect in the result of a cancelled
                          // call.
                          return base::Fail(*ctx.Err());
                        });
  s->AddTool<Empty, Ok>({"gate", "Gate", "Waits for the test.", {}}, EmptyRecord(), OkRecord(),
                        [probe](const base::Context& ctx, const Empty&) -> base::Result<Ok> {
                          ++probe->gate_started;
                          while (!probe->gate_open && !ctx.Err()) std::this_thread::sleep_for(1ms);
                          // The outcome is the same whether the gate was opened or the call was
                          // cancelled, so a test cannot tell the two apart from the result. The
                          // full-pool test therefore compares just the ids of its last two
                          // answers.
                          return Ok{true};
                        });
  return s;
}

// One session of a server, driven over a socket (client to server) and a
// pipe (server to client) with Run on its own thread.
class Client {
 public:
  // Derives a cancellable context of its own, so that Cancel ends this one session and not the
  // parent's other work. The thread keeps a reference to the server, which therefore has to
  // outlive the Client; the tests declare the server first for that reason. One server may have
  // several clients at once, each with its own Run.
  explicit Client(const Server& server, base::Context parent = base::Context::Background())
      : ctx_(parent.WithCancel()) {
    int sv[2];
    // A socket rather than a pipe for this direction, because Send needs MSG_NOSIGNAL, which works
    // on sockets alone. Close-on-exec keeps the descriptors out of any child process, where a
    // stray copy of the writing end would hold back the end of input.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_in_ = sv[0];
    feed_ = sv[1];
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    answers_ = p[0];
    server_out_ = p[1];
    // Starts last, when all descriptors are set, since Run reads them at once from the new thread.
    // The thread also owns the closing of the server's two ends.
    thread_ = std::thread([this, &server] {
      auto st = server.Run(ctx_, server_in_, server_out_);
      {
        // The result is stored before the descriptors are closed. A test that has read "<eof>"
        // therefore knows that Run has returned and its status is in place. The lock is needed
        // because Finished reads result_ while this thread is still running.
        std::lock_guard lock(mu_);
        result_ = std::move(st);
      }
      ::close(server_out_);
      ::close(server_in_);
    });
  }

  // Covers both a session that a test has finished and one it has left open. Closing the input
  // ends a healthy session; the thread must be joined before the members go, because it uses them,
  // and destroying a joinable std::thread would terminate the process.
  ~Client() {
    CloseInput();
    ctx_.Cancel();  // only matters when a test failed half-way
    // Finish and Result have already joined, and joining a second time would throw, hence the
    // check.
    if (thread_.joinable()) thread_.join();
    ::close(answers_);
  }

  // Loops because a send on a stream socket may take just part of the bytes. It blocks while the
  // socket's buffer is full, so sending much while nobody reads the answers needs a thread of its
  // own, as the pipelining test has.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // With MSG_NOSIGNAL a send to a session that has closed its end returns an error. Without it
      // the process would get SIGPIPE and the whole test program would die.
      const ssize_t n = ::send(feed_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server stopped reading
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void SendLine(std::string_view line) { Send(std::string(line) + "\n"); }

  // The next answer line without its line feed; "<eof>" once the server
  // has finished and "<timeout>" if nothing comes.
  std::string Line(std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, so several short reads share a single limit and a slow trickle
    // of bytes cannot stretch it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looks in the buffer before it reads, since one read may bring several lines. With "a\nb\n"
      // in one chunk the first call returns "a" and leaves "b\n", which the next call returns
      // without touching the pipe.
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{answers_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the clock decides. This
      // way a signal does not turn into a false "<timeout>".
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(answers_, chunk, sizeof chunk);
      // A stream that ends in the middle of a line is made visible by the added "<no line end>"
      // mark, so that a truncated answer never equals a whole one. The exchange empties the
      // buffer, and the next call then returns "<eof>".
      if (n <= 0) return buf_.empty() ? "<eof>" : std::exchange(buf_, "") + "<no line end>";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Takes the next line, whatever it is, as the answer. That holds while nothing else is
  // outstanding; with calls in flight or progress reports due, tests use SendLine and Line apart.
  // In the subscription test the line that comes back is a notification, not a response.
  std::string Call(std::string_view request) {
    SendLine(request);
    return Line();
  }

  // The ASSERT leaves just this function when it fails, not the calling test, which goes on with a
  // session that has no agreed revision. The request carries no capabilities, so roots are not
  // offered by a client set up this way.
  void Initialize(const std::string& revision = "2025-06-18") {
    const std::string answer = Call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                                    revision + R"("}})");
    ASSERT_NE(answer.find(R"("protocolVersion")"), std::string::npos) << answer;
  }

  // May be called repeatedly: the descriptor is set to -1 after the first close, so a later call,
  // such as the one in Finish or the destructor, cannot close a descriptor number that has been
  // given to something else meanwhile.
  void CloseInput() {
    if (feed_ >= 0) ::close(feed_);
    feed_ = -1;
  }

  // Looks without joining, so Finish or Result can still follow. With a short limit it serves to
  // show that a session has not ended.
  bool Finished(std::chrono::milliseconds limit) {
    return WaitFor(
        [this] {
          std::lock_guard lock(mu_);
          return result_.has_value();
        },
        limit);
  }

  // Ends the input and waits for Run's result.
  base::Status Finish() {
    // The input has to be closed before the join, as an otherwise idle session goes on reading and
    // the join would wait for ever. Calls in flight are answered first, so their lines are still
    // there to be read after this returns. Use Finish or Result once per client: a second join
    // throws.
    CloseInput();
    thread_.join();
    std::lock_guard lock(mu_);
    return *result_;
  }

  // Run's result without closing the input (the session ended by itself).
  base::Status Result() {
    // Suits sessions that end through an error or a cancelled context. On a healthy session it
    // would hang, because nothing tells the server to stop. The optional is filled by now, since
    // the thread sets it before it exits.
    thread_.join();
    std::lock_guard lock(mu_);
    return *result_;
  }

  void Cancel() { ctx_.Cancel(); }

 private:
  // The session's own context. Run gets it at the start, and the calls in flight see its
  // cancellation too: "slow" returns when it is cancelled.
  base::Context ctx_;
  int server_in_ = -1, feed_ = -1, answers_ = -1, server_out_ = -1;
  // Bytes read from the answers but not yet returned by Line. Just the test's thread uses it, so
  // it needs no lock.
  std::string buf_;
  std::mutex mu_;
  std::optional<base::Status> result_;
  std::thread thread_;
};

// Puts success and failure into one string, so a table can hold the expected outcome as plain text
// and a mismatch prints the real message.
std::string ErrorText(const base::Status& st) { return st ? "<success>" : st.error().message(); }

// ---------------------------------------------------------------------------
// Records: schema, decoding, encoding.

TEST(Record, SchemaFollowsDeclarationOrderAndKeyOrder) {
  // Compares whole strings, so the order of the keys inside each property is checked as well as
  // the order of the fields. A list has the type ["null","array"], because a missing list may come
  // as null, whereas a scalar has one type. "n" has no description in its record and so no
  // "description" key.
  EXPECT_EQ(base::JsonCompact(SchemaJson(EchoRecord().schema())),
            R"({"type":"object","properties":{)"
            R"("text":{"type":"string","description":"what to say"},)"
            R"("n":{"type":"integer"},)"
            R"("flag":{"type":"boolean","description":"a switch"},)"
            R"("tags":{"type":["null","array"],"items":{"type":"string"},"description":"labels"},)"
            R"("items":{"type":["null","array"],"items":{"type":"object","properties":{)"
            R"("name":{"type":"string"},"count":{"type":"integer","description":"how many"}},)"
            R"("required":["name","count"],"additionalProperties":false}},)"
            R"("note":{"type":"string"}},)"
            R"("required":["text","tags","items"],"additionalProperties":false})");
  EXPECT_EQ(base::JsonCompact(SchemaJson(ShareRecord().schema())),
            R"({"type":"object","properties":{)"
            R"("content":{"type":"string","description":"the prompt or context to share"},)"
            R"x("ttl_minutes":{"type":"integer","description":"minutes until the share expires (min 1, default 1440 = 24h)"},)x"
            R"("burn_after_read":{"type":"boolean","description":"delete the share after its first read"}},)"
            R"("required":["content"],"additionalProperties":false})");
  EXPECT_EQ(base::JsonCompact(SchemaJson(EmptyRecord().schema())), R"({"type":"object","additionalProperties":false})");
  // Only optional fields: no "required" at all.
  const auto opt = Record<Share>().Optional(&Share::content, "content");
  EXPECT_EQ(base::JsonCompact(SchemaJson(opt.schema())),
            R"({"type":"object","properties":{"content":{"type":"string"}},"additionalProperties":false})");
}

// Decoding is exact about letter case and lenient about the rest. "Text", "TEXT" and "N" count as
// unknown keys and are passed over, so n stays 0. Missing required keys pass too, as {"n":...}
// below shows: presence is the business of Validate, which runs before decoding in a tool call.
TEST(Record, DecodeMatchesKeysExactly) {
  auto e = EchoRecord().Decode(
      Parse(R"({"Text":"no","TEXT":"no","text":"yes","N":5,"tags":null,"items":[{"name":"a","count":-2}],"other":1})"));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->text, "yes");
  EXPECT_EQ(e->n, 0);
  EXPECT_FALSE(e->flag);
  EXPECT_TRUE(e->tags.empty());
  ASSERT_EQ(e->items.size(), 1u);
  EXPECT_EQ(e->items[0].name, "a");
  EXPECT_EQ(e->items[0].count, -2);

  // Both ends of the int64 range have to come through exactly. A detour through double would round
  // 9223372036854775807 up to 9223372036854775808, which no longer fits.
  auto limits = EchoRecord().Decode(Parse(R"({"n":9223372036854775807})"));
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->n, INT64_MAX);
  limits = EchoRecord().Decode(Parse(R"({"n":-9223372036854775808})"));
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->n, INT64_MIN);
}

// Each row is one way a value can fail to fit its field. The text 1.0 is refused for its form, not
// its value, and is quoted as it was written. An error inside a list names the list's field
// without an index, and one inside a listed record adds the member, as in "items.count".
TEST(Record, DecodeErrors) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"n":1.0})", R"(json: cannot unmarshal number 1.0 into field "n" of type int64)"},
      {R"({"n":9223372036854775808})", R"(json: cannot unmarshal number 9223372036854775808 into field "n" of type int64)"},
      {R"({"text":true})", R"(json: cannot unmarshal bool into field "text" of type string)"},
      {R"({"tags":["a",1]})", R"(json: cannot unmarshal number 1 into field "tags" of type string)"},
      {R"({"tags":{}})", R"(json: cannot unmarshal object into field "tags" of type list of strings)"},
      {R"({"items":[{"count":"x"}]})", R"(json: cannot unmarshal string into field "items.count" of type int64)"},
      {R"({"items":[5]})", R"(json: cannot unmarshal number 5 into field "items" of type object)"},
      {R"([1])", R"(json: cannot unmarshal array into object)"},
  };
  for (const auto& c : cases) {
    auto e = EchoRecord().Decode(Parse(c.json));
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().message(), c.error) << c.json;
  }
}

TEST(Record, EncodeInDeclaredOrderWithOmittedEmptyFields) {
  Echo zero;
  // The byte 0xff can occur nowhere in valid UTF-8, so it has to come out as U+FFFD, the bytes ef
  // bf bd. The literal is split in two because b is a hexadecimal digit: "\xffb" would be read as
  // one escape.
  zero.text = "a\xff" "b";
  // In a value with nothing but text set, n, flag and note are optional and empty, so they vanish.
  // The two lists are required and are written as [].
  EXPECT_EQ(base::JsonCompact(EchoRecord().Encode(zero)), "{\"text\":\"a\xef\xbf\xbd" "b\",\"tags\":[],\"items\":[]}");

  Echo full{"t", -3, true, {"x", "y"}, {{"i", 0}}, "z"};
  EXPECT_EQ(base::JsonCompact(EchoRecord().Encode(full)),
            R"({"text":"t","n":-3,"flag":true,"tags":["x","y"],"items":[{"name":"i","count":0}],"note":"z"})");
  EXPECT_EQ(base::JsonCompact(EmptyRecord().Encode(Empty{})), "{}");
}

// ---------------------------------------------------------------------------
// Validation messages.

TEST(Validate, Messages) {
  const struct {
    const char* json;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"text":"a","tags":[],"items":[]})", nullptr},
      {R"({"text":"a","tags":null,"items":null,"n":1.0})", nullptr},
      {R"({})", R"(validating root: required: missing properties: ["text" "tags" "items"])"},
      {R"({"text":"a","tags":[],"items":[],"zz":2,"extra":1})",
       R"(validating root: unexpected additional properties ["extra" "zz"])"},
      // Known keys' values first, then unknown keys, then missing ones.
      {R"({"text":5,"extra":1})",
       R"(validating root: validating /properties/text: type: 5 has type "integer", want "string")"},
      {R"({"extra":1})", R"(validating root: unexpected additional properties ["extra"])"},
      {R"({"text":"a","tags":[],"items":[],"n":"60"})",
       R"(validating root: validating /properties/n: type: 60 has type "string", want "integer")"},
      {R"({"n":1.5})", R"(validating root: validating /properties/n: type: 1.5 has type "number", want "integer")"},
      {R"({"flag":null})", R"(validating root: validating /properties/flag: type: <nil> has type "null", want "boolean")"},
      {R"({"text":1000000})",
       R"(validating root: validating /properties/text: type: 1e+06 has type "integer", want "string")"},
      {R"({"text":0.00001})",
       R"(validating root: validating /properties/text: type: 1e-05 has type "number", want "string")"},
      {R"({"text":[true,"s",null,[]]})",
       R"(validating root: validating /properties/text: type: [true s <nil> []] has type "array", want "string")"},
      {R"({"text":{"k":[1,2],"a":{}}})",
       R"(validating root: validating /properties/text: type: map[a:map[] k:[1 2]] has type "object", want "string")"},
      {R"({"tags":"x"})",
       R"(validating root: validating /properties/tags: type: x has type "string", want one of ["null" "array"])"},
      {R"({"tags":["a",7]})",
       R"(validating root: validating /properties/tags: validating /properties/tags/items: type: 7 has type "integer", want "string")"},
      {R"({"items":[1]})",
       R"(validating root: validating /properties/items: validating /properties/items/items: type: 1 has type "integer", want "object")"},
      {R"({"items":[{"name":"a","count":1},{"name":"b"}]})",
       R"(validating root: validating /properties/items: validating /properties/items/items: required: missing properties: ["count"])"},
      {R"({"items":[{"name":"a","count":1,"x":true}]})",
       R"(validating root: validating /properties/items: validating /properties/items/items: unexpected additional properties ["x"])"},
      {R"({"items":[{"name":2,"count":1}]})",
       R"(validating root: validating /properties/items: validating /properties/items/items: validating /properties/items/items/properties/name: type: 2 has type "integer", want "string")"},
      {R"("x")", R"(validating root: type: x has type "string", want "object")"},
  };
  // Validation needs just the schema, not the record. It also differs from Decode on numbers: 1.0
  // passes here as an integer, while Decode refuses it for an int64, so a call with such a number
  // fails in the second step with the other kind of message.
  const Schema schema = EchoRecord().schema();
  for (const auto& c : cases) {
    // The first problem found ends the check, which makes the order of checks visible.
    // {"text":5,"extra":1} has a wrong type, an unknown key and missing keys, and just the wrong
    // type is reported. Unknown keys are listed by name, so "zz" and "extra" come back as ["extra"
    // "zz"], and missing ones in declared order.
    const auto st = Validate(schema, Parse(c.json));
    EXPECT_EQ(ErrorText(st), c.error ? c.error : "<success>") << c.json;
  }
}

// ---------------------------------------------------------------------------
// Framing.

// Feeds the input whole, or `step` bytes at a time, and lists what comes
// out: each value, then "end" or "error: ...".
std::vector<std::string> Split(std::string_view input, std::size_t step) {
  Splitter s;
  std::vector<std::string> out;
  std::size_t fed = 0;
  for (;;) {
    // True once all bytes have been handed over, which for empty input is at the first turn. The
    // splitter then has to give kEnd or kError after its last value; a request for more input at
    // that point would make this loop run for ever.
    const bool eof = fed == input.size();
    const auto st = s.Next(eof);
    if (st == Splitter::Status::kValue) {
      // Copied into the result before Next is called again. One Append may complete several
      // values, so Next is asked repeatedly before more bytes are fed.
      out.emplace_back(s.value());
      continue;
    }
    if (st == Splitter::Status::kEnd) {
      out.emplace_back("end");
      return out;
    }
    if (st == Splitter::Status::kError) {
      out.push_back("error: " + s.error());
      // After an error the position in the stream is lost, so the splitter must not find another
      // value behind it. Asking once more checks that the error stays.
      EXPECT_EQ(s.Next(true), Splitter::Status::kError);  // sticky
      return out;
    }
    // The last piece may be shorter: 10 bytes at a step of 7 are fed as 7 and 3. The step has to
    // be above zero, or fed would not grow.
    const std::size_t n = std::min(step, input.size() - fed);
    s.Append(input.substr(fed, n));
    fed += n;
  }
}

TEST(Splitter, Table) {
  // The depth limit is checked from both sides: 1000 open brackets pass and 1001 fail. The row
  // with 2000 brackets inside a string shows that text does not count towards depth.
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::string deep_bad = std::string(1001, '[') + std::string(1001, ']');
  const struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"end"}},
      {" \n\t\r ", {"end"}},
      {"{\"a\":1}\n", {"{\"a\":1}", "end"}},
      {"{\"a\":1}\r\n[2]\r", {"{\"a\":1}", "[2]", "end"}},
      {"\n\n  {\"a\":\"}]\\\"{[\"}\n", {"{\"a\":\"}]\\\"{[\"}", "end"}},
      {"[\"a\\\\\"]\n", {"[\"a\\\\\"]", "end"}},
      {"{\n\"a\" :\n 1 }\n", {"{\n\"a\" :\n 1 }", "end"}},
      {"\"s{\"\n", {"\"s{\"", "end"}},
      {"123\n-4.5e1\r", {"123", "-4.5e1", "end"}},
      {"tru\n", {"tru", "end"}},  // the parser, not the splitter, refuses it
      {"{\"a\":1} \n", {"error: json: invalid character ' ' after top-level value"}},
      {"{}{}\n", {"error: json: invalid character '{' after top-level value"}},
      {"123[\n", {"error: json: invalid character '[' after top-level value"}},
      {"]\n", {"error: json: invalid character ']' looking for beginning of value"}},
      {",", {"error: json: invalid character ',' looking for beginning of value"}},
      {"{\"a\":1}", {"error: json: missing line end after the last value"}},
      {"{\"a\":1}\n{\"b\":2}", {"{\"a\":1}", "error: json: missing line end after the last value"}},
      {"123", {"error: json: missing line end after the last value"}},
      {"{\"a\":", {"error: json: unexpected end of input inside a value"}},
      {"\"abc", {"error: json: unexpected end of input inside a value"}},
      {deep_ok + "\n", {deep_ok, "end"}},
      {deep_bad + "\n", {"error: json: exceeded maximum nesting depth of 1000"}},
      {"{\"a\":\"" + std::string(2000, '[') + "\"}\n", {"{\"a\":\"" + std::string(2000, '[') + "\"}", "end"}},
  };
  // The three ways of feeding must agree. One byte at a time puts a cut at every place, within
  // escapes, numbers and line ends; 7 gives cuts that fall differently from value to value. Whole
  // input puts several values into a single Append. A state that is lost between two appends shows
  // up as a difference between these runs.
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.input, c.input.size() + 1), c.want) << c.input.substr(0, 40);
    EXPECT_EQ(Split(c.input, 1), c.want) << "byte by byte: " << c.input.substr(0, 40);
    EXPECT_EQ(Split(c.input, 7), c.want) << "7 at a time: " << c.input.substr(0, 40);
  }
}

TEST(Splitter, SizeLimit) {
  // Builds a JSON string of exactly the given size: the two quotes are part of it, so size - 2
  // letters go between them. The size has to be at least 2.
  const auto value = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
  const std::string largest = value(kMaxValueBytes);
  EXPECT_EQ(Split(largest + "\n", 65536), (std::vector<std::string>{largest, "end"}));
  // Goes over by a single byte, closing quote included, so an off-by-one error in the limit shows
  // in this line or the one before. The limit in the message, 16777216, is 16 MiB.
  EXPECT_EQ(Split(value(kMaxValueBytes + 1) + "\n", 65536),
            (std::vector<std::string>{"error: json: value longer than 16777216 bytes"}));
  // A bare value has no closing byte: its end is the line end.
  const std::string number(kMaxValueBytes, '1');
  EXPECT_EQ(Split(number + "\n", 65536), (std::vector<std::string>{number, "end"}));
  EXPECT_EQ(Split(number + "1\n", 65536), (std::vector<std::string>{"error: json: value longer than 16777216 bytes"}));
  // Blank space between values does not count.
  EXPECT_EQ(Split(std::string(kMaxValueBytes, ' ') + "[1]\n", 65536), (std::vector<std::string>{"[1]", "end"}));
}

// Long values shown by their length, so that a failure stays readable.
std::vector<std::string> Briefly(std::vector<std::string> pieces) {
  // Keeps error messages and "end" readable, as they are far shorter than 200 bytes, and turns the
  // multi-megabyte values into text such as "<1999999 bytes>".
  for (auto& p : pieces) {
    if (p.size() > 200) p = "<" + std::to_string(p.size()) + " bytes>";
  }
  return pieces;
}

TEST(Splitter, ValueLimit) {
  // Each shape with exactly 1,000,000 values (the outer container is one),
  // then with one element more.
  const struct {
    std::string open, element, separator, close;
    // The outer container takes one of the 1,000,000 places, which leaves 999,999 for simple
    // elements. In the last row an element "k":[1,[]] holds three values, the array, the 1 and the
    // empty array, so 333,333 of them make 999,999.
    std::size_t elements;  // at the limit
    // Worked out by hand as a check on the builder below. For the first row that is 2 brackets,
    // 999,999 digits and 999,998 commas, 1,999,999 bytes together. All rows stay below the 16 MiB
    // limit, so that it is the number of values and not the size that gets refused.
    std::size_t bytes;     // of that value
  } cases[] = {
      {"[", "0", ",", "]", 999'999, 1'999'999},
      {"[", "{}", ",", "]", 999'999, 2'999'998},
      // Empty containers hold nothing; white space counts for nothing.
      {"[ ", "[ ]", " ,\n ", " ]", 999'999, 6'999'993},
      // Commas and brackets in strings are not structure.
      {"[", R"("a,[b]{\",")", ",", "]", 999'999, 11'999'989},
      // A member is one value; its key is none.
      {"{", R"("k":0)", ",", "}", 999'999, 5'999'995},
      {"{", R"("k":[1,[]])", ",", "}", 333'333, 3'666'664},
  };
  for (const auto& c : cases) {
    // Puts the separator in front of every element but the first, so n elements have n - 1
    // separators.
    const auto value = [&](std::size_t elements) {
      std::string v = c.open;
      for (std::size_t i = 0; i < elements; ++i) {
        if (i > 0) v += c.separator;
        v += c.element;
      }
      return v + c.close;
    };
    const std::string at_limit = value(c.elements);
    // Guards the test itself: if the builder made something else than planned, the limit checks
    // after it would say nothing.
    ASSERT_EQ(at_limit.size(), c.bytes) << c.element;
    EXPECT_EQ(Briefly(Split(at_limit + "\n", 65536)), (std::vector<std::string>{"<" + std::to_string(c.bytes) + " bytes>", "end"}))
        << c.element;
    EXPECT_EQ(Briefly(Split(value(c.elements + 1) + "\n", 65536)),
              (std::vector<std::string>{"error: json: value holds more than 1000000 values"}))
        << c.element;
  }
}

TEST(ParsedBytes, Table) {
  // The rows fit one simple sum: 16 for a number, true or null, 80 plus its length for a string,
  // 64 for an array with 16 more per element, 80 for an object with 80 plus the key's length per
  // member, and nested values on top. So {"ab":"c"} is 80 + 82 + 81 = 243, and [0,true] is 64 + 2
  // * (16 + 16) = 128. The last row has the shape of the calls in the full-pool test.
  const struct {
    const char* json;
    std::size_t bytes;
  } cases[] = {
      {"0", 16},
      {"null", 16},
      {R"("abc")", 83},
      {"[]", 64},
      {"[0,true]", 128},
      {"{}", 80},
      {R"({"ab":"c"})", 243},
      {"[{},[[]]]", 320},
      {R"({"name":"slow","_meta":{"pad":"xxxxxxxxxxxxxxxxxxxx"}})", 596},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedBytes(Parse(c.json)), c.bytes) << c.json;
}

TEST(ParseMessages, Table) {
  const struct {
    const char* text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","id":"x","result":{}})", nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"}])", nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"(jsonrpc: unsupported version "1.0")"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", R"(jsonrpc: unsupported version 2)"},
      {R"({"id":1,"method":"ping"})", R"(jsonrpc: message has no "jsonrpc" member)"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", R"(jsonrpc: invalid id true)"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"(jsonrpc: invalid id null)"},
      // JSON-RPC's answer to a request whose id could not be read.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", R"(jsonrpc: invalid id null)"},
      {R"({"jsonrpc":"2.0","result":{}})", R"(jsonrpc: message is neither a request nor a response)"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", R"(jsonrpc: "method" is not a string)"},
      {R"({"jsonrpc":"2.0","id":1})", R"(jsonrpc: message is neither a request nor a response)"},
      {R"(5)", R"(jsonrpc: message is a JSON integer, not an object)"},
      {R"([])", R"(jsonrpc: empty batch)"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},3])", R"(jsonrpc: message is a JSON integer, not an object)"},
  };
  // The rows also fix which complaint wins. A wrong or missing "jsonrpc" is reported even when the
  // rest is well formed, and a null id passes with an "error" but not with a "result" or a
  // "method". One bad element fails the whole batch, however good the others are.
  for (const auto& c : cases) {
    auto in = ParseMessages(c.text);
    EXPECT_EQ(in ? "<success>" : in.error().message(), c.error ? c.error : "<success>") << c.text;
  }
  // The id is the string "7" on purpose: it has to stay a string and not become the number 7,
  // since answers and cancellations match ids by type as well as by text.
  auto batch = ParseMessages(R"([{"jsonrpc":"2.0","id":"7","method":"ping","params":{"a":1}},{"jsonrpc":"2.0","method":"n"}])");
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->batch);
  ASSERT_EQ(batch->messages.size(), 2u);
  EXPECT_EQ(batch->messages[0].kind, Message::Kind::kRequest);
  EXPECT_EQ(batch->messages[0].id, Value("7"));
  EXPECT_EQ(batch->messages[0].params, Parse(R"({"a":1})"));
  EXPECT_EQ(batch->messages[1].kind, Message::Kind::kNotification);

  // A response keeps what it answers, and is never taken for a request.
  const struct {
    const char* text;
    const char* result;
    const char* error;
  } responses[] = {
      {R"({"jsonrpc":"2.0","id":"srv-1","result":{"roots":[]}})", R"({"roots":[]})", "null"},
      {R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":1,"message":"no"}})", "null", R"({"code":1,"message":"no"})"},
      {R"({"jsonrpc":"2.0","id":"srv-1","result":7,"error":{"code":1}})", "null", R"({"code":1})"},
      {R"({"jsonrpc":"2.0","id":2,"result":{},"params":{"name":"ok"}})", "{}", "null"},
  };
  // When a response holds both members, the error wins and the result reads as null. So code that
  // waits for an answer can look at error first and does not see a result that came along with a
  // failure.
  for (const auto& r : responses) {
    auto in = ParseMessages(r.text);
    ASSERT_TRUE(in.has_value()) << r.text;
    EXPECT_EQ(in->messages[0].kind, Message::Kind::kResponse) << r.text;
    EXPECT_EQ(in->messages[0].result, Parse(r.result)) << r.text;
    EXPECT_EQ(in->messages[0].error, Parse(r.error)) << r.text;
  }

  auto bad = ParseMessages("{oops}");
  ASSERT_FALSE(bad.has_value());
  // Just the start of the message is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(bad.error().message().rfind("json: parse error", 0), 0u) << bad.error().message();
  // Invalid UTF-8 reads as U+FFFD rather than failing.
  auto latin1 = ParseMessages("{\"jsonrpc\":\"2.0\",\"id\":\"a\xe9\",\"method\":\"ping\"}");
  ASSERT_TRUE(latin1.has_value());
  // The single byte e9 is no complete UTF-8 sequence, and the quote after it cannot continue one.
  // It alone is replaced, and the id's closing quote is kept, so the message still parses.
  EXPECT_EQ(latin1->messages[0].id, Value("a\xef\xbf\xbd"));
}

// A request belongs to the stateless revision when its "_meta" carries the
// revision or the client's capabilities, which "fields marked as required
// MUST be included on every request"; one without both is malformed.
TEST(ReadRequestEra, Table) {
  using K = RequestEra::Kind;
  const struct {
    const char* params;
    K kind;
    const char* detail;  // the revision (unsupported) or the error (malformed)
  } cases[] = {
      {"null", K::kHandshake, ""},
      {"[1]", K::kHandshake, ""},
      {R"({})", K::kHandshake, ""},
      {R"({"_meta":5})", K::kHandshake, ""},
      {R"({"_meta":{"progressToken":1,"io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"}}})",
       K::kHandshake, ""},
      {R"({"protocolVersion":"2026-07-28"})", K::kHandshake, ""},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})",
       K::kStateless, ""},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}},"io.modelcontextprotocol/clientInfo":7}})",
       K::kStateless, ""},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}})",
       K::kUnsupported, "1900-01-01"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}})",
       K::kUnsupported, "2025-11-25"},
      // Another revision may require other keys: its own error comes first.
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"}})", K::kUnsupported, "2027-01-01"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":""}})", K::kUnsupported, ""},
      {R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}})", K::kMalformed,
       R"(_meta lacks "io.modelcontextprotocol/protocolVersion")"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})", K::kMalformed,
       R"(_meta lacks "io.modelcontextprotocol/clientCapabilities")"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}})",
       K::kMalformed,
       R"(json: cannot unmarshal number 20260728 into field "_meta.io.modelcontextprotocol/protocolVersion" of type string)"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":null}})", K::kMalformed,
       R"(json: cannot unmarshal null into field "_meta.io.modelcontextprotocol/protocolVersion" of type string)"},
      {R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}})",
       K::kMalformed,
       R"(json: cannot unmarshal array into field "_meta.io.modelcontextprotocol/clientCapabilities" of type object)"},
  };
  for (const auto& c : cases) {
    // The kind tells which of the two text fields to read. Checks run in a fixed order: a revision
    // of the wrong type is malformed, then an unknown one is unsupported even without the
    // capabilities key, and the capabilities are looked at for the served revision. An empty
    // revision string is present and thus unsupported, not lacking.
    const RequestEra era = ReadRequestEra(Parse(c.params));
    EXPECT_EQ(era.kind, c.kind) << c.params;
    EXPECT_EQ(era.kind == K::kMalformed ? era.error : era.revision, c.detail) << c.params;
  }
}

// ---------------------------------------------------------------------------
// Sessions.

class SessionTest : public ::testing::Test {
 protected:
  // Has to stay above server_, whose initialiser uses it: members are set up in the order they are
  // declared. GoogleTest makes a new fixture object for each test, so the counters start at 0 and
  // the gate is closed every time.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::unique_ptr<Server> server_ = ToyServer(probe_);
};

TEST_F(SessionTest, InitializeAnswer) {
  Client c(*server_);
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":true}},)"
            R"("instructions":"Use the tools.\nBe \u003cnice\u003e \u0026 kind.","protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"toy","title":"Toy Server","version":"1.2.3"}}})");
  // A second "initialize" is refused by an error answer and nothing more. The session stays
  // usable, as the successful Finish shows.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"duplicate \"initialize\" received"}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST_F(SessionTest, RevisionNegotiation) {
  const struct {
    const char* params;
    const char* agreed;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-11-25"},
      {R"({})", "2025-11-25"},
  };
  // Uses a new client per row, since a session accepts one "initialize". The four handshake
  // revisions are confirmed as asked. Anything else, such as an unknown date, an empty string or
  // no revision at all, is answered with 2025-11-25. This includes 2026-07-28, which is served
  // without a handshake and so cannot be agreed on in one.
  for (const auto& k : cases) {
    Client c(*server_);
    const std::string answer =
        c.Call(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)") + k.params + "}");
    EXPECT_NE(answer.find(std::string(R"("protocolVersion":")") + k.agreed + "\""), std::string::npos)
        << k.params << " -> " << answer;
  }
}

TEST_F(SessionTest, OnlyInitializeAndPingBeforeInitialize) {
  Client c(*server_);
  // A newer client probes first; the refusal does not end the session.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"method \"server/discover\" is invalid during session initialization"}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"method \"tools/list\" is invalid during session initialization"}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ok"}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"method \"tools/call\" is invalid during session initialization"}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  c.Initialize();
  // Notifications get no answer: the next line is the ping's.
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":[1]})");
  c.SendLine(R"({"jsonrpc":"2.0","id":"r","result":{}})");  // a response to nothing
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  // After the handshake the same kind of unknown method gets -32601, "not found". Before it, the
  // answer was -32600 whether or not the method exists, so the state of the session is checked
  // before the method's name.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})"),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method \"prompts/list\" not found"}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST_F(SessionTest, IdsAreEchoed) {
  Client c(*server_);
  // Each id is JSON text that goes into the request and must come back the same.
  // 18446744073709551615 is the largest unsigned 64-bit number and would be lost in an int64 or a
  // double; "" and 0 are valid ids that must not be mistaken for a missing one.
  for (const std::string id : {R"("abc")", "7", "-3", "0", "18446744073709551615", "1.5", R"("")"}) {
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
  // The request holds the raw characters <&> and an escape for U+2028. The answer has all of them
  // escaped, so an id is equal in meaning but not always byte for byte.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":"<&>\u2028","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e\u2028","result":{}})");
}

TEST(Session, ToolsList) {
  // The empty title and the empty instructions must leave no trace: "initialize" below shows
  // neither key, whereas the toy server's answer has both.
  Server s({"toy", "", "1"}, "");
  // Added before "alpha" so that the list, which comes back with alpha first, shows an order by
  // name and not by registration. It sets the destructive and open-world hints, one true and one
  // false, and both are written. "alpha" leaves them unset and they are absent there, while
  // idempotentHint and readOnlyHint are written in either case.
  s.AddTool<Share, Ok>({"zeta", "Zeta", "Last.", {.destructive_hint = true, .idempotent_hint = true, .open_world_hint = false}},
                       ShareRecord(), OkRecord(), [](const base::Context&, const Share&) -> base::Result<Ok> { return Ok{}; });
  s.AddTool<Empty, Ok>({"alpha", "Alpha", "First <one>.", {.read_only_hint = true}}, EmptyRecord(), OkRecord(),
                       [](const base::Context&, const Empty&) -> base::Result<Ok> { return Ok{}; });
  Client c(s);
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":true}},)"
            R"("protocolVersion":"2025-11-25","serverInfo":{"name":"toy","version":"1"}}})");
  const std::string ok_schema =
      R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"],"additionalProperties":false})";
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
            R"({"annotations":{"idempotentHint":false,"readOnlyHint":true},"description":"First \u003cone\u003e.",)"
            R"("inputSchema":{"type":"object","additionalProperties":false},"name":"alpha","outputSchema":)" +
                ok_schema + R"(,"title":"Alpha"},)"
                R"({"annotations":{"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false},)"
                R"("description":"Last.","inputSchema":{"type":"object","properties":{)"
                R"("content":{"type":"string","description":"the prompt or context to share"},)"
                R"x("ttl_minutes":{"type":"integer","description":"minutes until the share expires (min 1, default 1440 = 24h)"},)x"
                R"("burn_after_read":{"type":"boolean","description":"delete the share after its first read"}},)"
                R"("required":["content"],"additionalProperties":false},"name":"zeta","outputSchema":)" +
                ok_schema + R"(,"title":"Zeta"}],"ttlMs":0,"cacheScope":"public"}})");
}

// The tools capability follows from whether the server has any tools. With none, capabilities is
// an empty object.
TEST(Session, NoToolsNoCapability) {
  Server s({"bare", "", "0"}, "");
  Client c(s);
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{},"protocolVersion":"2024-11-05","serverInfo":{"name":"bare","version":"0"}}})");
}

TEST_F(SessionTest, ToolCalls) {
  const std::string ok = R"({"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true}})";
  const auto error_result = [](const std::string& text_json) {
    return R"({"content":[{"type":"text","text":)" + text_json + R"(}],"isError":true})";
  };
  const struct {
    // The rows go through the stages of a call in turn. Bad params or an unknown tool give a
    // JSON-RPC error; arguments that fail validation or decoding, and a failing handler, give a
    // result with isError, which a model can read and react to. Tool names match by exact letter
    // case, so "OK" is unknown.
    const char* params;  // nullptr: no "params"
    std::string result;  // the whole "result" or "error" member
  } cases[] = {
      {R"({"name":"nope"})", R"("error":{"code":-32602,"message":"unknown tool \"nope\""})"},
      {R"({"arguments":{}})", R"("error":{"code":-32602,"message":"unknown tool \"\""})"},
      {nullptr, R"("error":{"code":-32602,"message":"unknown tool \"\""})"},
      {R"({"name":"OK"})", R"("error":{"code":-32602,"message":"unknown tool \"OK\""})"},
      {R"([1])", R"("error":{"code":-32602,"message":"invalid params: json: cannot unmarshal array into object"})"},
      {R"({"name":5})",
       R"("error":{"code":-32602,"message":"invalid params: json: cannot unmarshal number 5 into field \"name\" of type string"})"},
      // Missing, null and empty arguments are all no arguments.
      {R"({"name":"ok"})", R"("result":)" + ok},
      {R"({"name":"ok","arguments":null})", R"("result":)" + ok},
      {R"({"name":"ok","arguments":{}})", R"("result":)" + ok},
      {R"({"name":"ok","arguments":{"x":1}})",
       R"("result":)" + error_result(R"("validating \"arguments\": validating root: unexpected additional properties [\"x\"]")")},
      {R"({"name":"ok","arguments":"x"})",
       R"("result":)" + error_result(R"("validating \"arguments\": unmarshaling arguments: json: cannot unmarshal string into object")")},
      {R"({"name":"ok","arguments":[1]})",
       R"("result":)" + error_result(R"("validating \"arguments\": unmarshaling arguments: json: cannot unmarshal array into object")")},
      {R"({"name":"share","arguments":{}})",
       R"("result":)" + error_result(R"("validating \"arguments\": validating root: required: missing properties: [\"content\"]")")},
      {R"({"name":"share","arguments":{"content":"hi","ttl_minutes":"60"}})",
       R"("result":)" + error_result(R"("validating \"arguments\": validating root: validating /properties/ttl_minutes: type: 60 has type \"string\", want \"integer\"")")},
      {R"({"name":"share","arguments":{"content":"hi","ttl":60}})",
       R"("result":)" + error_result(R"("validating \"arguments\": validating root: unexpected additional properties [\"ttl\"]")")},
      // Passes validation (a number without fraction), fails decoding.
      {R"({"name":"share","arguments":{"content":"hi","ttl_minutes":60.0}})",
       R"("result":)" + error_result(R"("json: cannot unmarshal number 60.0 into field \"ttl_minutes\" of type int64")")},
      {R"({"name":"share","arguments":{"content":"hi","ttl_minutes":60,"burn_after_read":true}})", R"("result":)" + ok},
      {R"({"name":"fail"})", R"("result":)" + error_result(R"("it broke \u003c\u0026\u003e")")},
      {R"({"name":"throws"})", R"("error":{"code":-32603,"message":"kaboom"})"},
      // Output keys in byte order at every level, classic escaping, empty
      // optional fields left out, lists never null.
      {R"({"name":"echo","arguments":{"text":"a<b>&c\u2028d\u2029","tags":["x"],"items":[{"name":"i","count":2}],"n":7,"flag":true}})",
       R"("result":{"content":[{"type":"text","text":"{\"flag\":true,\"items\":[{\"count\":2,\"name\":\"i\"}],\"n\":7,\"tags\":[\"x\"],\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028d\\u2029\"}"}],)"
       R"("structuredContent":{"flag":true,"items":[{"count":2,"name":"i"}],"n":7,"tags":["x"],"text":"a\u003cb\u003e\u0026c\u2028d\u2029"}})"},
      {R"({"name":"echo","arguments":{"text":"","tags":null,"items":null}})",
       R"("result":{"content":[{"type":"text","text":"{\"items\":[],\"tags\":[],\"text\":\"\"}"}],"structuredContent":{"items":[],"tags":[],"text":""}})"},
  };
  Client c(*server_);
  c.Initialize();
  for (const auto& k : cases) {
    const std::string params = k.params ? std::string(R"(,"params":)") + k.params : "";
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call")" + params + "}"),
              R"({"jsonrpc":"2.0","id":3,)" + k.result + "}")
        << (k.params ? k.params : "no params");
  }
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST_F(SessionTest, BatchesBeforeTheRevisionThatDroppedThem) {
  Client c(*server_);
  // Before any revision is agreed, and under 2025-03-26.
  EXPECT_EQ(c.Call(R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},)"
                   R"({"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"ping"}])"),
            R"([{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":true}},)"
            R"("instructions":"Use the tools.\nBe \u003cnice\u003e \u0026 kind.","protocolVersion":"2025-03-26",)"
            R"("serverInfo":{"name":"toy","title":"Toy Server","version":"1.2.3"}}},{"jsonrpc":"2.0","id":2,"result":{}}])");
  // The answers of a batch come as one array on one line, in the order of the requests. The tool
  // call runs on a pool thread and the ping needs none, yet the call's answer is first, so the
  // line is held until all of its parts are there.
  EXPECT_EQ(c.Call(R"([{"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"ok"}},)"
                   R"({"jsonrpc":"2.0","id":"p","method":"ping"}])"),
            R"([{"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true}}},)"
            R"({"jsonrpc":"2.0","id":"p","result":{}}])");
  // Notifications only: nothing to answer.
  c.SendLine(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST_F(SessionTest, BatchAfterTheRevisionThatDroppedThemEndsTheSession) {
  // The refusal is the status of Run itself and not an answer on the wire. Result is used without
  // closing the input, which shows that the server ends by its own decision, and the ping inside
  // the batch gets no answer.
  for (const std::string revision : {"2025-06-18", "2025-11-25"}) {
    Client c(*server_);
    c.Initialize(revision);
    c.SendLine(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
    EXPECT_EQ(ErrorText(c.Result()),
              "JSON-RPC batching is not supported in 2025-06-18 and later (request version: " + revision + ")");
    EXPECT_EQ(c.Line(), "<eof>");
  }
}

TEST_F(SessionTest, UnreadableInputEndsTheSession) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":[" + deep + "]}\n",
       "json: exceeded maximum nesting depth of 1000"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})"
       "\n",
       R"(jsonrpc: unsupported version "1.0")"},
      {R"({"id":1,"method":"ping"})"
       "\n",
       R"(jsonrpc: message has no "jsonrpc" member)"},
      {"[]\n", "jsonrpc: empty batch"},
      {ping, "json: missing line end after the last value"},
      {ping + " \n", "json: invalid character ' ' after top-level value"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", "json: unexpected end of input inside a value"},
  };
  // A new session for each row, since each row ends its session. In the first row the nesting adds
  // up to 1002: the message, the params array and the 1000 brackets in it. A complete ping without
  // a line end is refused too, because the end of input may have cut off a longer text.
  for (const auto& k : cases) {
    Client c(*server_);
    c.Send(k.input);
    EXPECT_EQ(ErrorText(c.Finish()), k.error) << k.input.substr(0, 60);
    EXPECT_EQ(c.Line(), "<eof>");  // nothing answered
  }
  // Malformed JSON: the parser's own message.
  Client c(*server_);
  c.SendLine("{\"jsonrpc\":\"2.0\",}");
  const std::string err = ErrorText(c.Finish());
  EXPECT_EQ(err.rfind("json: parse error", 0), 0u) << err;
}

TEST_F(SessionTest, NestingAndSizeAtTheirLimits) {
  Client c(*server_);
  // The message object is the first level.
  c.SendLine("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":" + std::string(999, '[') +
             std::string(999, ']') + "}");
  // 1 level for the message and 999 for the params make exactly the 1000 that are allowed.
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // 1,000,000 values: the message, its four members and the array are six.
  // The large lines take a while under the sanitizers.
  std::string zeros = "0";
  for (int i = 1; i < 999'994; ++i) zeros += ",0";
  // Near the limit on values but far from the one on size: 999,994 zeros and their commas take
  // about 2 MB.
  c.SendLine(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":[)" + zeros + "]}}");
  EXPECT_EQ(c.Line(60s), R"({"jsonrpc":"2.0","id":3,"result":{}})");

  const std::string head = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  // The padding fills up whatever head and tail leave, so the whole message, and not the padding
  // alone, has the limit's size. One more letter in the message after it goes over, and that ends
  // the session.
  const std::string largest = head + std::string(kMaxValueBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(largest.size(), 16777216u);
  c.SendLine(largest);
  EXPECT_EQ(c.Line(60s), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  c.SendLine(head + std::string(kMaxValueBytes - head.size() - tail.size() + 1, 'x') + tail);
  EXPECT_EQ(ErrorText(c.Result()), "json: value longer than 16777216 bytes");
}

TEST_F(SessionTest, TooManyValuesEndTheSessionBeforeTheValueEnds) {
  Client c(*server_);
  c.Initialize();
  // Parsed, 16 MiB of this would take about 1 GB. It is refused while it
  // arrives (it never ends here), so it is never parsed at all.
  std::string flood = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"x":[)";
  for (int i = 0; i < 2'000'000; ++i) flood += "{},";
  // The flood is 2,000,000 elements of three bytes, about 6 MB and well below the size limit, so
  // the count has to be what stops it. The server gives up partway; Send then finds the socket
  // closed and returns early, which is expected here.
  c.Send(flood);
  ASSERT_TRUE(c.Finished(10s));
  EXPECT_EQ(ErrorText(c.Result()), "json: value holds more than 1000000 values");
  EXPECT_EQ(c.Line(), "<eof>");
}

TEST_F(SessionTest, EndOfInputWaitsForCallsInFlight) {
  Client c(*server_);
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"gate"}})");
  c.CloseInput();
  // A negative check: for 300 ms the session must stay open although its input has ended, because
  // the gate call has not returned. A server that dropped running calls at the end of input would
  // be finished by then.
  EXPECT_FALSE(c.Finished(300ms));
  probe_->gate_open = true;
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true}}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  EXPECT_EQ(c.Line(), "<eof>");
}

TEST_F(SessionTest, CancelledCallIsAnsweredWhilePingsGoOn) {
  Client c(*server_);
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":"s1","method":"tools/call","params":{"name":"slow"}})");
  // Makes sure that the handler is running, so that the cancellation has to reach it through its
  // context. A call that is still queued would be answered by another path, without the handler.
  ASSERT_TRUE(WaitFor([&] { return probe_->slow_started == 1; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  }
  // A cancellation naming another id (1 is not "1") or no id changes nothing.
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  // This ping is answered with the next line, so the two cancellations before it, which name no
  // running call, produced no output and did not end "s1".
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":10,"method":"ping"})"), R"({"jsonrpc":"2.0","id":10,"result":{}})");
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s1","reason":"user"}})");
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":"s1","result":{"content":[{"type":"text","text":"context canceled"}],"isError":true}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST_F(SessionTest, SlowCallsNeverHoldUpLocalOnes) {
  Client c(*server_);
  c.Initialize();
  // More slow calls than their pool has threads: the rest wait in its queue.
  for (int i = 0; i < 40; ++i) {
    c.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":"tools/call","params":{"name":"slow"}})");
  }
  // By default 32 threads serve open-world tools, so 8 of the 40 calls stay queued. Reaching
  // exactly 32 also means that those threads are all taken when the local call is sent next.
  ASSERT_TRUE(WaitFor([&] { return probe_->slow_started == 32; }));
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ok"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true}}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // Gives a 33rd call the time to start if there were a thread for it; without the pause the check
  // could pass just because it came too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe_->slow_started.load(), 32);

  // Cancel the queued ones first: they are answered without ever running.
  for (int i = 39; i >= 0; --i) {
    c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(100 + i) +
               "}}");
  }
  std::set<std::string> answered;
  for (int i = 0; i < 40; ++i) {
    const Value v = Parse(c.Line());
    EXPECT_EQ(v["result"]["content"][0]["text"], "context canceled");
    // Answers of different threads may come in any order, so the ids are collected in a set. A
    // size of 40 after 40 lines means that each call was answered exactly once.
    answered.insert(v["id"].dump());
  }
  EXPECT_EQ(answered.size(), 40u);
  EXPECT_EQ(probe_->slow_started.load(), 32);
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST(Session, PipelinedCallsRunOnBoundedThreads) {
  auto probe = std::make_shared<Probe>();
  auto server = ToyServer(probe, {.local_threads = 3});
  Client c(*server);
  c.Initialize();
  constexpr int kCalls = 2000;
  // Sends from a second thread while this one reads. The answers to 2000 calls can fill the pipe;
  // if one thread first sent everything, the server could block on writing and stop reading, and
  // the send would then block as well.
  std::thread writer([&] {
    std::string all;
    for (int i = 0; i < kCalls; ++i) {
      all += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"t","tags":[],"items":[]}}})" "\n";
    }
    c.Send(all);
  });
  std::set<std::int64_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    const std::string line = c.Line();
    const Value v = Parse(line);
    ASSERT_EQ(v["result"]["structuredContent"]["text"], "t") << line;
    ids.insert(v["id"].get<std::int64_t>());
  }
  writer.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  // Three local threads, so at most three echo handlers may overlap. The check is an upper bound,
  // since how many really do overlap depends on the scheduler.
  EXPECT_LE(probe->echo_peak.load(), 3);
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// A pool without room answers at once rather than holding up the reader,
// and a call cancelled while it waits is answered at once and never runs.
TEST(Session, FullPoolAnswersBusyAndKeepsReading) {
  // Each call below costs its pool 101,600 bytes: room for four.
  const struct {
    const char* tool;
    Limits limits;
    // A pointer to a member, so that the same test can watch slow_started in one row and
    // gate_started in the other. The tools differ in their pool: "slow" uses the open-world
    // threads and "gate" the local ones, and each pool must keep its own bound.
    std::atomic<int> Probe::*started;
  } cases[] = {
      {"slow", {.open_world_threads = 2, .pool_bytes = 450'000}, &Probe::slow_started},
      {"gate", {.local_threads = 2, .pool_bytes = 450'000}, &Probe::gate_started},
  };
  // Makes the parsed params the main part of a call's cost: by the sums in the ParsedBytes table
  // they come to 100,576, and the 101,600 named above leaves 1,024 for the rest. Four calls take
  // 406,400 of the 450,000 and a fifth would need 508,000.
  const std::string pad(100'000, 'x');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    auto probe = std::make_shared<Probe>();
    auto server = ToyServer(probe, k.limits);
    Client c(*server);
    c.Initialize();
    const auto call = [&](int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
             k.tool + R"(","_meta":{"pad":")" + pad + R"("}}})";
    };
    const auto cancel = [&](int id) {
      c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
                 "}}");
    };
    const auto cancelled = [](int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"result":{"content":[{"type":"text","text":"context canceled"}],"isError":true}})";
    };
    // Two run and two wait: the pool is full.
    for (int id = 1; id <= 4; ++id) c.SendLine(call(id));
    // The .* operator binds more loosely than the leading star, so this reads the chosen counter
    // of *probe. Both threads must be busy before the next call is sent; otherwise it would not be
    // clear which calls run and which wait.
    ASSERT_TRUE(WaitFor([&] { return (*probe.*k.started) == 2; }));
    c.SendLine(call(5));
    // The limit of one second stands for "at once": none of the other calls can finish by itself,
    // so a server that waited for room would run into the timeout. The refusal is a tool result
    // with isError, not a JSON-RPC error.
    EXPECT_EQ(c.Line(1s),
              R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"server busy: too many calls in progress, try again"}],"isError":true}})");
    c.SendLine(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
    EXPECT_EQ(c.Line(1s), R"({"jsonrpc":"2.0","id":6,"result":{}})");
    // A waiting call, cancelled, is answered now and leaves room for another.
    cancel(3);
    EXPECT_EQ(c.Line(1s), cancelled(3));
    c.SendLine(call(7));
    c.SendLine(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
    // The ping's answer is the next line, so call 7 did not get the busy answer. It took the room
    // that call 3 gave back when it was cancelled.
    EXPECT_EQ(c.Line(1s), R"({"jsonrpc":"2.0","id":8,"result":{}})");
    cancel(7);
    cancel(4);
    // The two answers come in the order of the cancellations, 7 before 4, although 4 was sent
    // first. Each is written as its cancellation is read and not when the queue gets to it.
    EXPECT_EQ(c.Line(1s), cancelled(7));
    EXPECT_EQ(c.Line(1s), cancelled(4));
    // The running ones end as their tools do.
    cancel(1);
    cancel(2);
    probe->gate_open = true;
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) ids.insert(Parse(c.Line())["id"].dump());
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(ErrorText(c.Finish()), "<success>");
    EXPECT_EQ(c.Line(), "<eof>");
    // Still the two calls from the start: 3, 4 and 7 were withdrawn while they waited and 5 was
    // never accepted.
    EXPECT_EQ((*probe.*k.started).load(), 2);
  }
}

// A result is measured as written, with its text written twice; one just
// over the bound is answered with an error result and the session goes on.
TEST(Session, ResultSizeBound) {
  const auto call = [](const std::string& text_json) {
    return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"tags":[],"items":[],"text":)" + text_json +
           "}}}";
  };
  const std::string head = R"({"jsonrpc":"2.0","id":3,"result":)";
  // One character as JSON, and the bytes one more of it adds to a result:
  // its bytes twice when written raw in both copies, 13 for "<"
  // (\u003c, then \\u003c in the text item) and control characters, C1
  // controls and U+2028 included, whatever their length in UTF-8.
  const struct {
    std::string text;
    std::size_t step;
  } cases[] = {
      {R"("a")", 2},        {R"("\u00e9")", 4},  {R"("<")", 13},      {R"(">")", 13},
      {R"("&")", 13},       {R"("\u0001")", 13}, {R"("\u007f")", 13}, {R"("\u0085")", 13},
      {R"("\u2028")", 13},  {R"("\"")", 6},      {R"("\\")", 6},      {R"("\n")", 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto parsed = Parse(k.text);
    const std::string once = parsed.get<std::string>();
    // Two copies of the character against one, so that the difference in size is exactly what one
    // more of it costs. For a quote that is \" in the object and \\\" in the text item, 2 + 4 = 6.
    std::string twice = once + once;
    const auto bytes = [&](const std::string& text) {
      Echo e;
      e.text = text;
      return CallResultBytes(EchoRecord().Encode(e));
    };
    EXPECT_EQ(bytes(twice) - bytes(once), k.step);

    auto server = ToyServer(std::make_shared<Probe>());
    Client c(*server);
    c.Initialize();
    // The text goes back through a JSON writer to become a valid string for the request, whatever
    // characters it holds.
    const std::string answer = c.Call(call(base::JsonCompact(base::Json(twice))));
    ASSERT_TRUE(answer.starts_with(head)) << answer;
    // What is left of the line is the result itself: the head in front and the final brace of the
    // message are taken off. The measure from CallResultBytes must equal this count from the wire,
    // because the server has to decide on the size before it sends anything.
    const std::size_t n = answer.size() - head.size() - 1;
    EXPECT_EQ(bytes(twice), n) << answer;
    EXPECT_EQ(ErrorText(c.Finish()), "<success>");

    // At the bound and one byte over it.
    for (const std::size_t max : {n, n - 1}) {
      // The two rounds use n and n - 1 as the bound. With n the answer is the same as from the
      // server without a special bound, so the limit is inclusive; with n - 1 the result is
      // replaced by a short error that gives both numbers.
      auto bounded = ToyServer(std::make_shared<Probe>(), Limits{.max_result_bytes = max});
      Client b(*bounded);
      b.Initialize();
      const std::string got = b.Call(call(base::JsonCompact(base::Json(twice))));
      if (max == n) {
        EXPECT_EQ(got, answer);
      } else {
        EXPECT_EQ(got, head + R"({"content":[{"type":"text","text":"the result of echo takes )" + std::to_string(n) +
                           " bytes, more than the " + std::to_string(max) +
                           R"( bytes one tool result may carry, so it was not sent"}],"isError":true}})");
      }
      EXPECT_EQ(b.Call(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
      EXPECT_EQ(ErrorText(b.Finish()), "<success>");
    }
  }
  // The default is 8 MiB, 8,388,608 bytes, counting both copies of the output.
  EXPECT_EQ(Limits{}.max_result_bytes, std::size_t{8} << 20);
}

// ---------------------------------------------------------------------------
// The stateless revision: requests that carry their revision in "_meta".

const std::string kRequestMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}})";

// `params` are the members besides "_meta", if any.
std::string Stateless(const std::string& id, const std::string& method, const std::string& params = "") {
  // The id is JSON text, so a string id has to be passed with its quotes: "\"s1\"" and not "s1".
  // "_meta" is put last in the params, and a comma is added when other members go before it.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + kRequestMeta + "}}";
}

// What every result of the revision ends with: "Servers implementing this
// protocol version MUST include [resultType]", and SHOULD name themselves
// in each result's _meta.
const std::string kToyTail =
    R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"toy","title":"Toy Server","version":"1.2.3"}})";
// Uses kToyTail, which has to be defined above it: strings at namespace scope in one source file
// are set up in the order of their definitions, and a later one would not be built yet.
const std::string kToyOk =
    R"({"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true},)" + kToyTail + "}";
// Newest first, with the stateless revision at the head. Discovery and the refusal of an unknown
// revision both list it in this form.
const std::string kSupported = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";

// The cancellation as a stateless client sends it, with the revision in its own "_meta". As with
// Stateless, the id is JSON text and a string needs its quotes.
std::string Cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "," + kRequestMeta + "}}";
}

TEST_F(SessionTest, StatelessDiscoverFirst) {
  Client c(*server_);
  // The first message of the session and no "initialize" before it, which the handshake's rules
  // would refuse. The "_meta" of the request is what makes it acceptable.
  const std::string discovered = c.Call(Stateless("1", "server/discover"));
  EXPECT_EQ(discovered,
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":true}},)"
            R"("instructions":"Use the tools.\nBe \u003cnice\u003e \u0026 kind.","supportedVersions":)" +
                kSupported + R"(,"ttlMs":3600000,"cacheScope":"public",)" + kToyTail + "}}");
  // No handshake, before or after.
  EXPECT_EQ(c.Call(Stateless("2", "tools/call", R"("name":"ok")")), R"({"jsonrpc":"2.0","id":2,"result":)" + kToyOk + "}");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");

  // The same identity, capabilities and instructions as "initialize" gives.
  Client h(*server_);
  const Value init = Parse(h.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"))["result"];
  // Compares parsed values instead of text, since the two results hold these parts in different
  // places: the server's identity is "serverInfo" in one and sits inside "_meta" in the other.
  const Value disc = Parse(discovered)["result"];
  EXPECT_EQ(disc["capabilities"], init["capabilities"]);
  EXPECT_EQ(disc["instructions"], init["instructions"]);
  EXPECT_EQ(disc["_meta"]["io.modelcontextprotocol/serverInfo"], init["serverInfo"]);
}

TEST(Session, StatelessToolsListMatchesTheHandshakes) {
  Server s({"toy", "", "1"}, "");
  s.AddTool<Share, Ok>({"zeta", "Zeta", "Last.", {.destructive_hint = true, .open_world_hint = false}}, ShareRecord(),
                       OkRecord(), [](const base::Context&, const Share&) -> base::Result<Ok> { return Ok{}; });
  s.AddTool<Empty, Ok>({"alpha", "Alpha", "First.", {.read_only_hint = true}}, EmptyRecord(), OkRecord(),
                       [](const base::Context&, const Empty&) -> base::Result<Ok> { return Ok{}; });
  Client c(s);
  const std::string ok_schema =
      R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"],"additionalProperties":false})";
  const std::string listed = c.Call(Stateless(R"("l")", "tools/list"));
  EXPECT_EQ(listed,
            R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)"
            R"({"annotations":{"idempotentHint":false,"readOnlyHint":true},"description":"First.",)"
            R"("inputSchema":{"type":"object","additionalProperties":false},"name":"alpha","outputSchema":)" +
                ok_schema + R"(,"title":"Alpha"},)"
                R"({"annotations":{"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
                R"("description":"Last.","inputSchema":{"type":"object","properties":{)"
                R"("content":{"type":"string","description":"the prompt or context to share"},)"
                R"x("ttl_minutes":{"type":"integer","description":"minutes until the share expires (min 1, default 1440 = 24h)"},)x"
                R"("burn_after_read":{"type":"boolean","description":"delete the share after its first read"}},)"
                R"("required":["content"],"additionalProperties":false},"name":"zeta","outputSchema":)" +
                ok_schema + R"(,"title":"Zeta"}],"ttlMs":3600000,"cacheScope":"public","resultType":"complete",)"
                R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"toy","version":"1"}}}})");
  c.Initialize();
  // Compares just the list of tools. The rest differs by design: the stateless result has a ttlMs
  // of 3600000, where the handshake's has 0, and it also carries resultType and "_meta".
  EXPECT_EQ(Parse(listed)["result"]["tools"],
            Parse(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"))["result"]["tools"]);
}

// A call is answered as in the handshake era, its results marked complete
// and signed with the server's identity; JSON-RPC errors stay as they are.
TEST_F(SessionTest, StatelessToolCalls) {
  const auto error_result = [](const std::string& text_json) {
    return R"({"content":[{"type":"text","text":)" + text_json + R"(}],"isError":true,)" + kToyTail + "}";
  };
  const struct {
    std::string params;
    std::string answer;  // the whole "result" or "error" member
  } cases[] = {
      {R"("name":"ok")", R"("result":)" + kToyOk},
      {R"("name":"ok","arguments":null)", R"("result":)" + kToyOk},
      {R"("name":"fail")", R"("result":)" + error_result(R"("it broke \u003c\u0026\u003e")")},
      {R"("name":"ok","arguments":{"x":1})",
       R"("result":)" + error_result(R"("validating \"arguments\": validating root: unexpected additional properties [\"x\"]")")},
      {R"("name":"echo","arguments":{"text":"<","tags":[],"items":[]})",
       R"("result":{"content":[{"type":"text","text":"{\"items\":[],\"tags\":[],\"text\":\"\\u003c\"}"}],)"
       R"("structuredContent":{"items":[],"tags":[],"text":"\u003c"},)" + kToyTail + "}"},
      {R"("name":"nope")", R"("error":{"code":-32602,"message":"unknown tool \"nope\""})"},
      {"", R"("error":{"code":-32602,"message":"unknown tool \"\""})"},
      {R"("name":"throws")", R"("error":{"code":-32603,"message":"kaboom"})"},
  };
  Client c(*server_);
  // With empty params the request still has its "_meta" but names no tool, which gives the unknown
  // tool "". Every request carries its own revision, so no row depends on the one before.
  for (const auto& k : cases) {
    EXPECT_EQ(c.Call(Stateless("3", "tools/call", k.params)), R"({"jsonrpc":"2.0","id":3,)" + k.answer + "}") << k.params;
  }
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// "If the server does not implement the requested version ... it MUST
// respond with an UnsupportedProtocolVersionError listing the versions it
// does support"; the stream goes on.
TEST_F(SessionTest, UnsupportedRevision) {
  const struct {
    std::string meta;
    std::string requested;
  } cases[] = {
      {R"({"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}})", "1900-01-01"},
      // Served, but only after a handshake.
      {R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}})", "2025-11-25"},
      // A later revision may not need the capabilities key.
      {R"({"io.modelcontextprotocol/protocolVersion":"2027-03-01"})", "2027-03-01"},
  };
  Client c(*server_);
  for (const auto& k : cases) {
    // The revision is judged before the method: even "ping", which a handshake session would
    // answer, gets the same error. The params name "gate" so that a call that slipped through
    // would show up in gate_started, which is checked at the end.
    for (const std::string method : {"server/discover", "tools/call", "ping"}) {
      EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":"u","method":")" + method + R"(","params":{"name":"gate","_meta":)" +
                       k.meta + "}}"),
                R"({"jsonrpc":"2.0","id":"u","error":{"code":-32022,"message":"Unsupported protocol version",)"
                R"("data":{"supported":)" + kSupported + R"(,"requested":")" + k.requested + R"("}}})")
          << method << " " << k.meta;
    }
  }
  EXPECT_EQ(c.Call(Stateless("1", "tools/call", R"("name":"ok")")), R"({"jsonrpc":"2.0","id":1,"result":)" + kToyOk + "}");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  EXPECT_EQ(probe_->gate_started.load(), 0);
}

// "A request missing any required field is malformed; the server MUST
// reject it with JSON-RPC error code -32602 (Invalid params)."
TEST_F(SessionTest, PartialMetaIsRefused) {
  const struct {
    std::string meta;
    std::string message;
  } cases[] = {
      {R"({"io.modelcontextprotocol/clientCapabilities":{}})",
       R"(invalid params: _meta lacks \"io.modelcontextprotocol/protocolVersion\")"},
      {R"({"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}})",
       R"(invalid params: _meta lacks \"io.modelcontextprotocol/protocolVersion\")"},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})",
       R"(invalid params: _meta lacks \"io.modelcontextprotocol/clientCapabilities\")"},
      {R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":null})",
       R"(invalid params: json: cannot unmarshal null into field \"_meta.io.modelcontextprotocol/clientCapabilities\" of type object)"},
      {R"({"io.modelcontextprotocol/protocolVersion":7,"io.modelcontextprotocol/clientCapabilities":{}})",
       R"(invalid params: json: cannot unmarshal number 7 into field \"_meta.io.modelcontextprotocol/protocolVersion\" of type string)"},
  };
  Client c(*server_);
  c.Initialize();  // a handshake on the stream lends a stateless request nothing
  for (const auto& k : cases) {
    // Two methods per row, one of which takes no tool name, to show that the check belongs to the
    // request as a whole. The expected messages are pieces of JSON text, hence the escaped quotes
    // in them.
    for (const std::string method : {"server/discover", "tools/call"}) {
      EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":4,"method":")" + method + R"(","params":{"name":"gate","_meta":)" +
                       k.meta + "}}"),
                R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":")" + k.message + R"("}})")
          << method << " " << k.meta;
    }
  }
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  EXPECT_EQ(probe_->gate_started.load(), 0);
}

// The revision removed "ping", "logging/setLevel", "resources/subscribe"
// and the handshake's own methods; methods behind a capability the server
// does not declare are "method not found" too.
TEST(Session, StatelessMethodsItDoesNotServe) {
  auto probe = std::make_shared<Probe>();
  auto toy = ToyServer(probe);
  // A server without tools. It knows the discovery request but answers tools/list and tools/call
  // with "not found", as the capability they belong to is not declared.
  Server bare({"bare", "", "0"}, "");
  const auto not_found = [](const std::string& method) {
    return R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method \")" + method + R"(\" not found"}})";
  };
  Client c(*toy);
  Client b(bare);
  for (const std::string method : {"initialize", "ping", "logging/setLevel", "resources/subscribe", "resources/list",
                                   "resources/read", "prompts/list", "prompts/get", "completion/complete",
                                   "notifications/initialized", "tasks/get", "nope"}) {
    EXPECT_EQ(c.Call(Stateless("5", method)), not_found(method));
    EXPECT_EQ(b.Call(Stateless("5", method)), not_found(method));
  }
  EXPECT_EQ(b.Call(Stateless("5", "tools/list")), not_found("tools/list"));
  EXPECT_EQ(b.Call(Stateless("5", "tools/call", R"("name":"ok")")), not_found("tools/call"));
  EXPECT_EQ(b.Call(Stateless("6", "server/discover")),
            R"({"jsonrpc":"2.0","id":6,"result":{"capabilities":{},"supportedVersions":)" + kSupported +
                R"(,"ttlMs":3600000,"cacheScope":"public","resultType":"complete",)"
                R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"bare","version":"0"}}}})");
  // Batching is gone too.
  EXPECT_EQ(c.Call("[" + Stateless("7", "server/discover") + "]"),
            R"([{"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"JSON-RPC batching is not supported in 2026-07-28"}}])");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  EXPECT_EQ(ErrorText(b.Finish()), "<success>");
}

// stdio: "Servers SHOULD stop work on a cancelled request as soon as
// practical and MUST NOT send any further messages for it."
TEST(Session, CancelledStatelessCallGetsNoAnswer) {
  auto probe = std::make_shared<Probe>();
  // One thread is enough to have both kinds of call at hand: s1 runs and s2 can do nothing but
  // wait behind it.
  auto server = ToyServer(probe, {.open_world_threads = 1});
  Client c(*server);
  // Like a relay that never answers: one call runs until cancelled, the
  // next waits for its thread.
  c.SendLine(Stateless(R"("s1")", "tools/call", R"("name":"slow")"));
  ASSERT_TRUE(WaitFor([&] { return probe->slow_started == 1; }));
  c.SendLine(Stateless(R"("s2")", "tools/call", R"("name":"slow")"));
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  // s2 goes first. Cancelling s1 before it would free the single thread, which might then start s2
  // and spoil the count checked at the end.
  c.SendLine(Cancel(R"("s2")"));
  c.SendLine(Cancel(R"("s1")"));
  // The next lines answer what follows; nothing for s1 or s2 comes first.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":10,"method":"ping"})"), R"({"jsonrpc":"2.0","id":10,"result":{}})");
  EXPECT_EQ(c.Call(Stateless("11", "tools/call", R"("name":"ok")")), R"({"jsonrpc":"2.0","id":11,"result":)" + kToyOk + "}");
  c.Initialize();
  // The same stream still answers handshake calls in their own form, without resultType or
  // "_meta", after stateless calls have been cancelled on it.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"ok"}})"),
            R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}],"structuredContent":{"ok":true}}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  EXPECT_EQ(c.Line(), "<eof>");
  EXPECT_EQ(probe->slow_started.load(), 1);  // s2 never ran
}

// "The server MUST send notifications/subscriptions/acknowledged as the
// first message carrying the subscription's ID"; what it does not support
// is left out of the acknowledged filter. A cancelled stream gets nothing
// more; one still open at shutdown gets the empty result of a graceful end.
TEST_F(SessionTest, StatelessSubscriptions) {
  Client c(*server_);
  // The line that comes back is the acknowledgement, not a response: a subscription gets its
  // result when it ends. Of the three things asked for, just toolsListChanged is confirmed. The
  // subscription's id is the request's id with its type kept, "L1" here and the number 2 below.
  EXPECT_EQ(c.Call(Stateless(R"("L1")", "subscriptions/listen",
                             R"("notifications":{"toolsListChanged":true,"promptsListChanged":true,"resourceSubscriptions":["file:///x"]})")),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":"L1"},"notifications":{"toolsListChanged":true}}})");
  EXPECT_EQ(c.Call(Stateless("2", "subscriptions/listen", R"("notifications":{"toolsListChanged":false})")),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":)"
            R"({"_meta":{"io.modelcontextprotocol/subscriptionId":2},"notifications":{}}})");
  EXPECT_EQ(c.Call(Stateless("3", "subscriptions/listen")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: missing \"notifications\""}})");
  EXPECT_EQ(c.Call(Stateless("3", "subscriptions/listen", R"("notifications":[])")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params: json: cannot unmarshal array into field \"notifications\" of type object"}})");
  c.SendLine(Cancel(R"("L1")"));
  // The answer to the ping comes next, so the cancelled subscription L1 produced no closing line.
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  c.CloseInput();
  // With the input closed, subscription 2 is the one still open and gets its final result. L1 must
  // not appear here, which the end of the stream right after confirms.
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":2,"result":{"resultType":"complete","_meta":{"io.modelcontextprotocol/subscriptionId":2,)"
                      R"("io.modelcontextprotocol/serverInfo":{"name":"toy","title":"Toy Server","version":"1.2.3"}}}})");
  EXPECT_EQ(c.Line(), "<eof>");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// Both eras on one stream, each answered exactly as in a process that saw
// only its own: "Servers MUST NOT rely on prior requests over the same
// connection to establish context", and an "initialize" scopes the
// handshake's semantics to the handshake's requests.
TEST_F(SessionTest, BothErasInterleavedAsIfAlone) {
  const std::vector<std::string> handshake = {
      R"({"jsonrpc":"2.0","id":"h1","method":"tools/call","params":{"name":"ok"}})",
      R"({"jsonrpc":"2.0","id":"h2","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
      R"({"jsonrpc":"2.0","id":"h3","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":"h4","method":"tools/call","params":{"name":"echo","arguments":{"text":"x","tags":[],"items":[]}}})",
      R"({"jsonrpc":"2.0","id":"h5","method":"ping"})",
      R"({"jsonrpc":"2.0","id":"h6","method":"server/discover"})",
      R"({"jsonrpc":"2.0","id":"h7","method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
  };
  const std::vector<std::string> stateless = {
      Stateless(R"("s1")", "tools/call", R"("name":"ok")"),
      Stateless(R"("s2")", "server/discover"),
      Stateless(R"("s3")", "tools/list"),
      Stateless(R"("s4")", "ping"),
      Stateless(R"("s5")", "initialize", R"("protocolVersion":"2026-07-28")"),
      "[" + Stateless(R"("s6")", "server/discover") + "]",
      Stateless(R"("s7")", "tools/call", R"("name":"echo","arguments":{"text":"y","tags":[],"items":[]})"),
  };
  // Each run opens a client, and so a session, of its own; nothing can carry over from one run to
  // the next. Lines are sent one at a time with Call, which pairs each answer with its request by
  // position.
  const auto run = [&](const std::vector<std::string>& lines) {
    Client c(*server_);
    std::vector<std::string> answers;
    for (const auto& l : lines) answers.push_back(c.Call(l));
    EXPECT_EQ(ErrorText(c.Finish()), "<success>");
    return answers;
  };
  const auto alone_h = run(handshake);
  const auto alone_s = run(stateless);
  std::vector<std::string> mixed;
  // Puts the stateless line i at 2i and the handshake line i at 2i + 1, so both lists need the
  // same length. For the seven pairs that gives 14 lines; the batch s6, with i = 5, lands at index
  // 10, well after h2 has agreed on a revision at index 3.
  for (std::size_t i = 0; i < handshake.size(); ++i) {
    mixed.push_back(stateless[i]);
    mixed.push_back(handshake[i]);
  }
  const auto both = run(mixed);
  ASSERT_EQ(both.size(), 2 * handshake.size());
  for (std::size_t i = 0; i < handshake.size(); ++i) {
    // The stateless half must not notice the handshake, and the line below checks the reverse. h1
    // is still refused as too early although s1 was answered just before it, and h2 is still the
    // first "initialize" although a stateless one may stand near it.
    EXPECT_EQ(both[2 * i], alone_s[i]) << stateless[i];
    EXPECT_EQ(both[2 * i + 1], alone_h[i]) << handshake[i];
  }
  // A few of them, to show what "alone" is.
  EXPECT_EQ(alone_h[0], R"({"jsonrpc":"2.0","id":"h1","error":{"code":-32600,"message":"method \"tools/call\" is invalid during session initialization"}})");
  EXPECT_EQ(alone_h[5], R"({"jsonrpc":"2.0","id":"h6","error":{"code":-32601,"message":"method \"server/discover\" not found"}})");
  EXPECT_EQ(alone_h[6], R"({"jsonrpc":"2.0","id":"h7","error":{"code":-32600,"message":"duplicate \"initialize\" received"}})");
  EXPECT_EQ(alone_s[0], R"({"jsonrpc":"2.0","id":"s1","result":)" + kToyOk + "}");
  EXPECT_EQ(alone_s[3], R"({"jsonrpc":"2.0","id":"s4","error":{"code":-32601,"message":"method \"ping\" not found"}})");
  // With the revision in its _meta, "initialize" is a removed method and
  // opens no handshake (h1 and h7 show it).
  EXPECT_EQ(alone_s[4], R"({"jsonrpc":"2.0","id":"s5","error":{"code":-32601,"message":"method \"initialize\" not found"}})");
  // After a handshake that dropped batching, a batch of stateless requests
  // is still answered as the stateless revision answers batches.
  EXPECT_EQ(both[10], R"([{"jsonrpc":"2.0","id":"s6","error":{"code":-32600,"message":"JSON-RPC batching is not supported in 2026-07-28"}}])");
}

// ---------------------------------------------------------------------------
// What a running call asks of its session: progress and the client's roots.

struct Steps {
  // The number of steps, or for racing the number of reports made by each of the two threads.
  std::int64_t n = 0;
  bool racing = false;
};
struct Sent {
  // How many times Progress returned true. The tests compare it with the notifications they have
  // read, so a report that claims to be sent but is not, or the reverse, shows up.
  std::int64_t sent = 0;
};
struct RootItem {
  std::string uri;
  std::string name;
};
struct RootList {
  std::vector<RootItem> roots;
};

const Record<Steps>& StepsRecord() {
  static const auto r = Record<Steps>().Field(&Steps::n, "n").Optional(&Steps::racing, "racing");
  return r;
}
const Record<Sent>& SentRecord() {
  static const auto r = Record<Sent>().Field(&Sent::sent, "sent");
  return r;
}
const Record<RootList>& RootListRecord() {
  // A static as well, so that it lives as long as the list's record, which is built from it on the
  // next line. "name" is optional because a client may leave it out; it is then also absent from
  // the output.
  static const auto item = Record<RootItem>().Field(&RootItem::uri, "uri").Optional(&RootItem::name, "name");
  static const auto r = Record<RootList>().Field(&RootList::roots, "roots", item);
  return r;
}

// steps: n steps of a half each out of n/2, each reported once and then
// again (which must be refused, as it does not rise); "racing" has two
// threads report rising counts at once instead. roots: the client's roots,
// or the error, marked when it is kNoRoots. held: reports once, waits for
// cancellation, then tries again.
std::unique_ptr<Server> CallServer(const std::shared_ptr<Probe>& probe, Limits limits = {}) {
  auto s = std::make_unique<Server>(Implementation{"calls", "", "1"}, "", limits);
  s->AddTool<Steps, Sent>({"steps", "", "", {}}, StepsRecord(), SentRecord(),
                          [](const base::Context&, const Steps& in, Call& call) -> base::Result<Sent> {
                            // Atomic because in the racing case two threads add to it. Progress
                            // gives a bool, so each accepted report adds 1 and each refused one 0.
                            std::atomic<std::int64_t> sent{0};
                            if (in.racing) {
                              std::atomic<std::int64_t> next{0};
                              const auto report = [&] {
                                // The shared counter hands out each number once, from 1 to 2n.
                                // Taking a number and reporting it are two steps, so a thread may
                                // come with 7 after the other has reported 8; that report is
                                // refused, and the total may thus be below 2n.
                                for (std::int64_t i = 0; i < in.n; ++i) sent += call.Progress(double(++next));
                              };
                              std::thread a(report), b(report);
                              a.join();
                              b.join();
                              return Sent{sent};
                            }
                            for (std::int64_t i = 1; i <= in.n; ++i) {
                              const std::string message = "step " + std::to_string(i);
                              // Reports i/2 of n/2, so that fractions get tested: for n = 2 that
                              // is 0.5 and then 1, both of 1. The identical call after it has to
                              // return false, which makes the total n and not 2n.
                              sent += call.Progress(i / 2.0, in.n / 2.0, message);
                              sent += call.Progress(i / 2.0, in.n / 2.0, message);
                            }
                            return Sent{sent};
                          });
  s->AddTool<Empty, RootList>({"roots", "", "", {}}, EmptyRecord(), RootListRecord(),
                              [](const base::Context& ctx, const Empty&, Call& call) -> base::Result<RootList> {
                                auto roots = call.Roots(ctx);
                                if (!roots) {
                                  // Marks the case of a client without roots in the text, so a
                                  // test can see that the handler was able to tell it from a
                                  // failed request, whose error is passed on unchanged.
                                  if (roots.error().Is(kNoRoots)) return base::Fail("[no roots] " + roots.error().message());
                                  return std::unexpected(roots.error());
                                }
                                RootList out;
                                for (const auto& r : *roots) out.roots.push_back({r.uri, r.name});
                                return out;
                              });
  s->AddTool<Empty, Sent>({"held", "", "", {}}, EmptyRecord(), SentRecord(),
                          [probe](const base::Context& ctx, const Empty&, Call& call) -> base::Result<Sent> {
                            // Reports before it counts itself as started. A test that has seen
                            // gate_started rise therefore knows that the first report was made
                            // before the cancellation.
                            Sent out{call.Progress(1)};
                            ++probe->gate_started;
                            while (!ctx.Err()) std::this_thread::sleep_for(1ms);
                            if (call.Progress(2)) ++probe->echo_running;  // must not happen
                            // Returns a normal result even though it was cancelled. The handshake
                            // client then gets {"sent":1} and not an error, which shows that the
                            // handler's own outcome is what is answered.
                            return out;
                          });
  return s;
}

std::string InitializeWith(const std::string& revision, const std::string& capabilities) {
  // The capabilities are JSON text put in as they are, so a test can also send shapes that are not
  // valid, such as {"roots":true}.
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" + revision +
         R"(","capabilities":)" + capabilities + R"(,"clientInfo":{"name":"t","version":"1"}}})";
}

std::string ToolCall(const std::string& id, const std::string& name, const std::string& more = "") {
  // "more" is the text of further params members without a comma in front, for example "arguments"
  // and "_meta".
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + name + "\"" +
         (more.empty() ? "" : ",") + more + "}}";
}

// A stateless request with `members` put first into its "_meta".
std::string WithMeta(std::string request, const std::string& members) {
  const std::string meta = R"("_meta":{)";
  // Inserts right behind the opening brace of "_meta" and adds the comma, which is valid since the
  // meta from Stateless is never empty. The request has to contain that opening text exactly.
  request.insert(request.find(meta) + meta.size(), members + ",");
  return request;
}

std::string SentAnswer(const std::string& id, int sent) {
  // The count appears twice, once inside the JSON text of the content item and once in the
  // structured part, as in every successful tool result here.
  const std::string n = std::to_string(sent);
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":"{\"sent\":)" + n +
         R"(}"}],"structuredContent":{"sent":)" + n + "}}}";
}

std::string ErrorAnswer(const std::string& id, const std::string& text_json) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":)" + text_json +
         R"(}],"isError":true}})";
}

// "The value of this parameter is an opaque token that will be attached to
// any subsequent notifications": string or number, as the client wrote it.
TEST(CallProgress, TokenEchoedAsSent) {
  const struct {
    const char* token;  // as sent
    const char* echo;   // as written back
  } cases[] = {
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("7")", R"("7")"},
      {"7", "7"},
      {"0", "0"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {R"("<&>\u2028")", R"("\u003c\u0026\u003e\u2028")"},
  };
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  ASSERT_EQ(c.Call(InitializeWith("2025-06-18", "{}")).find("error"), std::string::npos);
  for (const auto& k : cases) {
    // Two steps give two accepted reports. The numbers 7 and "7" are separate rows, since a client
    // compares the token with its own and a changed type would no longer match. Numbers are
    // written in their shortest form: a progress of 1.0 reads 1.
    c.SendLine(ToolCall("1", "steps", std::string(R"("arguments":{"n":2},"_meta":{"progressToken":)") + k.token + "}"));
    const std::string head = std::string(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)") + k.echo;
    EXPECT_EQ(c.Line(), head + R"(,"progress":0.5,"total":1,"message":"step 1"}})") << k.token;
    EXPECT_EQ(c.Line(), head + R"(,"progress":1,"total":1,"message":"step 2"}})") << k.token;
    EXPECT_EQ(c.Line(), SentAnswer("1", 2)) << k.token;
  }
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// No token, no notifications: Progress says so and writes nothing; the
// first line after the call is its answer.
TEST(CallProgress, NoneWithoutAToken) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  c.Initialize("2025-11-25");
  for (const std::string more : {R"("arguments":{"n":3})", R"("arguments":{"n":3},"_meta":{})",
                                 R"("arguments":{"n":3},"_meta":{"progressToken":null})",
                                 R"("arguments":{"n":3},"_meta":{"progressToken":true})",
                                 R"("arguments":{"n":3},"_meta":{"progressToken":{"a":1}})",
                                 R"("arguments":{"n":3},"_meta":{"progresstoken":1})",
                                 R"("arguments":{"n":3},"_meta":[1])"}) {
    // Rows with a token of the wrong kind, a misspelt key or a "_meta" that is a list must run
    // like a call without a token, not fail. The total of 0 shows that the handler is told that
    // nothing was sent.
    EXPECT_EQ(c.Call(ToolCall("2", "steps", more)), SentAnswer("2", 0)) << more;
  }
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// The message came with 2025-03-26; the stateless revision has it, and
// its progress notifications carry no subscription id.
TEST(CallProgress, MessageOnlyWhereTheRevisionHasIt) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  for (const std::string revision : {"2024-11-05", "2025-03-26"}) {
    Client c(*server);
    ASSERT_EQ(c.Call(InitializeWith(revision, "{}")).find("error"), std::string::npos);
    c.SendLine(ToolCall("3", "steps", R"("arguments":{"n":1},"_meta":{"progressToken":"t"})"));
    // The handler passes the same message in both sessions. Leaving it out for 2024-11-05 is the
    // server's doing, and the report itself is still sent and counted.
    EXPECT_EQ(c.Line(), revision == "2024-11-05"
                            ? R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":0.5,"total":0.5}})"
                            : R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":0.5,"total":0.5,"message":"step 1"}})")
        << revision;
    EXPECT_EQ(c.Line(), SentAnswer("3", 1));
  }
  Client c(*server);
  // No handshake on this client: the revision in the request's own "_meta" decides that a message
  // may be sent. The token shares that "_meta" with the revision.
  c.SendLine(WithMeta(Stateless("4", "tools/call", R"("name":"steps","arguments":{"n":1})"), R"("progressToken":99)"));
  EXPECT_EQ(c.Line(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":99,"progress":0.5,"total":0.5,"message":"step 1"}})");
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"sent\":1}"}],)"
                      R"("structuredContent":{"sent":1},"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"calls","version":"1"}}}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// Two threads of one call report at once: every notification is a whole
// line, each rises above the one before, all come before the answer, and
// as many were written as Progress said.
TEST(CallProgress, ConcurrentReportsStayWholeAndInOrder) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  c.Initialize();
  c.SendLine(ToolCall("5", "steps", R"("arguments":{"n":300,"racing":true},"_meta":{"progressToken":"r"})"));
  double last = 0;
  int notes = 0;
  for (;;) {
    const std::string line = c.Line();
    ASSERT_NE(line, "<timeout>");
    const Value v = Parse(line);
    // A notification has no id, so the first line with one is the answer to the call. By then all
    // reports must have been read, which is why the count is compared here.
    if (v.contains("id")) {
      EXPECT_EQ(v["result"]["structuredContent"]["sent"], notes) << line;
      break;
    }
    ASSERT_EQ(v["method"], "notifications/progress") << line;
    EXPECT_EQ(v["params"]["progressToken"], "r");
    // Strictly greater, starting from 0. Two reports written in the wrong order, or one value
    // written twice, would fail. Parsing each line also catches two notifications that got mixed
    // into one another.
    EXPECT_GT(v["params"]["progress"].get<double>(), last) << line;
    last = v["params"]["progress"].get<double>();
    ++notes;
  }
  EXPECT_GT(notes, 0);
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// Once a call is cancelled nothing more is reported for it; the
// handshake's call is answered, the stateless one not at all.
TEST(CallProgress, NoneAfterCancellation) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  c.Initialize();
  c.SendLine(ToolCall("7", "held", R"("_meta":{"progressToken":"h"})"));
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"h","progress":1}})");
  ASSERT_TRUE(WaitFor([&] { return probe->gate_started == 1; }));
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  // A total of 1 means the report before the cancellation. The line is the very next one, so
  // nothing was written for the attempt made after it.
  EXPECT_EQ(c.Line(), SentAnswer("7", 1));

  c.SendLine(WithMeta(Stateless("8", "tools/call", R"("name":"held")"), R"("progressToken":"s")"));
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"s","progress":1}})");
  ASSERT_TRUE(WaitFor([&] { return probe->gate_started == 2; }));
  c.SendLine(Cancel("8"));
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  EXPECT_EQ(c.Line(), "<eof>");
  // Counts the reports that Progress accepted after cancellation, in both calls. It is read after
  // Finish, when no handler is running any more.
  EXPECT_EQ(probe->echo_running.load(), 0);
}

// The answer of the roots tool: `structured` written compactly, keys in
// byte order, with no character that needs more than a backslash.
std::string RootsAnswer(const std::string& id, const std::string& structured, const std::string& tail = "") {
  std::string text;
  for (const char ch : structured) {
    // Builds the text copy from the structured one by escaping quotes. That is enough for the
    // paths used here and would be wrong for a string that itself holds a backslash or a control
    // character.
    if (ch == '"') text += '\\';
    text += ch;
  }
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + text +
         R"("}],"structuredContent":)" + structured + tail + "}}";
}

const std::string kWithRoots = R"({"roots":{"listChanged":true}})";
// What the client sends, with uri before name. kAnswerAB is the same list as it comes back from
// the tool, keys in name order and the missing name still missing.
const std::string kRootsAB = R"({"roots":[{"uri":"file:///a","name":"A"},{"uri":"file:///b"}]})";
const std::string kAnswerAB = R"({"roots":[{"name":"A","uri":"file:///a"},{"uri":"file:///b"}]})";

std::string RootsRequest(int n) {
  // The server numbers its own requests per session, from srv-1 upwards, so the n a test expects
  // is also the count of requests made so far.
  return R"({"jsonrpc":"2.0","id":"srv-)" + std::to_string(n) + R"(","method":"roots/list"})";
}
std::string RootsReply(int n, const std::string& member) {
  return R"({"jsonrpc":"2.0","id":"srv-)" + std::to_string(n) + R"(",)" + member + "}";
}

// Asked once, kept for every later call, asked anew after the client says
// they changed; calls that want them at once share one request; roots that
// changed while they were asked for serve the waiting call only.
TEST(CallRoots, AskedOnceAndKeptUntilTheyChange) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  ASSERT_EQ(c.Call(InitializeWith("2025-11-25", kWithRoots)).find("error"), std::string::npos);
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.SendLine(ToolCall("1", "roots"));
  EXPECT_EQ(c.Line(), RootsRequest(1));
  c.SendLine(RootsReply(1, R"("result":)" + kRootsAB));
  EXPECT_EQ(c.Line(), RootsAnswer("1", kAnswerAB));
  // Answered by the next line without another roots/list, so the kept list was used.
  EXPECT_EQ(c.Call(ToolCall("2", "roots")), RootsAnswer("2", kAnswerAB));

  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  c.SendLine(ToolCall("3", "roots"));
  c.SendLine(ToolCall("4", "roots"));
  // One request for the two calls 3 and 4. A second one would turn up as a line of its own before
  // the answers and break the comparison of the two lines read next.
  EXPECT_EQ(c.Line(), RootsRequest(2));
  c.SendLine(RootsReply(2, R"("result":{"roots":[{"uri":"file:///c"}],"_meta":{"x":1}})"));
  const std::string c_only = R"({"roots":[{"uri":"file:///c"}]})";
  const std::set<std::string> both = {c.Line(), c.Line()};
  EXPECT_EQ(both, (std::set<std::string>{RootsAnswer("3", c_only), RootsAnswer("4", c_only)}));
  EXPECT_EQ(c.Call(ToolCall("5", "roots")), RootsAnswer("5", c_only));

  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  c.SendLine(ToolCall("6", "roots"));
  EXPECT_EQ(c.Line(), RootsRequest(3));
  c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  c.SendLine(RootsReply(3, R"("result":{"roots":[]})"));
  // The change was announced before this answer came, so the empty list serves call 6 and is not
  // kept. Call 7 has to cause srv-4; if it were answered from the old list, the next check would
  // see an answer and not a request.
  EXPECT_EQ(c.Line(), RootsAnswer("6", R"({"roots":[]})"));
  c.SendLine(ToolCall("7", "roots"));
  EXPECT_EQ(c.Line(), RootsRequest(4));
  c.SendLine(RootsReply(4, R"("result":)" + kRootsAB));
  EXPECT_EQ(c.Line(), RootsAnswer("7", kAnswerAB));
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// The capability is an object in "initialize"; without it nothing is
// asked and the handler can tell why.
TEST(CallRoots, ClientWithoutTheCapability) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  // The empty string stands for an "initialize" with no capabilities member at all. The rest are
  // objects in which "roots" is missing, null, not an object or in the wrong place. A list_changed
  // notification from such a client is taken without effect.
  for (const std::string caps : {"", "{}", R"({"roots":null})", R"({"roots":true})", R"({"sampling":{}})",
                                 R"({"experimental":{"roots":{}}})"}) {
    Client c(*server);
    if (caps.empty()) {
      c.Initialize();
    } else {
      ASSERT_EQ(c.Call(InitializeWith("2025-06-18", caps)).find("error"), std::string::npos);
    }
    c.SendLine(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
    EXPECT_EQ(c.Call(ToolCall("1", "roots")), ErrorAnswer("1", R"("[no roots] the client offers no roots")")) << caps;
    EXPECT_EQ(ErrorText(c.Finish()), "<success>");
  }
}

// What the client answers is checked as it enters and never kept when it
// fails; its own words come quoted, and cut short. One that never answers
// fails the call once the wait is up, and its late answer is dropped.
TEST(CallRoots, ErrorsAndSilenceEndTheWait) {
  auto probe = std::make_shared<Probe>();
  // Long enough for a megabyte's answer under the sanitizers.
  auto server = CallServer(probe, {.roots_wait = 2000ms});
  const std::string huge(1 << 20, 'x');
  const struct {
    std::string member;  // of the response
    std::string text;    // the call's error text, as JSON
  } cases[] = {
      {R"("error":{"code":-32601,"message":"Method <not> found"})",
       R"("roots/list: the client answered with an error -32601: \"Method \u003cnot\u003e found\"")"},
      {R"("error":"boom")", R"("roots/list: the client answered with an error")"},
      {R"("error":{"code":1,"message":")" + std::string(199, 'y') + "\xc3\xa9" + std::string(300, 'z') + R"("})",
       R"("roots/list: the client answered with an error 1: \")" + std::string(199, 'y') + R"(\"")"},
      {R"("result":{"roots":{}})", R"("roots/list: the client's result has no \"roots\" list")"},
      {R"("result":{})", R"("roots/list: the client's result has no \"roots\" list")"},
      {R"("result":5)", R"("roots/list: the client's result is a JSON integer, not an object")"},
      {R"("result":{"roots":["file:///a"]})", R"("roots/list: roots[0] is a JSON string, not an object")"},
      {R"("result":{"roots":[{"name":"x"}]})", R"("roots/list: roots[0] has no \"uri\" text")"},
      {R"("result":{"roots":[{"uri":"file:///a"},{"uri":""}]})", R"("roots/list: roots[1] has no \"uri\" text")"},
      {R"("result":{"roots":[{"uri":7}]})", R"("roots/list: roots[0] has no \"uri\" text")"},
      {R"("result":{"roots":[{"uri":"file:///a","name":5}]})",
       R"("roots/list: roots[0].name is a JSON integer, not a string")"},
      {R"("result":{"roots":[{"uri":"file:///)" + huge + R"("}]})",
       R"("roots/list: the client's roots take more than 1048576 bytes")"},
  };
  Client c(*server);
  ASSERT_EQ(c.Call(InitializeWith("2025-06-18", R"({"roots":{}})")).find("error"), std::string::npos);
  int asked = 0;
  // Each row must cause a new request, since a failed answer is not kept: twelve rows use srv-1 to
  // srv-12. In the third row the two-byte é starts at byte 200 of the message, and the quote ends
  // with the 199 letters before it, so the cut does not split a character.
  for (const auto& k : cases) {
    c.SendLine(ToolCall("1", "roots"));
    EXPECT_EQ(c.Line(), RootsRequest(++asked));
    c.SendLine(RootsReply(asked, k.member));
    EXPECT_EQ(c.Line(), ErrorAnswer("1", k.text)) << k.member.substr(0, 80);
  }
  c.SendLine(ToolCall("2", "roots"));
  EXPECT_EQ(c.Line(), RootsRequest(++asked));
  // No reply is sent for srv-13, so this line comes after the 2000 ms wait, well within the 10
  // seconds that Line allows.
  EXPECT_EQ(c.Line(), ErrorAnswer("2", R"("roots/list: the client did not answer within 2000 ms")"));
  c.SendLine(RootsReply(asked, R"("result":)" + kRootsAB));
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  c.SendLine(ToolCall("4", "roots"));
  // A new number although the late reply to srv-13 held a valid list: it came after its request
  // was given up, so it was not kept.
  EXPECT_EQ(c.Line(), RootsRequest(++asked));
  c.SendLine(RootsReply(asked, R"("result":)" + kRootsAB));
  EXPECT_EQ(c.Line(), RootsAnswer("4", kAnswerAB));
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// Responses nobody waits for, however many or large, are read and
// dropped; the session goes on and later ids are still its own.
TEST(CallRoots, StrayResponsesAreIgnored) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  ASSERT_EQ(c.Call(InitializeWith("2025-11-25", kWithRoots)).find("error"), std::string::npos);
  const std::string big(4 << 20, 'x');
  // These replies use ids the server has not yet given out, srv-1 among them. When call 3 needs
  // the roots later, it must still ask with srv-1 and not find the stray list.
  for (int i = 0; i < 200; ++i) c.SendLine(RootsReply(i, R"("result":{"roots":[{"uri":"file:///stray"}]})"));
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  c.SendLine(R"({"jsonrpc":"2.0","id":"big","result":{"roots":[{"uri":")" + big + R"("}]}})");
  EXPECT_EQ(c.Call(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  c.SendLine(ToolCall("3", "roots"));
  EXPECT_EQ(c.Line(), RootsRequest(1));
  // The same id as a number, another of the server's ids, and the client's
  // own id are none of them the answer.
  c.SendLine(R"({"jsonrpc":"2.0","id":1,"result":{"roots":[]}})");
  c.SendLine(RootsReply(2, R"("result":{"roots":[]})"));
  c.SendLine(R"({"jsonrpc":"2.0","id":3,"result":{"roots":[]}})");
  c.SendLine(RootsReply(1, R"("result":)" + kRootsAB));
  // A and B are the contents of the one reply that had the right id; each of the wrong ones before
  // it carried an empty list and would show as such.
  EXPECT_EQ(c.Line(), RootsAnswer("3", kAnswerAB));
  c.SendLine(RootsReply(1, R"("result":{"roots":[]})"));  // a second answer changes nothing
  EXPECT_EQ(c.Call(ToolCall("4", "roots")), RootsAnswer("4", kAnswerAB));
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// Once the input ends no answer can come: a waiting call fails at once
// rather than at the end of its wait, and the session ends with it.
TEST(CallRoots, EndOfInputEndsTheWait) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  Client c(*server);
  ASSERT_EQ(c.Call(InitializeWith("2025-11-25", kWithRoots)).find("error"), std::string::npos);
  c.SendLine(ToolCall("1", "roots"));
  EXPECT_EQ(c.Line(), RootsRequest(1));
  c.CloseInput();
  // Five seconds are a limit for "at once". The error is an ordinary tool result, so a client that
  // has closed its input but still reads gets an answer to its call.
  EXPECT_EQ(c.Line(5s), ErrorAnswer("1", R"("roots/list: the client's input ended before it answered")"));
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

// The stateless revision sends the client no requests: a call that needs
// the roots ends with an input-required result asking for them, and the
// client's retry carries them in "inputResponses".
TEST(CallRoots, StatelessAsksThroughTheResult) {
  auto probe = std::make_shared<Probe>();
  auto server = CallServer(probe);
  const auto with_caps = [](std::string request, const std::string& caps) {
    // The text as Stateless writes it. The replacement needs it to be there, so a change to the
    // capabilities in kRequestMeta has to be made here as well.
    const std::string empty = R"("io.modelcontextprotocol/clientCapabilities":{})";
    return request.replace(request.find(empty), empty.size(),
                           R"("io.modelcontextprotocol/clientCapabilities":)" + caps);
  };
  const std::string tail =
      R"(,"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"calls","version":"1"}})";
  const auto error_answer = [&](const std::string& id, const std::string& text_json) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":)" + text_json +
           R"(}],"isError":true)" + tail + "}}";
  };
  Client c(*server);
  // The call ends here without the roots, and its thread is not held while the client looks them
  // up. The client sends the whole call again with the answer, so the handler runs from its start
  // a second time.
  EXPECT_EQ(c.Call(with_caps(Stateless("1", "tools/call", R"("name":"roots")"), R"({"roots":{}})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"inputRequests":{"roots":{"method":"roots/list"}},)"
            R"("resultType":"input_required","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"calls","version":"1"}}}})");
  EXPECT_EQ(c.Call(with_caps(Stateless("2", "tools/call", R"("name":"roots","inputResponses":{"roots":)" + kRootsAB + "}"),
                             R"({"roots":{}})")),
            RootsAnswer("2", kAnswerAB, tail));
  // Nothing is kept from one request to the next.
  EXPECT_EQ(c.Call(with_caps(Stateless("3", "tools/call", R"("name":"roots","inputResponses":{"other":{}})"),
                             R"({"roots":{}})")),
            R"({"jsonrpc":"2.0","id":3,"result":{"inputRequests":{"roots":{"method":"roots/list"}},)"
            R"("resultType":"input_required","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"calls","version":"1"}}}})");
  EXPECT_EQ(c.Call(Stateless("4", "tools/call", R"("name":"roots")")),
            error_answer("4", R"("[no roots] the client offers no roots")"));
  // The capabilities are empty here, yet roots that came with the request are used. The lack of
  // the capability matters when something would have to be asked.
  EXPECT_EQ(c.Call(Stateless("5", "tools/call", R"("name":"roots","inputResponses":{"roots":{"roots":[]}})")),
            RootsAnswer("5", R"({"roots":[]})", tail));
  EXPECT_EQ(c.Call(with_caps(Stateless("6", "tools/call", R"("name":"roots","inputResponses":{"roots":{"roots":5}})"),
                             R"({"roots":{}})")),
            error_answer("6", R"("roots/list: the client's result has no \"roots\" list")"));
  // A handshake that offered roots lends a stateless call nothing.
  ASSERT_EQ(c.Call(InitializeWith("2025-11-25", kWithRoots)).find("error"), std::string::npos);
  EXPECT_EQ(c.Call(Stateless("7", "tools/call", R"("name":"roots")")),
            error_answer("7", R"("[no roots] the client offers no roots")"));
  EXPECT_EQ(ErrorText(c.Finish()), "<success>");
}

TEST(WorkPool, BudgetCountsTasksUntilTheyHaveRun) {
  // One thread and a budget of 100. The cost given to Submit is charged until the task has run or
  // is withdrawn, not just while it is queued.
  WorkPool pool(1, 100);
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> ran{0};
  const auto count = [&] { ++ran; };
  const auto t1 = pool.Submit(60, [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  ASSERT_TRUE(t1.has_value());
  // The thread must have picked up t1, or the Withdraw further down would succeed and the test
  // would check something else.
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  EXPECT_FALSE(pool.Submit(41, count).has_value());  // the running task still holds 60
  // 60 + 40 fills the budget exactly, which is allowed; 41 was one too many, and now even a cost
  // of 1 is refused.
  const auto t2 = pool.Submit(40, count);
  ASSERT_TRUE(t2.has_value());
  EXPECT_FALSE(pool.Submit(1, count).has_value());
  // Withdraw says whether the task was taken back in time. False means that it has started or is
  // gone already, so its own code has given or will give the outcome; true promises that it will
  // not run. The second try on t2 is false because the first one removed it.
  EXPECT_FALSE(pool.Withdraw(*t1));  // started
  EXPECT_TRUE(pool.Withdraw(*t2));
  EXPECT_FALSE(pool.Withdraw(*t2));
  EXPECT_TRUE(pool.Submit(40, count).has_value());  // t2's room
  release = true;
  // Two runs: t1 and the task that took t2's room. The refused tasks and t2 would push the count
  // higher had they run.
  ASSERT_TRUE(WaitFor([&] { return ran == 2; }));
  // Larger than the whole budget: runs once the pool holds nothing else.
  ASSERT_TRUE(WaitFor([&] { return pool.Submit(1000, count).has_value(); }));
  ASSERT_TRUE(WaitFor([&] { return ran == 3; }));
  pool.Close();
  EXPECT_TRUE(pool.Submit(1000, count).has_value());  // on this thread
  // Read without waiting: after Close the task runs inside Submit itself, so the count has risen
  // by the time Submit returns.
  EXPECT_EQ(ran.load(), 4);
}

TEST_F(SessionTest, FailingSessionCancelsCallsInFlight) {
  Client c(*server_);
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow"}})");
  ASSERT_TRUE(WaitFor([&] { return probe_->slow_started == 1; }));
  // The splitter lets a bare word through, and the JSON parser then refuses it. This ends the
  // session from the reading side while a call is still running.
  c.SendLine("x");
  // The failure cancels the running call, and its answer is written before the stream ends. Run's
  // status is the parse error and not the cancellation that followed from it.
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"context canceled"}],"isError":true}})");
  EXPECT_EQ(ErrorText(c.Result()).rfind("json: parse error", 0), 0u);
}

TEST_F(SessionTest, ContextEndsTheSession) {
  Client c(*server_);
  c.Initialize();
  c.SendLine(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow"}})");
  ASSERT_TRUE(WaitFor([&] { return probe_->slow_started == 1; }));
  // Cancels the session's context while its input is still open, so the server has to wake from
  // waiting for input. Result then joins without closing the input, and would hang if it did not
  // wake.
  c.Cancel();
  EXPECT_EQ(c.Line(), R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"context canceled"}],"isError":true}})");
  EXPECT_EQ(ErrorText(c.Result()), "context canceled");
}

TEST_F(SessionTest, ClientThatStopsReadingEndsTheSession) {
  // Works with its own descriptors, as a Client keeps the reading end of the answers open for its
  // whole life. Run is called on the test's thread, so it has to return by itself.
  int in[2], out[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody reads the answers: writing them raises SIGPIPE
  std::string req = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
  ASSERT_EQ(::send(in[1], req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::close(in[1]);
  // The ping was sent and its socket closed beforehand; the bytes stay readable, so Run gets the
  // request, tries to answer and meets the broken pipe. Reaching this comparison at all means that
  // the signal did not end the process.
  EXPECT_EQ(ErrorText(server_->Run(base::Context::Background(), in[0], out[1])), "write: Broken pipe");
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace qiv::mcp
