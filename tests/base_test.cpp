#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace qiv::base {
namespace {

// Kinds of a module above base, as such a module declares its own.
constexpr ErrorKind kMissing{"missing"};
constexpr ErrorKind kRefused{"refused"};
constexpr ErrorKind kTagged{"tagged"};
// The same name as kMissing: a kind is told apart by what it is, never by
// its text.
constexpr ErrorKind kMissingAlike{"missing"};

TEST(Error, WrapKeepsCauseAndKind) {
  Error e = Error::Wrap("lookup bob: ", Error::Wrap("identity file: ", Error("nothing here", &kMissing)));
  EXPECT_EQ(e.message(), "lookup bob: identity file: nothing here");
  EXPECT_TRUE(e.Is(kMissing));
  EXPECT_FALSE(e.Is(kRefused));
  EXPECT_FALSE(e.Is(kMissingAlike));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "identity file: nothing here");
  Error api("server: 404 not found", &kRefused, 404);
  EXPECT_EQ(Error::Wrap("x: ", api).Find(kRefused)->status(), 404);
  // A wrapper may carry a kind of its own, over a cause that has none.
  Error tagged = Error::Wrap("x: ", Error("y"), &kTagged);
  EXPECT_EQ(tagged.kind(), &kTagged);
  EXPECT_EQ(tagged.message(), "x: y");
  EXPECT_EQ(tagged.cause()->kind(), nullptr);
}

TEST(Quote, Escapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"bob", R"("bob")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},       // printable UTF-8 stays
      {"\xff\xfe", R"("\xff\xfe")"},               // invalid bytes one by one
      {"\xC2\xA0", R"("\u00a0")"},                 // no-break space
      {"\xE2\x80\xAE", R"("\u202e")"},             // bidi override
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},     // tag character
      {"\xC3", R"("\xc3")"},                       // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, ASCIIOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"bob", R"("bob")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\x09here\x0a")"},   // controls as bytes, never \t or \n
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f~ ", R"("\x7f~ ")"},
      {"h\xC3\xA9llo", R"("h\xc3\xa9llo")"},       // valid UTF-8 escaped byte by byte
      {"\xE2\x80\xAE", R"("\xe2\x80\xae")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteASCII(c.in), c.want) << c.want;
}

TEST(Duration, Parse) {
  using namespace std::chrono_literals;
  const struct {
    const char* in;
    Duration want;
  } ok[] = {{"0", 0ns},        {"30m", 30min},   {"24h", 24h},   {"1h30m", 90min},
            {"90s", 90s},      {"1.5h", 90min},  {"-2s", -2s},   {"+5ms", 5ms},
            {"1us", 1us},      {"1\xC2\xB5s", 1us}, {".5s", 500ms}, {"999ms", 999ms},
            {"2562047h", std::chrono::hours(2562047)}};
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  const struct {
    const char* in;
    const char* err;
  } bad[] = {{"", "invalid duration \"\""},
             {"abc", "invalid duration \"abc\""},
             {"1", "missing unit in duration \"1\""},
             {"5x", "unknown unit \"x\" in duration \"5x\""},
             {".s", "invalid duration \".s\""},
             {"9999999999999999999h", "invalid duration \"9999999999999999999h\": out of range"},
             {"2562048h", "invalid duration \"2562048h\": out of range"}};
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(Duration, Format) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
}

TEST(Time, RFC3339) {
  auto t = ParseRFC3339("2026-12-15T05:16:05.120Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-15T05:16:05.12Z");
  EXPECT_EQ(FormatRFC3339Seconds(t->at), "2026-12-15T05:16:05Z");
  auto o = ParseRFC3339("2026-12-15T07:16:05+02:00");
  ASSERT_TRUE(o);
  EXPECT_EQ(UnixSeconds(o->at), UnixSeconds(t->at));
  EXPECT_EQ(FormatRFC3339(*o), "2026-12-15T07:16:05+02:00");
  for (const char* bad : {"2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T05:16:05", "2026-12-15T05:16:05Zx",
                          "4052-01-03T04:04:05Z", "1500-01-01T00:00:00Z"})  // beyond a nanosecond count
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  EXPECT_TRUE(ParseRFC3339("2262-01-01T00:00:00Z"));
  EXPECT_EQ(FormatRFC3339UTC(Instant{}), "1970-01-01T00:00:00Z");
}

TEST(Encoding, Base64FlavoursAreStrict) {
  const Bytes b = {0xfb, 0xff, 0x01};
  EXPECT_EQ(Base64Std(b), "+/8B");
  EXPECT_EQ(Base64URLRaw(b), "-_8B");
  EXPECT_EQ(Base64Std(Bytes{1}), "AQ==");
  EXPECT_EQ(Base64StdRaw(Bytes{1}), "AQ");
  EXPECT_EQ(*DecodeBase64Std("AQ=="), Bytes{1});
  EXPECT_FALSE(DecodeBase64Std("AQ"));     // padding required
  EXPECT_FALSE(DecodeBase64Std("AR=="));   // unused bits set
  EXPECT_FALSE(DecodeBase64Std("A Q=="));
  EXPECT_FALSE(DecodeBase64StdRaw("AQ=="));
  EXPECT_FALSE(DecodeBase64URLRaw("+/8B"));
  EXPECT_EQ(HexLower(b), "fbff01");
  EXPECT_EQ(Base32StdRaw(AsBytes("foobar")), "MZXW6YTBOI");
}

// What a terminal is shown of text others wrote: nothing it could act on,
// line feeds and tabs kept, everything printable as it was.
TEST(Text, EscapeControls) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text, \\x1b as typed\n\tindented\n", "plain text, \\x1b as typed\n\tindented\n"},
      {"\x1b[2J\x1b[1;1H", R"(\x1b[2J\x1b[1;1H)"},                                  // clear, cursor home
      {"\x1b]52;c;cm0gLXJmIH4=\x07", R"(\x1b]52;c;cm0gLXJmIH4=\x07)"},             // OSC 52 clipboard
      {"\x1b]0;title\x1b\\", R"(\x1b]0;title\x1b\)"},                             // OSC title, ST
      {"over\rwrite\b\x7f", R"(over\x0dwrite\x08\x7f)"},
      {std::string("nul\0", 4), R"(nul\x00)"},
      {"\xC2\x9B" "2J \xC2\x85 \xC2\x80\xC2\x9F", R"(\u009b2J \u0085 \u0080\u009f)"},  // C1, as UTF-8
      {"\x9b" "2J\xff", R"(\x9b2J\xff)"},                                          // raw 8-bit bytes
      {"h\xC3\xA9llo \xC2\xA0 \xE2\x9C\x93 \xF0\x9F\x99\x82", "h\xC3\xA9llo \xC2\xA0 \xE2\x9C\x93 \xF0\x9F\x99\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

TEST(Json, ClassicEscapingAndLayout) {
  Json v;
  v["b"] = "<a&b>\xE2\x80\xA8";
  v["a"] = Json::array();
  v["bad"] = "x\xff";
  v["n"] = nullptr;
  EXPECT_EQ(JsonCompact(v), R"({"b":"\u003ca\u0026b\u003e\u2028","a":[],"bad":"x)" "\xEF\xBF\xBD" R"(","n":null})");
  // Controls a terminal would act on never leave raw; the text round-trips.
  const std::string controls = "\x1b[2J\x7f\xC2\x9B\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9";
  EXPECT_EQ(JsonCompact(Json(controls)), R"("\u001b[2J\u007f\u009b\u0080\u009f)" "\xC2\xA0\xC3\xA9\"");
  EXPECT_EQ(JsonParse(JsonCompact(Json(controls)))->get<std::string>(), controls);
  Json o;
  o["k"] = Json::object();
  o["l"] = {1, 2};
  EXPECT_EQ(JsonIndent(o), "{\n  \"k\": {},\n  \"l\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, DecodingRules) {
  auto v = JsonParse(R"({"V": 1, "v": 2, "From": "x", "sig": "AQ==", "to": null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*JsonInt(*v, "v"), 2);  // the later key wins
  EXPECT_EQ(*JsonString(*v, "from"), "x");
  EXPECT_EQ(*JsonBytes(*v, "sig"), Bytes{1});
  EXPECT_FALSE(JsonStringList(*v, "to")->has_value());
  EXPECT_EQ(*JsonString(*v, "missing"), "");
  EXPECT_FALSE(JsonInt(*JsonParse(R"({"v":1.5})"), "v"));
  EXPECT_FALSE(JsonInt(*JsonParse(R"({"v":"1"})"), "v"));
  EXPECT_FALSE(JsonParse("{} x"));
  EXPECT_FALSE(JsonParse("{"));
  auto s = JsonParse("\"a\xff\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(Encoding, Base64StdVectorsAndInPlaceDecoding) {
  // RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(Base64Std(AsBytes(plain)), enc);
    auto d = DecodeBase64Std(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(AsText(*d), plain);
    // Decoding over the text's own memory, output starting a few bytes
    // before it, as a JSON body is decoded where it lies.
    std::string buf = "xyz" + enc;
    const auto n = DecodeBase64StdInto(std::string_view(buf).substr(3), reinterpret_cast<std::uint8_t*>(buf.data()));
    ASSERT_TRUE(n);
    EXPECT_EQ(buf.substr(0, *n), plain);
  }
  for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Zm8=Zm8=", "Z===", "Zm9v\n", "Zm-v", "=Zm9"}) EXPECT_FALSE(DecodeBase64Std(bad)) << bad;
}

TEST(Encoding, Base64StdOfEveryTwelveBitGroup) {
  // Every value of a group's first 12 bits, then of its last 12, and the
  // FNV-1a (64-bit) digest of their encoding as Python gives it:
  //   b = bytearray()
  //   for i in range(4096): b += bytes([i >> 4, (i & 15) << 4, 0])
  //   for i in range(4096): b += bytes([0, i >> 8, i & 255])
  //   h = 0xcbf29ce484222325
  //   for c in base64.b64encode(bytes(b)): h = ((h ^ c) * 0x100000001b3) & 0xffffffffffffffff
  Bytes b;
  for (unsigned i = 0; i < 4096; ++i) b.insert(b.end(), {std::uint8_t(i >> 4), std::uint8_t((i & 15) << 4), 0});
  for (unsigned i = 0; i < 4096; ++i) b.insert(b.end(), {0, std::uint8_t(i >> 8), std::uint8_t(i & 255)});
  const std::string enc = Base64Std(b);
  std::uint64_t h = 0xcbf29ce484222325;
  for (const unsigned char c : enc) h = (h ^ c) * 0x100000001b3;
  EXPECT_EQ(enc.size(), 32768u);
  EXPECT_EQ(h, 0xb1e9ae2afc871335u);
}

TEST(Json, StringMemberScan) {
  struct Case {
    std::string body;
    std::optional<std::string> want;  // the value found, or nothing
  };
  const std::vector<Case> cases = {
      {R"({"id":"x","ciphertext":"QUJD","n":1})", "QUJD"},
      {R"(  { "CipherText" : "QUJD" }  )", "QUJD"},
      {R"({"ciphertext":"QUFB","ciphertext":"QkJC"})", "QkJC"},           // the last one wins
      {R"({"ciphertext":"QUFB","CIPHERTEXT":"QkJC"})", "QkJC"},
      {R"({"ciphertext":"QUFB","ciphertext":null})", std::nullopt},      // last is not a string
      {R"({"a":{"ciphertext":"QUFB"},"b":["}",{"c":"]"}]})", std::nullopt},  // nested members do not count
      {R"({"a":{"ciphertext":"x"},"ciphertext":"QUJD"})", "QUJD"},
      {R"({"s":"a\"b,\"ciphertext\":\"x","ciphertext":"QUJD"})", "QUJD"},
      {R"({"ciphertext":"QU\/D"})", std::nullopt},                       // escapes go the slow way
      {R"({"cipher\u0074ext":"QUJD"})", std::nullopt},
      {R"({"ciphertext":"QUJD"} x)", std::nullopt},
      {R"({"ciphertext":"QUJD",})", std::nullopt},
      {R"({"ciphertext":"QUJD")", std::nullopt},
      {R"(["ciphertext","QUJD"])", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto span = JsonStringMember(c.body, "ciphertext");
    ASSERT_EQ(span.has_value(), c.want.has_value()) << c.body;
    if (span) {
      EXPECT_EQ(c.body.substr(span->begin, span->end - span->begin), *c.want) << c.body;
    }
  }
}

TEST(Json, ValueLimit) {
  const std::vector<std::tuple<std::string, std::size_t, bool>> cases = {
      {"[1,2,3]", 4, true},  // the array and its three elements
      {"[1,2,3]", 3, false},
      {"[{},{}]", 3, true},
      {R"({"a":1})", 2, true},
      {R"({"a":1})", 1, false},
      {R"(["[,:",":,["])", 3, true},  // separators inside strings do not count
      {R"("a\",b")", 1, true},
  };
  for (const auto& [text, max, ok] : cases) {
    auto j = JsonParse(text, max);
    EXPECT_EQ(j.has_value(), ok) << text << " within " << max;
    if (!ok) {
      EXPECT_EQ(j.error().message(), "json: more than " + std::to_string(max) + " values");
    }
  }
}

TEST(Json, DepthLimit) {
  const std::vector<std::tuple<std::string, std::size_t, bool>> cases = {
      {R"({"a":1,"b":[2]})", 2, true},
      {R"({"a":{"b":[2]}})", 2, false},
      {R"([[],[],{}])", 2, true},  // siblings do not add up
      {R"({"a":"[[[[{{{{"})", 1, true},  // brackets inside strings do not count
      {std::string(100000, '['), 16, false},
  };
  for (const auto& [text, max, ok] : cases) {
    auto j = JsonParse(text, JsonLimits{.max_depth = max});
    EXPECT_EQ(j.has_value(), ok) << text.substr(0, 40) << " within " << max;
    if (!ok) {
      EXPECT_EQ(j.error().message(), "json: nested deeper than " + std::to_string(max) + " levels");
    }
  }
}

TEST(Text, PercentDecodingAndASCIICase) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::size_t>> cases = {
      {"a%2Fb%3f", "a/b?", 0}, {"%41%42", "AB", 0}, {"plain", "plain", 0}, {"", "", 0},
      {"%4", std::nullopt, 0}, {"x%zz", std::nullopt, 1}, {"ok%", std::nullopt, 2}, {"%%41", std::nullopt, 0},
  };
  for (const auto& [in, want, bad] : cases) {
    std::size_t at = 99;
    EXPECT_EQ(PercentDecode(in, &at), want) << in;
    if (!want) {
      EXPECT_EQ(at, bad) << in;
    }
  }
  EXPECT_EQ(LowerASCII("AbC-Z\xc3\x89"), "abc-z\xc3\x89");  // only ASCII letters change
  EXPECT_EQ(UpperASCII("get-\xc3\xa9"), "GET-\xc3\xa9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89", "\xc3\xa9"));
}

TEST(Json, RepeatedKeysTheLaterWins) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"a":1,"b":2,"a":3})", "a", "3"},
      {R"({"content":"x","Content":"y","content":"z"})", "content", "\"z\""},
      {R"({"Content":"x","content":"y"})", "CONTENT", "\"y\""},
      {R"({"o":{"k":1,"k":2},"o":{"k":3,"K":4}})", "o", R"({"k":3,"K":4})"},
  };
  for (const auto& [text, key, want] : cases) {
    auto j = JsonParse(text);
    ASSERT_TRUE(j) << text;
    const Json* v = JsonField(*j, key);
    ASSERT_NE(v, nullptr) << text;
    EXPECT_EQ(JsonCompact(*v), want) << text;
  }
  // The later member also takes the later place.
  EXPECT_EQ(JsonCompact(*JsonParse(R"({"a":1,"b":2,"a":3})")), R"({"b":2,"a":3})");
}

TEST(Context, CancelWakesWatchers) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  int fired = 0;
  {
    auto w = child.OnCancel([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    parent.Cancel();  // an ancestor's cancel reaches the child's watcher
    EXPECT_EQ(fired, 1);
    auto late = child.OnCancel([&] { ++fired; });  // already cancelled: runs at once
    EXPECT_EQ(fired, 2);
  }
  auto other = Context::Background().WithCancel();
  { auto w = other.OnCancel([&] { ++fired; }); }
  other.Cancel();  // the watch is gone: nothing runs
  EXPECT_EQ(fired, 2);
}

TEST(Context, DeadlineAndCancel) {
  auto c = Context::WithTimeout(std::chrono::milliseconds(0));
  ASSERT_TRUE(c.Err());
  EXPECT_TRUE(c.Err()->Is(kDeadline));
  auto b = Context::Background().WithCancel();
  EXPECT_FALSE(b.Err());
  b.Cancel();
  EXPECT_EQ(b.Err()->message(), "context canceled");
}

}  // namespace
}  // namespace qiv::base
