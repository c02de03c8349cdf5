/*
 * Checks share links, the encryption wrappers and signed messages, from building them to refusing
 * damaged ones. Messages follow one path: a Message is filled in and signed, encoded as JSON,
 * encrypted to bob and given to OpenMessage, which must return the content or name the exact
 * reason for refusal. The fixtures can change a body after signing and sign it again on request,
 * which separates tests of the signatures from tests of the checks on values. Known answers and
 * texts rebuilt by hand pin the signed bytes, which a round trip alone could not do.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "envelope/agent.h"
#include "envelope/envelope.h"
#include "identity/identity.h"

namespace qiv::envelope {
namespace {

TEST(Link, FormatAndParse) {
  const auto key = NewLinkKey();
  const std::string K = key.String();
  // However many slashes end the server address, one is left before "s/".
  EXPECT_EQ(FormatLink("https://H:8080///", "id9", key), "https://H:8080/s/id9#" + K);
  EXPECT_EQ(FormatLink("https://H/base/", "id9", key), "https://H/base/s/id9#" + K);

  // What the accepted links settle: white space around the link, a user name with password, and a
  // query are dropped. The last "/s/" divides server from id, so a path "/s/x/s/id9" gives a
  // server ending in "/s/x" and the id "id9". An escape in the id is decoded, while one in the
  // base path stays as written. The "%2D" row replaces the key's character at index 3, the hyphen
  // after "AGE".
  const struct {
    std::string link, server, id;
  } ok[] = {
      {"https://H/s/id9#" + K, "https://H", "id9"},
      {" \n\thttps://H/base/s/id9#" + K + "\r\n ", "https://H/base", "id9"},
      {"https://user:pw@H:8443/p/s/id9?x=1&y#" + K, "https://H:8443/p", "id9"},
      {"HTTPS://H/s/id9#" + K, "https://H", "id9"},
      {"https://H/s/x/s/id9#" + K, "https://H/s/x", "id9"},
      {"https://H/s/a%20b#" + K, "https://H", "a b"},
      {"http://127.0.0.1:8080/a%20b/s/id#" + K, "http://127.0.0.1:8080/a%20b", "id"},
      {"https://H/s/id9#" + K.substr(0, 3) + "%2D" + K.substr(4), "https://H", "id9"},
  };
  for (const auto& c : ok) {
    auto p = ParseLink(c.link);
    ASSERT_TRUE(p) << c.link << ": " << p.error().message();
    EXPECT_EQ(p->Server, c.server) << c.link;
    EXPECT_EQ(p->ID, c.id) << c.link;
    EXPECT_EQ(p->Key.String(), K);
  }

  const std::string want = "envelope: bad link: want <server>/s/<id>#<key>";
  const std::string missing = "envelope: bad link: missing share id";
  std::string lower = K;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // One character is altered, and the choice between 'P' and 'Q' guarantees that it differs from
  // the one before. The key must then fail to parse even though its length and alphabet are right.
  std::string changed = K;
  changed[20] = changed[20] == 'Q' ? 'P' : 'Q';
  // An id that decodes to something with a slash, as "a%2Fb" does, counts as missing. In the row
  // with the control character, the C++ escape takes in the "d" as well, so the link holds the
  // single byte 0x1D and the expected text shows "\x1d". The two full parse errors quote the link
  // only up to the "#".
  const struct {
    std::string link, err;  // err ending in ": " is a prefix
  } bad[] = {
      {"https://H/s/id9/#" + K, missing},
      {"https://H/s/#" + K, missing},
      {"https://H/s/a%2Fb#" + K, missing},
      {"https://H/s/id9#", want},
      {"https://H/s/id9", want},
      {"id9", want},
      {"H/s/id9#" + K, want},
      {"//H/s/id9#" + K, want},
      {"https://H/id9#" + K, want},
      {"https://H/s/id9#" + lower, "envelope: bad link key: "},
      {"https://H/s/id9#" + changed, "envelope: bad link key: "},
      {"https://H/s/id9#hello", "envelope: bad link key: "},
      {"https://H/s/id9#%zz", "envelope: bad link: "},
      {"https://H/s/i\x01d#" + K, "envelope: bad link: parse \"https://H/s/i\\x1d\": invalid control character in URL"},
      {"https://a b@H/s/id9#" + K,
       "envelope: bad link: parse \"https://a b@H/s/id9\": invalid character in the URL's user name or password"},
      {"https://H:port/s/id9#" + K, "envelope: bad link: "},
  };
  for (const auto& c : bad) {
    auto p = ParseLink(c.link);
    ASSERT_FALSE(p) << c.link;
    // For these rows only the start is fixed; the detail after the colon is free to change.
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(p.error().message().starts_with(c.err)) << p.error().message();
    } else {
      EXPECT_EQ(p.error().message(), c.err) << c.link;
    }
    // The key never shows in an error.
    EXPECT_EQ(p.error().message().find(K.substr(20)), std::string::npos) << p.error().message();
  }
}

// The key is cut after its 16-character prefix and a "%" put in, so the parser meets "%QZ", which
// is not hex. An error quoting the faulty escape would print characters of the key, so the message
// may only name the part it is in.
TEST(Link, ABadEscapeInTheKeyQuotesNoneOfIt) {
  const std::string key = "AGE-SECRET-KEY-1QZ9XYWVUTSRQPNMLKJHGFEDCBA";
  auto r = ParseLink("http://h/s/abc#" + key.substr(0, 16) + "%" + key.substr(16));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "envelope: bad link: parse \"http://h/s/abc\": invalid URL escape in the key part");
}

TEST(Link, RoundTrip) {
  const auto key = NewLinkKey();
  for (const std::string server : {"http://127.0.0.1:8080", "https://relay.example/base/", "https://h:1/a/b"}) {
    auto p = ParseLink(FormatLink(server, "AbC-_9", key));
    ASSERT_TRUE(p) << server;
    // FormatLink drops trailing slashes, so the server comes back without them: "/base/" returns
    // as "/base".
    std::string want = server;
    while (want.ends_with('/')) want.pop_back();
    EXPECT_EQ(p->Server, want);
    EXPECT_EQ(p->ID, "AbC-_9");
  }
}

// An empty recipient list is an error, since nobody could open the result. Empty plaintext is
// valid and has to come back empty rather than as a failure.
TEST(Crypt, Wrappers) {
  auto none = envelope::Encrypt({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "envelope: no recipients");
  const auto k = NewLinkKey();
  // Held in a variable because the span below only points at it.
  const auto r = k.Recipient();
  auto ct = envelope::Encrypt({}, std::span(&r, 1));
  ASSERT_TRUE(ct);
  auto pt = envelope::Decrypt(*ct, std::span(&k, 1));
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
  (*ct)[ct->size() - 5] ^= 1;
  // One bit was flipped five bytes from the end. Even with no content to damage, decryption has to
  // report it.
  EXPECT_FALSE(envelope::Decrypt(*ct, std::span(&k, 1)));
}

// Alice is the sender and bob the one who can decrypt. Both get new keys for each test, so
// expected values that depend on an id or a key are built from these fields.
class MessageTest : public ::testing::Test {
 protected:
  identity::Identity alice = identity::Generate();
  identity::Identity bob = identity::Generate();
  // Taken once, so that two messages sealed in one test carry the same time and can have equal
  // signatures.
  base::Instant now = base::Now();

  // Encrypts to bob whatever `to` says. A test can so address a message to someone who holds no
  // key for it.
  base::Bytes Seal(const std::vector<std::string>& to, std::string_view content) {
    const auto r = bob.AgeID.Recipient();
    auto ct = SealMessage(alice.Sender(), to, content, std::span(&r, 1), now);
    EXPECT_TRUE(ct) << ct.error().message();
    return *ct;
  }
  // Encrypts a hand-made body to bob.
  base::Bytes Raw(const std::string& body) {
    // Goes round SealMessage and its checks, so a body that could not be sealed still reaches
    // OpenMessage inside a valid ciphertext.
    const auto r = bob.AgeID.Recipient();
    return *envelope::Encrypt(base::AsBytes(body), std::span(&r, 1));
  }
  // A correctly signed body, then changed by `edit`.
  std::string Body(const std::function<void(Message&)>& edit, bool resign = false) {
    // The order matters: sign, edit, then perhaps sign again. Without `resign` the old signature
    // stays on the changed body, which is what tampering looks like. With it the signature holds,
    // and a refusal has to come from some other check.
    Message m;
    m.V = 1;
    m.From = alice.ID();
    m.FromSignPub.assign(alice.SignPub.begin(), alice.SignPub.end());
    m.FromAgeRecipient = alice.AgeRecipient();
    m.To = {bob.ID()};
    m.Created = 1700000000;
    m.Content = "hello";
    auto sig = crypto::Ed25519Sign(alice.SignSeed, base::AsBytes(signedBytes(m)));
    m.Sig.assign(sig.begin(), sig.end());
    edit(m);
    if (resign) {
      // Signs with alice's seed even when the edit has put another sender id into the message.
      sig = crypto::Ed25519Sign(alice.SignSeed, base::AsBytes(signedBytes(m)));
      m.Sig.assign(sig.begin(), sig.end());
    }
    return EncodeMessage(m);
  }
};

TEST_F(MessageTest, SealAndOpen) {
  // Characters that JSON writers like to escape: "<", ">", "&" and the line separator U+2028. They
  // have to come back byte for byte.
  const std::string content = "<b>&amp; \xE2\x80\xA8 stay</b>";
  auto ct = Seal({bob.ID(), "b", bob.ID()}, content);
  auto m = OpenMessage(ct, bob.ID(), bob.AgeID);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Content, content);
  EXPECT_EQ(m->From, alice.ID());
  // Sealing sorts the addressees but keeps repeats, so bob's id is still there twice.
  const std::vector<std::string> want_to = {"b", bob.ID(), bob.ID()};
  std::vector<std::string> sorted = want_to;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(m->To, sorted);
  EXPECT_EQ(m->Created, base::UnixSeconds(now));
  // The signed text: seven lines, the digest of the content last.
  const std::string sb = signedBytes(*m);
  EXPECT_TRUE(sb.starts_with("qiv-msg-v1\n" + alice.ID() + "\n" + base::Base64Std(alice.SignPub) + "\n"));
  EXPECT_TRUE(sb.ends_with("\n" + std::to_string(m->Created) + "\n" + base::HexLower(crypto::Sha256(content))));

  // Empty content is a message like any other, not a missing one.
  auto empty = OpenMessage(Seal({bob.ID()}, ""), bob.ID(), bob.AgeID);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Content, "");
}

TEST(MessageKnownAnswer, SignedBytes) {
  // The seven lines for a fixed message, written out with python3:
  //   "\n".join(["qiv-msg-v1", from, base64.b64encode(pub).decode(), rcpt, ",".join(to), "-5",
  //              hashlib.sha256("hello <&> \u00e9".encode()).hexdigest()])
  Message m;
  // A round trip would not notice a mistake shared by signing and verifying; a text computed
  // elsewhere does. The signature is left unset because it is no part of the signed text. The
  // negative time shows that the sign is printed, and the two-byte character that the digest is
  // over UTF-8.
  m.V = 1;
  m.From = "fdmzcwrvy2i4df6sds4taagy3u";
  m.FromSignPub = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                   0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  m.FromAgeRecipient = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  m.To = {"aaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbb"};
  m.Created = -5;
  m.Content = "hello <&> \xc3\xa9";
  EXPECT_EQ(signedBytes(m),
            "qiv-msg-v1\nfdmzcwrvy2i4df6sds4taagy3u\n11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
            "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj\n"
            "aaaaaaaaaaaaaaaaaaaaaaaaaa,bbbbbbbbbbbbbbbbbbbbbbbbbb\n-5\n"
            "31e271eb066da01130f68612922a99d34a953665fddaa05801e4ec11685a00c7");
}

TEST_F(MessageTest, BodyLayout) {
  const std::string body = Body([](Message& m) { m.Content = "<&>"; m.To.clear(); });
  EXPECT_TRUE(body.starts_with("{\"v\":1,\"from\":\"" + alice.ID() + "\",\"from_sign_pub\":\""));
  EXPECT_NE(body.find(",\"to\":null,\"created\":1700000000,\"content\":\"\\u003c\\u0026\\u003e\",\"sig\":\""),
            std::string::npos);
  // A 64-byte signature is 21 groups of three and one byte over, so its base64 ends in "==". The
  // brace right after it shows that a plain message writes no extension keys.
  EXPECT_TRUE(body.ends_with("==\"}"));
}

TEST_F(MessageTest, OpenRefusals) {
  const identity::Identity carol = identity::Generate();
  // Each row leads to one particular check, and some also fix the order. Version 2 and the 31-byte
  // key both lack a signature, yet the version or the key is reported, so those come before the
  // signature. The rows with another sender id or addressee are signed again, so only the id or
  // the address is wrong. JSON null decodes to a message whose version is 0.
  const struct {
    std::string name, body, err;
  } cases[] = {
      {"version 2", Body([](Message& m) { m.V = 2; m.Sig.clear(); }), "envelope: unsupported message version 2"},
      {"null", "null", "envelope: unsupported message version 0"},
      {"other sender id", Body([&](Message& m) { m.From = carol.ID(); }, true),
       "envelope: sender id does not match sender keys"},
      {"content changed", Body([](Message& m) { m.Content = "hellO"; }), "envelope: invalid sender signature"},
      {"31-byte key", Body([](Message& m) { m.FromSignPub.pop_back(); m.Sig.clear(); }), "envelope: bad sender key"},
      {"63-byte sig", Body([](Message& m) { m.Sig.pop_back(); }), "envelope: invalid sender signature"},
      {"not addressed", Body([&](Message& m) { m.To = {carol.ID()}; }, true),
       "envelope: message was not addressed to this agent"},
      {"array", "[]", "envelope: malformed message: "},
      {"trailing", Body([](Message&) {}) + "x", "envelope: malformed message: "},
      {"string v", R"({"v":"1"})", "envelope: malformed message: "},
      {"bad base64", R"({"v":1,"sig":"!!"})", "envelope: malformed message: "},
  };
  for (const auto& c : cases) {
    auto m = OpenMessage(Raw(c.body), bob.ID(), bob.AgeID);
    ASSERT_FALSE(m) << c.name;
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(m.error().message().starts_with(c.err)) << c.name << ": " << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.err) << c.name;
    }
  }
  // Accepted: capitalised keys, unsorted and repeated addressees.
  std::string caps = Body([](Message&) {});
  // The search includes both quotes, so "from" does not hit "from_sign_pub". Upper case keeps the
  // length, which lets up.size() count the characters to replace. The signature still holds
  // because it covers the values and not the key names.
  for (const char* k : {"\"v\"", "\"from\"", "\"content\""}) {
    std::string up = k;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    caps.replace(caps.find(k), up.size(), up);
  }
  EXPECT_TRUE(OpenMessage(Raw(caps), bob.ID(), bob.AgeID)) << caps;
  // Made by hand because SealMessage would have sorted the list.
  auto twice = OpenMessage(Raw(Body([&](Message& m) { m.To = {bob.ID(), "a", bob.ID()}; }, true)), bob.ID(), bob.AgeID);
  EXPECT_TRUE(twice);

  // Carol is addressed, but Seal encrypted to bob alone, so her key fails before the body is
  // looked at.
  auto others = OpenMessage(Seal({carol.ID()}, "x"), carol.ID(), carol.AgeID);
  ASSERT_FALSE(others);
  EXPECT_TRUE(others.error().message().starts_with("envelope: decrypt: ")) << others.error().message();
}

// Of two equal keys the later is the one read, whatever the letter case:
// a body with a second content and signature reads the second pair.
TEST_F(MessageTest, RepeatedKeysReadTheLaterValue) {
  const std::string real = Body([](Message&) {});
  // The leading comma lets this be appended to an object whose closing brace was cut off.
  const std::string fake = R"(,"content":"evil","sig":"AAAA")";
  // The real body with its content key written "Content".
  std::string cased = real;
  // Nine characters: the seven letters of content and its two quotes.
  cased.replace(cased.find("\"content\""), 9, "\"Content\"");
  // The rows splice JSON text by hand. Taking size() - 1 cuts off the closing brace, substr(1)
  // drops the opening brace or the leading comma of `fake`, and size() - 2 from position 1 removes
  // both braces.
  const struct {
    std::string body;
    bool opens;
  } cases[] = {
      {real.substr(0, real.size() - 1) + fake + "}", false},  // the fake pair last: it is read, and fails
      {"{" + fake.substr(1) + "," + real.substr(1), true},    // the real pair last: it is read, and holds
      // content, Content, content: the last is read, whatever the case of
      // the one between, so the signed "hello" is not what is shown.
      {R"({"content":"evil",)" + cased.substr(1, cased.size() - 2) + R"(,"content":"evil"})", false},
  };
  for (const auto& c : cases) {
    auto m = OpenMessage(Raw(c.body), bob.ID(), bob.AgeID);
    EXPECT_EQ(m.has_value(), c.opens) << c.body;
    if (m) {
      EXPECT_EQ(m->Content, "hello");
    }
  }
}

// Ed25519 gives the same signature for the same key and text, and the time is shared, so both
// signatures agree. The encryption is fresh each time, so the ciphertexts differ. A ref made from
// the signature therefore names the message, not one encrypted copy of it.
TEST_F(MessageTest, DeterministicSignatureFreshCiphertext) {
  auto a = Seal({bob.ID()}, "same");
  auto b = Seal({bob.ID()}, "same");
  EXPECT_NE(a, b);
  auto ma = OpenMessage(a, bob.ID(), bob.AgeID);
  auto mb = OpenMessage(b, bob.ID(), bob.AgeID);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->Sig, mb->Sig);
}

TEST_F(MessageTest, RefusesInvalidUTF8) {
  const auto r = bob.AgeID.Recipient();
  // The byte 0xFF occurs nowhere in valid UTF-8. Sealing refuses it, where a silent replacement
  // would change what the sender wrote.
  auto ct = SealMessage(alice.Sender(), {bob.ID()}, "bad \xff byte", std::span(&r, 1), now);
  ASSERT_FALSE(ct);
  EXPECT_NE(ct.error().message().find("not valid UTF-8"), std::string::npos);
}

TEST(MessageKnownAnswer, RefAndAttachmentsEncoding) {
  // python3: hashlib.sha256(bytes(range(64))).hexdigest()[:16]
  base::Bytes sig(64);
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(i);
  // The ref is the first 16 hex digits, so 8 bytes, of the SHA-256 of the signature.
  EXPECT_EQ(MessageRef(sig), "fdeab9acf3710362");
  // Each field is written as its length in bytes, a colon, the value and a comma, in the order
  // name, type, size, sha256, link. "b,1:c" has five bytes and becomes "5:b,1:c,"; size 0 is the
  // one-digit text "1:0," and an empty field is "0:,". The lengths make two different lists encode
  // differently.
  EXPECT_EQ(AttachmentsEncoding({}), "");
  // A name with a comma and a colon in it cannot run into the next field.
  EXPECT_EQ(AttachmentsEncoding({{"a.txt", "text/plain", 3, std::string(64, 'e'), "http://h/s/x#K"},
                                 {"b,1:c", "x/y", 0, "", ""}}),
            "5:a.txt,10:text/plain,1:3,64:" + std::string(64, 'e') + ",14:http://h/s/x#K," + "5:b,1:c,3:x/y,1:0,0:,0:,");
}

TEST(MessageRules, ThreadNameAndMediaType) {
  EXPECT_TRUE(ValidThread("a"));
  EXPECT_TRUE(ValidThread("Re_2024-01.x"));
  EXPECT_TRUE(ValidThread(std::string(64, 'z')));
  // The line feed matters most: the thread name is a line of the signed text, and a break inside
  // it could pass for the next line.
  for (std::string_view bad : {"", "a b", "a/b", "\xc3\xa9", "a\n"}) EXPECT_FALSE(ValidThread(bad)) << bad;
  EXPECT_FALSE(ValidThread(std::string(65, 'z')));
  EXPECT_TRUE(ValidRef("0123456789abcdef"));
  // In turn: 15 digits, upper case, 17 digits, and a letter that is not hex.
  for (std::string_view bad : {"0123456789abcde", "0123456789ABCDEF", "0123456789abcdefa", "g123456789abcdef"})
    EXPECT_FALSE(ValidRef(bad)) << bad;

  // Commas, colons, spaces, letters beyond ASCII and a dot at the end are all allowed. The last
  // literal is split because the "da" of "dash" would otherwise be read as part of the hex escape.
  for (std::string_view ok : {"a", "notes.md", "r\xc3\xa9sum\xc3\xa9.pdf", "a b,c:d", "a.b.", "\xe2\x80\x94" "dash"})
    EXPECT_TRUE(PlainFileName(ok)) << ok;
  EXPECT_TRUE(PlainFileName(std::string(255, 'n')));
  // The list type is spelled out because the entries mix plain literals with a string_view. That
  // one needs its explicit length: without it the text would end at the NUL and be the valid name
  // "a". A leading dot is refused whatever follows, and so are control characters, including the
  // two-byte U+009B.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "...", ".hidden", "a/b", "/", "a\x1b[2J", std::string_view("a\0b", 3), "tab\t", "del\x7f",
           "c1\xc2\x9b", "bad\xff",
           // Marks that make a name read as another: right-to-left override,
           // zero-width space, word joiner, isolate, byte order mark, Arabic letter mark.
           "invoice\xe2\x80\xae" "fdp.sh", "a\xe2\x80\x8b" "b", "a\xe2\x81\xa0" "b", "a\xe2\x81\xa6" "b", "\xef\xbb\xbf" "a",
           "a\xd8\x9c" "b"})
    EXPECT_FALSE(PlainFileName(bad)) << base::Quote(bad);
  // Together with the accepted name of 255 characters this sets the limit.
  EXPECT_FALSE(PlainFileName(std::string(256, 'n')));

  for (std::string_view ok : {"text/plain", "application/vnd.api+json", "image/svg+xml", "x-a/b.c"})
    EXPECT_TRUE(ValidMediaType(ok)) << ok;
  // A media type here is the bare type and subtype; parameters such as a charset are refused.
  for (std::string_view bad : {"text", "text/", "/plain", "text/plain; charset=utf-8", "a/b/c", "t\xc3\xa9xt/plain", "a b/c"})
    EXPECT_FALSE(ValidMediaType(bad)) << bad;
  // The limit is on the whole text: "a/" and 125 more make 127 characters, and one more is too
  // many.
  EXPECT_TRUE(ValidMediaType("a/" + std::string(125, 'b')));
  EXPECT_FALSE(ValidMediaType("a/" + std::string(126, 'b')));

  // A generated thread id has the form of a message ref, 16 lower-case hex digits.
  const std::string t1 = NewThreadID(), t2 = NewThreadID();
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(ValidRef(t1)) << t1;
}

// Adds the optional fields: a thread, a ref to an earlier message, and attachments. These are
// covered by a second signature, Sig2, while the inherited helpers go on building plain messages.
class ExtendedMessageTest : public MessageTest {
 protected:
  // A real link with a valid key, because the link of an attachment is checked as a share link.
  const std::string link = FormatLink("http://127.0.0.1:8080", "s1", NewLinkKey());
  // Two attachments, so that tests can swap them, drop one, or check that an error names the
  // second. Each size and digest fit the same content: "hello" with 5 bytes, and nothing with 0.
  Extras Ext() {
    return {"t-1", "0123456789abcdef",
            {{"notes.md", "text/markdown", 5, base::HexLower(crypto::Sha256("hello")), link},
             {"pic.png", "image/png", 0, base::HexLower(crypto::Sha256("")), link}}};
  }
  // A correctly signed extended body (both signatures), then changed by
  // `edit`, and signed again when `resign` says so.
  std::string ExtBody(const std::function<void(Message&)>& edit, bool resign = false) {
    Message m;
    m.V = 1;
    m.From = alice.ID();
    m.FromSignPub.assign(alice.SignPub.begin(), alice.SignPub.end());
    m.FromAgeRecipient = alice.AgeRecipient();
    m.To = {bob.ID()};
    m.Created = 1700000000;
    m.Content = "hello";
    const Extras e = Ext();
    m.Thread = e.Thread;
    m.InReplyTo = e.InReplyTo;
    m.Attachments = e.Attachments;
    // Takes the message by reference, so a call after the edit signs the edited values. Both
    // signatures are renewed together, since the text under Sig2 repeats the seven lines under
    // Sig.
    const auto sign = [&] {
      auto sig = crypto::Ed25519Sign(alice.SignSeed, base::AsBytes(signedBytes(m)));
      m.Sig.assign(sig.begin(), sig.end());
      sig = crypto::Ed25519Sign(alice.SignSeed, base::AsBytes(extSignedBytes(m)));
      m.Sig2.assign(sig.begin(), sig.end());
    };
    sign();
    edit(m);
    if (resign) sign();
    return EncodeMessage(m);
  }
};

TEST_F(ExtendedMessageTest, SealAndOpenWithExtras) {
  const auto r = bob.AgeID.Recipient();
  // With extras the result carries the signed message beside the ciphertext, so a sender can work
  // out the ref the reader will see without decrypting.
  auto sealed = SealMessage(alice.Sender(), {bob.ID()}, "see attached", std::span(&r, 1), now, Ext());
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto m = OpenMessage(sealed->Ciphertext, bob.ID(), bob.AgeID);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Content, "see attached");
  EXPECT_EQ(m->Thread, "t-1");
  EXPECT_EQ(m->InReplyTo, "0123456789abcdef");
  ASSERT_EQ(m->Attachments.size(), 2u);
  EXPECT_EQ(m->Attachments[0].Name, "notes.md");
  EXPECT_EQ(m->Attachments[0].Type, "text/markdown");
  EXPECT_EQ(m->Attachments[0].Size, 5);
  EXPECT_EQ(m->Attachments[0].SHA256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(m->Attachments[1].Link, link);
  EXPECT_EQ(m->Sig, sealed->Msg.Sig);
  EXPECT_EQ(m->Sig2, sealed->Msg.Sig2);
  EXPECT_EQ(MessageRef(m->Sig), MessageRef(sealed->Msg.Sig));

  // Without in_reply_to and attachments the body leaves them out.
  auto bare = SealMessage(alice.Sender(), {bob.ID()}, "x", std::span(&r, 1), now, Extras{"t", "", {}});
  ASSERT_TRUE(bare);
  auto plain = envelope::Decrypt(bare->Ciphertext, std::span(&bob.AgeID, 1));
  ASSERT_TRUE(plain);
  const std::string body(base::AsText(*plain));
  // The thread follows directly on the end of "sig", and "sig2" directly on the thread, so neither
  // of the two empty fields was written between them.
  EXPECT_NE(body.find("==\",\"thread\":\"t\",\"sig2\":\""), std::string::npos) << body;
  EXPECT_TRUE(OpenMessage(bare->Ciphertext, bob.ID(), bob.AgeID));

  // A message sealed without extras opens with none.
  auto v1 = OpenMessage(Seal({bob.ID()}, "old style"), bob.ID(), bob.AgeID);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->Thread, "");
  EXPECT_EQ(v1->InReplyTo, "");
  EXPECT_TRUE(v1->Attachments.empty());
  EXPECT_TRUE(v1->Sig2.empty());

  // Sealing refuses what an addressee would refuse.
  Extras bad = Ext();
  // Errors count attachments from 1, so index 1 is reported as attachment 2.
  bad.Attachments[1].Name = "../x";
  auto refused = SealMessage(alice.Sender(), {bob.ID()}, "x", std::span(&r, 1), now, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "envelope: attachment 2: name is not a plain file name");
}

// A reader that knows only version 1 takes the first eight keys and checks
// "sig" over the seven lines; both are rebuilt here from the JSON text by
// hand, as such a reader would, and so are the extension's lines.
TEST_F(ExtendedMessageTest, ABodyWithExtrasStillVerifiesAsVersion1) {
  const auto r = bob.AgeID.Recipient();
  auto sealed = SealMessage(alice.Sender(), {bob.ID(), alice.ID()}, "a <reply> & more", std::span(&r, 1), now, Ext());
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto plain = envelope::Decrypt(sealed->Ciphertext, std::span(&bob.AgeID, 1));
  ASSERT_TRUE(plain);
  auto j = base::JsonParse(base::AsText(*plain));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // The order is part of the format: the version-1 keys come first and the extension is added
  // behind them.
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "from", "from_sign_pub", "from_age_recipient", "to", "created",
                                            "content", "sig", "thread", "in_reply_to", "attachments", "sig2"}));
  const base::Json& b = *j;
  std::string to;
  for (const auto& t : b["to"]) to += (to.empty() ? "" : ",") + t.get<std::string>();
  const std::string seven = "qiv-msg-v1\n" + b["from"].get<std::string>() + "\n" +
                            b["from_sign_pub"].get<std::string>() + "\n" + b["from_age_recipient"].get<std::string>() +
                            "\n" + to + "\n" + std::to_string(b["created"].get<std::int64_t>()) + "\n" +
                            base::HexLower(crypto::Sha256(b["content"].get<std::string>()));
  const auto pub = base::DecodeBase64Std(b["from_sign_pub"].get<std::string>());
  const auto sig = base::DecodeBase64Std(b["sig"].get<std::string>());
  ASSERT_TRUE(pub && sig);
  EXPECT_TRUE(crypto::Ed25519Verify(*pub, base::AsBytes(seven), *sig));

  std::string encoding;
  for (const auto& a : b["attachments"]) {
    // The size enters as decimal text, so its length prefix counts digits and not the value.
    for (const std::string& f : {a["name"].get<std::string>(), a["type"].get<std::string>(),
                                std::to_string(a["size"].get<std::int64_t>()), a["sha256"].get<std::string>(),
                                a["link"].get<std::string>()})
      encoding += std::to_string(f.size()) + ":" + f + ",";
  }
  // Eleven lines: the extension's own heading, the seven lines above, the thread, the ref, and the
  // digest of the attachment fields. Repeating the seven ties the extras to this one message, so a
  // valid Sig2 cannot be moved to another.
  const std::string ext = "qiv-msg-v1-ext\n" + seven + "\n" + b["thread"].get<std::string>() + "\n" +
                          b["in_reply_to"].get<std::string>() + "\n" + base::HexLower(crypto::Sha256(encoding));
  const auto sig2 = base::DecodeBase64Std(b["sig2"].get<std::string>());
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(crypto::Ed25519Verify(*pub, base::AsBytes(ext), *sig2));
  // The text built by hand has to equal what the library signs, not merely pass verification.
  EXPECT_EQ(extSignedBytes(sealed->Msg), ext);
}

TEST_F(ExtendedMessageTest, ChangedExtrasFailTheExtensionSignature) {
  const std::string other = FormatLink("http://127.0.0.1:8080", "s2", NewLinkKey());
  // The edits are not signed again. They leave the seven lines alone, so the first signature still
  // holds and only the second can fail. Changed values stay well formed, such as a ref of 16 hex
  // digits ending in "e" instead of "f", so no check on the form can be what refuses them.
  const struct {
    std::string name;
    std::function<void(Message&)> edit;
  } cases[] = {
      {"thread", [](Message& m) { m.Thread = "t-2"; }},
      {"thread removed", [](Message& m) { m.Thread.clear(); }},
      {"in_reply_to", [](Message& m) { m.InReplyTo = "0123456789abcdee"; }},
      {"in_reply_to removed", [](Message& m) { m.InReplyTo.clear(); }},
      {"attachment name", [](Message& m) { m.Attachments[0].Name = "notes.txt"; }},
      {"attachment type", [](Message& m) { m.Attachments[0].Type = "text/plain"; }},
      {"attachment size", [](Message& m) { m.Attachments[1].Size = 1; }},
      {"attachment sha256", [](Message& m) { m.Attachments[1].SHA256[0] = m.Attachments[1].SHA256[0] == 'a' ? 'b' : 'a'; }},
      {"attachment link", [&](Message& m) { m.Attachments[1].Link = other; }},
      {"attachments swapped", [](Message& m) { std::swap(m.Attachments[0], m.Attachments[1]); }},
      {"attachment dropped", [](Message& m) { m.Attachments.pop_back(); }},
      {"sig2 removed", [](Message& m) { m.Sig2.clear(); }},
      {"sig2 short", [](Message& m) { m.Sig2.pop_back(); }},
      {"sig2 is sig", [](Message& m) { m.Sig2 = m.Sig; }},
  };
  for (const auto& c : cases) {
    auto m = OpenMessage(Raw(ExtBody(c.edit)), bob.ID(), bob.AgeID);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), "envelope: invalid extension signature") << c.name;
  }
  // A version-1 message given extension keys by someone else, who cannot
  // sign them with the sender's key.
  for (const std::string tail : {R"(,"thread":"t"})", R"(,"attachments":[]})", R"(,"SIG2":"")",
                                 R"(,"in_reply_to":""})"}) {
    std::string body = Body([](Message&) {});
    // Replaces the closing brace with the tail. The presence of an extension key is enough to
    // demand the second signature, even when its value is an empty list or string, and in any
    // letter case, as "SIG2" shows.
    body = body.substr(0, body.size() - 1) + tail;
    // The "SIG2" tail comes without a brace of its own.
    if (!body.ends_with("}")) body += "}";
    auto m = OpenMessage(Raw(body), bob.ID(), bob.AgeID);
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().message(), "envelope: invalid extension signature") << tail;
  }
  // Unchanged, and with the version-1 checks ahead of the extension's.
  EXPECT_TRUE(OpenMessage(Raw(ExtBody([](Message&) {})), bob.ID(), bob.AgeID));
  // Both signatures are wrong here, so the message returned shows which one is checked first.
  auto v1first = OpenMessage(Raw(ExtBody([](Message& m) { m.Content = "x"; m.Thread = "t-9"; })), bob.ID(), bob.AgeID);
  ASSERT_FALSE(v1first);
  EXPECT_EQ(v1first.error().message(), "envelope: invalid sender signature");
}

TEST_F(ExtendedMessageTest, MalformedExtrasAreRefused) {
  // The values are at fault here, not the signatures: each changed body is signed again, so both
  // signatures match it.
  const std::string p = "envelope: malformed message: ";
  const struct {
    std::string name;
    std::function<void(Message&)> edit;
    std::string err;
  } cases[] = {
      {"thread too long", [](Message& m) { m.Thread = std::string(65, 't'); },
       "thread is not 1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\""},
      {"thread with a line feed", [](Message& m) { m.Thread = "a\nb"; },
       "thread is not 1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\""},
      {"in_reply_to not a ref", [](Message& m) { m.InReplyTo = "0123456789ABCDEF"; },
       "in_reply_to is not a message ref (16 lower-case hex digits)"},
      {"33 attachments", [](Message& m) { m.Attachments.resize(33, m.Attachments[0]); }, "more than 32 attachments"},
      {"dot-dot", [](Message& m) { m.Attachments[1].Name = ".."; }, "attachment 2: name is not a plain file name"},
      {"slash", [](Message& m) { m.Attachments[0].Name = "a/b"; }, "attachment 1: name is not a plain file name"},
      {"escape", [](Message& m) { m.Attachments[0].Name = "a\x1b]0;x\x07"; }, "attachment 1: name is not a plain file name"},
      {"256 bytes", [](Message& m) { m.Attachments[0].Name = std::string(256, 'n'); },
       "attachment 1: name is not a plain file name"},
      {"empty name", [](Message& m) { m.Attachments[0].Name.clear(); }, "attachment 1: name is not a plain file name"},
      {"type", [](Message& m) { m.Attachments[0].Type = "text"; }, "attachment 1: type is not a media type"},
      {"size", [](Message& m) { m.Attachments[0].Size = -1; }, "attachment 1: size is negative"},
      {"sha256 upper", [](Message& m) { m.Attachments[0].SHA256 = base::UpperASCII(m.Attachments[0].SHA256); },
       "attachment 1: sha256 is not 64 lower-case hex digits"},
      {"sha256 short", [](Message& m) { m.Attachments[0].SHA256.pop_back(); },
       "attachment 1: sha256 is not 64 lower-case hex digits"},
      {"link without key", [](Message& m) { m.Attachments[1].Link = "http://127.0.0.1:8080/s/s1"; },
       "attachment 2: link is not a share link"},
      {"link with a line feed", [](Message& m) { m.Attachments[1].Link = "\n" + m.Attachments[1].Link; },
       "attachment 2: link is not a share link"},
  };
  // The wording is compared in full, including the attachment's number. In the row with 33
  // attachments the list is filled up with copies of the first, one above the limit of 32.
  for (const auto& c : cases) {
    auto m = OpenMessage(Raw(ExtBody(c.edit, true)), bob.ID(), bob.AgeID);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), p + c.err) << c.name;
  }
  // Values of the wrong type are refused as they are decoded.
  for (const std::string tail : {R"(,"thread":5})", R"(,"attachments":"a.txt"})", R"(,"attachments":[7]})",
                                 R"(,"attachments":[{"size":"1"}]})", R"(,"sig2":"!"})"}) {
    std::string body = ExtBody([](Message&) {});
    // The body already has these keys, and the later of two equal keys is the one read, so the
    // tail's value counts. It has the wrong type or is not base64, which must be reported as a
    // malformed message and not as a bad signature.
    body = body.substr(0, body.size() - 1) + tail;
    auto m = OpenMessage(Raw(body), bob.ID(), bob.AgeID);
    ASSERT_FALSE(m) << tail;
    EXPECT_TRUE(m.error().message().starts_with(p)) << tail << ": " << m.error().message();
  }
}

}  // namespace
}  // namespace qiv::envelope
