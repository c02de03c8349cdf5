#include "relay/request_log.h"

#include <cstdio>
#include <iostream>
#include <string_view>

#include "base/timefmt.h"
#include "relay/routes.h"

namespace qiv::relay {

RequestLog::RequestLog(std::ostream* out, std::string base_path)
    : out_(out), base_path_(std::move(base_path)), base_segments_(BasePathSegments(base_path_)) {}

void RequestLog::Write(const http::Request& req, const http::Response& res, double ms) {
  // Only fixed texts reach the log: a known method name and the route
  // pattern, never the path, an id, a token or a header.
  const std::string_view method = KnownMethod(req.method) ? std::string_view(req.method) : "-";
  const Match m = MatchTarget(req.target, base_segments_);
  const std::string pattern = m.route == Route::kNone ? "-" : base_path_ + InfoOf(m.route).pattern;
  char dur[32];
  std::snprintf(dur, sizeof dur, "%.3fms", ms);
  std::string line = base::FormatRFC3339Seconds(base::Now());
  line += ' ';
  line += method;
  line += ' ';
  line += pattern;
  line += ' ';
  line += std::to_string(res.status);
  line += ' ';
  line += dur;
  line += '\n';
  std::lock_guard lock(mu_);
  std::ostream& out = out_ != nullptr ? *out_ : std::cerr;
  out << line << std::flush;
}

}  // namespace qiv::relay
