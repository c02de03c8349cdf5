/*
 * Converts durations and RFC 3339 times to text and back, with nanoseconds as the common unit. The
 * instant writers get floored seconds and a fraction from SplitInstant, shift the seconds by the
 * offset to be shown, then join the clock text of FormatFields to a zone suffix. ParseRFC3339 goes
 * the other way, subtracting the offset to reach UTC but keeping it in the Timestamp for a later
 * FormatRFC3339. Both parsers report bad text through an error that quotes the whole input.
 */
#include "base/timefmt.h"

#include <ctime>
#include <limits>

#include "base/text.h"

namespace qiv::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::uint64_t kNano = 1;
constexpr std::uint64_t kMicro = 1000 * kNano;
constexpr std::uint64_t kMilli = 1000 * kMicro;
constexpr std::uint64_t kSecond = 1000 * kMilli;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// Returns the unit's length in nanoseconds, or 0 for an unknown unit. ParseDuration divides by the
// result, so it must test for 0 first. Microseconds have three spellings: plain "us", and the
// UTF-8 micro sign or Greek mu followed by "s".
std::uint64_t UnitScale(std::string_view u) {
  if (u == "ns") return kNano;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicro;
  if (u == "ms") return kMilli;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

Error InvalidDuration(std::string_view orig) { return Error("invalid duration " + Quote(orig)); }
Error DurationOutOfRange(std::string_view orig) { return Error("invalid duration " + Quote(orig) + ": out of range"); }

// Needs v in 0 to 99, as each digit is made by adding to '0'; 7 becomes "07".
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Fraction of a second without trailing zeros, or empty.
std::string Fraction(std::int64_t ns) {
  if (ns == 0) return {};
  std::string digits(9, '0');
  // Filling from the right keeps the leading zeros that give the digits their place: 50,000,000 ns
  // becomes "050000000" and then ".05".
  for (int i = 8; i >= 0; --i, ns /= 10) digits[i] = static_cast<char>('0' + ns % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Takes seconds already shifted to the zone being shown; the caller appends the matching suffix.
std::string FormatFields(std::int64_t local_seconds, std::int64_t frac_ns, bool with_t) {
  const auto dp = std::chrono::floor<days>(seconds(local_seconds));
  const std::chrono::year_month_day ymd{sys_days(dp)};
  // The day was floored, so this lies in 0 to 86399 even before 1970: -1 falls on day -1 and
  // leaves 86399, which prints as 23:59:59.
  std::int64_t sod = local_seconds - dp.count() * 86400;
  std::string out;
  int y = static_cast<int>(ymd.year());
  if (y < 0) {
    out += '-';
    y = -y;
  }
  std::string ys = std::to_string(y);
  // The sign was written first, so the zeros pad only the digits of the year: 33 becomes "0033".
  out += std::string(ys.size() < 4 ? 4 - ys.size() : 0, '0') + ys;
  out += '-';
  Append2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out += '-';
  Append2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out += with_t ? 'T' : ' ';
  Append2(out, static_cast<int>(sod / 3600));
  out += ':';
  Append2(out, static_cast<int>(sod / 60 % 60));
  out += ':';
  Append2(out, static_cast<int>(sod % 60));
  out += Fraction(frac_ns);
  return out;
}

std::string Offset(int minutes, bool z_for_utc, bool colon) {
  if (minutes == 0 && z_for_utc) return "Z";
  std::string out(1, minutes < 0 ? '-' : '+');
  // Splitting the absolute value keeps both parts positive for Append2: -90 gives "-01:30".
  const int m = minutes < 0 ? -minutes : minutes;
  Append2(out, m / 60);
  if (colon) out += ':';
  Append2(out, m % 60);
  return out;
}

void SplitInstant(Instant t, std::int64_t& secs, std::int64_t& frac) {
  const auto ns = t.time_since_epoch().count();
  secs = ns / 1'000'000'000;
  frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder borrows a second. One nanosecond
  // before 1970 becomes secs -1 and frac 999,999,999, and secs is then the floor.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
}

}  // namespace

// Reads one optional sign, then number and unit pairs that are scaled to nanoseconds and summed as
// an unsigned magnitude. The sign is applied last.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign; "0.0" does not match and goes on to fail for
  // want of one.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  std::uint64_t total = 0;
  // 2^63 is the magnitude of the most negative Duration, one more than the largest positive one.
  const std::uint64_t limit = static_cast<std::uint64_t>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set once raised, because v may wrap on later digits and look small again.
      if (v > (limit - 1) / 10) overflow = true;
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > limit) overflow = true;
      ++i;
    }
    if (overflow) return Fail(DurationOutOfRange(orig));
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool f_over = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!f_over) {
          if (f > (limit - 1) / 10) {
            f_over = true;  // extra digits add nothing measurable
          } else {
            f = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
            // f and scale grow together, so the fraction is f / scale: ".25" gives 25 and 100.
            scale *= 10;
          }
        }
        ++i;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // A unit runs up to the next digit or dot, so "1h30m" splits after "h", while in "1h-5m" the
    // unit is "h-" and is rejected as unknown.
    if (i == 0) return Fail(Error("missing unit in duration " + Quote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitScale(u);
    if (unit == 0) return Fail(Error("unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    // Dividing the limit tests the product before it is formed, so the multiplication below cannot
    // wrap.
    if (v > limit / unit) return Fail(DurationOutOfRange(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h" this is 5 * (3.6e12 / 10) = 1.8e12 ns, or 30 minutes. The cast drops what is
      // below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return Fail(DurationOutOfRange(orig));
    }
    total += v;
    if (total > limit) return Fail(DurationOutOfRange(orig));
  }
  // A magnitude of exactly 2^63 fits only as a negative value.
  if (total == limit && !neg) return Fail(DurationOutOfRange(orig));
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64 value, whose magnitude has no
  // signed form.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  auto frac = [](std::uint64_t v, int prec) {
    // v as a decimal with prec fraction digits, trailing zeros dropped.
    std::string digits = std::to_string(v);
    // Pads to at least one whole digit: 50,000,000 with prec 9 becomes "0050000000", which gives
    // "0.05".
    if (static_cast<int>(digits.size()) <= prec) digits = std::string(prec + 1 - digits.size(), '0') + digits;
    std::string whole = digits.substr(0, digits.size() - prec);
    std::string f = digits.substr(digits.size() - prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? whole : whole + "." + f;
  };
  if (u < kSecond) {
    if (u < kMicro) {
      out = std::to_string(u) + "ns";
    } else if (u < kMilli) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    const std::uint64_t h = u / kHour;
    const std::uint64_t m = u / kMinute % 60;
    const std::uint64_t s_ns = u % kMinute;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are written once hours are, so one hour reads "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += frac(s_ns, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339(const Timestamp& t) {
  std::int64_t secs, frac;
  SplitInstant(t.at, secs, frac);
  return FormatFields(secs + t.offset_minutes * 60, frac, true) + Offset(t.offset_minutes, true, true);
}

std::string FormatRFC3339UTC(Instant t) { return FormatRFC3339(Timestamp{t, 0}); }

std::string FormatRFC3339Seconds(Instant t) {
  std::int64_t secs, frac;
  SplitInstant(t, secs, frac);
  return FormatFields(secs, 0, true) + "Z";
}

std::string FormatRFC3339Seconds(std::int64_t unix_seconds) { return FormatFields(unix_seconds, 0, true) + "Z"; }

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + " as RFC 3339: bad format"); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes first because the separators are indexed directly. Twenty characters is
  // the shortest form: 19 for date and time, and one for "Z".
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ok() rejects dates such as February 30, and second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return Fail("parsing time " + Quote(s) + ": field out of range");
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" adds 200,000,000 and 50,000,000. After
      // nine digits scale is 0, so further digits are accepted but add nothing.
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // The sign covers hours and minutes together: "-01:30" is -90.
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const std::int64_t local = sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + se;
  const std::int64_t utc = local - offset * 60;
  // Instants are nanosecond counts: about 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit stops a full second short of the int64 range, leaving room for frac in the sum
  // below.
  if (utc > kLimit || utc < -kLimit) return Fail("parsing time " + Quote(s) + ": year out of range");
  return Timestamp{Instant(nanoseconds(utc * 1'000'000'000 + frac)), offset};
}

std::string FormatRFC3339Local(Instant t) {
  std::int64_t secs, frac;
  SplitInstant(t, secs, frac);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const int offset = static_cast<int>(tm.tm_gmtoff / 60);
  // The clock is shifted by the same whole minutes that the suffix shows, so the text still names
  // the right instant if the zone's offset has odd seconds.
  return FormatFields(secs + offset * 60, 0, true) + Offset(offset, true, true);
}

// The system clock's own tick depends on the platform, so it is converted to the nanoseconds of
// Instant.
Instant Now() { return std::chrono::time_point_cast<nanoseconds>(Clock::now()); }

std::int64_t UnixSeconds(Instant t) {
  std::int64_t secs, frac;
  SplitInstant(t, secs, frac);
  return secs;
}

}  // namespace qiv::base
