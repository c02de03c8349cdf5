// Each result's one description, as the command line's --json and as the
// MCP tools show it: the same fields where the two agree, each view's own
// where they differ, and times each its own way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "ops/records.h"

namespace qiv::ops {
namespace {

// A text that does not parse marks the running test failed and yields a default Timestamp, so the
// empty result is never dereferenced and the caller needs no check.
base::Timestamp At(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Timestamp{};
}

// Encodes one value through the record's command-line view. Tool does the same through the tool
// view, so calling both on one value shows exactly where the two views part.
template <typename T>
std::string Command(const base::Record<T>& r, const T& v) {
  return base::JsonCompact(r.For(kCommandView).Encode(v));
}
template <typename T>
std::string Tool(const base::Record<T>& r, const T& v) {
  return base::JsonCompact(r.For(kToolView).Encode(v));
}
// Reads the keys from the view's schema and not from an encoded value, so it also lists optional
// fields that an encoding leaves out: nine for a fetch whose JSON below has four.
template <typename T>
std::vector<std::string> ToolKeys(const base::Record<T>& r) {
  std::vector<std::string> keys;
  for (const auto& p : r.For(kToolView).schema().properties) keys.push_back(p.key);
  return keys;
}

TEST(ResultRecords, SharesKeepTheRelaysTimeOnTheCommandLineAndUTCSecondsInTools) {
  // 03:04:05.678 at +01:00 is 02:04:05.678 in UTC. The command line keeps the offset and the
  // fraction, while the tool view converts to UTC and drops the .678.
  const ShareResult r{"http://r/s/x#K", "x", "tok", At("2026-01-03T03:04:05.678+01:00"), true};
  EXPECT_EQ(Command(kShareRecord, r),
            R"({"link":"http://r/s/x#K","id":"x","delete_token":"tok","expires_at":"2026-01-03T03:04:05.678+01:00",)"
            R"("burn_after_read":true})");
  EXPECT_EQ(Tool(kShareRecord, r),
            R"({"link":"http://r/s/x#K","id":"x","delete_token":"tok","expires_at":"2026-01-03T02:04:05Z",)"
            R"("burn_after_read":true})");
  // A time the relay never gave is year 1 in both.
  const InboxList list{{{"m", 3, false, base::Timestamp{}, At("2026-12-31T23:59:59.5Z")}}};
  EXPECT_EQ(Command(kInboxRecord, list),
            R"({"messages":[{"id":"m","size":3,"burn_after_read":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"2026-12-31T23:59:59.5Z"}]})");
  // The fraction is cut off, not rounded: 23:59:59.5 becomes 23:59:59 and does not move into the
  // next year.
  EXPECT_EQ(Tool(kInboxRecord, list),
            R"({"messages":[{"id":"m","size":3,"burn_after_read":false,"created_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"2026-12-31T23:59:59Z"}]})");
}

TEST(ResultRecords, ContentSomeoneElseWroteHasItsNoticeInToolsAndItsIdOnTheCommandLine) {
  const FetchResult f{"sh1", base::Bytes{'h', 'i'}, true, At("2026-01-02T00:00:00Z"), {}};
  EXPECT_EQ(Command(kFetchRecord, f), R"({"id":"sh1","content":"hi","burned":true,"expires_at":"2026-01-02T00:00:00Z"})");
  EXPECT_EQ(Tool(kFetchRecord, f), std::string(R"({"notice":")") + kFetchNotice +
                                       R"(","content":"hi","burned":true,"expires_at":"2026-01-02T00:00:00Z"})");
  EXPECT_EQ(ToolKeys(kFetchRecord), (std::vector<std::string>{"notice", "content", "burned", "expires_at", "saved_to", "size", "sha256",
                                      "total_chars", "next_offset"}));

  ReadResult r;
  r.MessageID = "m1";
  r.From = "alice-id";
  r.To = {"bob-id"};
  // 1767225600 seconds after the epoch is 2026-01-01T00:00:00Z, the sent_at both views must print.
  r.SentAt = base::Instant(std::chrono::seconds(1767225600));
  r.Content = "x";
  r.SignatureVerified = true;
  EXPECT_EQ(Command(kReadRecord, r),
            R"({"message_id":"m1","from":"alice-id","from_alias":"","from_known_contact":false,)"
            R"("signature_verified":true,"to":["bob-id"],"sent_at":"2026-01-01T00:00:00Z","content":"x","deleted":false})");
  EXPECT_EQ(Tool(kReadRecord, r),
            std::string(R"({"notice":")") + kReadNotice +
                R"(","from":"alice-id","from_alias":"","from_known_contact":false,)"
                R"("signature_verified":true,"to":["bob-id"],"sent_at":"2026-01-01T00:00:00Z","content":"x","deleted":false})");
}

TEST(ResultRecords, TheAgeRecipientIsTheCommandLinesOnlyAndEmptyOptionsAreLeftOut) {
  // The empty server and the false at the end, registered, are the options both encodings below
  // leave out. The tool schema still lists them as properties, but not as required.
  IdentityInfo i{"agent", "age1x", "/d", "", true, false};
  EXPECT_EQ(Command(kIdentityRecord, i), R"({"agent_id":"agent","age_recipient":"age1x","dir":"/d","created":true})");
  EXPECT_EQ(Tool(kIdentityRecord, i), R"({"agent_id":"agent","dir":"/d","created":true})");
  EXPECT_EQ(ToolKeys(kIdentityRecord), (std::vector<std::string>{"agent_id", "dir", "server", "created", "registered"}));
  EXPECT_EQ(kIdentityRecord.For(kToolView).schema().required, (std::vector<std::string>{"agent_id", "dir"}));
}

}  // namespace
}  // namespace qiv::ops
