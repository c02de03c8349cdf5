/*
 * Fills HTTP responses with compact JSON; a refusal is an ordinary reply whose body holds one
 * "error" field, and statuses that come without a text get theirs here.
 */
#include "relay/answer.h"

#include "base/text.h"
#include "relay/http/message.h"

namespace qiv::relay {

void Reply(http::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.SetContent(base::JsonCompact(body), "application/json");
}

void Refuse(http::Response& res, int status, std::string_view text) {
  base::Json body = base::Json::object();
  body["error"] = std::string(text);
  Reply(res, status, body);
}

// The reason phrase in lower case, where it reads well as an error.
std::string DefaultErrorText(int status) {
  switch (status) {
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 500: return "internal error";
    default: break;
  }
  // "Not Found" becomes "not found"; the placeholder "Unknown" would tell a client nothing.
  const std::string_view reason = http::ReasonPhrase(status);
  return reason == "Unknown" ? "request refused" : base::LowerASCII(reason);
}

}  // namespace qiv::relay
