// The record describer's own field kinds beyond the plain ones: bytes shown
// as text, times written as each view says, texts every encoding carries,
// and fields that belong to one view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace qiv::base {
namespace {

struct Item {
  Bytes data;
  Timestamp at;
  Instant sent{};
  std::string mine;
};

std::string Plain(const Timestamp& t) { return "T" + FormatRFC3339Seconds(t.at); }
std::string PlainInstant(Instant t) { return "I" + FormatRFC3339Seconds(t); }

const Record<Item>& ItemRecord() {
  static const auto r = Record<Item>()
                            .Constant("kind", "item")
                            .Field(&Item::data, "data")
                            .Optional(&Item::at, "at")
                            .Field(&Item::sent, "sent")
                            .In(2)
                            .Field(&Item::mine, "mine");
  return r;
}

TEST(RecordFields, BytesTimesConstantsAndViews) {
  auto decoded = ItemRecord().Decode(JsonValue::parse(
      R"({"kind":"ignored","data":"a\u00e9","at":"2026-01-02T03:04:05.5+01:00","sent":"2026-01-02T00:00:00Z","mine":"m"})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(AsText(decoded->data), "a\xC3\xA9");
  EXPECT_EQ(FormatRFC3339(decoded->at), "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(FormatRFC3339Seconds(decoded->sent), "2026-01-02T00:00:00Z");
  decoded->data.push_back(0xFF);  // not UTF-8: shown as U+FFFD

  // Without a view: every field, times as given.
  EXPECT_EQ(JsonCompact(ItemRecord().Encode(*decoded)),
            "{\"kind\":\"item\",\"data\":\"a\xC3\xA9\xEF\xBF\xBD\",\"at\":\"2026-01-02T03:04:05.5+01:00\","
            "\"sent\":\"2026-01-02T00:00:00Z\",\"mine\":\"m\"}");
  // A view of its own: its fields, its times; an empty optional time is left out.
  decoded->at = Timestamp{};
  const View other{1u, &Plain, &PlainInstant};
  EXPECT_EQ(JsonCompact(ItemRecord().For(other).Encode(*decoded)),
            "{\"kind\":\"item\",\"data\":\"a\xC3\xA9\xEF\xBF\xBD\",\"sent\":\"I2026-01-02T00:00:00Z\"}");
  std::vector<std::string> keys;
  for (const auto& p : ItemRecord().For(other).schema().properties) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "data", "at", "sent"}));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"data":1})", R"(json: cannot unmarshal number 1 into field "data" of type string)"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday" as RFC 3339: bad format)"},
      {R"({"sent":true})", R"(json: cannot unmarshal bool into field "sent" of type string)"},
  };
  for (const auto& [json, want] : bad) {
    auto r = ItemRecord().Decode(JsonValue::parse(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message(), want) << json;
  }
}

}  // namespace
}  // namespace qiv::base
