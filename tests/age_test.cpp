/*
 * Tests age encryption and decryption by two routes, the whole-buffer Encrypt and Decrypt and the
 * streaming Writer and Reader, and holds both to the same results. Conformance vectors loaded from
 * disk fix the expected plaintext hash or error kind. Round trips, hand-built headers and damaged
 * files cover sizes and cuts around the chunk boundaries. The streaming helper keeps the plaintext
 * released so far next to the error, so a test can check that nothing beyond the authenticated
 * chunks came out before a failure.
 */
#include "age/age.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "age/format.h"
#include "crypto/crypto.h"

namespace qiv::age {
namespace {

namespace fs = std::filesystem;

const fs::path kVectors = fs::path(QIV_TEST_DATA) / "age-testkit";

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  // The i / 251 term keeps 64 KiB blocks from looking alike: byte 0 is 0, while byte 65536 is 0 +
  // 261, which is 5 in eight bits. Swapped or repeated chunks would therefore show up in a
  // comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Hands out the input `step` bytes at a time, so header and chunk
// boundaries fall anywhere in a read.
Source MemorySource(ByteView data, std::size_t step) {
  // The position is shared so that it outlives this call and stays common to copies of the lambda.
  // The data is only viewed, so the caller must keep it alive as long as the source.
  auto pos = std::make_shared<std::size_t>(0);
  return [data, step, pos](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    // Once all data is consumed this gives 0, which is how the source reports its end. A step of
    // SIZE_MAX fills every request as far as the data goes.
    const std::size_t n = std::min({step, buf.size(), data.size() - *pos});
    std::copy_n(data.begin() + *pos, n, buf.begin());
    *pos += n;
    return n;
  };
}

struct Streamed {
  bool opened = false;
  Bytes released;  // plaintext handed out before the end or the error
  std::optional<base::Error> error;
};

// Open failures leave opened false and released empty; a failure in Read keeps what earlier reads
// handed out. read_size must not be 0, since a read of 0 bytes is taken as the end.
Streamed StreamDecrypt(ByteView file, std::span<const X25519Identity> ids, std::size_t read_size,
                       std::size_t source_step) {
  Streamed out;
  auto r = Reader::Open(MemorySource(file, source_step), ids);
  if (!r) {
    out.error = r.error();
    return out;
  }
  out.opened = true;
  Bytes buf(read_size);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      out.error = n.error();
      // An error sticks.
      EXPECT_FALSE((*r)->Read(buf).has_value());
      return out;
    }
    if (*n == 0) return out;
    // A read may return fewer bytes than the buffer holds, so only the first *n are kept.
    out.released.insert(out.released.end(), buf.begin(), buf.begin() + *n);
  }
}

Bytes StreamEncrypt(ByteView plaintext, std::span<const X25519Recipient> recipients,
                    std::span<const std::size_t> pieces) {
  Bytes out;
  // The sink appends to a local by reference, so the writer must not be used after this function
  // returns.
  auto w = Writer::Open(recipients, [&](ByteView b) -> base::Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(w.has_value());
  // The piece sizes are used in rotation until the plaintext runs out. For empty plaintext the
  // loop does not run, and Close alone has to produce a valid file.
  for (std::size_t i = 0, at = 0; at < plaintext.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], plaintext.size() - at);
    EXPECT_TRUE((*w)->Write(plaintext.subspan(at, n)).has_value());
    at += n;
  }
  EXPECT_TRUE((*w)->Close().has_value());
  return out;
}

std::string Sha256Hex(ByteView b) { return base::HexLower(crypto::Sha256(b)); }

// ---- conformance vectors ----

struct Vector {
  // Either "success" or one of the keys of kExpectedKind.
  std::string expect;
  std::string payload;  // hex SHA-256 of what a streaming reader releases
  std::vector<X25519Identity> identities;
  Bytes file;
};

// Grows the output by up to 64 KiB a round until zlib reports something other than Z_OK. A
// truncated stream ends in an error code instead of Z_STREAM_END, which stops the loop and fails
// the check below it.
Bytes Inflate(ByteView in) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  // zlib declares next_in without const by default, but inflate only reads from it.
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    std::uint8_t buf[1 << 16];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is what was left unused, so the difference is what this round produced.
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

Vector LoadVector(const std::string& name) {
  std::ifstream f(kVectors / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string raw = ss.str();
  // The first blank line ends the text fields. The body is binary and may hold the same two bytes
  // again, so a search from the end would not do.
  const std::size_t blank = raw.find("\n\n");
  Vector v;
  bool zlib = false;
  std::istringstream head(raw.substr(0, blank));
  for (std::string line; std::getline(head, line);) {
    const std::size_t colon = line.find(": ");
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    // Keys not tested for here are ignored. "identity" may occur several times, and each one that
    // parses is added to the list.
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload = value;
    if (key == "compressed") zlib = value == "zlib";
    if (key == "identity") {
      auto id = X25519Identity::Parse(value);
      EXPECT_TRUE(id.has_value()) << value;
      if (id) v.identities.push_back(*id);
    }
  }
  // The 2 skips both newlines. This is a view into raw, so the file bytes are copied or inflated
  // before the function returns.
  const ByteView body = base::AsBytes(std::string_view(raw).substr(blank + 2));
  v.file = zlib ? Inflate(body) : Bytes(body.begin(), body.end());
  return v;
}

std::vector<std::string> VectorNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kVectors)) {
    const std::string n = e.path().filename().string();
    if (n != "README.md") names.push_back(n);
  }
  // Directory iteration has no defined order; sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Looked up with at(), so a vector with a result not listed here throws and fails its test instead
// of passing unnoticed.
const std::map<std::string, const base::ErrorKind*> kExpectedKind = {
    {"header failure", &kErrHeader},
    {"HMAC failure", &kErrHeaderMAC},
    {"no match", &kErrNoMatch},
    {"payload failure", &kErrPayload},
};

class AgeVector : public ::testing::TestWithParam<std::string> {};

TEST_P(AgeVector, GivesExpectedResult) {
  const Vector v = LoadVector(GetParam());
  ASSERT_FALSE(v.expect.empty());

  auto pt = Decrypt(v.file, v.identities);
  if (v.expect == "success") {
    ASSERT_TRUE(pt.has_value()) << pt.error().message();
    EXPECT_EQ(Sha256Hex(*pt), v.payload);
  } else {
    ASSERT_FALSE(pt.has_value()) << "expected " << v.expect;
    // The kind is compared and not the message, as the vectors name only the class of failure.
    EXPECT_TRUE(pt.error().Is(*kExpectedKind.at(v.expect))) << v.expect << ": " << pt.error().message();
  }

  // The streaming reader, with small reads (opened in place) and large ones
  // (opened straight into the caller's buffer), must release exactly the
  // authenticated chunks before failing.
  const std::size_t step = v.file.size() < (1 << 20) ? 1 : 4093;
  for (std::size_t read_size : {std::size_t{1000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(read_size);
    const Streamed s = StreamDecrypt(v.file, v.identities, read_size, step);
    // Header, MAC and identity errors must come from Open, before any plaintext can be read.
    // Payload errors must come from Read, so the reader counts as opened there.
    EXPECT_EQ(s.opened, v.expect == "success" || v.expect == "payload failure");
    if (v.expect == "success") {
      EXPECT_FALSE(s.error.has_value()) << s.error->message();
    } else {
      ASSERT_TRUE(s.error.has_value());
      EXPECT_TRUE(s.error->Is(*kExpectedKind.at(v.expect))) << s.error->message();
    }
    // A failing vector can carry a hash too; it then covers the plaintext released before the
    // error. Without a payload field there is nothing to compare.
    if (!v.payload.empty()) {
      EXPECT_EQ(Sha256Hex(s.released), v.payload);
    }
  }
}

// The vector's file name becomes the test name, and GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Testkit, AgeVector, ::testing::ValuesIn(VectorNames()),
                         [](const auto& info) { return info.param; });

// The suite above is built from whatever the directory holds, so a lost vector would just drop out
// of it; the count catches that.
TEST(AgeVectors, AllPresent) { EXPECT_EQ(VectorNames().size(), 67u); }

// ---- round trips ----

struct Keys {
  std::vector<X25519Identity> ids{X25519Identity::Generate(), X25519Identity::Generate(),
                                  X25519Identity::Generate()};
  std::vector<X25519Recipient> recipients() const {
    std::vector<X25519Recipient> r;
    for (const auto& id : ids) r.push_back(id.Recipient());
    return r;
  }
};

// Computes the size from the format: the header, a 16-byte nonce, the plaintext and a 16-byte tag
// for each chunk. Only the header length is read from the file itself.
std::size_t ExpectedSize(const Bytes& file, std::size_t plaintext) {
  const std::string_view text = base::AsText(file);
  // From the start of the match: 5 characters of "\n--- ", then 43 of unpadded Base64 for the
  // 32-byte MAC, then its newline.
  const std::size_t header = text.find("\n--- ") + 5 + 43 + 1;
  // Rounds up, so kChunkSize + 1 bytes take two chunks. Empty plaintext still has one chunk, which
  // holds only a tag.
  const std::size_t chunks = plaintext == 0 ? 1 : (plaintext + kChunkSize - 1) / kChunkSize;
  return header + 16 + plaintext + 16 * chunks;
}

class AgeRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AgeRoundTrip, EncryptDecryptAndStreams) {
  const Keys k;
  const auto recipients = k.recipients();
  const Bytes pt = Pattern(GetParam());

  auto ct = Encrypt(pt, recipients);
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ct->size(), ExpectedSize(*ct, pt.size()));
  // Each recipient alone can open it.
  for (const auto& id : k.ids) {
    auto back = Decrypt(*ct, std::span(&id, 1));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
  for (std::size_t read_size : {std::size_t{1}, std::size_t{4096}, kChunkSize, std::size_t{1} << 20}) {
    // One-byte reads are left out for the two largest sizes, where they would take a great many
    // calls.
    if (read_size == 1 && pt.size() > 3 * kChunkSize) continue;
    // 65521 is a little less than 64 KiB, so a full chunk never arrives in a single read from the
    // source.
    const Streamed s = StreamDecrypt(*ct, k.ids, read_size, 65521);
    EXPECT_FALSE(s.error.has_value()) << read_size << ": " << s.error->message();
    EXPECT_EQ(s.released, pt) << read_size;
  }

  // The writer, fed in awkward pieces, produces what Decrypt reads.
  for (const std::vector<std::size_t>& pieces :
       {std::vector<std::size_t>{1, 4095, 70000}, std::vector<std::size_t>{kChunkSize},
        std::vector<std::size_t>{3 * kChunkSize + 1}}) {
    const Bytes streamed = StreamEncrypt(pt, recipients, pieces);
    // Only the sizes can be compared, because each encryption uses fresh random keys and its bytes
    // differ.
    EXPECT_EQ(streamed.size(), ct->size());
    auto back = Decrypt(streamed, std::span(&k.ids[1], 1));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
}

// The sizes sit just below, at and just above a chunk boundary. An exact multiple must end in a
// full last chunk: 3 * kChunkSize makes three chunks, with no empty fourth.
INSTANTIATE_TEST_SUITE_P(Sizes, AgeRoundTrip,
                         ::testing::Values(0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize,
                                           3 * kChunkSize + 7, (std::size_t{5} << 20) + 3));

// A file whose header is exactly `size` bytes: one X25519 stanza, then a
// stanza of an unknown type that pads it, under a MAC computed as the format
// defines it (HMAC-SHA256 keyed by HKDF-SHA256 of the file key, "header").
Bytes FileWithHeaderOf(std::size_t size, const X25519Recipient& r, ByteView plaintext) {
  detail::FileKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  auto built = detail::BuildHeader(std::span(&r, 1), key);
  EXPECT_TRUE(built);
  // Keeps the stanzas and drops the MAC line, which is computed anew once the padding is in.
  // Standard Base64 has no "-", so the last "---" is the start of that line.
  std::string h = built->substr(0, built->rfind("---"));
  const std::size_t need = size - h.size() - 48;  // "--- " + 43 MAC characters + "\n"
  // The body: full 64-character lines, then a shorter last one whose length
  // is valid unpadded Base64; the argument's length takes up the slack.
  for (std::size_t arg = 0;; ++arg) {
    const std::string line = "-> pad" + (arg ? " " + std::string(arg, 'a') : "") + "\n";
    // What is left for the body once the stanza line and the body's final newline are taken off.
    const std::size_t rest = need - line.size() - 1;
    const std::size_t last = rest % 65;
    // A full line takes 65 bytes with its newline. A last line of 64 would not be a short one, and
    // no Base64 text has a length of 1 modulo 4. With rest 135 the last line would have 5
    // characters, so it is refused; an argument of one letter takes 2 bytes more, and 133 leaves
    // 3, which fits. A last length of 0 is fine and gives an empty closing line.
    if (last == 64 || last % 4 == 1) continue;
    h += line;
    // 'A' stands for six zero bits, so the unused bits at the end of the last line are zero, as
    // strict Base64 decoding wants.
    for (std::size_t k = 0; k < rest / 65; ++k) h += std::string(64, 'A') + "\n";
    h += std::string(last, 'A') + "\n";
    break;
  }
  h += "---";
  crypto::Key32 mac_key;
  crypto::HkdfSha256(key, {}, base::AsBytes("header"), mac_key);
  // The MAC covers the header up to and including "---", without the space after it. The
  // right-hand side is computed before h grows, so h still ends there.
  h += " " + base::Base64StdRaw(crypto::HmacSha256(mac_key, base::AsBytes(h))) + "\n";
  EXPECT_EQ(h.size(), size);
  Bytes file(h.begin(), h.end());
  const detail::Nonce nonce{7};
  file.insert(file.end(), nonce.begin(), nonce.end());
  detail::ChunkCipher cipher(key, nonce);
  // An offset and not a pointer, since resize may move the buffer.
  const std::size_t at = file.size();
  file.resize(at + plaintext.size() + 16);
  // The plaintext is sealed as a single chunk marked as the last, so it must not be longer than
  // one chunk.
  cipher.Seal(plaintext, true, file.data() + at);
  return file;
}

// Headers that end just past a full chunk of input, read from a source that
// fills every request, leave the nonce to a read into a full buffer.
TEST(AgeReader, HeadersAroundTheChunkSize) {
  const X25519Identity id = X25519Identity::Generate();
  const X25519Recipient r = id.Recipient();
  const Bytes plaintext = Pattern(1000);
  // The 16-byte nonce follows the header. With 65520 it ends exactly at byte 65536, with 65530 it
  // straddles that point, and from 65536 on it lies wholly beyond it.
  for (std::size_t size = 65520; size <= 65570; ++size) {
    const Bytes file = FileWithHeaderOf(size, r, plaintext);
    auto whole = Decrypt(file, std::span(&id, 1));
    ASSERT_TRUE(whole) << size << ": " << whole.error().message();
    EXPECT_EQ(*whole, plaintext);
    const Streamed s = StreamDecrypt(file, std::span(&id, 1), 65536, SIZE_MAX);
    EXPECT_FALSE(s.error) << size << ": " << s.error->message();
    EXPECT_EQ(s.released, plaintext) << size;
  }
}

TEST(AgeDecrypt, WrongIdentityIsNoMatch) {
  const Keys k;
  auto ct = Encrypt(Pattern(10), std::vector{k.ids[0].Recipient()});
  ASSERT_TRUE(ct.has_value());
  // Offers the second and third identities; the file was encrypted to the first alone.
  auto pt = Decrypt(*ct, std::span(&k.ids[1], 2));
  ASSERT_FALSE(pt.has_value());
  EXPECT_TRUE(pt.error().Is(kErrNoMatch));
  EXPECT_EQ(pt.error().message(),
            "identity did not match any of the recipients: incorrect identity for recipient block");
  // A matching identity anywhere in the list is enough.
  EXPECT_TRUE(Decrypt(*ct, k.ids).has_value());
}

TEST(AgeEncrypt, RefusesNoRecipientsAndLowOrderPoints) {
  auto none = Encrypt({}, {});
  EXPECT_FALSE(none.has_value());
  const std::vector<X25519Recipient> low{X25519Recipient(crypto::Key32{})};
  EXPECT_FALSE(Encrypt(Pattern(5), low).has_value());
  // The streaming side has to refuse at Open, before it is given any plaintext.
  EXPECT_FALSE(Writer::Open(low, [](ByteView) -> base::Status { return {}; }).has_value());
}

TEST(AgeWriter, SinkErrorStopsTheWriter) {
  const Keys k;
  const auto recipients = k.recipients();
  int calls = 0;
  auto w = Writer::Open(recipients, [&](ByteView) -> base::Status {
    // The first call succeeds, so the test counts on Open calling the sink at most once. Three
    // chunks of input then make the failure show in Write and not only in Close.
    if (++calls > 1) return base::Fail("disk full");
    return {};
  });
  ASSERT_TRUE(w.has_value());
  const Bytes pt = Pattern(3 * kChunkSize);
  auto s = (*w)->Write(pt);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "disk full");
  // After a sink error the output has a gap, so later writes must fail, and Close must not report
  // a complete file.
  EXPECT_FALSE((*w)->Write(pt).has_value());
  EXPECT_FALSE((*w)->Close().has_value());
}

TEST(AgeWriter, NoWriteAfterClose) {
  const Keys k;
  auto w = Writer::Open(k.recipients(), [](ByteView) -> base::Status { return {}; });
  ASSERT_TRUE(w.has_value());
  // Closing without a write is valid and gives a file with empty plaintext. A second Close is an
  // error, not a no-op.
  ASSERT_TRUE((*w)->Close().has_value());
  EXPECT_FALSE((*w)->Write(Pattern(1)).has_value());
  EXPECT_FALSE((*w)->Close().has_value());
}

// ---- tampering ----

std::size_t HeaderEnd(const Bytes& file) { return base::AsText(file).find("\n--- ") + 5 + 43 + 1; }

TEST(AgeTamper, EveryByteOfASmallFile) {
  const Keys k;
  const Bytes pt = Pattern(100);
  auto ct = Encrypt(pt, std::vector{k.ids[0].Recipient(), k.ids[1].Recipient()});
  ASSERT_TRUE(ct.has_value());
  const std::size_t header_end = HeaderEnd(*ct);
  for (std::size_t i = 0; i < ct->size(); ++i) {
    // The lowest and the highest bit. In the header, the second one turns an ASCII character into
    // a byte outside ASCII.
    for (std::uint8_t bit : {0x01, 0x80}) {
      Bytes bad = *ct;
      bad[i] ^= bit;
      // Decrypts as the second recipient, yet changes in the first one's stanza must be caught as
      // well, because the header MAC covers all stanzas.
      auto r = Decrypt(bad, std::span(&k.ids[1], 1));
      ASSERT_FALSE(r.has_value()) << "byte " << i;
      // Damage in the header can show up as a syntax, MAC or matching error, so its kind is left
      // open. The nonce counts as payload: a wrong one gives a wrong payload key, and the first
      // chunk fails.
      if (i >= header_end) {
        EXPECT_TRUE(r.error().Is(kErrPayload)) << i << ": " << r.error().message();
      }
    }
  }
}

TEST(AgeTamper, MultiChunkFile) {
  const Keys k;
  const auto recipients = k.recipients();
  const Bytes pt = Pattern(2 * kChunkSize + 10);
  auto ct = Encrypt(pt, recipients);
  ASSERT_TRUE(ct.has_value());
  const std::size_t payload = HeaderEnd(*ct) + 16;
  // Each full chunk takes kChunkSize + 16 bytes in the file. The one at chunk2 is the last, with
  // 10 bytes of plaintext and a 16-byte tag.
  const std::size_t chunk1 = payload + kChunkSize + 16, chunk2 = chunk1 + kChunkSize + 16;

  struct Case {
    std::string name;
    Bytes file;
    std::size_t released;  // whole chunks a streaming reader may hand out first
  };
  auto flip = [&](std::size_t at) {
    Bytes b = *ct;
    b[at] ^= 0x20;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(ct->begin(), ct->begin() + n); };
  Bytes longer = *ct;
  longer.push_back(0);
  Bytes doubled_last = *ct;
  doubled_last.insert(doubled_last.end(), ct->begin() + chunk2, ct->end());
  // The third value counts only chunks that authenticate before the fault. In "cut after first
  // chunk" that chunk is intact and is released, but it was not sealed as the last one, so the
  // reader must still end with an error.
  const std::vector<Case> cases = {
      {"nonce", flip(payload - 1), 0},
      {"first chunk start", flip(payload), 0},
      {"first chunk tag", flip(chunk1 - 1), 0},
      {"second chunk", flip(chunk1 + 1000), kChunkSize},
      {"last chunk", flip(chunk2), 2 * kChunkSize},
      {"last byte", flip(ct->size() - 1), 2 * kChunkSize},
      {"cut inside nonce", cut(payload - 3), 0},
      {"cut after nonce", cut(payload), 0},
      {"cut inside first chunk", cut(payload + 100), 0},
      {"cut after first chunk", cut(chunk1), kChunkSize},
      {"cut after second chunk", cut(chunk2), 2 * kChunkSize},
      {"cut inside last tag", cut(ct->size() - 1), 2 * kChunkSize},
      // The short last chunk no longer authenticates with anything after it.
      {"trailing byte", longer, 2 * kChunkSize},
      {"last chunk twice", doubled_last, 2 * kChunkSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decrypt(c.file, k.ids).has_value());
    for (std::size_t read_size : {std::size_t{777}, std::size_t{1} << 20}) {
      // Reads of 777 bytes take a chunk in many parts, while 1 MiB has room for the whole file.
      // Both must release the same amount.
      const Streamed s = StreamDecrypt(c.file, k.ids, read_size, 65521);
      ASSERT_TRUE(s.error.has_value());
      EXPECT_EQ(s.released.size(), c.released);
      // What was released must also be a true prefix of the plaintext, not merely of the right
      // length.
      EXPECT_TRUE(std::equal(s.released.begin(), s.released.end(), pt.begin()));
    }
  }
}

}  // namespace
}  // namespace qiv::age
