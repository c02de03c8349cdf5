// The relay's records on the wire: request bodies, answer decoders, path
// escaping and refusals.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "agentid/agentid.h"
#include "base/base64_stream.h"
#include "base/http_status.h"
#include "base/json.h"
#include "client/client.h"

namespace qiv::client {
namespace {

using base::Json;

// A decoded answer must be an object (or null, which leaves the record
// untouched, as the classic decoder does).
base::Result<const Json*> recordObject(const Json& j, const char* record) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) {
    return base::Fail(base::UnmarshalError(
        j.is_array() ? "array" : j.is_string() ? "string" : j.is_boolean() ? "bool" : "number", std::string("record ") + record));
  }
  return &j;
}

// An answer parsed as a record's object; nothing when it is JSON null,
// which leaves the record at its zero values.
base::Result<std::optional<Json>> parseRecord(std::string_view body, const char* record) {
  auto j = base::JsonParse(body, kMaxAnswerValues);
  if (!j) return base::Fail(j.error());
  auto obj = recordObject(*j, record);
  if (!obj) return base::Fail(obj.error());
  if (*obj == nullptr) return std::optional<Json>();
  return std::optional<Json>(std::move(*j));
}

// Decodes an answer that holds one record's object with `fill`; JSON null
// leaves the record at its zero values.
template <typename Fill>
base::Status decodeRecord(std::string_view body, const char* record, Fill fill) {
  auto parsed = parseRecord(body, record);
  if (!parsed) return base::Fail(parsed.error());
  if (!*parsed) return {};
  return fill(**parsed);
}

using base::TakeField;

// A field that fails its check: named, its value never shown, since the
// error reaches a terminal or a model.
base::Error badField(std::string_view field, std::string_view want) {
  return base::Error("relay answer refused: field " + base::Quote(field) + " is not " + std::string(want) +
                     " (its value is not shown)");
}

constexpr std::string_view kTokenWant = "a plain token (1 to 128 letters, digits, \"-\", \".\", \"_\" or \"~\")";

// An id or delete token: present and plain.
bool takeToken(const Json& j, std::string_view key, std::string_view field, std::string& out, base::Error& err) {
  if (!TakeField(base::JsonString(j, key), out, err)) return false;
  if (PlainToken(out)) return true;
  out.clear();
  err = badField(field, kTokenWant);
  return false;
}

// A time: absent or null leaves the zero time; anything else must parse.
bool takeTime(const Json& j, std::string_view key, std::string_view field, base::Timestamp& out, base::Error& err) {
  auto t = base::JsonTime(j, key);
  if (!t) {
    err = badField(field, "an RFC 3339 time");
    return false;
  }
  out = *t;
  return true;
}

base::Status decodeMeta(const Json& j, std::size_t index, MessageMeta& m) {
  auto obj = recordObject(j, "MessageMeta");
  if (!obj) return base::Fail(obj.error());
  const std::string at = "messages[" + std::to_string(index) + "].";
  // An entry of null is no message: it has no id to show or read.
  if (*obj == nullptr) return base::Fail(badField(at + "id", kTokenWant));
  base::Error err;
  if (!takeToken(j, "id", at + "id", m.ID, err) || !TakeField(base::JsonInt(j, "size"), m.Size, err) ||
      !TakeField(base::JsonBool(j, "burn_after_read"), m.BurnAfterRead, err) ||
      !takeTime(j, "created_at", at + "created_at", m.CreatedAt, err) ||
      !takeTime(j, "expires_at", at + "expires_at", m.ExpiresAt, err))
    return base::Fail(err);
  return {};
}

// Every field of Blob but the ciphertext.
base::Status decodeBlobFields(const Json& j, Blob& b) {
  base::Error err;
  if (!takeToken(j, "id", "id", b.ID, err) || !TakeField(base::JsonBool(j, "burn_after_read"), b.BurnAfterRead, err) ||
      !takeTime(j, "created_at", "created_at", b.CreatedAt, err) ||
      !takeTime(j, "expires_at", "expires_at", b.ExpiresAt, err))
    return base::Fail(err);
  return {};
}

}  // namespace

std::string_view StatusText(int status) { return base::StatusText(status); }

namespace {

bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// "server: %d " and the reason phrase: the refusal in our own words.
std::string ownRefusal(int status) { return "server: " + std::to_string(status) + " " + std::string(StatusText(status)); }

}  // namespace

base::Error APIError(int status, std::string_view relay_text) {
  std::string text;
  if (relay_text.empty()) {
    text = ownRefusal(status);
  } else if (relay_text.size() <= kMaxRelayText && printableASCII(relay_text)) {
    text = "server: " + std::to_string(status) + " " + std::string(relay_text);
  } else {
    // A short excerpt in printable ASCII, so that it cannot pass for our
    // own words or act on a terminal.
    const std::string_view head = relay_text.substr(0, kMaxRelayText);
    text = ownRefusal(status);
    if (text.back() != ' ') text += ' ';
    text += "(the relay said " + base::QuoteASCII(head) + (head.size() < relay_text.size() ? "...)" : ")");
  }
  return base::Error(std::move(text), &kAPI, status);
}

std::string OwnWords(const base::Error& err) {
  const base::Error* api = err.Find(kAPI);
  if (api == nullptr) return err.message();
  const std::string own = ownRefusal(api->status());
  if (api == &err) return own;
  // A wrapped refusal ends its wrapper's text ("lookup bob: server: …");
  // a wrapper that wrote its own text instead holds none of the relay's.
  std::string text = err.message();
  if (const auto at = text.rfind(api->message()); at != std::string::npos) text.replace(at, api->message().size(), own);
  return text;
}

bool PlainToken(std::string_view s) {
  if (s.empty() || s.size() > kMaxToken) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

bool IsNotFound(const base::Error& err) {
  const base::Error* api = err.Find(kAPI);
  return api != nullptr && api->status() == 404;
}

std::string PathEscape(std::string_view segment) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  if (segment == "." || segment == "..") return segment.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-._~$&+:=@", c) != nullptr;
    if (keep && c != 0) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

namespace {

std::string blobHead(bool burn) {
  return std::string("{\"burn_after_read\":") + (burn ? "true" : "false") + ",\"ciphertext\":\"";
}
std::string blobTail(base::Duration ttl) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();  // truncates toward zero
  return "\",\"ttl_seconds\":" + std::to_string(secs) + "}";
}

// Emits head, then the Base64 of the inner stream in whole groups of three
// bytes (the last group padded), then tail.
struct BlobEncoder {
  static constexpr std::size_t kGroup = 48 * 1024;  // a multiple of three
  BodyStream inner;
  std::string head, tail;
  std::string out;  // encoded, not yet handed on
  std::size_t out_off = 0;
  Bytes raw = Bytes(kGroup + 2);  // inner bytes not yet encoded
  std::size_t have = 0;           // of raw; fewer than three between reads
  enum { kHead, kData, kTail, kDone } phase = kHead;

  base::Result<std::size_t> Read(std::span<std::uint8_t> dst) {
    while (out_off == out.size() && phase != kDone) {
      out.clear();
      out_off = 0;
      if (phase == kHead) {
        out = head;
        phase = kData;
      } else if (phase == kData) {
        auto n = inner.read(std::span(raw).subspan(have, kGroup + 2 - have));
        if (!n) return base::Fail(n.error());
        have += *n;
        out.resize(base::Base64StdLen(have));
        const std::size_t take = base::Base64StdGroups(std::span(raw).first(have), *n == 0, out.data());
        out.resize(base::Base64StdLen(take));
        std::memmove(raw.data(), raw.data() + take, have - take);
        have -= take;
        if (*n == 0) phase = kTail;
      } else {
        out = tail;
        phase = kDone;
      }
    }
    const std::size_t n = std::min(dst.size(), out.size() - out_off);
    std::memcpy(dst.data(), out.data() + out_off, n);
    out_off += n;
    return n;
  }
};

}  // namespace

BodyStream BlobReqStream(BodyStream ciphertext, base::Duration ttl, bool burn) {
  auto enc = std::make_shared<BlobEncoder>();
  enc->head = blobHead(burn);
  enc->tail = blobTail(ttl);
  BodyStream s;
  s.size = enc->head.size() + base::Base64StdLen(ciphertext.size) + enc->tail.size();
  enc->inner = std::move(ciphertext);
  s.read = [enc](std::span<std::uint8_t> dst) { return enc->Read(dst); };
  s.rewind = [enc] {
    if (!enc->inner.rewind || !enc->inner.rewind()) return false;
    enc->out.clear();
    enc->out_off = 0;
    enc->have = 0;
    enc->phase = BlobEncoder::kHead;
    return true;
  };
  return s;
}

Bytes blobReq(std::span<const std::uint8_t> ciphertext, base::Duration ttl, bool burn) {
  const std::string head = blobHead(burn);
  const std::string tail = blobTail(ttl);
  Bytes body(head.size() + base::Base64StdLen(ciphertext.size()) + tail.size());
  char* p = reinterpret_cast<char*>(body.data());
  std::memcpy(p, head.data(), head.size());
  base::Base64StdInto(ciphertext, p + head.size());
  std::memcpy(p + body.size() - tail.size(), tail.data(), tail.size());
  return body;
}

base::Status DecodeAgent(std::string_view body, Agent& out) {
  return decodeRecord(body, "Agent", [&out](const Json& j) -> base::Status {
    base::Error err;
    if (!TakeField(base::JsonString(j, "id"), out.ID, err) || !TakeField(base::JsonBytes(j, "sign_pub"), out.SignPub, err) ||
        !TakeField(base::JsonString(j, "age_recipient"), out.AgeRecipient, err))
      return base::Fail(err);
    // The keys may be left out (callers check them against the id), but what
    // is there must be well formed.
    if (!agentid::ValidAgentID(out.ID)) return base::Fail(badField("id", "an agent id"));
    if (!out.SignPub.empty() && out.SignPub.size() != 32) return base::Fail(badField("sign_pub", "a 32-byte key"));
    if (!out.AgeRecipient.empty() && !agentid::ValidAgeRecipient(out.AgeRecipient))
      return base::Fail(badField("age_recipient", "an age X25519 recipient"));
    return {};
  });
}

base::Status DecodeBlobCreated(std::string_view body, BlobCreated& out) {
  return decodeRecord(body, "BlobCreated", [&out](const Json& j) -> base::Status {
    base::Error err;
    if (!takeToken(j, "id", "id", out.ID, err) || !takeToken(j, "delete_token", "delete_token", out.DeleteToken, err) ||
        !takeTime(j, "expires_at", "expires_at", out.ExpiresAt, err))
      return base::Fail(err);
    return {};
  });
}

base::Status DecodeInbox(std::string_view body, std::vector<MessageMeta>& out) {
  return decodeRecord(body, "inbox", [&out](const Json& j) -> base::Status {
    const Json* list = base::JsonField(j, "messages");
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return base::Fail(base::UnmarshalError(list->type_name(), "field \"messages\" of type list"));
    out.clear();
    out.reserve(list->size());
    for (const auto& e : *list) {
      MessageMeta m;
      if (auto s = decodeMeta(e, out.size(), m); !s) {
        out.clear();
        return s;
      }
      out.push_back(std::move(m));
    }
    return {};
  });
}

base::Status DecodeShareMeta(std::string_view body, ShareMeta& out) {
  return decodeRecord(body, "ShareMeta", [&out](const Json& j) -> base::Status {
    base::Error err;
    std::int64_t size = 0;
    if (!TakeField(base::JsonBool(j, "burn_after_read"), out.BurnAfterRead, err) ||
        !takeTime(j, "expires_at", "expires_at", out.ExpiresAt, err) || !TakeField(base::JsonInt(j, "size"), size, err))
      return base::Fail(err);
    if (size < 0) return base::Fail(badField("size", "a byte count"));
    const Json* given = base::JsonField(j, "size");
    out.Size = given == nullptr || given->is_null() ? -1 : size;
    return {};
  });
}

base::Status DecodeBlob(Bytes& body, Blob& out) {
  const std::string_view text = base::AsText(body);
  const auto span = base::JsonStringMember(text, "ciphertext");
  if (!span) {
    return decodeRecord(text, "Blob", [&out](const Json& j) -> base::Status {
      if (auto s = decodeBlobFields(j, out); !s) return s;
      base::Error err;
      if (!TakeField(base::JsonBytes(j, "ciphertext"), out.Ciphertext, err)) return base::Fail(err);
      return {};
    });
  }
  // The small rest of the record, with the Base64 text cut out, goes
  // through the ordinary decoder; the Base64 text is decoded in place.
  auto j = base::JsonParse(base::JsonWithoutString(text, *span), kMaxAnswerValues);
  if (!j) return base::Fail(j.error());
  if (auto s = decodeBlobFields(*j, out); !s) return s;
  const auto n = base::DecodeBase64StdInto(text.substr(span->begin, span->end - span->begin), body.data());
  if (!n) return base::Fail("json: illegal base64 data in field \"ciphertext\"");
  body.resize(*n);
  out.Ciphertext = std::move(body);
  body = Bytes();
  return {};
}

std::string DecodeErrorText(std::string_view body) {
  auto j = base::JsonParse(body, kMaxAnswerValues);
  if (!j || !j->is_object()) return {};
  auto s = base::JsonString(*j, "error");
  if (!s) return {};
  // Only an excerpt of it is ever shown (APIError).
  constexpr std::size_t kMaxText = 1024;
  if (s->size() > kMaxText) s->resize(kMaxText);
  return std::move(*s);
}

}  // namespace qiv::client
