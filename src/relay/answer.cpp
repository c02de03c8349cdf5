#include "relay/answer.h"

namespace qiv::relay {

void Reply(http::Response& res, int status, const base::Json& body) {
  res.status = status;
  res.set_content(base::JsonCompact(body), "application/json");
}

void Refuse(http::Response& res, int status, std::string_view text) {
  base::Json body = base::Json::object();
  body["error"] = std::string(text);
  Reply(res, status, body);
}

std::string DefaultErrorText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "length required";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 416: return "range not satisfiable";
    case 431: return "request header fields too large";
    case 500: return "internal error";
    case 501: return "not implemented";
    case 503: return "service unavailable";
    default: return "request refused";
  }
}

}  // namespace qiv::relay
