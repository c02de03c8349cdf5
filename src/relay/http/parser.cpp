#include "relay/http/parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace qiv::relay::http {
namespace {

constexpr std::size_t kMaxChunkLine = 1024;

bool IsTchar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTchar); }

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Field values: visible characters, blanks and obs-text; no other controls.
bool IsFieldValue(std::string_view v) {
  for (char ch : v) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && ch != '\t') || u == 0x7f) return false;
  }
  return true;
}

// True when the comma-separated list holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (base::EqualFoldASCII(TrimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A field line "name: value" (no line end); false when it is not one. A
// line that starts with a blank (obsolete folding, a smuggling risk) has no
// token for a name, so it is not one either.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = TrimOWS(line.substr(colon + 1));
  return IsToken(name) && IsFieldValue(value);
}

// host [ ":" port ]: a registered name, an IPv4 address or a bracketed
// IPv6 one; empty is allowed (a target without an authority).
bool ValidHost(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("-._~%!$&'()*+,;=:[]", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool ValidChunkExtensions(std::string_view s) {
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && IsOWS(s[i])) ++i;
  };
  const auto token = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsTchar(s[i])) ++i;
    return i > start;
  };
  for (;;) {
    const std::size_t before = i;
    skip_ws();
    if (i == s.size()) return i == before;  // blanks only before a ";"
    if (s[i] != ';') return false;
    ++i;
    skip_ws();
    if (!token()) return false;
    const std::size_t after_name = i;
    skip_ws();
    if (i == s.size()) return i == after_name;
    if (s[i] != '=') continue;
    ++i;
    skip_ws();
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i == s.size()) return false;
        if (s[i] == '"') break;
        if (s[i] == '\\' && ++i == s.size()) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && s[i] != '\t') || c == 0x7f) return false;
        ++i;
      }
      ++i;
    } else if (!token()) {
      return false;
    }
  }
}

}  // namespace

Parsed RequestParser::Parse(Buffer& in) {
  for (;;) {
    switch (phase_) {
      case Phase::kHead: {
        if (scan_ == 0) {
          // Empty lines before a request are tolerated, CRLF ones only.
          auto v = in.view();
          std::size_t skip = 0;
          while (v.size() - skip >= 2 && v[skip] == '\r' && v[skip + 1] == '\n') skip += 2;
          in.consume(skip);
          if (in.empty() || in.view() == "\r") return Parsed::kNeedMore;
        }
        const auto v = in.view();
        for (;;) {
          const auto nl = v.find('\n', scan_);
          // The size limits come first: they are all that can be told
          // before the line end arrives, and any split of the same bytes
          // must be refused alike.
          if (nl == std::string_view::npos) {
            if (lines_ == 0 && v.size() > limits_.max_request_line) return Refuse(414);
            if (v.size() > limits_.max_head) return Refuse(431);
            return Parsed::kNeedMore;
          }
          if (lines_ == 0 && nl > limits_.max_request_line) return Refuse(414);
          if (nl + 1 > limits_.max_head) return Refuse(431);
          if (nl == scan_ || v[nl - 1] != '\r') return Refuse(400);  // a bare LF
          const bool empty = nl == scan_ + 1;
          scan_ = nl + 1;
          if (empty) break;
          if (++lines_ > limits_.max_header_lines + 1) return Refuse(431);
        }
        const std::size_t head_len = scan_;
        scan_ = 0;
        lines_ = 0;
        const Parsed p = ParseHead(v.substr(0, head_len));
        in.consume(head_len);
        return p;
      }
      case Phase::kBody:
      case Phase::kChunkData: {
        if (!admitted_) return Parsed::kHead;
        const auto v = in.view();
        // Room is asked for the bytes at hand, not for what the client
        // claims will follow.
        if (const std::size_t need = req_.body.size() + std::min(remaining_, v.size()); need > room_) {
          room_wanted_ = need;
          return Parsed::kWantRoom;
        }
        const std::size_t take = std::min(remaining_, v.size());
        req_.body.append(v.data(), take);
        in.consume(take);
        remaining_ -= take;
        if (remaining_ > 0) return Parsed::kNeedMore;
        if (phase_ == Phase::kBody) return Finish();
        phase_ = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkSize: {
        if (!admitted_) return Parsed::kHead;
        if (const auto p = ChunkSize(in)) return *p;
        break;
      }
      case Phase::kChunkEnd: {
        const auto v = in.view();
        if (v.size() < 2) {
          if (!v.empty() && v[0] != '\r') return Refuse(400);
          return Parsed::kNeedMore;
        }
        if (v[0] != '\r' || v[1] != '\n') return Refuse(400);
        in.consume(2);
        phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailer: {
        if (const auto p = Trailer(in)) return *p;
        break;
      }
    }
  }
}

// One chunk-size line: nothing once it is used, else what to report.
std::optional<Parsed> RequestParser::ChunkSize(Buffer& in) {
  const auto v = in.view();
  const auto nl = v.find('\n');
  if (nl == std::string_view::npos) return v.size() > kMaxChunkLine ? Refuse(400) : Parsed::kNeedMore;
  if (nl > kMaxChunkLine) return Refuse(400);
  if (nl == 0 || v[nl - 1] != '\r') return Refuse(400);
  const std::string_view line = v.substr(0, nl - 1);
  std::size_t digits = 0;
  while (digits < line.size() && base::HexDigitValue(line[digits]) >= 0) ++digits;
  std::size_t size = 0;
  const auto r = std::from_chars(line.data(), line.data() + digits, size, 16);
  if (digits == 0 || r.ec != std::errc() || !ValidChunkExtensions(line.substr(digits))) return Refuse(400);
  in.consume(nl + 1);
  if (size == 0) {
    phase_ = Phase::kTrailer;
    lines_ = 0;
  } else if (size > limits_.max_body || req_.body.size() > limits_.max_body - size) {
    return Refuse(413);
  } else {
    remaining_ = size;
    phase_ = Phase::kChunkData;
  }
  return std::nullopt;
}

// One trailer line, checked like a header field and dropped: nothing once
// it is used, else what to report.
std::optional<Parsed> RequestParser::Trailer(Buffer& in) {
  const auto v = in.view();
  const auto nl = v.find('\n');
  if (nl == std::string_view::npos) return v.size() > limits_.max_request_line ? Refuse(431) : Parsed::kNeedMore;
  if (nl > limits_.max_request_line) return Refuse(431);
  if (nl == 0 || v[nl - 1] != '\r') return Refuse(400);
  const std::string_view line = v.substr(0, nl - 1);
  if (line.empty()) {
    in.consume(nl + 1);
    return Finish();
  }
  std::string_view name, value;
  if (!SplitField(line, name, value)) return Refuse(400);
  if (++lines_ > limits_.max_header_lines) return Refuse(431);
  in.consume(nl + 1);
  return std::nullopt;
}

Parsed RequestParser::Finish() {
  phase_ = Phase::kHead;
  lines_ = 0;
  admitted_ = false;
  return Parsed::kRequest;
}

void RequestParser::Allow(std::size_t room) {
  admitted_ = true;
  if (room <= room_) return;
  room_ = room;
  // Grows with what the budget allows, not with what a client claims.
  req_.body.reserve(std::min(room_, limits_.max_body));
}

Request RequestParser::Take() {
  Request r = std::move(req_);
  req_ = Request{};
  room_ = 0;
  return r;
}

// Fills the request from a complete head (CRLF line ends already checked)
// and sets up reading its body: kRequest when it has none, kHead when one
// follows.
Parsed RequestParser::ParseHead(std::string_view head) {
  req_ = Request{};
  room_ = 0;
  admitted_ = false;
  expect_continue_ = false;
  content_length_ = 0;
  const auto next_line = [&head]() {
    const auto nl = head.find("\r\n");
    const std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 2);
    return line;
  };

  const std::string_view start = next_line();
  const auto sp1 = start.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refuse(400);
  const std::string_view method = start.substr(0, sp1), target = start.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = start.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Refuse(400);
  for (char ch : target) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7f) return Refuse(400);
  }
  if (version == "HTTP/1.1") {
    req_.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    req_.minor_version = 0;
  } else {
    return Refuse(400);
  }
  req_.method = method;
  req_.target = target;

  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    std::string_view name, value;
    if (!SplitField(line, name, value)) return Refuse(400);
    req_.headers.emplace_back(name, value);
  }

  bool close = false, keep = false, chunked = false;
  int hosts = 0, lengths = 0, expects = 0, encodings = 0;
  for (const auto& [name, value] : req_.headers) {
    if (base::EqualFoldASCII(name, "Host")) {
      ++hosts;
      if (!ValidHost(value)) return Refuse(400);
    } else if (base::EqualFoldASCII(name, "Connection")) {
      close = close || HasToken(value, "close");
      keep = keep || HasToken(value, "keep-alive");
    } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
      ++encodings;
      chunked = base::EqualFoldASCII(value, "chunked");
    } else if (base::EqualFoldASCII(name, "Content-Length")) {
      // Even a repeated equal value: proxies disagree on which one counts.
      if (++lengths > 1) return Refuse(400);
      const auto r = std::from_chars(value.data(), value.data() + value.size(), content_length_);
      if (value.empty() || value.size() > 18 || value[0] < '0' || value[0] > '9' || r.ec != std::errc() ||
          r.ptr != value.data() + value.size()) {
        return Refuse(400);
      }
    } else if (base::EqualFoldASCII(name, "Expect")) {
      if (++expects > 1) return Refuse(400);
      expect_continue_ = base::EqualFoldASCII(value, "100-continue");
    }
  }
  if (hosts > 1 || (hosts == 0 && req_.minor_version == 1)) return Refuse(400);
  // Both framings at once is how requests get smuggled past proxies.
  if (encodings > 0 && (lengths > 0 || req_.minor_version == 0)) return Refuse(400);
  // Only a single "chunked" is understood.
  if (encodings > 1 || (encodings == 1 && !chunked)) return Refuse(501);
  if (content_length_ > limits_.max_body) return Refuse(413);
  keep_alive_ = req_.minor_version == 1 ? !close : keep && !close;

  if (chunked) {
    phase_ = Phase::kChunkSize;
  } else if (content_length_ > 0) {
    phase_ = Phase::kBody;
    remaining_ = content_length_;
  } else {
    expect_continue_ = false;
    return Parsed::kRequest;
  }
  return Parsed::kHead;
}

}  // namespace qiv::relay::http
