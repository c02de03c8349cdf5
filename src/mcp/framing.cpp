/*
 * Turns a byte stream into JSON-RPC messages. Bytes go in through Append, and Next cuts out one
 * value at a time as a view into the splitter's buffer. ParseMessages takes such a text, parses it
 * with ParseValue and lets ReadMessage move the members out of the parsed tree. Next keeps its
 * place, depth and count in the object between calls, so a value may arrive in pieces, and it
 * enforces the limits before any parsing. ReadRequestEra looks only at a request's params, and
 * ParsedBytes estimates what a parsed value costs in memory.
 */
#include "mcp/framing.h"

#include "base/text.h"
#include "base/record.h"

namespace qiv::mcp {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDelimiter(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

std::string CharText(char c) {
  // char may be signed, and a negative value would index before kHex. Byte 0xc3 comes out as
  // '\xc3'.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
}

// Takes the id and params out of `v`: params can be most of a 16 MiB
// message.
base::Result<Message> ReadMessage(Value& v) {
  if (!v.is_object()) return base::Fail("jsonrpc: message is a JSON " + JsonTypeName(v) + ", not an object");
  const auto version = v.find("jsonrpc");
  if (version == v.end()) return base::Fail("jsonrpc: message has no \"jsonrpc\" member");
  if (!version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return base::Fail("jsonrpc: unsupported version " + version->dump(-1, ' ', false, Value::error_handler_t::replace));
  }
  Message m;
  const auto id = v.find("id");
  const auto method = v.find("method");
  const auto error = v.find("error");
  // Lets {"id":null,"error":...} pass, while a null id beside a method, or without an error, is
  // refused.
  const bool null_id_error = id != v.end() && id->is_null() && method == v.end() && error != v.end();
  if (id != v.end() && !id->is_string() && !id->is_number() && !null_id_error) {
    return base::Fail("jsonrpc: invalid id " + id->dump(-1, ' ', false, Value::error_handler_t::replace));
  }
  // Moves the value, not the member: `id` stays a valid iterator and is only compared with end()
  // from here on.
  if (id != v.end()) m.id = std::move(*id);
  if (method == v.end()) {
    const auto result = v.find("result");
    if (id == v.end() || (result == v.end() && error == v.end())) {
      return base::Fail("jsonrpc: message is neither a request nor a response");
    }
    m.kind = Message::Kind::kResponse;
    if (error != v.end()) {
      m.error = std::move(*error);
    } else {
      m.result = std::move(*result);
    }
    return m;
  }
  if (!method->is_string()) return base::Fail("jsonrpc: \"method\" is not a string");
  m.method = method->get<std::string>();
  m.kind = id == v.end() ? Message::Kind::kNotification : Message::Kind::kRequest;
  if (const auto params = v.find("params"); params != v.end()) m.params = std::move(*params);
  return m;
}

}  // namespace

void Splitter::Append(std::string_view bytes) {
  // Drop what earlier values and the white space after them used.
  const std::size_t used = state_ == State::kBetween ? pos_ : start_;
  if (used > 0) {
    buf_.erase(0, used);
    pos_ -= used;
    start_ -= used;
    // With {"a":1}, a line feed and {"b" buffered and scanned, start_ is 8 and pos_ 12; erasing 8
    // bytes leaves 0 and 4. end_ is still 7, from the first value, so it becomes 0 instead of
    // wrapping around.
    end_ = end_ >= used ? end_ - used : 0;
  }
  value_ = {};
  buf_.append(bytes);
}

Splitter::Status Splitter::Fail(std::string message) {
  // error_ is what makes a failure last: Next returns kError at once while it is not empty, so the
  // message must hold text.
  error_ = std::move(message);
  state_ = State::kDone;
  return Status::kError;
}

Splitter::Status Splitter::Next(bool eof) {
  if (!error_.empty()) return Status::kError;
  value_ = {};
  while (pos_ < buf_.size()) {
    const char c = buf_[pos_];
    switch (state_) {
      case State::kBetween:
        if (IsSpace(c)) {
          ++pos_;
          // Skips the length check below, since start_ still marks the value before and the white
          // space would count towards its length.
          continue;
        }
        start_ = pos_;
        values_ = 1;
        if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
          opened_ = true;
          in_string_ = escaped_ = false;
        } else if (c == '"') {
          state_ = State::kString;
          escaped_ = false;
        } else if (IsDelimiter(c)) {
          return Fail("json: invalid character " + CharText(c) + " looking for beginning of value");
        } else {
          state_ = State::kScalar;
        }
        ++pos_;
        break;
      case State::kContainer:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (!IsSpace(c)) {
          // Every element but a container's first follows a comma; the
          // first is whatever comes after the opening bracket but a
          // closing one.
          if (opened_) {
            // [1,{}] counts 3: the array itself, the 1 as first element, and {} for the comma. The
            // closing bracket of {} clears opened_ without counting.
            opened_ = false;
            if (c != '}' && c != ']') ++values_;
          }
          if (c == '"') {
            in_string_ = true;
          } else if (c == ',') {
            ++values_;
          } else if (c == '{' || c == '[') {
            if (++depth_ > kMaxDepth) return Fail("json: exceeded maximum nesting depth of " + std::to_string(kMaxDepth));
            opened_ = true;
          } else if ((c == '}' || c == ']') && --depth_ == 0) {
            // Either closing bracket matches either opening one, so "[}" ends a value here and is
            // refused only by the parser.
            state_ = State::kDone;
            end_ = pos_ + 1;
          }
          if (values_ > kMaxValues) {
            return Fail("json: value holds more than " + std::to_string(kMaxValues) + " values");
          }
        }
        ++pos_;
        break;
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
          end_ = pos_ + 1;
        }
        ++pos_;
        break;
      case State::kScalar:
        // A bare number or literal ends at the first byte that cannot
        // belong to it; that byte is not part of the value.
        if (IsSpace(c) || IsDelimiter(c)) {
          state_ = State::kDone;
          end_ = pos_;
          // pos_ stays put, so the kDone case sees this byte next: after 12 a line feed yields the
          // value, while a comma or a blank is an error.
          continue;
        }
        ++pos_;
        break;
      case State::kDone:
        // Of "\r\n" only the first byte is taken here; kBetween skips the other as white space.
        if (c != '\n' && c != '\r') return Fail("json: invalid character " + CharText(c) + " after top-level value");
        ++pos_;
        state_ = State::kBetween;
        value_ = std::string_view(buf_).substr(start_, end_ - start_);
        return Status::kValue;
    }
    // Checked while the value is being scanned, so an unfinished one fails at the first byte past
    // the limit and not at its end. Exactly kMaxValueBytes passes.
    const std::size_t length = (state_ == State::kDone ? end_ : pos_) - start_;
    if (length > kMaxValueBytes) {
      return Fail("json: value longer than " + std::to_string(kMaxValueBytes) + " bytes");
    }
  }
  if (!eof) return Status::kNeedMore;
  switch (state_) {
    case State::kBetween: return Status::kEnd;
    // Even a whole value such as 12 fails here, as its line end is what would have made Next
    // return it.
    case State::kScalar:
    case State::kDone: return Fail("json: missing line end after the last value");
    default: return Fail("json: unexpected end of input inside a value");
  }
}

base::Result<Value> ParseValue(std::string_view text) {
  // The parser throws on invalid UTF-8, so the text is repaired first. `fixed` lives outside the
  // block because text then points into it.
  std::string fixed;
  if (!base::ValidUTF8(text)) {
    fixed = base::ToValidUTF8(text);
    text = fixed;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    std::string msg = e.what();
    // Without the library's "[json.exception.parse_error.101] " tag.
    if (const auto p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) msg.erase(0, p + 2);
    return base::Fail("json: " + msg);
  } catch (const std::exception& e) {
    return base::Fail(std::string("json: ") + e.what());
  }
}

std::size_t ParsedBytes(const Value& v) {
  // Iterative: the splitter bounds the depth of what is read, not of every
  // value a caller may pass.
  std::size_t total = 0;
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value& e = *todo.back();
    todo.pop_back();
    // {"a":"xy"} comes to 243: 16 + 64 for the object, 80 + 1 for the member and its key, 16 + 64
    // + 2 for the string.
    total += 16;
    if (e.is_string()) {
      total += 64 + e.get_ref<const std::string&>().size();
    } else if (e.is_array()) {
      total += 48 + 16 * e.size();
      for (const auto& x : e) todo.push_back(&x);
    } else if (e.is_object()) {
      total += 64;
      for (auto it = e.begin(); it != e.end(); ++it) {
        total += 80 + it.key().size();
        todo.push_back(&it.value());
      }
    }
  }
  return total;
}

base::Result<Incoming> ParseMessages(std::string_view text) {
  auto v = ParseValue(text);
  if (!v) return std::unexpected(v.error());
  Incoming in;
  if (!v->is_array()) {
    auto m = ReadMessage(*v);
    if (!m) return std::unexpected(m.error());
    in.messages.push_back(std::move(*m));
    return in;
  }
  if (v->empty()) return base::Fail("jsonrpc: empty batch");
  // Set for an array of one too, so the caller can tell it from a single message.
  in.batch = true;
  in.messages.reserve(v->size());
  for (auto& e : *v) {
    auto m = ReadMessage(e);
    // One bad element refuses the whole batch, with the messages already read.
    if (!m) return std::unexpected(m.error());
    in.messages.push_back(std::move(*m));
  }
  return in;
}

RequestEra ReadRequestEra(const Value& params) {
  RequestEra era;
  // Params left out are null and end here as kHandshake, as does a _meta that is missing or not an
  // object.
  if (!params.is_object()) return era;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return era;
  const auto revision = meta->find(kMetaRevision);
  const auto caps = meta->find(kMetaCapabilities);
  if (revision == meta->end() && caps == meta->end()) return era;
  const auto malformed = [&](std::string error) {
    era.kind = RequestEra::Kind::kMalformed;
    era.error = std::move(error);
    return era;
  };
  // Reached with the capabilities key alone, since having neither key returned above.
  if (revision == meta->end()) return malformed("_meta lacks " + base::Quote(std::string(kMetaRevision)));
  if (!revision->is_string()) {
    return malformed(base::DecodeError(*revision, "_meta." + std::string(kMetaRevision), "string").message());
  }
  if (revision->get_ref<const std::string&>() != kStatelessRevision) {
    era.kind = RequestEra::Kind::kUnsupported;
    era.revision = revision->get<std::string>();
    return era;
  }
  if (caps == meta->end()) return malformed("_meta lacks " + base::Quote(std::string(kMetaCapabilities)));
  if (!caps->is_object()) {
    return malformed(base::DecodeError(*caps, "_meta." + std::string(kMetaCapabilities), "object").message());
  }
  era.kind = RequestEra::Kind::kStateless;
  return era;
}

}  // namespace qiv::mcp
