// Text helpers: %q quoting, UTF-8 checks, hex and the Base64 flavours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qiv::base {

// Growing a byte vector does not zero-fill the new bytes: they are always
// written right after (decryption, encryption, reads), and on large content
// the zeroing pass costs as much as the cipher itself.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The escape JSON and Quote both write for a quotation mark, a backslash,
// \b, \f, \n, \r or \t (a backslash and one character); null for anything
// else. Inline, since JSON encoding asks it of every byte.
constexpr const char* BackslashEscape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// Double-quoted with backslash escapes: quote, backslash, control and
// non-printable characters; each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);
// The same in printable ASCII alone: quote and backslash escaped, every
// other byte outside 0x20-0x7E as \xNN, valid UTF-8 or not. For text that
// must not pass for our own words anywhere it is shown.
std::string QuoteASCII(std::string_view s);

// For a terminal: every C0 control but line feed and tab, DEL, every C1
// control (U+0080 to U+009F) and each invalid UTF-8 byte written as an
// escape (\x1b, \u009b, \xff), so that nothing in the text can move the
// cursor, rewrite earlier lines or talk to the terminal. Everything else,
// backslashes included, stays as it is.
std::string EscapeControls(std::string_view s);

bool ValidUTF8(std::string_view s);
// Each invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

std::string HexLower(std::span<const std::uint8_t> b);
// The lower-case hex digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
std::string Base64Std(std::span<const std::uint8_t> b);         // padded, +/
std::string Base64URLRaw(std::span<const std::uint8_t> b);      // unpadded, -_
// Strict decoders: canonical input only (padding as required, no stray
// characters, unused bits zero).
std::optional<Bytes> DecodeBase64Std(std::string_view s);
std::optional<Bytes> DecodeBase64URLRaw(std::string_view s);
std::optional<Bytes> DecodeBase64StdRaw(std::string_view s);  // unpadded, +/
std::string Base64StdRaw(std::span<const std::uint8_t> b);
// Padded standard Base64 straight into a caller's buffer of
// Base64StdLen(n) bytes, for large bodies built in place.
constexpr std::size_t Base64StdLen(std::size_t n) { return (n + 2) / 3 * 4; }
void Base64StdInto(std::span<const std::uint8_t> b, char* out);
// Strict padded standard Base64 decoding into `out`, which may be the
// input's own memory as long as it does not start after it (output trails
// input). The decoded length, or nothing for non-canonical input.
std::optional<std::size_t> DecodeBase64StdInto(std::string_view s, std::uint8_t* out);
std::string Base32StdRaw(std::span<const std::uint8_t> b);     // RFC 4648, A-Z2-7, no padding
// The bits of `b` regrouped into 5-bit values (0-31) appended to `out`, the
// most significant first and the last one padded with zero bits: Base32 and
// Bech32 alike then map each value to their alphabets.
void AppendFiveBitGroups(std::span<const std::uint8_t> b, Bytes& out);

// ASCII case mapping, the same in every locale; other bytes stay.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);
// ASCII case folding compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c);
// Percent-decoding of URL text: each "%XX" becomes its byte. Nothing when a
// '%' is not followed by two hexadecimal digits; `bad_at` then holds where.
std::optional<std::string> PercentDecode(std::string_view s, std::size_t* bad_at = nullptr);

// The lines of a small file this program keeps: each ends in a line feed,
// and the first is `header` (else the error "line 1: " + not_header).
// `each` is given every later line with its number (from 2) and returns
// why it is wrong, or nothing; the error then reads "line N: " + why.
// Returns how many lines there were (0 for an empty text).
template <typename Each>
Result<std::size_t> ParseLines(std::string_view text, std::string_view header, std::string_view not_header,
                               Each&& each) {
  std::size_t n = 0;
  const auto bad = [&n](std::string_view why) { return Fail("line " + std::to_string(n) + ": " + std::string(why)); };
  while (!text.empty()) {
    ++n;
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return bad("no line feed at the end");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (n == 1) {
      if (line != header) return bad(not_header);
      continue;
    }
    if (std::optional<std::string> why = each(n, line)) return bad(*why);
  }
  return n;
}

}  // namespace qiv::base
