// The request log: one line per request on standard error (or the stream
// given), "TIME METHOD PATTERN STATUS DURATION".
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "relay/http.h"

namespace qiv::relay {

class RequestLog {
 public:
  // `out` null means standard error.
  RequestLog(std::ostream* out, std::string base_path);

  void Write(const http::Request& req, const http::Response& res, double ms);

 private:
  std::ostream* out_;
  std::string base_path_;
  std::vector<std::string> base_segments_;
  std::mutex mu_;
};

}  // namespace qiv::relay
