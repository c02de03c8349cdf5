// Writing answers: the status line and header block.
#pragma once

#include <string_view>

#include "relay/http.h"
#include "relay/http/buffer.h"

namespace qiv::relay::http {

std::string_view ReasonPhrase(int status);

// Appends the status line and headers of `res`, with Content-Length from
// its body and Connection as `close` and the request's version ask.
void WriteHead(Buffer& out, const Response& res, int minor_version, bool close);

}  // namespace qiv::relay::http
