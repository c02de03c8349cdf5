// Writes the starting corpus of each fuzz target into <dir>/<target>/:
// files our Encrypt makes for the fixed identity, the public conformance
// vectors, sample share links, and message bodies signed by a fixed peer.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "age/age.h"
#include "envelope/envelope.h"
#include "fuzz_keys.h"

namespace {

using namespace qiv;
namespace fs = std::filesystem;

// Makes the directory when it is absent and truncates a file of the same name, so a second run
// into the same place replaces the seeds.
void Write(const fs::path& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
void Write(const fs::path& dir, const std::string& name, std::string_view s) { Write(dir, name, base::AsBytes(s)); }

// Decompresses until inflate returns something other than Z_OK. The end of the stream, damaged
// data and input that stops short all end the loop, and whatever came out by then is returned.
std::string Inflate(std::string_view z) {
  std::string out;
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    // Appended before rc is tested, since the call that reports the end of the stream can yield
    // bytes too.
    out.append(buf, sizeof buf - s.avail_out);
  }
  inflateEnd(&s);
  return out;
}

// A vector is "key: value" lines, an empty line, then the age file.
void TestkitSeeds(const fs::path& out) {
  for (const auto& e : fs::directory_iterator(QIV_TESTKIT_DIR)) {
    const std::string name = e.path().filename();
    if (name == "README.md" || name.starts_with("armor_") || name.starts_with("scrypt_") || name.starts_with("hybrid_"))
      continue;
    std::ifstream f(e.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(f), {}};
    const auto blank = text.find("\n\n");
    if (blank == std::string::npos) continue;
    // Keeps the newline that ends the last metadata line, so the search below can match that line
    // as well. For "a: b\n\nXYZ", blank is 4, meta is "a: b\n" and the body starts at index 6.
    const std::string_view meta = std::string_view(text).substr(0, blank + 1);
    std::string body = text.substr(blank + 2);
    if (meta.find("compressed: zlib\n") != std::string_view::npos) body = Inflate(body);
    Write(out, "testkit_" + name, body);
  }
}

void AgeSeeds(const fs::path& out) {
  const age::X25519Recipient ours = fuzz::AgeIdentity().Recipient();
  const age::X25519Recipient other = fuzz::Peer().AgeID.Recipient();
  // Empty, tiny, and either side of the one- and two-chunk boundaries.
  for (std::size_t n : {0, 1, 100, 65535, 65536, 65537, 131072}) {
    // The fill byte is the size cut to eight bits: 100 stays 100, 65535 gives 255, 65536 gives 0
    // and 65537 gives 1.
    const base::Bytes plain(n, static_cast<std::uint8_t>(n));
    Write(out, "ours_" + std::to_string(n), *age::Encrypt(plain, std::span(&ours, 1)));
  }
  // With our recipient second, the identity has to get past an entry that is not its own.
  const std::vector<age::X25519Recipient> two = {other, ours};
  Write(out, "ours_second_of_two", *age::Encrypt(base::AsBytes("hello"), two));
  Write(out, "not_ours", *age::Encrypt(base::AsBytes("hello"), std::span(&other, 1)));
  TestkitSeeds(out);
}

void LinkSeeds(const fs::path& out) {
  const std::string key = fuzz::AgeIdentity().String();
  // Not every link has to parse, since link_fuzz simply returns on a refused one. The position in
  // the list becomes the file name, so new links belong at the end.
  const std::vector<std::string> links = {
      envelope::FormatLink("http://127.0.0.1:8080", "Ab3_x-9", fuzz::AgeIdentity()),
      "https://relay.example.org/s/abc#" + key,
      "https://user:pw@relay.example.org:8443/base/path/s/id123?x=1#" + key,
      "http://[::1]:8080/s/q#" + key,
      "  https://h%C3%A9.example/a%20b/s/x%2Dy#" + key + "\t\n",
      "HTTPS://Relay.Example//s/s/z#" + key,
      "relay.example/s/abc#" + key,
      "https://relay.example/s/abc#AGE-SECRET-KEY-1QQQ",
  };
  for (std::size_t i = 0; i < links.size(); ++i) Write(out, "link_" + std::to_string(i), links[i]);
}

// Three bytes that choose how the input is cut, then raw requests.
void HttpSeeds(const fs::path& out) {
  // Literals with no comma between them join into one string: the list has three entries holding
  // five requests. The second and third entries put another request directly behind a body, as on
  // a reused connection.
  const std::vector<std::string> requests = {
      "GET /v1/shares/abc HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /v1/shares HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello"
      "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4;a=\"b\"\r\nabcd\r\n0\r\nT: 1\r\n\r\n"
      "\r\nDELETE /v1/inbox/x HTTP/1.1\r\nHost: x\r\nX-Delete-Token: t\r\n\r\n",
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // http_fuzz strips these three bytes and turns them into piece sizes: 3 % 17 + 1 = 4, 1 % 5 +
    // 1 = 2 and 7 + 1 = 8.
    Write(out, "http_" + std::to_string(i), std::string("\x03\x01\x07", 3) + requests[i]);
  }
}

void MessageSeeds(const fs::path& out) {
  const auto& own = fuzz::Own();
  const age::X25519Recipient to_own = own.AgeID.Recipient();
  // A fixed time, the same one message_fuzz seals with, keeps the clock out of the seeds.
  const base::Instant now = base::Instant(std::chrono::seconds(1767225600));
  struct Case {
    std::vector<std::string> to;
    std::string content;
  };
  const std::vector<Case> cases = {
      {{own.ID()}, "hello"},
      {{own.ID(), fuzz::Peer().ID()}, "<b>&amp;</b> \u2028 caf\u00e9 \U0001F600"},
      {{fuzz::Peer().ID(), own.ID()}, ""},
      {{fuzz::Peer().ID()}, "not for us"},
      {{own.ID()}, std::string(1000, 'x')},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The encryption key is ours whatever the To list says, so "not for us" still decrypts below
    // although it names only the peer.
    auto ct = envelope::SealMessage(fuzz::Peer(), cases[i].to, cases[i].content, std::span(&to_own, 1), now);
    auto body = envelope::Decrypt(*ct, std::span(&own.AgeID, 1));
    // The first byte is the mode message_fuzz reads: 0 for a plaintext body, which is why the
    // sealed message was opened again above, 1 for ciphertext and 2 for bare content.
    base::Bytes seed = {0};
    seed.insert(seed.end(), body->begin(), body->end());
    Write(out, "body_" + std::to_string(i), seed);
    base::Bytes raw = {1};
    raw.insert(raw.end(), ct->begin(), ct->end());
    Write(out, "sealed_" + std::to_string(i), raw);
    Write(out, "content_" + std::to_string(i), "\x02" + cases[i].content);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  AgeSeeds(dir / "age_fuzz");
  LinkSeeds(dir / "link_fuzz");
  MessageSeeds(dir / "message_fuzz");
  HttpSeeds(dir / "http_fuzz");
  return 0;
}
