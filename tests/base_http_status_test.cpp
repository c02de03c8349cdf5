// The reason phrase table the relay's status lines and the client's error
// texts share.
#include <gtest/gtest.h>

#include "base/http_status.h"

namespace qiv::base {
namespace {

TEST(StatusTextTest, StandardPhrasesAndNoneForOthers) {
  const std::pair<int, const char*> phrases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {507, "Insufficient Storage"},
      {299, ""},
      {999, ""},
      {0, ""},
  };
  for (const auto& [status, text] : phrases) EXPECT_EQ(StatusText(status), text) << status;
}

}  // namespace
}  // namespace qiv::base
