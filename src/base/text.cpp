/*
 * Text and byte conversions: quoting and escaping for display, UTF-8 checking and repair, hex,
 * Base64, Base32, ASCII case and percent-decoding. The UTF-8 functions rest on one strict decoder,
 * and those that rewrite text walk it through a shared loop that hands over valid sequences and
 * invalid bytes separately. Base64 takes two paths: padded standard text goes through table-driven
 * routines that write into a caller's buffer, unpadded text through a simpler pair that takes the
 * alphabet as an argument. Decoders return nothing on malformed input instead of a partial result.
 */
#include "base/text.h"

#include <array>
#include <cstring>

#include "base/base64_stream.h"

namespace qiv::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong, surrogate, out of range).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  // The caller must ensure i < s.size(). `r` is meaningful only when the result is not 0, since a
  // failed decode may leave it unset or half built.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // that length. A continuation byte (10xxxxxx) or 0xF8 and above cannot lead.
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 2 * 64 + 2 = 130, then 130 * 64
    // + 44 = 8364, which is U+20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, so NUL has one spelling only.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Walks `s` one UTF-8 sequence at a time: `rune(r, bytes)` for each valid
// one, `invalid(byte)` for each byte that starts none (which is then
// skipped alone).
template <typename OnRune, typename OnInvalid>
void ForEachRune(std::string_view s, OnRune rune, OnInvalid invalid) {
  // Each pass advances by at least one byte, so the walk ends on any input. After a bad byte
  // decoding resumes at the very next one: a truncated E2 82 at the end yields two `invalid`
  // calls, not one.
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      invalid(static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    rune(r, s.substr(i, n));
    i += n;
  }
}

// Characters shown as escapes: controls, separators other than the ASCII
// blank, format characters, private use and non-characters.
bool Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || r == 0x061C || r == 0x180E)
    return false;
  // The mask drops the plane number and the lowest bit, so the last two code points of every plane
  // match: 0x1FFFE & 0xFFFE is 0xFFFE.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE)
    return false;
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  return true;
}


// Writes exactly `digits` lower-case hex digits, highest first, zeros included; higher bits of `v`
// would be dropped, so the caller picks a width that fits. Kind 'x', value 0x1B and 2 digits give
// \x1b.
void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int d = digits - 1; d >= 0; --d) out += kHexDigits[(v >> (4 * d)) & 0xF];
}

// A character's position is its 6-bit value; the two alphabets differ only at 62 and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters. One byte left over gives two characters and two give three,
// the missing low bits being zero: 0x41 is 16 and 16, "QQ".
std::string Encode64(std::span<const std::uint8_t> b, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = b.size() - i;
  if (rest == 1) {
    const std::uint32_t v = b[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Collects six bits per character in `acc` and emits a byte whenever eight are there. Without
// `pad`, '=' is a character like any other outside the alphabet and fails the lookup.
std::optional<Bytes> Decode64(std::string_view s, const char* alphabet, bool pad) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
  std::size_t n = s.size();
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    std::size_t p = 0;
    while (p < 2 && n > 0 && s[n - 1] == '=') --n, ++p;
  }
  // A lone last character holds six bits, too few for a byte. "AAAAA" would otherwise pass, as its
  // spare bits are all zero.
  if (n % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = rev[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the bits not yet emitted stay, so `acc` cannot overflow and ends up holding just the
      // unused bits. "QQ" leaves 0 and decodes to 0x41; "QR" leaves 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // non-canonical: unused bits set
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  ForEachRune(
      s,
      [&](char32_t r, std::string_view bytes) {
        // The short escapes come first, since most of these characters would otherwise fail
        // Printable and come out in hex.
        if (const char* e = BackslashEscape(r)) {
          out += e;
        } else if (r == '\a') {
          out += "\\a";
        } else if (r == '\v') {
          out += "\\v";
        } else if (Printable(r)) {
          out.append(bytes);
        } else if (r < 0x80) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r <= 0xFFFF) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
      },
      [&](unsigned char b) { AppendHexEscape(out, 'x', b, 2); });
  out += '"';
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    // Unsigned, because a plain char may be signed and bytes from 0x80 up would then be negative.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c <= 0x7E) {
      out += ch;
    } else {
      AppendHexEscape(out, 'x', c, 2);
    }
  }
  out += '"';
  return out;
}

// Backslashes are not doubled, so the result cannot be turned back: a real ESC and the four typed
// characters \x1b look alike.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(
      s,
      [&](char32_t r, std::string_view bytes) {
        if ((r < 0x20 && r != '\n' && r != '\t') || (r >= 0x7F && r <= 0x9F)) {
          if (r < 0x80) {
            AppendHexEscape(out, 'x', r, 2);
          } else {
            AppendHexEscape(out, 'u', r, 4);
          }
        } else {
          out.append(bytes);
        }
      },
      [&](unsigned char b) { AppendHexEscape(out, 'x', b, 2); });
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Valid text comes back unchanged. Each bad byte grows from one byte to three, so the result can
// be longer than the input.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(
      s, [&](char32_t, std::string_view bytes) { out.append(bytes); },
      [&](unsigned char) { out += "\xEF\xBF\xBD"; });
  return out;
}

std::string HexLower(std::span<const std::uint8_t> b) {
  std::string out(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHexDigits[b[i] >> 4];
    out[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  return out;
}

std::string Base64Std(std::span<const std::uint8_t> b) {
  std::string out(Base64StdLen(b.size()), '\0');
  Base64StdInto(b, out.data());
  return out;
}

// Output outgrows input, so encoding over the input from the same start would overwrite bytes not
// yet read.
void Base64StdInto(std::span<const std::uint8_t> b, char* out) {
  // Two output characters for each 12 bits, copied as their bytes lie in
  // memory: half the table lookups of one character at a time.
  static const auto kPairs = [] {
    std::array<std::uint16_t, 4096> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char two[2] = {kStd[i >> 6], kStd[i & 63]};
      std::memcpy(&t[i], two, 2);
    }
    return t;
  }();
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  for (; n >= 3; n -= 3, p += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    std::memcpy(out, &kPairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs[v & 0xfff], 2);
  }
  if (n == 0) return;
  // One or two bytes remain; the absent one counts as zero, which leaves the unused bits zero as
  // the strict decoder demands.
  const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
  out[0] = kStd[v >> 18];
  out[1] = kStd[(v >> 12) & 63];
  out[2] = n == 2 ? kStd[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Encodes whole groups of three unless `last`, because padding may only stand at the very end. The
// return value is how many bytes were used: of 7 bytes, 6 are taken, and the caller must pass the
// seventh again with what follows.
std::size_t Base64StdGroups(std::span<const std::uint8_t> in, bool last, char* out) {
  const std::size_t take = last ? in.size() : in.size() / 3 * 3;
  Base64StdInto(in.first(take), out);
  return take;
}

// Each quad is read in full before its three bytes are written, which is what lets output trail
// input in the same memory. On failure `out` may already hold the bytes of earlier quads.
std::optional<std::size_t> DecodeBase64StdInto(std::string_view s, std::uint8_t* out) {
  static constexpr auto kRev = [] {
    std::array<std::uint8_t, 256> r{};
    r.fill(0xFF);
    for (int k = 0; k < 64; ++k) r[static_cast<unsigned char>(kStd[k])] = static_cast<std::uint8_t>(k);
    return r;
  }();
  if (s.size() % 4 != 0) return std::nullopt;
  // Must come before `quads`, whose subtraction would wrap around for an empty input.
  if (s.empty()) return std::size_t{0};
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t quads = s.size() / 4 - 1;
  std::uint8_t* o = out;
  for (std::size_t q = 0; q < quads; ++q, in += 4, o += 3) {
    const std::uint32_t a = kRev[in[0]], b = kRev[in[1]], c = kRev[in[2]], d = kRev[in[3]];
    // Valid values stay below 64, so the top bit marks a character outside the alphabet. '=' is
    // one of them, which confines padding to the last quad.
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // The last quad carries the padding; its unused bits must be zero.
  const std::uint32_t a = kRev[in[0]], b = kRev[in[1]];
  if ((a | b) & 0x80) return std::nullopt;
  if (in[2] == '=') {
    // One byte uses 8 of the 12 bits, so the low four of `b` must be zero: "QQ==" gives 16 * 4 + 1
    // = 65.
    if (in[3] != '=' || (b & 15) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    return static_cast<std::size_t>(o - out) + 1;
  }
  const std::uint32_t c = kRev[in[2]];
  if (c & 0x80) return std::nullopt;
  if (in[3] == '=') {
    // Two bytes use 16 of 18 bits, so the low two of `c` must be zero.
    if ((c & 3) != 0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    return static_cast<std::size_t>(o - out) + 2;
  }
  const std::uint32_t d = kRev[in[3]];
  if (d & 0x80) return std::nullopt;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  o[1] = static_cast<std::uint8_t>(v >> 8);
  o[2] = static_cast<std::uint8_t>(v);
  return static_cast<std::size_t>(o - out) + 3;
}
std::string Base64StdRaw(std::span<const std::uint8_t> b) { return Encode64(b, kStd, false); }
std::string Base64URLRaw(std::span<const std::uint8_t> b) { return Encode64(b, kURL, false); }
std::optional<Bytes> DecodeBase64Std(std::string_view s) {
  // Sized for no padding, then cut to the real length. For a length that is no multiple of 4 the
  // buffer would be too small, but the decoder refuses that before writing.
  Bytes out(s.size() / 4 * 3);
  const auto n = DecodeBase64StdInto(s, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}
std::optional<Bytes> DecodeBase64StdRaw(std::string_view s) { return Decode64(s, kStd, false); }
std::optional<Bytes> DecodeBase64URLRaw(std::string_view s) { return Decode64(s, kURL, false); }

void AppendFiveBitGroups(std::span<const std::uint8_t> b, Bytes& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
    // At most four bits carry over to the next byte, so `acc` never exceeds twelve.
    acc &= (1u << bits) - 1;
  }
  // Leftover bits move to the top of a last group: 0xFF gives 31, then 7 << 2 = 28. Empty input
  // appends nothing.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
}

std::string Base32StdRaw(std::span<const std::uint8_t> b) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Bytes groups;
  // The bit count divided by five, rounded up.
  groups.reserve((b.size() * 8 + 4) / 5);
  AppendFiveBitGroups(b, groups);
  std::string out;
  out.reserve(groups.size());
  for (std::uint8_t g : groups) out += kAlpha[g];
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

// Only ASCII letters fold; bytes from 0x80 up must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is kept as it is, and the decoded bytes are not checked as UTF-8. `bad_at` is written only
// on failure.
std::optional<std::string> PercentDecode(std::string_view s, std::size_t* bad_at) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with 2 < 3, "%4" fails. `lo` is read only
    // if `hi` was valid, so this one bounds check covers both.
    const int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigitValue(s[i + 2]) : -1;
    if (lo < 0) {
      if (bad_at != nullptr) *bad_at = i;
      return std::nullopt;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace qiv::base
