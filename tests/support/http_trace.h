// Runs the request parser over bytes cut into pieces and writes down what
// it reports, so that tables of raw requests, and the fuzzer, can compare
// the outcome of any two ways of cutting the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/buffer.h"
#include "relay/http/parser.h"

namespace qiv::relay::http {

// `cuts` are the piece lengths, repeated; {} feeds everything at once.
inline std::vector<std::string> TraceParse(std::string_view data, const Limits& limits,
                                           const std::vector<std::size_t>& cuts = {}) {
  std::vector<std::string> events;
  Buffer in;
  RequestParser p(limits);
  std::size_t at = 0, piece = 0;
  while (at < data.size()) {
    std::size_t n = data.size() - at;
    if (!cuts.empty()) n = std::min(n, std::max<std::size_t>(1, cuts[piece++ % cuts.size()]));
    in.append(data.substr(at, n));
    at += n;
    for (;;) {
      const Parsed r = p.Parse(in);
      if (r == Parsed::kNeedMore) break;
      if (r == Parsed::kHead) {
        // A small first room for chunked bodies, so that growing it is exercised.
        p.Allow(p.chunked() ? 16 : p.content_length());
      } else if (r == Parsed::kWantRoom) {
        p.Allow(p.room_wanted());
      } else if (r == Parsed::kRequest) {
        const bool keep = p.keep_alive();
        Request req = p.Take();
        std::string e = req.method + " " + req.target + " 1." + std::to_string(req.minor_version) +
                        " headers=" + std::to_string(req.headers.size()) + " keep=" + (keep ? "1" : "0");
        if (!req.body.empty()) e += " body=" + req.body;
        events.push_back(e);
      } else {
        events.push_back("refused " + std::to_string(p.refusal()));
        return events;
      }
    }
  }
  if (!in.empty() || p.partial()) events.push_back("incomplete");
  return events;
}

}  // namespace qiv::relay::http
