// Durations (Go syntax: 1h30m, 90s, 1.5h) and RFC 3339 instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qiv::base {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::system_clock;
using Instant = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// Parses "1h30m", "-1.5s", "0". Errors read `invalid duration "x"`,
// `missing unit in duration "x"`, `unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);
// Go's shortest form: "1h30m0s", "1.5s", "0s".
std::string FormatDuration(Duration d);

// An instant with the UTC offset it was written with (minutes east of UTC).
struct Timestamp {
  Instant at{};
  int offset_minutes = 0;
  bool operator==(const Timestamp&) const = default;
  bool IsZero() const { return at.time_since_epoch().count() == 0 && offset_minutes == 0; }
};

// How outputs write a time that was never given (the zero time of the
// classic encoders, year 1).
inline constexpr const char* kZeroTimeRFC3339 = "0001-01-01T00:00:00Z";

// RFC 3339 with the fraction of a second only as long as needed; "Z" for UTC.
std::string FormatRFC3339(const Timestamp& t);
std::string FormatRFC3339UTC(Instant t);
// Whole seconds, UTC: 2026-01-02T03:04:05Z.
std::string FormatRFC3339Seconds(Instant t);
// The same for a count of Unix seconds.
std::string FormatRFC3339Seconds(std::int64_t unix_seconds);
Result<Timestamp> ParseRFC3339(std::string_view s);
// Local time, whole seconds, RFC 3339: 2026-01-02T04:04:05+01:00, or a
// "Z" where the local offset is zero.
std::string FormatRFC3339Local(Instant t);

Instant Now();
std::int64_t UnixSeconds(Instant t);  // fraction dropped (floor for pre-1970)

}  // namespace qiv::base
