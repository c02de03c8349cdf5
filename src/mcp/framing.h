// The input side of the stdio transport, kept apart from file descriptors:
// a splitter that cuts the byte stream into JSON values, and the reading of
// one value as JSON-RPC 2.0 messages. Both are pure functions of the bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/schema.h"

namespace qiv::mcp {

// Limits on one inbound value (a message or a batch). Input past any of
// them cannot be read as messages and ends the session, as malformed JSON
// does: the splitter refuses it while scanning, before anything is parsed.
inline constexpr std::size_t kMaxValueBytes = 16 << 20;
inline constexpr int kMaxDepth = 1000;
// JSON values, the outermost and every one nested in it (object keys are
// not counted; each goes with its member's value). Parsed, a value costs
// 16 to about 170 bytes, so 16 MiB of "[{},{},...]" would take near 1 GB;
// this caps one message's parsed form near 200 MB whatever its shape.
// A legitimate tool call holds a few thousand at most.
inline constexpr std::size_t kMaxValues = 1'000'000;

// Cuts a stream into JSON values, each of which must be followed directly
// by a line feed or a carriage return. White space between values is
// skipped; a value may span lines. Only the value's extent is found here
// (strings, escapes and bracket depth); its syntax is the JSON parser's
// business. Scanning resumes where the last call stopped, so a value that
// arrives in many pieces is scanned once. Values are counted as they are
// scanned (exactly, for valid JSON), so that kMaxValues is enforced before
// the value has even arrived whole.
class Splitter {
 public:
  enum class Status {
    kNeedMore,  // no complete value yet
    kValue,     // value() holds the next one
    kEnd,       // at end of input, nothing but white space was left
    kError,     // error() says why; every later call says the same
  };

  // Invalidates value().
  void Append(std::string_view bytes);
  // `eof` says that no more bytes will come.
  Status Next(bool eof);
  // The last value found, without the line end; valid until the next Append.
  std::string_view value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kBetween, kContainer, kString, kScalar, kDone };
  Status Fail(std::string message);

  std::string buf_;
  std::size_t pos_ = 0;    // next byte to scan
  std::size_t start_ = 0;  // first byte of the value being scanned
  std::size_t end_ = 0;    // one past its last byte, once kDone
  State state_ = State::kBetween;
  int depth_ = 0;
  std::size_t values_ = 0;  // in the value being scanned
  bool opened_ = false;     // a container opened, its first element not seen yet
  bool in_string_ = false;
  bool escaped_ = false;
  std::string_view value_;
  std::string error_;
};

// One JSON text as a generic value; invalid UTF-8 reads as U+FFFD.
base::Result<Value> ParseValue(std::string_view text);

// About the bytes of memory a parsed value holds, for budgets: what
// libstdc++ and glibc's allocator take, rounded up. Each value costs 16,
// plus for a string 64 and its length, for an array 48 and 16 per element
// (spare capacity), and for an object 64 and, per member, 80 and the key's
// length.
std::size_t ParsedBytes(const Value& v);

// One JSON-RPC 2.0 message from the client.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  std::string method;  // requests and notifications
  Value id;            // a string or a number, kept as sent; a response's may be null
  Value params;        // null when absent
  // A response's: what the client answered to a request of the server's
  // ("error" wins when a response holds both).
  Value result;
  Value error;
};

struct Incoming {
  std::vector<Message> messages;
  bool batch = false;  // the value was an array
};

// The keys of a request's "_meta" that carry, per request, what a handshake
// would otherwise have settled for the whole stream.
inline constexpr std::string_view kMetaRevision = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";

// Which era a request belongs to, read from its params alone, so that no
// request depends on any other on the stream.
struct RequestEra {
  enum class Kind {
    kHandshake,    // no per-request revision: served as the handshake says
    kStateless,    // names kStatelessRevision and says all it must
    kUnsupported,  // names another revision (revision holds it)
    kMalformed,    // per-request but incomplete or mistyped (error says how)
  };
  Kind kind = Kind::kHandshake;
  std::string revision;
  std::string error;
};

// The revision served per request, without a handshake.
inline constexpr std::string_view kStatelessRevision = "2026-07-28";

// A request is per-request (stateless) when its "_meta" holds either key
// above; then the revision must be a string, and only once it is
// kStatelessRevision are the capabilities required (an object), since
// another revision may ask for other keys.
RequestEra ReadRequestEra(const Value& params);

// Reads one value from the splitter as a message or a batch of messages.
// Anything that is not JSON-RPC 2.0 (a wrong or missing "jsonrpc", a method
// that is not a string, an id that is neither string nor number, an empty
// batch) is an error. The one null id allowed is an error response's, which
// JSON-RPC sends when the request's id could not be read.
base::Result<Incoming> ParseMessages(std::string_view text);

}  // namespace qiv::mcp
