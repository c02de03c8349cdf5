/*
 * Exercises the on-disk state of an identity directory: the secret identity file, the contacts
 * book, and the two text records of messages read and conversations seen. Most tests drive the
 * real save, load and update calls against a fresh temporary directory, then compare the raw file
 * text, the permission bits and the reloaded values. The parsers and the pure rules for freshness,
 * pruning and caps are tested in memory, with the clock passed in as a plain number so that their
 * limits can be hit to the second. Tests with threads release several writers on one directory and
 * join them before looking at the result, to show that the check and the write behave as one step.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "identity/contacts.h"
#include "identity/conversations.h"
#include "identity/identity.h"
#include "identity/read_record.h"
#include "support/test_support.h"

namespace qiv::identity {
namespace {

using qiv::testing::FileMode;
using qiv::testing::ReadFileOrEmpty;
using qiv::testing::TempDir;
using qiv::testing::WriteFile;

// Saving into a path whose parents do not exist creates each missing directory, and even the
// topmost one, a, must come out as 0700.
TEST(IdentityFile, SaveWritesExactLayoutAndPermissions) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/qiv";
  const Identity id = Generate();
  ASSERT_TRUE(Save(dir, id));
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(tmp / "a"), 0700);
  EXPECT_EQ(FileMode(dir + "/identity.json"), 0600);
  const std::string text = ReadFileOrEmpty(dir + "/identity.json");
  // The comparison is byte for byte, so it fixes the key order, the two-space indent and the
  // absence of a line feed after the closing brace. Changing any of these in Save fails here even
  // if Load still accepts the result.
  const std::string want = "{\n  \"version\": 1,\n  \"age_identity\": \"" + id.AgeID.String() +
                           "\",\n  \"sign_seed\": \"" + base::Base64Std(id.SignSeed) + "\"\n}";
  EXPECT_EQ(text, want);
  auto loaded = Load(dir);
  // An ASSERT stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The file holds only the age key and the signing seed. The ID and the public signing key
  // therefore have to be derived again on loading, and must come out the same.
  EXPECT_EQ(loaded->ID(), id.ID());
  EXPECT_EQ(loaded->SignPub, id.SignPub);
  // Only the identity file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

// A second Save must fail and leave the first file's bytes as they were; replacing them would lose
// the only stored copy of the first key pair.
TEST(IdentityFile, NeverReplaced) {
  TempDir tmp;
  ASSERT_TRUE(Save(tmp.path(), Generate()));
  const std::string before = ReadFileOrEmpty(tmp / "identity.json");
  auto again = Save(tmp.path(), Generate());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "identity already exists at " + tmp.path() + "/identity.json");
  EXPECT_EQ(ReadFileOrEmpty(tmp / "identity.json"), before);
}

// Eight threads race to create the same file, each with its own identity. One Save reports success
// and the others fail; loading afterwards shows that no loser left a partial or mixed file behind.
TEST(IdentityFile, ConcurrentSavesLeaveOneWholeFile) {
  TempDir tmp;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (Save(tmp.path(), Generate())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(Load(tmp.path()));
}

TEST(IdentityFile, LoadErrors) {
  TempDir tmp;
  // A missing file has its own error kind, kNoIdentity, so that callers can tell it from a damaged
  // file without comparing message text.
  auto missing = Load(tmp / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(identity::kNoIdentity));
  EXPECT_EQ(missing.error().message(), "no identity found: run `qiv init` first");

  const Identity id = Generate();
  const std::string key = id.AgeID.String();
  const std::string seed = base::Base64Std(id.SignSeed);
  // Both wrong seeds are well-formed base64, 31 and 33 bytes once decoded, so it is the length
  // alone that gets them refused.
  const std::string seed31 = base::Base64Std(std::span(id.SignSeed).first(31));
  const std::string seed33 = base::Base64Std(base::Bytes(33, 7));
  // The first four bodies are valid JSON with a seed that is short, long, absent or null, and all
  // give one fixed message. The others fail in parsing or decoding, where the detail varies, so
  // only the prefix is compared.
  const struct {
    std::string body, want;  // want: exact text, or a prefix ending in ": "
  } cases[] = {
      {R"({"version":1,"age_identity":")" + key + R"(","sign_seed":")" + seed31 + R"("})", "identity file: bad signing key"},
      {R"({"version":1,"age_identity":")" + key + R"(","sign_seed":")" + seed33 + R"("})", "identity file: bad signing key"},
      {R"({"version":1,"age_identity":")" + key + R"("})", "identity file: bad signing key"},
      {R"({"age_identity":")" + key + R"(","sign_seed":null})", "identity file: bad signing key"},
      {"{", "identity file: "},
      {"[]", "identity file: "},
      {R"({"version":"1","age_identity":")" + key + R"(","sign_seed":")" + seed + R"("})", "identity file: "},
      {R"({"age_identity":"AGE-SECRET-KEY-1XYZ","sign_seed":")" + seed + R"("})", "identity file: "},
      {R"({"age_identity":")" + key + R"(","sign_seed":"not base64!"})", "identity file: "},
  };
  for (const auto& c : cases) {
    // Each body overwrites the same file, so one directory serves all the cases.
    WriteFile(tmp / "identity.json", c.body);
    auto r = Load(tmp.path());
    ASSERT_FALSE(r) << c.body;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      // Errors that only share the prefix must also carry the underlying error as their cause; the
      // fixed signing key message is not held to that.
      EXPECT_NE(r.error().cause(), nullptr) << c.body;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.body;
    }
    // No secret leaks into the error text.
    EXPECT_EQ(r.error().message().find(key), std::string::npos);
  }
  // Version is not looked at; key names match without regard to case.
  WriteFile(tmp / "identity.json", R"({"VERSION":2,"Age_Identity":")" + key + R"(","sign_seed":")" + seed + R"(","x":1})");
  // The unknown field x is passed over as well, so a file with extra fields still loads.
  auto ok = Load(tmp.path());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ID(), id.ID());
}

// A damaged identity file is reported by where it is damaged, never with a
// piece of either secret: no run of 8 characters of the key or the seed (in
// its file form) may appear in the error.
TEST(IdentityFile, DamageNeverQuotesTheSecrets) {
  TempDir tmp;
  const Identity id = Generate();
  const std::string key = id.AgeID.String();
  const std::string seed = base::Base64Std(id.SignSeed);
  const std::string whole = R"({"version":1,"age_identity":")" + key + R"(","sign_seed":")" + seed + R"("})";
  // Both offsets fall well inside a secret, so there are at least 8 secret characters before the
  // damage. An error that quoted the text around it would be caught by the check below.
  const std::size_t in_key = whole.find(key) + 30, in_seed = whole.find(seed) + 20;
  const std::vector<std::string> damaged = {
      whole.substr(0, in_key),                                        // cut inside the key
      whole.substr(0, in_seed),                                       // cut inside the seed
      whole.substr(0, in_key) + '\x01' + whole.substr(in_key),        // a control character in each
      whole.substr(0, in_seed) + '\x01' + whole.substr(in_seed),
      whole.substr(0, in_key) + '"' + whole.substr(in_key),           // a quote that breaks the string
      whole.substr(0, in_seed) + "\\" + whole.substr(in_seed + 1),   // a bad escape
      whole.substr(0, in_key) + "\xff" + whole.substr(in_key + 1),    // not UTF-8
  };
  // Slides an 8 character window over each secret and looks for it in the text. Writing the bound
  // as i + 8 <= size keeps the unsigned arithmetic from wrapping if a secret were shorter than 8.
  auto leaks = [&](const std::string& text) {
    for (const std::string* secret : {&key, &seed})
      for (std::size_t i = 0; i + 8 <= secret->size(); ++i)
        if (text.find(secret->substr(i, 8)) != std::string::npos) return true;
    return false;
  };
  for (const auto& body : damaged) {
    WriteFile(tmp / "identity.json", body);
    auto r = Load(tmp.path());
    ASSERT_FALSE(r) << body;
    // Walks the whole chain of causes, since a wrapped parser error could quote its input even
    // when the outer message does not.
    for (const base::Error* e = &r.error(); e != nullptr; e = e->cause()) EXPECT_FALSE(leaks(e->message())) << e->message();
  }
}

// Tries the sources in order of precedence: QIV_HOME, then XDG_CONFIG_HOME, then HOME with
// .config. An empty QIV_HOME counts as unset. The environment belongs to the whole process, so
// each step builds on what the one before it left set.
TEST(IdentityDir, FromEnvironment) {
  ::setenv("QIV_HOME", "rel/../x//", 1);
  EXPECT_EQ(*Dir(), "rel/../x//");  // shown unchanged
  // Only the path of the file is normalised: rel/.. cancels out and the doubled slash collapses,
  // which leaves x/identity.json.
  EXPECT_EQ(path(*Dir()), "x/identity.json");
  ::setenv("QIV_HOME", "", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(*Dir(), "/cfg/qiv");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*Dir(), "/home/u/.config/qiv");
  ::unsetenv("QIV_HOME");
}

// Covers a book from absence to lookup. A missing file is an empty book, not an error, and an
// empty book is written as a bare {}.
TEST(Contacts, FileLayoutAndLookups) {
  TempDir tmp;
  auto empty = LoadContacts(tmp / "missing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  ASSERT_TRUE(SaveContacts(tmp.path(), *empty));
  EXPECT_EQ(ReadFileOrEmpty(tmp / "contacts.json"), "{}");
  EXPECT_EQ(FileMode(tmp / "contacts.json"), 0600);

  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  Contacts book;
  // Two aliases share one id and are given out of order, to test both the sorting and the choice
  // of alias. The value x is no agent id, yet it is saved and loaded unchanged.
  book.entries = {{"zed", id}, {"amy", id}, {"b&b", "x"}};
  ASSERT_TRUE(SaveContacts(tmp.path(), book));
  EXPECT_EQ(ReadFileOrEmpty(tmp / "contacts.json"),
            "{\n  \"amy\": \"" + id + "\",\n  \"b\\u0026b\": \"x\",\n  \"zed\": \"" + id + "\"\n}");
  auto loaded = LoadContacts(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries, book.entries);
  // Both amy and zed map to this id; the one that sorts first is returned, so the answer does not
  // depend on the order of insertion.
  EXPECT_EQ(loaded->AliasOf(id), "amy");
  EXPECT_EQ(loaded->AliasOf("234567234567234567234567aa"), "");
  EXPECT_EQ(*loaded->Resolve("zed"), id);
  // A key that is no alias but has the form of an agent id resolves to itself. Zed below is
  // neither, because aliases match by exact case.
  EXPECT_EQ(*loaded->Resolve("234567234567234567234567aa"), "234567234567234567234567aa");
  auto bad = loaded->Resolve("Zed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown contact \"Zed\" (not an alias nor an agent id)");
}

// A JSON null reads as an empty book. Any other top-level type, a value that is not a string, or
// cut-off text is an error, so damage is not mistaken for having no contacts.
TEST(Contacts, DamagedFiles) {
  TempDir tmp;
  WriteFile(tmp / "contacts.json", "null");
  auto n = LoadContacts(tmp.path());
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->entries.empty());
  for (const char* body : {"[]", "{\"a\":1}", "{", "\"x\""}) {
    WriteFile(tmp / "contacts.json", body);
    EXPECT_FALSE(LoadContacts(tmp.path())) << body;
  }
}

TEST(Contacts, ConcurrentUpdatesLoseNothing) {
  TempDir tmp;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Each thread adds a different alias, so the final count reveals any lost update. Loading,
      // changing and saving must happen as one unit: if two threads loaded the same book, the
      // later save would drop the earlier alias.
      auto s = UpdateContacts(tmp.path(), [&](Contacts& b) -> base::Status {
        b.entries["alias" + std::to_string(i)] = "abcdefghijklmnopqrstuvwxyz";
        return {};
      });
      EXPECT_TRUE(s);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(LoadContacts(tmp.path())->entries.size(), 16u);
}

// The change is run before anything is created on disk, so a callback that fails does not even
// leave the directory behind.
TEST(Contacts, FailedChangeCreatesNothing) {
  TempDir tmp;
  auto s = UpdateContacts(tmp / "new", [](Contacts&) -> base::Status { return base::Fail("no"); });
  ASSERT_FALSE(s);
  EXPECT_FALSE(qiv::testing::Exists(tmp / "new"));
}


// ---------------------------------------------------------------------------
// The record of messages read.

TEST(ReadRecordFile, ParsesItsOwnFormatAndNamesTheBadLine) {
  // An entry line is a time, 64 lowercase hex digits and 32 more, parted by single spaces. The
  // cases break one of these at a time: a doubled space, 63 digits, capitals, a letter in the
  // time.
  const std::string sig(64, 'a'), copy(32, 'b');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"qiv-read-v1\nfloor 0\n", ""},
      {"qiv-read-v1\nfloor -5\n12 " + sig + " " + copy + "\n", ""},
      {"", "line 1: missing"},
      {"qiv-read-v1\n", "line 2: missing"},
      {"qiv-read-v2\nfloor 0\n", "line 1: not a read record"},
      {"qiv-read-v1\nfloor x\n", "line 2: bad floor"},
      {"qiv-read-v1\nfloor 0", "line 2: no line feed at the end"},
      {"qiv-read-v1\nfloor 0\n12 " + sig + " " + copy, "line 3: no line feed at the end"},
      {"qiv-read-v1\nfloor 0\n12 " + sig + "  " + copy + "\n", "line 3: bad entry"},
      {"qiv-read-v1\nfloor 0\n12 " + sig.substr(1) + " " + copy + "\n", "line 3: bad entry"},
      {"qiv-read-v1\nfloor 0\n12 " + std::string(64, 'A') + " " + copy + "\n", "line 3: bad entry"},
      {"qiv-read-v1\nfloor 0\n1x " + sig + " " + copy + "\n", "line 3: bad entry"},
      {"qiv-read-v1\nfloor 0\n\n", "line 3: bad entry"},
  };
  for (const Case& c : cases) {
    auto r = ParseReadRecord(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << base::Quote(c.text) << ": " << r.error().message();
      // Formatting must give back the exact input, so parser and writer cannot drift apart. Every
      // accepted case is therefore in the one canonical form.
      EXPECT_EQ(FormatReadRecord(*r), c.text);
    } else {
      ASSERT_FALSE(r) << base::Quote(c.text);
      EXPECT_EQ(r.error().message(), c.error) << base::Quote(c.text);
    }
  }
}

// Walks one message through the freshness outcomes, then overfills a record to see what is given
// up. CheckRead only looks, which is why the unrecorded signature keeps coming back as new;
// NoteRead is what makes the record remember.
TEST(ReadRecordFile, RemembersCopiesWithinTheWindowAndRaisesTheFloorWhenFull) {
  const std::int64_t now = 1'800'000'000;
  const std::int64_t window = (kMessageLifetime + kMessageClockSkew).count();
  const base::Bytes sig = {1, 2, 3}, other = {4, 5, 6};
  ReadRecord r;
  EXPECT_EQ(CheckRead(r, sig, "m1", now, now), Freshness::kNew);
  NoteRead(r, sig, "m1", now, now);
  EXPECT_EQ(CheckRead(r, sig, "m1", now, now), Freshness::kSameCopy);
  // The same signature under another copy id is a replay, while the same id again is just a second
  // look at the same copy.
  EXPECT_EQ(CheckRead(r, sig, "m2", now, now), Freshness::kReplayed);
  EXPECT_EQ(CheckRead(r, other, "m2", now, now), Freshness::kNew);
  // Both limits are inclusive: a message exactly window seconds old, or exactly the clock skew
  // ahead, still passes, and one second further is refused.
  EXPECT_EQ(CheckRead(r, other, "m2", now - window, now), Freshness::kNew);
  EXPECT_EQ(CheckRead(r, other, "m2", now - window - 1, now), Freshness::kTooOld);
  EXPECT_EQ(CheckRead(r, other, "m2", now + kMessageClockSkew.count(), now), Freshness::kNew);
  EXPECT_EQ(CheckRead(r, other, "m2", now + kMessageClockSkew.count() + 1, now), Freshness::kFuture);
  // An entry leaves once a message that old is refused anyway.
  NoteRead(r, other, "m3", now, now + window + 1);
  // By the clock passed to this call both messages are window + 1 seconds old, so the count stays
  // at one where it would otherwise be two.
  EXPECT_EQ(r.Entries.size(), 1u);

  ReadRecord full;
  // Runs one past the cap, with times that repeat every 500 entries so that many entries share the
  // oldest second.
  for (std::size_t i = 0; i <= kMaxReadEntries; ++i) {
    const std::string s = std::to_string(i);
    NoteRead(full, base::AsBytes(s), s, now - 1000 + static_cast<std::int64_t>(i % 500), now);
  }
  // The oldest entry went, and with it every entry as old: 41 of them.
  EXPECT_EQ(full.Floor, now - 1000);
  // The oldest second belongs to the multiples of 500: 0, 500 and so on up to 20000, which makes
  // 41. That number holds only while kMaxReadEntries lies between 20000 and 20499, so changing the
  // cap means working it out again.
  EXPECT_EQ(full.Entries.size(), kMaxReadEntries + 1 - 41);
  for (std::size_t i = 0; i <= kMaxReadEntries; i += 97) {
    const std::string s = std::to_string(i);
    // A different copy id is used so that an entry still held answers kReplayed. Among the samples
    // only i = 0 has the floor's time and lost its entry; it must be refused as forgotten, not
    // taken for new.
    const auto f = CheckRead(full, base::AsBytes(s), "another copy", now - 1000 + static_cast<std::int64_t>(i % 500), now);
    EXPECT_TRUE(f == Freshness::kReplayed || f == Freshness::kForgotten) << i << " forgotten but let through";
  }
}

// Two processes reading two copies of one envelope at once: exactly one
// gets through, and the record survives on disk.
TEST(ReadRecordFile, ConcurrentReadsOfTwoCopiesLetOneThrough) {
  TempDir tmp;
  const base::Bytes sig = {9, 9, 9};
  const auto now = base::Now();
  std::atomic<int> shown{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // All threads share one signature and one clock reading and differ only in the copy id, so
      // nothing but the order in which they get to the record decides who sees kNew.
      auto f = CheckAndNoteRead(tmp.path(), sig, "copy" + std::to_string(i), base::UnixSeconds(now), now, true);
      // A failed ASSERT returns from this lambda only; the other threads and the test body carry
      // on.
      ASSERT_TRUE(f) << f.error().message();
      if (*f == Freshness::kNew) ++shown;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(FileMode(ReadRecordPath(tmp.path())), 0600);
  EXPECT_EQ(ParseReadRecord(ReadFileOrEmpty(ReadRecordPath(tmp.path())))->Entries.size(), 1u);
  // Once the copy read is gone, the same id is a replay: the relay names ids.
  TempDir other;
  const auto read = [&](const char* id) { return *CheckAndNoteRead(other.path(), sig, id, base::UnixSeconds(now), now, true); };
  EXPECT_EQ(read("c1"), Freshness::kNew);
  EXPECT_EQ(read("c1"), Freshness::kSameCopy);
  ASSERT_TRUE(NoteCopyGone(other.path(), sig));
  EXPECT_EQ(read("c1"), Freshness::kReplayed);
  // The entry stays after its copy is gone, with a dash in place of the copy, so no later id can
  // match it and the signature is still known.
  EXPECT_TRUE(ReadFileOrEmpty(ReadRecordPath(other.path())).ends_with(" -\n"));
  WriteFile(ReadRecordPath(tmp.path()), "garbage\n");
  // A damaged record makes the read fail instead of starting again from an empty one, which would
  // forget every message already seen. The error names both the file and the line.
  auto bad = CheckAndNoteRead(tmp.path(), sig, "x", base::UnixSeconds(now), now, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read record " + ReadRecordPath(tmp.path()) + ": line 1: not a read record");
}

// An entry has six fields parted by single spaces: time, ref, thread, sender, recipients and relay
// ids, the last two being comma lists. The id list may be empty, but the space before it must
// remain: a line ending in a space parses, and one without it is a bad entry.
TEST(ConversationRecordFile, ParsesItsOwnFormatAndNamesTheBadLine) {
  const std::string a = Generate().ID(), b = Generate().ID();
  const std::string ref = "0123456789abcdef";
  const std::string h = "qiv-conversations-v1\n";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {h, ""},
      {h + "1700000000 " + ref + " t-1 " + a + " " + b + " m1\n", ""},
      {h + "-5 " + ref + " " + ref + " " + a + " " + a + "," + b + " m1,m.2~x\n", ""},
      {h + "0 " + ref + " t " + a + " " + b + " \n", ""},  // no relay id (one that was not plain)
      {"", "line 1: missing"},
      {"qiv-conversations-v2\n", "line 1: not a conversation record"},
      {"qiv-conversations-v1", "line 1: no line feed at the end"},
      {h + "1 " + ref + " t " + a + " " + b + " m1", "line 2: no line feed at the end"},
      {h + "1 " + ref + " t " + a + " " + b + "\n", "line 2: bad entry"},
      {h + "1 " + ref + " t " + a + " " + b + " m1 x\n", "line 2: bad entry"},
      {h + "1x " + ref + " t " + a + " " + b + " m1\n", "line 2: bad entry"},
      {h + " " + ref + " t " + a + " " + b + " m1\n", "line 2: bad entry"},
      {h + "1 0123456789ABCDEF t " + a + " " + b + " m1\n", "line 2: bad entry"},
      {h + "1 " + ref + "  " + a + " " + b + " m1\n", "line 2: bad entry"},
      {h + "1 " + ref + " t/u " + a + " " + b + " m1\n", "line 2: bad entry"},
      {h + "1 " + ref + " t " + a.substr(1) + " " + b + " m1\n", "line 2: bad entry"},
      {h + "1 " + ref + " t " + a + " " + b + ",x m1\n", "line 2: bad entry"},
      {h + "1 " + ref + " t " + a + " " + b + " m1,\n", "line 2: bad entry"},
      {h + "1 " + ref + " t " + a + " " + b + " m%1\n", "line 2: bad entry"},
      {h + "\n", "line 2: bad entry"},
  };
  for (const Case& c : cases) {
    auto r = ParseConversationRecord(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << base::Quote(c.text) << ": " << r.error().message();
      EXPECT_EQ(FormatConversationRecord(*r), c.text);
    } else {
      ASSERT_FALSE(r) << base::Quote(c.text);
      EXPECT_EQ(r.error().message(), c.error) << base::Quote(c.text);
    }
  }
}

// Works on records in memory: merging by ref, lookup by ref or relay id, dropping by age, and the
// cap.
TEST(ConversationRecordFile, MergesCopiesPrunesAndCaps) {
  const std::string a = Generate().ID(), b = Generate().ID();
  const std::int64_t now = 1'800'000'000;
  const std::int64_t window = (kMessageLifetime + kMessageClockSkew).count();
  const auto entry = [&](std::size_t n, std::int64_t created, std::vector<std::string> ids) {
    char ref[17];
    // Pads the number to the 16 hex digits a ref needs; the buffer has one more byte for the
    // terminator.
    std::snprintf(ref, sizeof ref, "%016zx", n);
    return ConversationEntry{created, ref, "t", a, {b}, std::move(ids)};
  };
  ConversationRecord r;
  NoteConversation(r, entry(1, now, {"m1"}), now);
  NoteConversation(r, entry(2, now - window, {"m2"}), now);
  NoteConversation(r, entry(1, now, {"m3", "m1"}), now);  // the same message, another copy
  ASSERT_EQ(r.Entries.size(), 2u);
  // The second note has the same ref, so it adds to the existing entry. Ids already present are
  // not repeated and new ones go at the end: m1, then m3.
  EXPECT_EQ(r.Entries[0].IDs, (std::vector<std::string>{"m1", "m3"}));
  // The last key is a ref with its final digit missing, which shows that lookup wants the whole
  // key and does not match prefixes.
  const struct {
    std::string key;
    std::string ref;  // empty: not found
  } lookups[] = {{"m3", "0000000000000001"}, {"0000000000000002", "0000000000000002"}, {"m2", "0000000000000002"},
                 {"m4", ""}, {"000000000000000", ""}};
  for (const auto& l : lookups) {
    const ConversationEntry* e = FindConversation(r, l.key);
    EXPECT_EQ(e == nullptr ? "" : e->Ref, l.ref) << l.key;
  }
  // A relay that names a copy after a ref known here does not turn a reply
  // to that ref elsewhere.
  ConversationRecord named = r;
  // Entry 7 now lists entry 1's ref as a relay id, so the key matches two entries, and the match
  // on the ref has to win. This is done on a copy so that the counts checked on r below are not
  // disturbed.
  NoteConversation(named, entry(7, now, {"0000000000000001"}), now);
  ASSERT_NE(FindConversation(named, "0000000000000001"), nullptr);
  EXPECT_EQ(FindConversation(named, "0000000000000001")->Ref, "0000000000000001");
  // A second later the second entry is out of the window.
  NoteConversation(r, entry(3, now, {"m5"}), now + 1);
  EXPECT_EQ(FindConversation(r, "m2"), nullptr);
  // Entry 2 was exactly window seconds old and still allowed; one second later it goes, which
  // leaves entries 1 and 3.
  EXPECT_EQ(r.Entries.size(), 2u);

  ConversationRecord full;
  // Each later note has an earlier sealing time, so order of noting and order of age are opposed.
  // Three entries too many push out 0, 1 and 2, the youngest by time, hence m2 is gone and m3
  // remains. The cap must stay below window in seconds, or age would start to matter here.
  for (std::size_t i = 0; i < kMaxConversationEntries + 3; ++i)
    NoteConversation(full, entry(i, now - static_cast<std::int64_t>(i), {"m" + std::to_string(i)}), now);
  ASSERT_EQ(full.Entries.size(), kMaxConversationEntries);
  // The earliest noted went, whatever their sealing time.
  EXPECT_EQ(FindConversation(full, "m2"), nullptr);
  EXPECT_NE(FindConversation(full, "m3"), nullptr);
}

TEST(ConversationRecordFile, FileUnderItsLock) {
  TempDir tmp;
  const std::string a = Generate().ID(), b = Generate().ID();
  const auto now = base::Now();
  const std::int64_t s = base::UnixSeconds(now);
  // With no record file yet, a lookup succeeds and finds nothing, so the result and its content
  // are checked separately.
  auto none = LookupConversation(tmp.path(), "m1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Fourteen zeros and a number from 10 to 17 always make 16 digits. For i = 5 this gives the
      // ref ending in 15 that is looked up below.
      const std::string ref = "00000000000000" + std::to_string(10 + i);
      // A relay id typed by hand that is not plain, and a recipient the
      // sender wrote that is no agent id, are left out, not refused.
      EXPECT_TRUE(RecordConversation(tmp.path(), {s, ref, "t", a, {b, "reply to evil"}, {"m" + std::to_string(i), "m 1"}}, now));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(FileMode(ConversationRecordPath(tmp.path())), 0600);
  auto all = ParseConversationRecord(ReadFileOrEmpty(ConversationRecordPath(tmp.path())));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->Entries.size(), 8u);
  auto found = LookupConversation(tmp.path(), "m5");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Ref, "0000000000000015");
  EXPECT_EQ((*found)->IDs, (std::vector<std::string>{"m5"}));
  EXPECT_EQ((*found)->To, (std::vector<std::string>{b}));
  // A malformed ref refuses the whole entry, unlike a bad recipient or relay id, because the ref
  // is what entries are merged and found by.
  auto bad = RecordConversation(tmp.path(), {s, "nope", "t", a, {b}, {}}, now);
  EXPECT_FALSE(bad);
  WriteFile(ConversationRecordPath(tmp.path()), "garbage\n");
  auto damaged = LookupConversation(tmp.path(), "m5");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "conversation record " + ConversationRecordPath(tmp.path()) + ": line 1: not a conversation record");
}

}  // namespace
}  // namespace qiv::identity
