// The relay's HTTP API, served in process over each store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "age/keys.h"
#include "agentid/agentid.h"
#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "relay/handlers.h"
#include "relay/read_cache.h"
#include "relay/server.h"
#include "relay/store.h"
#include "sigauth/sigauth.h"
#include "support/redis_server.h"
#include "support/relay_harness.h"
#include "support/relay_data.h"
#include "support/test_support.h"

namespace qiv::relay {
namespace {

using base::Json;
using std::chrono::seconds;

using testing::AgeFile;
using testing::BlobBody;

using testing::NewID;

// ---------------------------------------------------------------------------
// The HTTP service, in process.

using testing::TestAgent;

// One HTTP reply, flattened for the checks. status stays 0 when the request got no reply, and body
// stays a null Json when raw is empty or does not parse, as with the HTML pages.
struct Answer {
  int status = 0;
  Json body;
  std::string raw;
  std::string content_type;
  std::string allow;
  httplib::Headers headers;
  // Gives an empty string when the body is not an object or has no "error" member, so a test can
  // compare error texts without first checking the body's shape.
  std::string error() const { return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : ""; }
};

// Runs a real Relay on a loopback port for each test, with its accept loop on runner_. Tests talk
// to it over HTTP through Send and Signed, move its clock through clock_offset_, and may call
// Start again for another config or store.
class RelayHttpTest : public ::testing::Test {
 protected:
  // Kept small so that tests can cross the size limits with bodies of a few kilobytes. Several
  // cases spell the value out in their expected texts, so changing it means changing those too.
  static constexpr std::size_t kMaxBlob = 4096;

  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // The starting point tests copy and adjust before Start. The numbers matter to the cases below:
  // 48 hours is the 172800 seconds the ttl cases straddle, three messages fill an inbox, and five
  // minutes is the edge of the signature window.
  Config BaseConfig() {
    Config c;
    c.max_blob = kMaxBlob;
    c.default_ttl = std::chrono::hours(24);
    c.max_ttl = std::chrono::hours(48);
    c.max_inbox = 3;
    c.clock_skew = std::chrono::minutes(5);
    c.threads = 8;
    // The relay calls this from its own threads, which is why the offset behind Now is atomic.
    c.now = [this] { return Now(); };
    // log_ belongs to the fixture and is written while the server runs, so tests read it only
    // after Stop.
    c.log = &log_;
    return c;
  }

  // Replaces whatever server is running. Without a store argument it makes an empty memory store,
  // so a restart forgets all blobs and registered agents, and tests have to register again
  // afterwards.
  void Start(std::optional<Config> cfg = std::nullopt, std::unique_ptr<Store> store = nullptr) {
    // The old server must be gone before store_ is replaced, because it was built on a reference
    // to that store.
    Stop();
    store_ = store ? std::move(store) : NewMemoryStore();
    config_ = cfg ? *cfg : BaseConfig();
    server_ = std::make_unique<Relay>(config_, *store_);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. Binding on
    // this thread, before runner_ starts, means port_ is set by the time Start returns.
    auto port = server_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    runner_ = std::thread([this] { server_->Run(); });
  }

  // May be called at any time and more than once: a null server_ means there is nothing to stop.
  // Tests that read the log call it themselves, and TearDown then finds it already done.
  void Stop() {
    if (!server_) return;
    server_->Stop();
    // Run has to return before the Relay is destroyed under it. The join also leaves runner_ free
    // to take a new thread, since assigning to a thread that is still joinable ends the process.
    runner_.join();
    server_.reset();
  }

  // A frozen clock, moved only by the test, so second boundaries cannot make a test flaky.
  base::Instant Now() const { return base_time_ + seconds(clock_offset_.load()); }
  std::int64_t NowSeconds() const { return base::UnixSeconds(Now()); }

  // Sends one request over a fresh connection and applies the checks common to all refusals. The
  // target goes out exactly as given, so the caller adds any base path; Signed and Post do that
  // for theirs.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "",
              httplib::Headers headers = {}) {
    httplib::Client cli("127.0.0.1", port_);
    // Without this the client would rewrite the target, and the cases about percent escapes and
    // malformed paths would not reach the server as written.
    cli.set_url_encode(false);
    cli.set_read_timeout(10, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = std::move(headers);
    // A POST gets a Content-Type even with an empty body, so an empty upload is judged as a JSON
    // body. Other methods with no body send none.
    if (!body.empty() || method == "POST") {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    auto res = cli.send(req);
    Answer a;
    // No reply at all is a test failure in its own right. The status of 0 returned here then
    // matches no expected status either.
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.raw = res->body;
    a.content_type = res->get_header_value("Content-Type");
    a.allow = res->get_header_value("Allow");
    a.headers = res->headers;
    if (!a.raw.empty()) {
      // Text that is not JSON is no failure here; body just stays null and the test looks at raw.
      auto j = base::JsonParse(a.raw);
      if (j) a.body = *j;
    }
    // Holds each refusal in the suite to one form: JSON with a non-empty error text. HEAD is left
    // out because its answers carry no body.
    if (a.status >= 400 && method != "HEAD") {
      EXPECT_EQ(a.content_type, "application/json") << method << " " << target;
      EXPECT_FALSE(a.error().empty()) << "refusal without an error text: " << a.raw;
    }
    return a;
  }

  // Sends a request signed with the agent's key. Passing another instant for at makes a signature
  // that is stale or early by the relay's clock, while the default matches it exactly.
  Answer Signed(const TestAgent& a, const std::string& method, const std::string& target,
                const std::string& body = "", std::optional<base::Instant> at = std::nullopt) {
    // The signature covers the full target with the base path in it, so the same string must be
    // both signed and sent.
    const std::string full = config_.base_path + target;
    return Send(method, full, body,
                {{"Authorization", sigauth::Sign(a.seed, a.id, method, full, base::AsBytes(body), at.value_or(Now()))}});
  }

  // The agent signs its own registration, which is how it shows that it holds the key it
  // registers. Registering the same agent again is allowed, and tests rely on that after a
  // restart.
  Answer Register(const TestAgent& a) { return Signed(a, "POST", "/v1/agents", a.RegistrationBody()); }

  // A created blob's id and token.
  std::pair<std::string, std::string> Post(const std::string& target, const base::Bytes& ct, std::int64_t ttl = 0,
                                           bool burn = false) {
    // Adds the base path itself, so callers pass the bare route. A ttl of 0 gets the relay's
    // default lifetime.
    auto a = Send("POST", config_.base_path + target, BlobBody(ct, ttl, burn));
    EXPECT_EQ(a.status, 201) << a.raw;
    // Returns two empty strings after a failed upload, so reading the missing members does not
    // throw and hide the failure already recorded.
    if (a.status != 201) return {};
    return {a.body["id"].get<std::string>(), a.body["delete_token"].get<std::string>()};
  }

  // Cut to whole seconds, because the timestamps on the wire have no finer part. An offset of 60
  // then lands exactly on the expiry of a blob with a ttl of 60.
  const base::Instant base_time_ = std::chrono::time_point_cast<seconds>(base::Now());
  // Seconds added to base_time_. Tests set it outright rather than adding to it, so each
  // assignment counts from the start of the test and not from the last step.
  std::atomic<std::int64_t> clock_offset_{0};
  std::ostringstream log_;
  Config config_;
  // Declared before server_ and so destroyed after it: the server goes before the store it refers
  // to.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Relay> server_;
  std::thread runner_;
  int port_ = 0;
};

// Follows one share from upload to deletion, with the exact status at each step: 401 for no token,
// 403 for a wrong one, 404 once it is gone.
TEST_F(RelayHttpTest, ShareLifecycle) {
  const auto ct = AgeFile(500);
  auto created = Send("POST", "/v1/shares", BlobBody(ct, 3600));
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.content_type, "application/json");
  const std::string id = created.body["id"], token = created.body["delete_token"];
  // 16 random bytes are 128 bits, and at 6 bits a character that takes 22 characters of unpadded
  // Base64.
  EXPECT_EQ(id.size(), 22u);
  // A token that does not decode falls back to an empty byte string, so it fails on the size
  // instead of throwing.
  EXPECT_EQ(base::DecodeBase64URLRaw(token).value_or(base::Bytes()).size(), 32u);
  const std::string expires = base::FormatRFC3339Seconds(Now() + seconds(3600));
  EXPECT_EQ(created.body["expires_at"], expires);
  // Compares the raw text as well, which fixes the order of the members and the absence of spaces,
  // neither of which the parsed checks would notice.
  EXPECT_EQ(created.raw, "{\"id\":\"" + id + "\",\"delete_token\":\"" + token + "\",\"expires_at\":\"" + expires + "\"}");

  auto got = Send("GET", "/v1/shares/" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["id"], id);
  EXPECT_EQ(base::JsonBytes(got.body, "ciphertext").value(), ct);
  EXPECT_EQ(got.body["burn_after_read"], false);
  EXPECT_EQ(got.body["created_at"], base::FormatRFC3339Seconds(Now()));
  EXPECT_EQ(got.body["expires_at"], expires);

  EXPECT_EQ(Send("DELETE", "/v1/shares/" + id).status, 401);
  // An empty token header counts as no token, hence 401 and not the 403 of a wrong one.
  EXPECT_EQ(Send("DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", ""}}).status, 401);
  EXPECT_EQ(Send("DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", "nope"}}).status, 403);
  EXPECT_EQ(Send("GET", "/v1/shares/" + id).status, 200) << "a refused delete leaves the share";
  auto del = Send("DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", token}});
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.raw.empty());
  EXPECT_EQ(Send("GET", "/v1/shares/" + id).status, 404);
  // Once the share is gone even its right token gets 404, so a repeated delete looks the same as
  // one for an id that never existed.
  EXPECT_EQ(Send("DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", token}}).status, 404);
}

// The page learns whether a share burns, its expiry and size, without
// burning it; the share itself still goes to exactly one reader.
TEST_F(RelayHttpTest, ShareMetaNeverBurns) {
  const auto ct = AgeFile(700);
  auto [burn, burn_token] = Post("/v1/shares", ct, 3600, true);
  // The second share has a 60 second life, so moving the clock later expires it while the first
  // one's hour is far from over.
  auto [plain, plain_token] = Post("/v1/shares", AgeFile(5), 60);
  const std::string expires = base::FormatRFC3339Seconds(Now() + seconds(3600));
  // The size is that of the ciphertext's bytes, not of the Base64 text that carries them.
  const std::string want =
      R"({"burn_after_read":true,"expires_at":")" + expires + R"(","size":)" + std::to_string(ct.size()) + "}";
  // Asks more than once, since a peek that burned the share would answer well the first time and
  // fail the second.
  for (int i = 0; i < 3; ++i) {
    auto meta = Send("GET", "/v1/shares/" + burn + "/meta");
    EXPECT_EQ(meta.status, 200);
    EXPECT_EQ(meta.content_type, "application/json");
    EXPECT_EQ(meta.raw, want);
  }
  auto head = Send("HEAD", "/v1/shares/" + burn + "/meta");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.allow, "GET");
  // A HEAD answered like a GET would use up the one read without delivering the content, so the
  // share route refuses the method.
  EXPECT_EQ(Send("HEAD", "/v1/shares/" + burn).status, 405) << "HEAD never burns";
  EXPECT_EQ(Send("DELETE", "/v1/shares/" + burn + "/meta", "", {{"X-Delete-Token", burn_token}}).status, 405);

  // This read succeeds only if none of the requests above used the share up. After it, both the
  // meta route and the share itself must say it is gone.
  EXPECT_EQ(Send("GET", "/v1/shares/" + burn).status, 200);
  EXPECT_EQ(Send("GET", "/v1/shares/" + burn + "/meta").error(), "not found");
  EXPECT_EQ(Send("GET", "/v1/shares/" + burn).status, 404);

  EXPECT_EQ(Send("GET", "/v1/shares/" + plain + "/meta").body["burn_after_read"], false);
  // Exactly at the expiry second the share is already gone; the last second it can be read is 59.
  clock_offset_ = 60;
  EXPECT_EQ(Send("GET", "/v1/shares/" + plain + "/meta").status, 404) << "expired";
  // A well-formed id that was never issued, one too short, and one a character too long all get
  // the same 404.
  for (const std::string& id : {NewID(), std::string("x"), plain + "A"}) {
    EXPECT_EQ(Send("GET", "/v1/shares/" + id + "/meta").status, 404) << id;
  }
}

// A share link opens one static page, whatever the id, under the base path,
// with its script and style beside it; all three carry the headers that
// keep a decrypted secret in that page alone.
TEST_F(RelayHttpTest, SharePageAndItsAssetsCarryStrictHeaders) {
  Config cfg = BaseConfig();
  cfg.base_path = "/x/y";
  Start(cfg);
  const std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
      "base-uri 'none'; form-action 'none'; require-trusted-types-for 'script'";
  // Drops the headers that belong to the transport and keeps the rest in a multimap. An unexpected
  // extra header or one sent twice therefore makes the comparison fail.
  const auto headers_of = [](const Answer& a) {
    std::multimap<std::string, std::string> h;
    for (const auto& [k, v] : a.headers) {
      if (k != "Content-Length" && k != "Connection" && k != "Keep-Alive") h.emplace(k, v);
    }
    return h;
  };
  // Builds the complete set of headers expected, in which only the type and the cache rule differ
  // between the page and its assets.
  const auto want = [&](const std::string& type, const std::string& cache) {
    return std::multimap<std::string, std::string>{{"Content-Type", type},
                                                   {"Content-Security-Policy", csp},
                                                   {"Referrer-Policy", "no-referrer"},
                                                   {"X-Content-Type-Options", "nosniff"},
                                                   {"X-Frame-Options", "DENY"},
                                                   {"Cache-Control", cache}};
  };

  const std::string id = NewID();
  auto page = Send("GET", "/x/y/s/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(headers_of(page), want("text/html; charset=utf-8", "no-store"));
  EXPECT_TRUE(page.raw.starts_with("<!doctype html>")) << page.raw.substr(0, 40);
  // The page is static, so the id from the link must not be echoed into it.
  EXPECT_EQ(page.raw.find(id), std::string::npos);
  // Another valid id, a string that is no id and an added query all return the same bytes, so the
  // page itself does not tell whether a share exists.
  for (const std::string& other : {NewID(), std::string("not-an-id"), id + "?x=1"}) {
    EXPECT_EQ(Send("GET", "/x/y/s/" + other).raw, page.raw) << "one page for every link";
  }
  auto head = Send("HEAD", "/x/y/s/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.raw, "");
  EXPECT_EQ(headers_of(head), want("text/html; charset=utf-8", "no-store"));
  // HEAD sends no body but announces the length GET would send; headers_of leaves that header out,
  // so it is checked here.
  EXPECT_EQ(std::stoul(head.headers.find("Content-Length")->second), page.raw.size());

  // The page names its assets relatively (under the base path, whatever it
  // is), by a digest of their bytes.
  std::map<std::string, std::string> named;  // extension -> name
  for (const std::string ext : {"js", "css"}) {
    const std::string tag = "\"assets/app-";
    // The search for the name starts at the matching element. If the element is missing, the inner
    // find yields npos, the outer one then does too, and the assertion below catches it.
    const auto at = page.raw.find(tag, page.raw.find(ext == "js" ? "<script" : "<link"));
    ASSERT_NE(at, std::string::npos) << ext;
    // The opening quote and "assets/" make 8 characters, so at + 8 is where "app-" starts. The
    // name runs to the closing quote, which is searched for from at + 1 to skip the opening one.
    named[ext] = page.raw.substr(at + 8, page.raw.find('"', at + 1) - at - 8);
    // "app-", 16 hex digits and a dot are 21 characters, so the script's name has 23 and the
    // style's 24.
    EXPECT_EQ(named[ext].size(), std::string("app-0123456789abcdef.").size() + ext.size()) << named[ext];
  }
  for (const auto& [ext, name] : named) {
    const std::string type = ext == "js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
    auto a = Send("GET", "/x/y/s/assets/" + name);
    ASSERT_EQ(a.status, 200) << name;
    // An asset may be cached for good because its name changes with its bytes; the page that names
    // it is served with no-store and so always points at the current ones.
    EXPECT_EQ(headers_of(a), want(type, "public, max-age=31536000, immutable")) << name;
    // The name holds the first 16 hex digits of the SHA-256 of the bytes served, so an asset
    // changed without its name fails here.
    EXPECT_EQ(name, "app-" + base::HexLower(crypto::Sha256(a.raw)).substr(0, 16) + "." + ext);
    EXPECT_EQ(Send("HEAD", "/x/y/s/assets/" + name).status, 200);
  }
  // The style is served byte for byte as it stands in the source tree.
  EXPECT_EQ(Send("GET", "/x/y/s/assets/" + named["css"]).raw,
            testing::ReadFileOrEmpty(std::string(QIV_TEST_DATA) + "/../../web/src/page.css"));

  struct Case {
    std::string method, target;
    int status;
  };
  // Paths outside the base path, unfinished paths, wrong asset names and an escaped slash are 404.
  // A known route with the wrong method is 405.
  const Case cases[] = {
      {"GET", "/s/" + id, 404},
      {"GET", "/x/y/s", 404},
      {"GET", "/x/y/s/" + id + "/", 404},
      {"GET", "/x/y/s/" + id + "/meta", 404},
      {"GET", "/x/y/s/assets/app-0000000000000000.js", 404},
      {"GET", "/x/y/s/assets/" + named["js"] + "x", 404},
      {"GET", "/x/y/s/assets/..%2F" + id, 404},
      {"POST", "/x/y/s/" + id, 405},
      {"DELETE", "/x/y/s/assets/" + named["js"], 405},
  };
  for (const auto& c : cases) {
    auto a = Send(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    // Both the page and its assets allow HEAD besides GET, unlike the API's share routes, which
    // name GET alone.
    if (c.status == 405) {
      EXPECT_EQ(a.allow, "GET, HEAD");
    }
  }
  // Stopping first makes sure the log is complete and that no server thread is still writing to
  // it.
  Stop();
  const std::string log = log_.str();
  // The log names the route's pattern in place of the path, so the id of a share does not end up
  // in it.
  EXPECT_NE(log.find(" GET /x/y/s/{id} 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" HEAD /x/y/s/{id} 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /x/y/s/assets/{name} 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find(id), std::string::npos);
}

TEST_F(RelayHttpTest, IdsNeverStartWithADash) {
  // A leading dash would read as a flag where users type ids (`qiv read
  // <id>`); one id in 64 would start with one if ids were left to chance.
  const auto ct = AgeFile(1);
  // If ids were left to chance, all 400 would miss a leading dash with a probability of
  // (63/64)^400, about 0.2 percent, so a relay that skipped the redraw would nearly always fail
  // here.
  for (int i = 0; i < 400; ++i) {
    auto [id, token] = Post("/v1/shares", ct);
    ASSERT_FALSE(id.empty());
    ASSERT_NE(id[0], '-') << id;
  }
}

TEST(DrawTest, IdsAndTokensAreURLSafeBase64AndNeverStartWithADash) {
  // One draw in 64 starts with a dash before it is drawn again: 20000 draws
  // of each would all but surely show one that got through.
  const struct {
    // Each row pairs a draw function with the length of its text and of the bytes behind it: 16
    // bytes make 22 characters and 32 bytes make 43, without padding.
    const char* name;
    std::string (*draw)();
    std::size_t chars, bytes;
  } kinds[] = {{"id", NewBlobID, 22, 16}, {"token", NewDeleteToken, 43, 32}};
  for (const auto& k : kinds) {
    for (int i = 0; i < 20000; ++i) {
      const std::string s = k.draw();
      // Fatal checks, so a broken generator stops at its first bad value and does not report
      // thousands of them.
      ASSERT_EQ(s.size(), k.chars) << k.name << " " << s;
      ASSERT_NE(s[0], '-') << k.name << " " << s;
      // Decoding shows that the text uses only the URL-safe alphabet and that drawing again for a
      // leading dash did not shorten the value.
      const auto raw = base::DecodeBase64URLRaw(s);
      ASSERT_TRUE(raw && raw->size() == k.bytes) << k.name << " " << s;
    }
  }
}

// Both upload routes must judge a body alike, so one table of bodies is run against the share
// route and the inbox route.
TEST_F(RelayHttpTest, BlobBodiesAreCheckedOnBothUploadRoutes) {
  TestAgent agent;
  ASSERT_EQ(Register(agent).status, 200);
  // This text has to end in padding for the unpadded case below. AgeFile(10) is 32 bytes, as its
  // argument counts only what follows a 22 byte header line, and 32 bytes encode to 44 characters
  // with one "=".
  const std::string ok_ct = base::Base64Std(AgeFile(10));
  // error_part is looked for anywhere in the error text; left empty, no text is checked.
  struct Case {
    std::string body;
    int status;
    std::string error_part;
  };
  // The size limit is on decoded bytes: AgeFile(4074) makes exactly 4096 and is taken, one byte
  // more is 413. The run of "A" is 5468 characters, one group past the 5464 that 4096 bytes need,
  // and is refused for its size although it is no age file either. Unknown members are ignored and
  // names match in either case.
  const Case cases[] = {
      {"{", 400, "JSON"},
      {"[1,2]", 400, "object"},
      {"", 400, "JSON"},
      {"{}", 400, "missing ciphertext"},
      {R"({"ciphertext":null})", 400, "missing ciphertext"},
      {R"({"ciphertext":42})", 400, "Base64"},
      {R"({"ciphertext":"not base64!"})", 400, "Base64"},
      {R"({"ciphertext":")" + ok_ct.substr(0, ok_ct.find('=')) + "\"}", 400, "Base64"},
      {R"({"ciphertext":""})", 400, "not an age file"},
      {R"({"ciphertext":")" + base::Base64Std(base::AsBytes("hello, world")) + "\"}", 400, "not an age file"},
      {R"({"ciphertext":")" + base::Base64Std(base::AsBytes("age-encryption.org/v1")) + "\"}", 400,
       "not an age file"},
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":-1})", 400, "negative"},
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":172801})", 400, "172800"},
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":"60"})", 400, "ttl_seconds"},
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":1.5})", 400, "ttl_seconds"},
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":99999999999999999999})", 400, "ttl_seconds"},
      {R"({"ciphertext":")" + ok_ct + R"(","burn_after_read":"yes"})", 400, "burn_after_read"},
      {BlobBody(AgeFile(kMaxBlob - 21)), 413, "ciphertext is larger than this relay's maximum of 4096 bytes (4 KiB)"},
      {R"({"ciphertext":")" + std::string((kMaxBlob + 2) / 3 * 4 + 4, 'A') + "\"}", 413, "larger"},
      {R"({"ciphertext":")" + ok_ct + R"(","unknown":[1,{"x":2}]})", 201, ""},
      {R"({"CIPHERTEXT":")" + ok_ct + R"(","TTL_Seconds":60})", 201, ""},
      {BlobBody(AgeFile(kMaxBlob - 22), 172800, true), 201, ""},
      // Within the size limits, but not the flat object a blob body is.
      {R"({"ciphertext":")" + ok_ct + R"(","x":[)" + std::string(300 * 2 - 1, ',').replace(0, 1, "1") + "]}", 400,
       "body is not a flat JSON object (more than 256 values)"},
      {R"({"ciphertext":")" + ok_ct + R"(","x":)" + std::string(9, '[') + std::string(9, ']') + "}", 400,
       "body is not a flat JSON object (nested deeper than 8 levels)"},
  };
  // The inbox target is built once, and stays right after a restart because the agent keeps its
  // id.
  for (const std::string& target : std::vector<std::string>{"/v1/shares", "/v1/agents/" + agent.id + "/inbox"}) {
    for (const auto& c : cases) {
      // The inbox holds three; make room before each accepted upload.
      if (c.status == 201) Start(BaseConfig());
      // Needed on each pass, as the restart above drops the agent along with the store. When there
      // was no restart it only repeats a registration.
      ASSERT_EQ(Register(agent).status, 200);
      auto a = Send("POST", target, c.body);
      EXPECT_EQ(a.status, c.status) << target << " " << c.body.substr(0, 120) << " -> " << a.raw;
      if (!c.error_part.empty()) {
        EXPECT_NE(a.error().find(c.error_part), std::string::npos) << a.error();
      }
    }
  }
}

TEST_F(RelayHttpTest, OversizedBodiesAreRefusedAndTheServerCarriesOn) {
  // Past the body cap the relay refuses from the Content-Length alone.
  const std::string huge(MaxBodySize(kMaxBlob) + 1, 'x');
  EXPECT_EQ(Send("POST", "/v1/shares", huge).status, 413);
  // Send opens a new connection, so this shows that the refusal affected no more than the client
  // that caused it.
  EXPECT_EQ(Send("GET", "/healthz").status, 200);
}

// Checks the default lifetime, and that an expired share or message is hidden from reads, listings
// and deletes alike.
TEST_F(RelayHttpTest, TtlDefaultsAndExpiryIsNeverServed) {
  auto dflt = Send("POST", "/v1/shares", BlobBody(AgeFile(1), 0));
  EXPECT_EQ(dflt.body["expires_at"], base::FormatRFC3339Seconds(Now() + std::chrono::hours(24)));

  TestAgent agent;
  ASSERT_EQ(Register(agent).status, 200);
  auto [share, share_token] = Post("/v1/shares", AgeFile(1), 60);
  auto [msg, msg_token] = Post("/v1/agents/" + agent.id + "/inbox", AgeFile(1), 60);
  // With a ttl of 60 the blobs are there at second 59 and gone at second 60, so the expiry time
  // itself is outside the lifetime.
  clock_offset_ = 59;
  EXPECT_EQ(Send("GET", "/v1/shares/" + share).status, 200);
  EXPECT_EQ(Signed(agent, "GET", "/v1/inbox").body["messages"].size(), 1u);
  clock_offset_ = 60;
  EXPECT_EQ(Send("GET", "/v1/shares/" + share).status, 404);
  EXPECT_EQ(Signed(agent, "GET", "/v1/inbox/" + msg).status, 404);
  EXPECT_EQ(Signed(agent, "GET", "/v1/inbox").raw, R"({"messages":[]})");
  // Expiry comes before the token: the right one gets 404, just as for a share already deleted.
  EXPECT_EQ(Send("DELETE", "/v1/shares/" + share, "", {{"X-Delete-Token", share_token}}).status, 404);
}

TEST_F(RelayHttpTest, SweeperRemovesExpiredObjects) {
  Config cfg = BaseConfig();
  // The interval runs in real time, while what counts as expired follows the test's frozen clock.
  // That is why the test sleeps as well as moving the clock.
  cfg.sweep_interval = std::chrono::milliseconds(20);
  Start(cfg);
  auto [id, token] = Post("/v1/shares", AgeFile(1), 60);
  // Read as of long ago, the store still holds it until the sweeper runs.
  const auto held = [&] { return store_->Fetch(BlobKind::kShare, id, "", 0).value().has_value(); };
  // Leaves time for about five sweeps while the share is still live.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(held()) << "nothing live is swept";
  clock_offset_ = 61;
  // Waits up to two seconds, 200 times 10 milliseconds, but stops as soon as the record is gone,
  // so a quick sweep keeps the test quick.
  for (int i = 0; i < 200 && held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(held());
}

// Reading and burning must be one step in the store. If they were two, a pair of readers could
// both fetch the share before either removed it.
TEST_F(RelayHttpTest, BurnAfterReadRaceHasOneWinnerOnEachStore) {
  testing::TempDir dir;
  for (const char* kind : {"memory", "sqlite"}) {
    // The sqlite store lives in a file in the temporary directory, while the memory store starts
    // empty.
    Start(BaseConfig(), std::string(kind) == "memory" ? NewMemoryStore() : *OpenSqliteStore(dir / "r.db"));
    for (int round = 0; round < 5; ++round) {
      auto [id, token] = Post("/v1/shares", AgeFile(100), 0, true);
      std::vector<std::future<Answer>> fetches;
      for (int i = 0; i < 4; ++i) {
        // launch::async gives each fetch a thread of its own; deferred calls would run one after
        // another in get and there would be no race. Each task holds its own copy of the id.
        fetches.push_back(std::async(std::launch::async, [&, id = id] { return Send("GET", "/v1/shares/" + id); }));
      }
      int ok = 0, gone = 0;
      for (auto& f : fetches) {
        const Answer a = f.get();
        if (a.status == 200) {
          ++ok;
          EXPECT_EQ(a.body["burn_after_read"], true);
        }
        // Counting 404s apart from successes makes the two totals add up to all four requests, so
        // a loser that got some other error would show.
        if (a.status == 404) ++gone;
      }
      EXPECT_EQ(ok, 1) << kind;
      EXPECT_EQ(gone, 3) << kind;
    }
  }
}

// Registration needs a signature by the very key being registered and a well-formed body. Doing it
// again changes nothing.
TEST_F(RelayHttpTest, RegistrationProvesTheKeysAndIsIdempotent) {
  TestAgent a;
  auto reg = Register(a);
  ASSERT_EQ(reg.status, 200) << reg.raw;
  // Fixes the exact text of the answer, which a repeated registration and the public lookup must
  // then reproduce.
  EXPECT_EQ(reg.raw, R"({"id":")" + a.id + R"(","sign_pub":")" + base::Base64Std(a.pub) + R"(","age_recipient":")" +
                         a.recipient + "\"}");
  EXPECT_EQ(Register(a).raw, reg.raw);
  EXPECT_EQ(Send("GET", "/v1/agents/" + a.id).raw, reg.raw);
  EXPECT_EQ(Send("GET", "/v1/agents/" + TestAgent().id).status, 404);
  EXPECT_EQ(Send("GET", "/v1/agents/not-an-agent-id").status, 404);

  TestAgent other;
  // Builds a registration with a chosen key and recipient and an empty id, so that each case below
  // can spoil one part alone.
  const auto body_with = [&](std::string pub_b64, std::string recipient) {
    return R"({"id":"","sign_pub":")" + pub_b64 + R"(","age_recipient":")" + recipient + "\"}";
  };
  struct Case {
    std::string name;
    std::string body;
    const TestAgent* signer;
    int status;
  };
  // The cases expecting 400 are signed properly by the agent, so the signature is not what refuses
  // them. The first one has a good body but another agent's signature, and gets 401.
  const Case cases[] = {
      {"signed by another agent", a.RegistrationBody(), &other, 401},
      {"short key", body_with(base::Base64Std(base::Bytes(31, 1)), a.recipient), &a, 400},
      {"unpadded key", body_with(base::Base64StdRaw(a.pub), a.recipient), &a, 400},
      {"not a recipient", body_with(base::Base64Std(a.pub), "age1notarecipient"), &a, 400},
      {"secret key as recipient", body_with(base::Base64Std(a.pub), age::X25519Identity::Generate().String()), &a, 400},
      {"recipient of wrong type", R"({"sign_pub":")" + base::Base64Std(a.pub) + R"(","age_recipient":5})", &a, 400},
      {"broken json", "{\"sign_pub\":", &a, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Signed(*c.signer, "POST", "/v1/agents", c.body).status, c.status) << c.name;
  }
  EXPECT_EQ(Send("POST", "/v1/agents", other.RegistrationBody()).status, 401) << "unsigned";
  // The other agent signed one refused request and sent one unsigned, and neither may have left a
  // record of it.
  EXPECT_EQ(Send("GET", "/v1/agents/" + other.id).status, 404) << "no refused registration is stored";
}

// Walks through who may list, read and delete a message: its recipient by signature, its sender by
// the token from the upload, and nobody else.
TEST_F(RelayHttpTest, InboxIsPrivateToItsRecipient) {
  TestAgent alice, bob;
  ASSERT_EQ(Register(alice).status, 200);
  ASSERT_EQ(Register(bob).status, 200);
  const std::string inbox = "/v1/agents/" + alice.id + "/inbox";
  const auto ct1 = AgeFile(10), ct2 = AgeFile(20);
  auto [m1, t1] = Post(inbox, ct1, 0, true);
  // Gives the two messages different creation times, so that the order of the listing below is
  // settled.
  clock_offset_ = 1;
  auto [m2, t2] = Post(inbox, ct2);

  auto list = Signed(alice, "GET", "/v1/inbox");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["messages"].size(), 2u);
  // The older message comes first. Listing also leaves a burning message in place, as the read of
  // it further down still succeeds.
  EXPECT_EQ(list.body["messages"][0]["id"], m1);
  EXPECT_EQ(list.body["messages"][0]["size"], ct1.size());
  EXPECT_EQ(list.body["messages"][0]["burn_after_read"], true);
  EXPECT_EQ(list.body["messages"][1]["id"], m2);
  EXPECT_EQ(Signed(bob, "GET", "/v1/inbox").raw, R"({"messages":[]})");

  // Another agent's message is simply not there.
  EXPECT_EQ(Signed(bob, "GET", "/v1/inbox/" + m2).status, 404);
  // The answer is 404 and not a refusal of rights, so another agent cannot learn that the message
  // exists.
  EXPECT_EQ(Signed(bob, "DELETE", "/v1/inbox/" + m2).status, 404);
  // Shares and messages are looked up by kind as well as by id, so a message's id does not open it
  // on the public share route.
  EXPECT_EQ(Send("GET", "/v1/shares/" + m2).status, 404) << "a message is not a share";

  auto read = Signed(alice, "GET", "/v1/inbox/" + m1);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(base::JsonBytes(read.body, "ciphertext").value(), ct1);
  EXPECT_EQ(Signed(alice, "GET", "/v1/inbox/" + m1).status, 404) << "burnt by the first read";
  EXPECT_EQ(Signed(alice, "GET", "/v1/inbox/" + m2).status, 200);
  EXPECT_EQ(Signed(alice, "DELETE", "/v1/inbox/" + m2).status, 204);
  EXPECT_EQ(Signed(alice, "DELETE", "/v1/inbox/" + m2).status, 404);

  // The sender retracts with its token.
  auto [m3, t3] = Post(inbox, ct1);
  // The same route serves recipient and sender. With neither signature nor token it is 401, and
  // with the token of another message in the same inbox it is 403.
  EXPECT_EQ(Send("DELETE", "/v1/inbox/" + m3).status, 401);
  EXPECT_EQ(Send("DELETE", "/v1/inbox/" + m3, "", {{"X-Delete-Token", t1}}).status, 403);
  EXPECT_EQ(Send("DELETE", "/v1/inbox/" + m3, "", {{"X-Delete-Token", t3}}).status, 204);
  EXPECT_EQ(Send("DELETE", "/v1/inbox/" + m3, "", {{"X-Delete-Token", t3}}).status, 404);

  // An inbox exists only for a registered agent; this freshly made one has not registered.
  EXPECT_EQ(Send("POST", "/v1/agents/" + TestAgent().id + "/inbox", BlobBody(ct1)).status, 404);
}

// Uses the fixture's limit of three for the whole inbox. A delete has to free a place at once,
// which the last post shows.
TEST_F(RelayHttpTest, FullInboxRefusesWith429) {
  TestAgent a;
  ASSERT_EQ(Register(a).status, 200);
  const std::string inbox = "/v1/agents/" + a.id + "/inbox";
  for (int i = 0; i < 3; ++i) Post(inbox, AgeFile(1));
  auto full = Send("POST", inbox, BlobBody(AgeFile(1)));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.error(), "inbox full");
  const std::string first = Signed(a, "GET", "/v1/inbox").body["messages"][0]["id"];
  ASSERT_EQ(Signed(a, "DELETE", "/v1/inbox/" + first).status, 204);
  EXPECT_EQ(Send("POST", inbox, BlobBody(AgeFile(1))).status, 201);
}

// Unsigned posts share a small part of the inbox: a flood of them leaves
// room for registered senders, who each have a share of their own.
TEST_F(RelayHttpTest, AFloodOfUnsignedPostsLeavesRoomForSignedSenders) {
  Config c = BaseConfig();
  // Raises the limit for the whole inbox far above the other two, so that a refusal here comes
  // from the share of the unsigned posts and not from a full inbox.
  c.max_inbox = 1000;
  c.max_inbox_per_sender = Config{}.max_inbox_per_sender;
  c.max_inbox_anonymous = Config{}.max_inbox_anonymous;
  // The counts below rest on this default, so a changed default is reported here and not as an odd
  // tally.
  ASSERT_EQ(c.max_inbox_anonymous, 100u);
  Start(c);
  TestAgent bob, alice, carol;
  for (const TestAgent* a : {&bob, &alice, &carol}) ASSERT_EQ(Register(*a).status, 200);
  const std::string inbox = "/v1/agents/" + bob.id + "/inbox";
  const std::string body = BlobBody(AgeFile(10));
  std::map<int, int> by_status;
  Answer last;
  for (int i = 0; i < 1000; ++i) {
    last = Send("POST", inbox, body);
    ++by_status[last.status];
  }
  // Of the 1000 posts the first 100 fill the unsigned part and the other 900 are refused. The map
  // comparison also rules out any third status.
  EXPECT_EQ(by_status, (std::map<int, int>{{201, 100}, {429, 900}}));
  EXPECT_EQ(last.error(), "inbox holds as many unsigned messages as it takes; sign the post as a registered agent");
  // A signed post by a registered agent still gets in, as it is counted against its sender and not
  // against the unsigned part.
  EXPECT_EQ(Signed(alice, "POST", inbox, body).status, 201);
  // A signature by an agent the relay does not know, or one that does not
  // hold (expired, over other bytes), counts as unsigned.
  TestAgent stranger;
  const std::string unsigned_full =
      "inbox holds as many unsigned messages as it takes; sign the post as a registered agent";
  // On this route a signature that does not count is not a 401: the post is treated as unsigned
  // and here meets the full unsigned part. The error text tells the two apart.
  EXPECT_EQ(Signed(stranger, "POST", inbox, body).error(), unsigned_full);
  // An hour old, against an allowed skew of five minutes.
  EXPECT_EQ(Signed(alice, "POST", inbox, body, Now() - std::chrono::hours(1)).error(), unsigned_full);
  // Signed over "{}" but sent with another body, so the signature does not match the bytes that
  // arrive.
  EXPECT_EQ(Send("POST", inbox, body, {{"Authorization", alice.Sign("POST", inbox, "{}")}}).error(), unsigned_full);
  EXPECT_EQ(Signed(alice, "POST", inbox, body).status, 201);
}

// Here the limit per sender is the tight one, two messages out of ten. One sender reaching it must
// not close the inbox to others.
TEST_F(RelayHttpTest, ASenderAtItsShareIsRefusedWhileOthersGetIn) {
  Config c = BaseConfig();
  c.max_inbox = 10;
  c.max_inbox_per_sender = 2;
  Start(c);
  TestAgent bob, alice, carol;
  for (const TestAgent* a : {&bob, &alice, &carol}) ASSERT_EQ(Register(*a).status, 200);
  const std::string inbox = "/v1/agents/" + bob.id + "/inbox";
  const std::string body = BlobBody(AgeFile(10));
  EXPECT_EQ(Signed(alice, "POST", inbox, body).status, 201);
  EXPECT_EQ(Signed(alice, "POST", inbox, body).status, 201);
  const Answer refused = Signed(alice, "POST", inbox, body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "inbox holds as many messages from this sender as it takes");
  EXPECT_EQ(Signed(carol, "POST", inbox, body).status, 201);
  EXPECT_EQ(Send("POST", inbox, body).status, 201);
  // Two from alice, one from carol and one unsigned make four, so the refused post was not stored.
  EXPECT_EQ(Signed(bob, "GET", "/v1/inbox").body["messages"].size(), 4u);
}

// Covers each reason a signed request is refused, by its exact text, and then the one-time use of
// a signature that is good.
TEST_F(RelayHttpTest, SignedRequestsAreRefusedUnlessFreshValidAndNew) {
  TestAgent a, stranger;
  ASSERT_EQ(Register(a).status, 200);
  // Made once and kept, because the replay checks at the end need the very same header again.
  const std::string good = sigauth::Sign(a.seed, a.id, "GET", "/v1/inbox", {}, Now());
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string error;
  };
  // Each case spoils one thing, so its text shows which check caught it. The old one is two
  // seconds past the five minute window and the future one a minute past. Signing as a registered
  // agent with a stranger's key gives "bad signature", while a stranger under its own id is
  // "unknown agent".
  const Case cases[] = {
      {"no header", std::nullopt, "bad authorization header"},
      {"other scheme", "Bearer abc", "bad authorization header"},
      {"blank after comma", "QIV-Sig agent=" + a.id + ", ts=1,nonce=x,sig=y", "bad authorization header"},
      {"truncated", good.substr(0, good.size() - 1), "bad authorization header"},
      {"too old", sigauth::Sign(a.seed, a.id, "GET", "/v1/inbox", {}, Now() - std::chrono::minutes(5) - seconds(2)),
       "request expired"},
      {"from the future", sigauth::Sign(a.seed, a.id, "GET", "/v1/inbox", {}, Now() + std::chrono::minutes(6)),
       "request expired"},
      {"unregistered", sigauth::Sign(stranger.seed, stranger.id, "GET", "/v1/inbox", {}, Now()), "unknown agent"},
      {"other target", sigauth::Sign(a.seed, a.id, "GET", "/v1/inbox?x", {}, Now()), "bad signature"},
      {"other method", sigauth::Sign(a.seed, a.id, "DELETE", "/v1/inbox", {}, Now()), "bad signature"},
      {"other body", sigauth::Sign(a.seed, a.id, "GET", "/v1/inbox", base::AsBytes("x"), Now()), "bad signature"},
      {"wrong key", sigauth::Sign(stranger.seed, a.id, "GET", "/v1/inbox", {}, Now()), "bad signature"},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // With no value the header is left out altogether, which is a different case from a malformed
    // one.
    if (c.header) h.emplace("Authorization", *c.header);
    auto r = Send("GET", "/v1/inbox", "", h);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The first use succeeds, although a shortened copy of this header was refused above. Only the
  // second use is a replay.
  EXPECT_EQ(Send("GET", "/v1/inbox", "", {{"Authorization", good}}).status, 200);
  auto replay = Send("GET", "/v1/inbox", "", {{"Authorization", good}});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.error(), "replayed request");
  // Still refused at the far edge of the clock window.
  clock_offset_ = 5 * 60;
  EXPECT_EQ(Send("GET", "/v1/inbox", "", {{"Authorization", good}}).error(), "replayed request");
}

// {base}/ tells a person who opens the relay's address what it is, under
// the share page's headers.
TEST_F(RelayHttpTest, TheBaseAddressAnswersAPageSayingWhatThisIs) {
  const std::string want_body =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"robots\" content=\"noindex\">\n<title>qiv relay</title>\n</head>\n<body>\n<h1>qiv relay</h1>\n"
      "<p>This is a qiv relay, version 0.1.0. It keeps encrypted shares and messages for a limited time and hands "
      "them out again.</p>\n"
      "<p>It stores only ciphertext: content is encrypted before it is sent here, and the keys to it never reach "
      "this server. A share link opens its page under <code>s/</code>; the qiv program talks to the API under "
      "<code>v1/</code>.</p>\n</body>\n</html>\n";
  const httplib::Headers want_headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
       "base-uri 'none'; form-action 'none'; require-trusted-types-for 'script'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Cache-Control", "no-store"},
      {"Content-Length", std::to_string(want_body.size())},
  };
  // Removes only the connection headers. Content-Length stays in, unlike in the share page test,
  // because the expected set names it.
  const auto headers_of = [](const Answer& a) {
    httplib::Headers h = a.headers;
    std::erase_if(h, [](const auto& kv) { return kv.first == "Connection" || kv.first == "Keep-Alive"; });
    return h;
  };
  // An empty base path and a nested one have to serve the same page.
  for (const std::string base : {"", "/x/y"}) {
    Config cfg = BaseConfig();
    cfg.base_path = base;
    Start(cfg);
    // With a base path the address also works without its closing slash. Without one there is no
    // such form, so a query string is tried instead.
    for (const std::string& target : {base + "/", base.empty() ? "/?from=bookmark" : base}) {
      auto page = Send("GET", target);
      EXPECT_EQ(page.status, 200) << target;
      EXPECT_EQ(page.raw, want_body) << target;
      EXPECT_EQ(headers_of(page), want_headers) << target;
    }
    auto head = Send("HEAD", base + "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.raw, "");
    // Includes the Content-Length of the full page, though HEAD sends none of it.
    EXPECT_EQ(headers_of(head), want_headers);
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
      auto a = Send(method, base + "/");
      EXPECT_EQ(a.status, 405) << method;
      EXPECT_EQ(a.allow, "GET, HEAD") << method;
      EXPECT_EQ(a.error(), "method not allowed") << method;
    }
    // A doubled slash is not folded into one, so it matches no route.
    EXPECT_EQ(Send("GET", base + "//").status, 404);
  }
  // Outside the base path the root is no route.
  auto outside = Send("GET", "/");
  // The server still running is the one from the loop's last pass, under /x/y, and that base path
  // is what its error text names.
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.error(), "not found: this relay serves /v1/..., /s/... and /healthz under base path /x/y");
  Stop();
  // log_ is not cleared by Start, so it holds the lines of both servers.
  const std::string log = log_.str();
  EXPECT_NE(log.find(" GET / 200 " + std::to_string(want_body.size()) + " "), std::string::npos) << log;
  EXPECT_NE(log.find(" GET /x/y/ 200 " + std::to_string(want_body.size()) + " "), std::string::npos) << log;
  // HEAD is logged with 0 bytes, as the log counts what was sent and not the length announced.
  EXPECT_NE(log.find(" HEAD /x/y/ 200 0 "), std::string::npos) << log;
}

// Refusals that come from a limit of this relay name it, in bytes or
// seconds and in a form people read.
TEST_F(RelayHttpTest, RefusalsNameTheLimitTheyHit) {
  Config cfg = BaseConfig();
  // 1536 KiB is 1572864 bytes, a value whose readable form needs a fraction, "1.5 MiB".
  cfg.max_blob = 1536 << 10;
  // 168 hours are 604800 seconds. The cases try one second more and one hour more, 608400.
  cfg.max_ttl = std::chrono::hours(168);
  Start(cfg);
  const std::string size = "ciphertext is larger than this relay's maximum of 1572864 bytes (1.5 MiB)";
  const std::string ok_ct = base::Base64Std(AgeFile(10));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Full error texts, since the wording is what is tested. The padded body carries 71680 bytes
  // outside the ciphertext, over the 65536 allowed there, and is a 400 about its shape and not a
  // 413 about size.
  const Case cases[] = {
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":608400})", 400,
       "ttl_seconds 608400 is above this relay's maximum of 604800 (168h)"},
      {R"({"ciphertext":")" + ok_ct + R"(","ttl_seconds":604801})", 400,
       "ttl_seconds 604801 is above this relay's maximum of 604800 (168h)"},
      // Decoded one byte past the limit, and Base64 text too long to be within it.
      {BlobBody(AgeFile((1536 << 10) + 1 - 22)), 413, size},
      {R"({"ciphertext":")" + std::string(base::Base64StdLen(1536 << 10) + 4, 'A') + "\"}", 413, size},
      {R"({"ciphertext":")" + ok_ct + R"(","pad":")" + std::string(70 << 10, 'x') + "\"}", 400,
       "body is not a flat JSON object (its members other than a plain ciphertext string exceed 65536 bytes (64 KiB))"},
  };
  for (const auto& c : cases) {
    auto a = Send("POST", "/v1/shares", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(a.error(), c.error) << c.body.substr(0, 80);
  }
  EXPECT_EQ(Send("POST", "/v1/shares", BlobBody(AgeFile((1536 << 10) - 22))).status, 201) << "the limit itself is taken";

  // Past the body limit the HTTP layer refuses from the headers alone.
  auto huge = Send("POST", "/v1/shares", std::string(MaxBodySize(cfg.max_blob) + 1, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.error(),
            "request body too large: this relay takes ciphertexts of up to 1572864 bytes (1.5 MiB), in bodies of up "
            "to 2162688 bytes (2.06 MiB)");

  // A path outside every route says where the routes are.
  for (const std::string target : {"/nowhere", "/v2/shares", "/v1", "/s"}) {
    auto a = Send("GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.error(), "not found: this relay serves /v1/..., /s/... and /healthz, with no base path") << target;
  }
  // Within a route, a missing object is plain "not found", as clients expect.
  EXPECT_EQ(Send("GET", "/v1/shares/" + NewID()).error(), "not found");
  cfg.base_path = "/qiv";
  Start(cfg);
  // The same target that was a route a moment ago now lies outside the base path, so the answer
  // changes to the hint about routes.
  EXPECT_EQ(Send("GET", "/v1/shares/" + NewID()).error(),
            "not found: this relay serves /v1/..., /s/... and /healthz under base path /qiv");
  EXPECT_EQ(Send("GET", "/qiv/v1/shares/" + NewID()).error(), "not found");
}

// The request log counts the body bytes an answer puts on the wire, a
// streamed blob's whole Base64 text included.
TEST_F(RelayHttpTest, LogCountsTheBytesOfAStreamedAnswer) {
  Config cfg = BaseConfig();
  // Raised to 1 MiB so that the 700 KiB blob fits; the fixture's own limit is 4 KiB.
  cfg.max_blob = 1 << 20;
  Start(cfg);
  auto [id, token] = Post("/v1/shares", AgeFile(700 << 10));
  std::string raw;
  {
    // Counted off the socket itself: everything after the head.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Asking the server to close the connection is what ends the read loop below, since a
    // connection kept open would leave it waiting for more.
    const std::string req = "GET /v1/shares/" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL makes a write to a closed socket return an error instead of raising SIGPIPE,
    // which by default would end the test process.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[64 << 10];
    // Reads until the peer closes or an error occurs, and collects the bytes just as they came,
    // with nothing decoded by a client library.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw.substr(0, 200);
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Takes off the head and the four bytes of the blank line that ends it.
  const std::size_t on_wire = raw.size() - head_end - 4;
  // A lower bound of 238933 * 4 = 955732 bytes. It guards against an answer cut short, for which
  // the log could match the wire and still be wrong.
  EXPECT_GT(on_wire, std::size_t{700 << 10} / 3 * 4) << "the whole Base64 text came";
  Stop();
  const std::string log = log_.str();
  EXPECT_NE(log.find(" GET /v1/shares/{id} 200 " + std::to_string(on_wire) + " "), std::string::npos) << log;
}

// With a base path set, routes exist only under it, and a signature has to cover it too.
TEST_F(RelayHttpTest, BasePathIsPartOfEveryRouteAndOfTheSignedTarget) {
  Config cfg = BaseConfig();
  cfg.base_path = "/relay/x";
  Start(cfg);
  TestAgent a;
  ASSERT_EQ(Register(a).status, 200);  // signs "/relay/x/v1/agents"
  // Post and Signed add the prefix from the config, while the plain Send calls below spell it out.
  auto [id, token] = Post("/v1/agents/" + a.id + "/inbox", AgeFile(5));
  EXPECT_EQ(Signed(a, "GET", "/v1/inbox/" + id).status, 200);
  EXPECT_EQ(Send("GET", "/relay/x/healthz").status, 200);
  EXPECT_EQ(Send("GET", "/healthz").status, 404);
  EXPECT_EQ(Send("GET", "/v1/agents/" + a.id).status, 404);
  // Part of the base path is not enough; the whole prefix has to match.
  EXPECT_EQ(Send("GET", "/relay/v1/agents/" + a.id).status, 404);
  // Signed over the path without the prefix: the relay sees the full target.
  const auto stripped = sigauth::Sign(a.seed, a.id, "GET", "/v1/inbox", {}, Now());
  // The request goes to the right address, and only the signed text lacks the prefix.
  EXPECT_EQ(Send("GET", "/relay/x/v1/inbox", "", {{"Authorization", stripped}}).error(), "bad signature");
}

// Sends odd methods and paths and fixes which error each gets: 404 for no route or no object, 405
// for a known route with the wrong method, 400 for a broken escape, 414 for an overlong target.
TEST_F(RelayHttpTest, RoutesMethodsAndHostileTargets) {
  auto [id, token] = Post("/v1/shares", AgeFile(5));
  struct Case {
    std::string method, target;
    int status;
  };
  // An escaped slash stays inside its path segment and does not split it, so an id with %2F in it
  // is merely unknown. "%2E%2E" is likewise taken as an agent's name: GET on its inbox is 405
  // because the route exists for POST, and POST is 404 because there is no such agent.
  const Case cases[] = {
      {"GET", "/", 200},
      {"GET", "/v1", 404},
      {"GET", "/v2/shares/" + id, 404},
      {"GET", "/v1/shares", 405},
      {"PUT", "/v1/shares/" + id, 405},
      {"PATCH", "/v1/shares/" + id, 405},
      {"HEAD", "/v1/shares/" + id, 405},
      {"POST", "/v1/shares/" + id + "/meta", 405},
      {"GET", "/v1/shares/" + id + "/meta/", 404},
      {"GET", "/v1/shares/" + id + "/other", 404},
      {"OPTIONS", "/v1/shares", 405},
      {"TRACE", "/v1/inbox", 405},
      {"TRACE", "/nowhere", 404},
      {"POST", "/healthz", 405},
      {"GET", "/v1/shares/" + id + "/", 404},
      {"GET", "/v1//shares/" + id, 404},
      {"GET", "/v1/shares/" + id + "%2F", 404},
      {"GET", "/v1/shares/" + id.substr(0, 11) + "%2F" + id.substr(11), 404},
      {"GET", "/v1/shares/..%2F..%2Fhealthz", 404},
      {"GET", "/v1/shares/..", 404},
      {"GET", "/v1/shares/%2e%2e", 404},
      {"GET", "/v1/shares/" + id + "%00", 404},
      {"GET", "/v1/shares/%", 400},
      {"GET", "/v1/shares/%zz", 400},
      {"GET", "/v1/shares/%4", 400},
      {"GET", "/v1/shares/" + std::string(300, 'A'), 404},
      {"GET", "/v1/shares/" + std::string(10 * 1024, 'A'), 414},
      {"GET", "/v1/agents/%2E%2E/inbox", 405},
      {"POST", "/v1/agents/%2E%2E/inbox", 404},
      {"GET", "http://example.com/v1/shares/" + id, 404},
  };
  for (const auto& c : cases) {
    auto a = Send(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target.substr(0, 80);
    if (c.status == 405 && c.method != "HEAD") {
      // A 405 has to say which methods would work; the exact list is checked in other tests.
      EXPECT_FALSE(a.allow.empty()) << c.target;
    }
  }
  // Escapes the client did not need still name the same share.
  std::string escaped;
  // Writes each character as an escape, for example "A" as "%41", so a share is found by the
  // decoded id and not by its spelling.
  for (char ch : id) escaped += "%" + base::HexLower(base::AsBytes(std::string(1, ch)));
  EXPECT_EQ(Send("GET", "/v1/shares/" + escaped).status, 200);
  // A query string plays no part in finding the share.
  EXPECT_EQ(Send("GET", "/v1/shares/" + id + "?x=1").status, 200);
  EXPECT_EQ(Send("GET", "/healthz").raw, R"({"status":"ok"})");
}

// Raw bytes over one connection; what came back up to the end of the
// answer's header block, the close, or the deadline.
std::string RawExchange(int port, const std::string& data, bool half_close, int wait_ms = 3000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  // Closes only the sending side: the server sees the end of the input but can still answer.
  // Without it, an unfinished request looks like a client that is merely slow.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  // One deadline for the whole exchange, on a clock that does not jump, so a server that sends a
  // little at a time cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (out.find("\r\n\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error. Either way the loop ends, and whatever arrived
    // so far is returned.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the server closed the connection, a negative value an error; both end the exchange
    // without being told apart.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(RelayHttpTest, MalformedAndStalledConnectionsDoNotStopService) {
  // Stalled clients each hold a connection; the next request is still served.
  std::vector<std::future<std::string>> stalled;
  // One client stops in the middle of the request line, the other after sending 1 of the 100 body
  // bytes it announced.
  for (const std::string partial : {"GET /v1/sha", "POST /v1/shares HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"}) {
    // The sending side stays open, so the server cannot tell that nothing more will come. After
    // 1.5 seconds without an answer the client gives up by itself.
    stalled.push_back(std::async(std::launch::async, [this, partial] { return RawExchange(port_, partial, false, 1500); }));
  }
  // Gives both clients time to connect and send, so that the next request really meets them
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Send("GET", "/healthz").status, 200);

  struct Case {
    std::string data;
    bool half_close;
    std::string want;  // the answer's start; empty: anything but a success
  };
  // Truncated requests use a half close so that the server learns the input is over. The binary
  // case gives its length explicitly, because its first byte is a NUL that would otherwise end the
  // string at once.
  const Case cases[] = {
      {"GET /v1/sha", true, ""},
      {"POST /v1/shares HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n{", true, ""},
      {"POST /v1/shares HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", true, ""},
      {"GET /v1/shares/x HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", false, ""},
      {std::string("\x00\xff\r\n\r\n", 6), false, "HTTP/1.1 400"},
      {"NONSENSE\r\n\r\n", false, "HTTP/1.1 400"},
      {"BREW /v1/shares HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 400"},
      {"GET /v1/shares HTTP/9.9\r\nHost: x\r\n\r\n", false, "HTTP/1.1 400"},
      {"POST /v1/shares HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "HTTP/1.1 400"},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", false, "HTTP/1.1 400"},
      {"GET /healthz HTTP/1.1\nHost: x\n\n", false, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const std::string got = RawExchange(port_, c.data, c.half_close);
    // No answer at all is accepted here, as is any error; only a 2xx status would be wrong.
    if (c.want.empty()) {
      EXPECT_EQ(got.find("HTTP/1.1 2"), std::string::npos) << c.data.substr(0, 60);
    } else {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.data.substr(0, 60) << " -> " << got.substr(0, 80);
    }
    // Asked after each case, so a server that stopped answering is pinned to the input that caused
    // it.
    EXPECT_EQ(Send("GET", "/healthz").status, 200) << "after " << c.data.substr(0, 60);
  }
  // Waits for the stalled clients to finish. What they received does not matter here.
  for (auto& s : stalled) s.get();
}

// Sends six requests with known outcomes and compares the whole log with them, then searches it
// for values that must not be there.
TEST_F(RelayHttpTest, LogHasOneLinePerRequestWithoutIdsOrTokens) {
  TestAgent a;
  ASSERT_EQ(Register(a).status, 200);
  auto [id, token] = Post("/v1/shares", AgeFile(5));
  Send("GET", "/v1/shares/" + id + "/meta");
  Send("DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", token}});
  Send("GET", "/v1/shares/" + id);
  Send("GET", "/nowhere/" + id);
  Stop();  // every log line is written once the server has stopped
  const std::string log = log_.str();
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // "TIME METHOD PATTERN STATUS BYTES DURATION"; a line is written once
  // its answer has gone out, so lines of back-to-back requests may swap.
  std::multiset<std::string> seen;
  for (const auto& l : lines) {
    std::istringstream fields(l);
    std::string time, method, pattern, status, bytes, duration;
    fields >> time >> method >> pattern >> status >> bytes >> duration;
    EXPECT_TRUE(base::ParseRFC3339(time)) << l;
    EXPECT_TRUE(duration.ends_with("ms")) << l;
    // The size of a successful answer is replaced by "N" to keep the expected lines simple. A 204
    // keeps its figure, which must be 0, and so do the errors.
    if (status.starts_with("2") && status != "204") bytes = "N";
    seen.insert(method + " " + pattern + " " + status + " " + bytes);
  }
  // {"error":"not found"} is 21 bytes.
  const std::string no_route =
      std::to_string(std::string_view(R"({"error":"not found: this relay serves /v1/..., /s/... and /healthz, with no base path"})").size());
  // A path that matches no route is logged as "-", so whatever the client typed there stays out of
  // the log.
  EXPECT_EQ(seen, (std::multiset<std::string>{"POST /v1/agents 200 N", "POST /v1/shares 201 N",
                                               "GET /v1/shares/{id}/meta 200 N", "DELETE /v1/shares/{id} 204 0", "GET /v1/shares/{id} 404 21",
                                               "GET - 404 " + no_route}));
  // Besides the id and the token this covers the agent's id, the name of the signature scheme and
  // a word from the unmatched path.
  for (const std::string& secret : {id, token, a.id, std::string("QIV-Sig"), std::string("nowhere")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A store that has lost its backing: every call fails.
// Every call fails, with the given kind (none: a plain store error).
class BrokenStore final : public Store {
 public:
  // The defaults make a local store with a plain error. The kind is what the relay's choice
  // between 500 and 503 depends on.
  explicit BrokenStore(const base::ErrorKind* kind = nullptr, bool local = true) : kind_(kind), local_(local) {}
  base::Status PutShare(const BlobRecord&) override { return Down(); }
  using Store::PostMessage;
  // The using line above keeps the base class's other overloads of this name visible, which an
  // override would otherwise hide.
  base::Result<PostOutcome> PostMessage(const BlobRecord&, const InboxLimits&, std::int64_t) override { return Down(); }
  base::Result<std::optional<BlobRecord>> Fetch(BlobKind, std::string_view, std::string_view, std::int64_t,
                                          const FetchOptions&) override {
    return Down();
  }
  base::Result<std::optional<BlobMeta>> PeekShare(std::string_view, std::int64_t) override {
    return Down();
  }
  base::Result<DeleteOutcome> DeleteWithToken(BlobKind, std::string_view, const crypto::Digest&,
                                              std::int64_t) override {
    return Down();
  }
  base::Result<DeleteOutcome> DeleteMessage(std::string_view, std::string_view, std::int64_t) override {
    return Down();
  }
  base::Result<std::vector<BlobMeta>> ListInbox(std::string_view, std::int64_t) override {
    return Down();
  }
  base::Status PutAgent(const AgentRecord&) override { return Down(); }
  base::Result<std::optional<AgentRecord>> GetAgent(std::string_view) override { return Down(); }
  using Store::RememberNonce;
  base::Result<bool> RememberNonce(std::string_view, std::string_view, std::int64_t, std::int64_t, NonceFor) override {
    return Down();
  }
  base::Result<std::size_t> SweepExpired(std::int64_t, std::size_t) override { return Down(); }
  base::Status Ping() override { return Down(); }
  // Tells the relay whether reads stay on this machine. The unreachable case reports false, as a
  // store on a server of its own would.
  bool LocalReads() const override { return local_; }

 private:
  // Returns a bare unexpected, which converts to each of the Status and Result types above, so one
  // helper serves all the calls.
  std::unexpected<base::Error> Down() const { return base::Fail(base::Error("store: down", kind_)); }
  // Not owned. Null is allowed and stands for an error without a kind.
  const base::ErrorKind* kind_;
  bool local_;
};

// A store that fails is a 500; one that cannot be reached (a Redis server
// down) is a 503 on every route, signed ones included, and on /healthz.
TEST_F(RelayHttpTest, StoreFailuresAre5xxNeverSuccess) {
  struct Case {
    const char* name;
    const base::ErrorKind* kind;
    bool local;
    int status;
    const char* text;
  };
  // An error without a kind gives 500 and kStoreUnavailable gives 503, each with its own fixed
  // text.
  const Case cases[] = {
      {"failing", nullptr, true, 500, "store error"},
      {"unreachable", &kStoreUnavailable, false, 503, "store unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(BaseConfig(), std::make_unique<BrokenStore>(c.kind, c.local));
    TestAgent a;
    const auto health = Send("GET", "/healthz");
    // The health check answers 503 in both cases, even where the other routes say 500.
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.raw, R"({"error":"store unavailable"})");
    // None of these may turn into a 404 or 401: the ids are unknown and the agent was not
    // registered, but a store that fails cannot tell the relay so.
    const Answer answers[] = {
        Send("POST", "/v1/shares", BlobBody(AgeFile(1))),
        Send("GET", "/v1/shares/" + NewID()),
        Send("GET", "/v1/shares/" + NewID() + "/meta"),
        Send("DELETE", "/v1/shares/" + NewID(), "", {{"X-Delete-Token", "t"}}),
        Register(a),
        Signed(a, "GET", "/v1/inbox"),
        Send("GET", "/v1/agents/" + a.id),
        Send("POST", "/v1/agents/" + a.id + "/inbox", BlobBody(AgeFile(1))),
    };
    for (const auto& ans : answers) {
      EXPECT_EQ(ans.status, c.status) << ans.raw;
      // The whole body is compared, so the store's own message, "store: down", must not reach the
      // client.
      EXPECT_EQ(ans.raw, std::string(R"({"error":")") + c.text + R"("})");
    }
  }
}

// A memory store whose disk can be declared full: writes and Ping then fail
// as a full sqlite store's do.
class FillableStore final : public ForwardingStore {
 public:
  FillableStore() : ForwardingStore(NewMemoryStore()) {}
  // Set by the test while server threads read it, hence atomic.
  std::atomic<bool> full{false};

  base::Status PutShare(const BlobRecord& b) override { return full ? Full() : inner().PutShare(b); }
  using Store::PostMessage;
  base::Result<PostOutcome> PostMessage(const BlobRecord& b, const InboxLimits& limits, std::int64_t now) override {
    // Only the calls that add data, and Ping, look at the flag. Fetches and deletes are not
    // overridden here and keep working while the store is full.
    if (full) return Full();
    return inner().PostMessage(b, limits, now);
  }
  base::Status PutAgent(const AgentRecord& a) override { return full ? Full() : inner().PutAgent(a); }
  base::Status Ping() override { return full ? Full() : inner().Ping(); }

 private:
  // The kind kStoreFull is what sets this failure apart from other store errors, so that the relay
  // can answer 507.
  static std::unexpected<base::Error> Full() { return base::Fail(base::Error("store: disk full", &kStoreFull)); }
};

TEST_F(RelayHttpTest, AFullStoreRefusesUploadsWith507AndStillReadsAndDeletes) {
  auto owned = std::make_unique<FillableStore>();
  // Taken before ownership moves to the fixture. The object itself stays where it is, so the
  // reference is good until the next Start replaces the store.
  FillableStore& store = *owned;
  Start(BaseConfig(), std::move(owned));
  const auto ct = AgeFile(100);
  auto [id, token] = Post("/v1/shares", ct);
  // Set after the first upload, so there is already something to read and delete.
  store.full = true;
  const auto refused = Send("POST", "/v1/shares", BlobBody(AgeFile(100)));
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.error(), "store full");
  const auto health = Send("GET", "/healthz");
  EXPECT_EQ(health.status, 507);
  EXPECT_EQ(health.error(), "store full");
  const auto read = Send("GET", "/v1/shares/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(base::JsonBytes(read.body, "ciphertext").value(), ct);
  // Deleting has to work on a full store, as it is one way to make room again.
  EXPECT_EQ(Send("DELETE", "/v1/shares/" + id, "", {{"X-Delete-Token", token}}).status, 204);
  // The relay keeps no memory of having been full: the next health check and upload succeed
  // without a restart.
  store.full = false;
  EXPECT_EQ(Send("GET", "/healthz").status, 200);
  EXPECT_EQ(Send("POST", "/v1/shares", BlobBody(AgeFile(100))).status, 201);
}

}  // namespace
}  // namespace qiv::relay
