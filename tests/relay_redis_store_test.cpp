// The Redis store on its own server: memory limits, the breaker, and
// the credentials it connects with.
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
#include "relay/redis/conn.h"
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

std::string RedisInfo(int port, const char* section) {
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnect("127.0.0.1", port), redisFree);
  if (!c || c->err) return "";
  std::unique_ptr<redisReply, void (*)(void*)> r(static_cast<redisReply*>(redisCommand(c.get(), "INFO %s", section)),
                                                 freeReplyObject);
  return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
}

// A throw-away redis-server for each test, and a store on it.
class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RedisServer::Installed()) GTEST_SKIP() << "no " << testing::kRedisServer;
    ASSERT_TRUE(redis_.ok()) << redis_.error();
  }
  void Open(int db = 0) {
    auto opened = OpenRedisStore(redis_.URL(db));
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  testing::RedisServer redis_;
  std::unique_ptr<Store> store_;
};

// A Redis out of memory: uploads are refused as a full store and /healthz
// says so, yet signed requests (which remember their nonce) and deletes go
// through, since they are how room comes back; a write that succeeds again
// ends it.
TEST_F(RedisStoreTest, OutOfMemoryRefusesUploadsButNotNoncesOrDeletes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Store& store = *store_;
  const std::int64_t now = base::UnixSeconds(base::Now());
  const auto share = [&] {
    BlobRecord b;
    b.ID = NewID();
    b.Ciphertext = AgeFile(100);
    b.CreatedAt = now;
    b.ExpiresAt = now + 100;
    b.TokenHash = crypto::Sha256("token");
    return b;
  };
  const BlobRecord kept = share();
  ASSERT_TRUE(store.PutShare(kept));
  ASSERT_TRUE(store.RememberNonce("agent", "first", now + 600, now));  // the scripts are loaded

  ASSERT_EQ(redis_.Command("CONFIG SET maxmemory 1"), "+OK");
  auto put = store.PutShare(share());
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(kStoreFull)) << put.error().message();
  auto ping = store.Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Is(kStoreFull)) << ping.error().message();
  auto nonce = store.RememberNonce("agent", "second", now + 600, now, NonceFor::kRecipient);
  ASSERT_TRUE(nonce) << nonce.error().message();
  EXPECT_TRUE(*nonce);
  EXPECT_FALSE(*store.RememberNonce("agent", "second", now + 600, now, NonceFor::kRecipient))
      << "a replay is still refused";
  // Other signed requests write nothing past the limit, and a recipient's
  // only a bounded number at a time.
  auto other = store.RememberNonce("agent", "third", now + 600, now);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kStoreFull)) << other.error().message();
  int taken = 1;
  while (taken < 1000 && store.RememberNonce("agent", "n" + std::to_string(taken), now + 600, now,
                                             NonceFor::kRecipient)) {
    ++taken;
  }
  EXPECT_EQ(taken, 64);
  EXPECT_TRUE(*store.RememberNonce("other-agent", "n", now + 600, now, NonceFor::kRecipient)) << "bounded per agent";
  auto del = store.DeleteWithToken(BlobKind::kShare, kept.ID, crypto::Sha256("token"), now);
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_EQ(*del, DeleteOutcome::kDeleted);

  ASSERT_EQ(redis_.Command("CONFIG SET maxmemory 0"), "+OK");
  EXPECT_TRUE(store.PutShare(share()));
  EXPECT_TRUE(store.Ping());
}

// A post into a full inbox costs the same few Redis steps as one into an
// empty inbox: the counts come from sets scored by expiry, never from a
// walk over the inbox (INFO commandstats counts the calls inside scripts).
TEST_F(RedisStoreTest, APostNeverWalksTheInbox) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::int64_t now = base::UnixSeconds(base::Now());
  const auto post = [&](const std::string& sender) {
    BlobRecord b;
    b.Kind = BlobKind::kMessage;
    b.ID = NewID();
    b.Owner = "fay";
    b.Sender = sender;
    b.Ciphertext = AgeFile(10);
    b.CreatedAt = now;
    b.ExpiresAt = now + 100;
    return *store_->PostMessage(b, InboxLimits{300, 300, 300}, now);
  };
  for (int i = 0; i < 300; ++i) ASSERT_EQ(post(i % 2 ? "alice" : ""), PostOutcome::kStored);
  ASSERT_EQ(redis_.Command("CONFIG RESETSTAT"), "+OK");
  EXPECT_EQ(post("alice"), PostOutcome::kInboxFull);
  EXPECT_EQ(post(""), PostOutcome::kInboxFull);
  const std::string stats = RedisInfo(redis_.port(), "commandstats");
  const auto calls = [&](const std::string& cmd) {
    const auto at = stats.find("cmdstat_" + cmd + ":calls=");
    return at == std::string::npos ? 0L : std::stol(stats.substr(at + cmd.size() + 15));
  };
  EXPECT_EQ(calls("hget") + calls("hmget") + calls("zrange"), 0) << stats;
  EXPECT_EQ(calls("zcard"), 2) << stats;
}

// A message post through the relay is one script run: the recipient is
// looked up inside it, and a body that is refused reaches Redis not at all.
TEST_F(RedisStoreTest, APostThroughTheRelayIsOneRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(Open());
  testing::TestAgent bob;
  AgentRecord rec;
  rec.ID = bob.id;
  rec.SignPub = bob.pub;
  rec.AgeRecipient = bob.recipient;
  ASSERT_TRUE(store_->PutAgent(rec));
  std::ostringstream log;
  Config cfg;
  cfg.log = &log;
  Relay relay(cfg, *store_);
  auto port = relay.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  std::thread run([&] { relay.Run(); });
  httplib::Client cli("127.0.0.1", *port);
  const std::string inbox = "/v1/agents/" + bob.id + "/inbox";
  ASSERT_EQ(cli.Post(inbox, BlobBody(AgeFile(10)), "application/json")->status, 201);  // the scripts are loaded

  ASSERT_EQ(redis_.Command("CONFIG RESETSTAT"), "+OK");
  EXPECT_EQ(cli.Post(inbox, BlobBody(AgeFile(10)), "application/json")->status, 201);
  EXPECT_EQ(cli.Post(inbox, "{not json", "application/json")->status, 400);
  EXPECT_EQ(cli.Post("/v1/agents/" + testing::TestAgent().id + "/inbox", BlobBody(AgeFile(10)), "application/json")->status,
            404);
  relay.Stop();
  run.join();
  const std::string stats = RedisInfo(redis_.port(), "commandstats");
  // One script run for each of the two posts with a good body, and no
  // lookup of the recipient on its own.
  EXPECT_NE(stats.find("cmdstat_evalsha:calls=2,"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("cmdstat_get:"), std::string::npos) << stats;
}

// A connection that carried a large blob is closed rather than pooled (its
// reader keeps a buffer of the blob's size); closing it gives its place in
// the pool back, so more such reads than the pool has places all work.
TEST_F(RedisStoreTest, LargeBlobsAreReadAgainAndAgain) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Store& store = *store_;
  BlobRecord b;
  b.ID = NewID();
  b.Ciphertext = AgeFile((1 << 20) + 100);
  for (std::size_t i = 0; i < b.Ciphertext.size(); ++i) b.Ciphertext[i] ^= static_cast<std::uint8_t>(i * 7);
  b.CreatedAt = base::UnixSeconds(base::Now());
  b.ExpiresAt = b.CreatedAt + 100;
  ASSERT_TRUE(store.PutShare(b));
  for (int i = 0; i < 80; ++i) {
    auto got = store.Fetch(BlobKind::kShare, b.ID, "", b.CreatedAt);
    ASSERT_TRUE(got) << "read " << i << ": " << got.error().message();
    ASSERT_TRUE(*got);
    ASSERT_EQ((*got)->Ciphertext, b.Ciphertext) << "read " << i;
  }
}

// Redis gone (killed) and back (restarted): calls fail as unavailable, in
// bounded time, and succeed again on their own once it answers.
TEST_F(RedisStoreTest, UnavailableWhileDownAndRecoversWithoutReopening) {
  ASSERT_NO_FATAL_FAILURE(Open(3));
  Store& store = *store_;
  BlobRecord b;
  b.ID = NewID();
  b.Ciphertext = AgeFile(10);
  b.CreatedAt = base::UnixSeconds(base::Now());
  b.ExpiresAt = b.CreatedAt + 100;
  ASSERT_TRUE(store.PutShare(b));
  EXPECT_EQ(redis_.Command("DBSIZE"), ":0") << "the store writes to the database its URL names, not 0";

  redis_.Kill();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto got = store.Fetch(BlobKind::kShare, b.ID, "", b.CreatedAt);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kStoreUnavailable)) << got.error().message();
    EXPECT_LT(took, std::chrono::seconds(2));
    auto ping = store.Ping();
    ASSERT_FALSE(ping);
    EXPECT_TRUE(ping.error().Is(kStoreUnavailable));
  }

  ASSERT_TRUE(redis_.Restart()) << redis_.error();  // no persistence: the share is gone with the old server
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the pause after a failed connect
  EXPECT_TRUE(store.Ping());
  auto got = store.Fetch(BlobKind::kShare, b.ID, "", b.CreatedAt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  b.ID = NewID();
  EXPECT_TRUE(store.PutShare(b)) << "the scripts are sent again to the new server";
  EXPECT_TRUE(*store.Fetch(BlobKind::kShare, b.ID, "", b.CreatedAt));
}

TEST_F(RedisStoreTest, PasswordFromTheURLOrTheEnvironment) {
  ASSERT_EQ(redis_.Command("CONFIG SET requirepass s3cret"), "+OK");
  const std::string at = "127.0.0.1:" + std::to_string(redis_.port());
  const auto ping = [](const std::string& url) {
    auto s = OpenRedisStore(url);
    EXPECT_TRUE(s) << s.error().message();
    return s ? (*s)->Ping() : base::Status();
  };
  auto none = ping("redis://" + at);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kStoreUnavailable)) << none.error().message();
  auto wrong = ping("redis://:wrong@" + at);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "store: redis at " + at + ": the server refused the credentials");
  EXPECT_TRUE(ping("redis://:s3cret@" + at));
  EXPECT_TRUE(ping("redis://default:s3cret@" + at));
  setenv("QIV_RELAY_REDIS_PASSWORD", "s3cret", 1);
  EXPECT_TRUE(ping("redis://" + at));
  EXPECT_FALSE(ping("redis://:wrong@" + at)) << "the URL's password wins";
  unsetenv("QIV_RELAY_REDIS_PASSWORD");
}

TEST(RedisURLTest, ParsesEveryPartAndNamesWhatIsWrong) {
  const struct {
    const char* url;
    const char* host;
    int port, db;
    const char* user;
    const char* password;
  } good[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, 2, "", ""},
      {"redis://example.org", "example.org", 6379, 0, "", ""},
      {"redis://[::1]:7000/", "::1", 7000, 0, "", ""},
      {"redis://[::1]", "::1", 6379, 0, "", ""},
      {"redis://:p%40ss@h:1", "h", 1, 0, "", "p@ss"},
      {"redis://me:secret@h/15", "h", 6379, 15, "me", "secret"},
  };
  for (const auto& g : good) {
    auto t = redis::ParseRedisURL(g.url);
    ASSERT_TRUE(t) << g.url << ": " << t.error().message();
    EXPECT_EQ(t->host, g.host) << g.url;
    EXPECT_EQ(t->port, g.port) << g.url;
    EXPECT_EQ(t->db, g.db) << g.url;
    EXPECT_EQ(t->user, g.user) << g.url;
    EXPECT_EQ(t->password, g.password) << g.url;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"http://h", "not redis://"},
      {"redis://h:0", "the port is not a number from 1 to 65535"},
      {"redis://h:65536", "the port is not a number from 1 to 65535"},
      {"redis://h:", "the port is not a number from 1 to 65535"},
      {"redis://[::1]:", "the port is not a number from 1 to 65535"},
      {"redis://[::1", "an unclosed ["},
      {"redis://[::1]6379", "junk after ]"},
      {"redis://:6379", "no host"},
      {"redis://[]:6379", "no host"},
      {"redis://::1", "an IPv6 host must be in brackets"},
      {"redis://h/x", "the database is not a number"},
      {"redis://h?db=1", "options are not supported"},
      {"redis://user@h", "credentials without a password"},
      {"redis://u:%zz@h", "a malformed escape in the credentials"},
  };
  for (const auto& [url, why] : bad) {
    auto t = redis::ParseRedisURL(url);
    ASSERT_FALSE(t) << url;
    EXPECT_EQ(t.error().message(), std::string("store: bad redis URL (") + why + "; want redis://HOST:PORT[/DB])") << url;
  }
  EXPECT_EQ(redis::ParseRedisURL("rediss://h").error().message(),
            "store: rediss:// asks for TLS, which this build has no support for with Redis");
}

}  // namespace
}  // namespace qiv::relay
