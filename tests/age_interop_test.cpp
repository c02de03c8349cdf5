// Interoperability with the `age` and `age-keygen` command-line tools, run
// as child processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "age/age.h"

namespace qiv::age {
namespace {

namespace fs = std::filesystem;

bool HaveAgeTools() {
  // The two lookups are joined by &&, so the shell exits with 0 only when both tools are found.
  return std::system("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1") == 0;
}

class AgeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns from SetUp and keeps the test body from running; dir_ is then still
    // empty.
    if (!HaveAgeTools()) GTEST_SKIP() << "age and age-keygen are not on PATH";
    std::string tmpl = (fs::temp_directory_path() / "qiv-age-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, so it needs a mutable string. dir_
    // is set only after it succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when there is no directory to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void WriteFile(const std::string& name, ByteView data) const {
    std::ofstream f(Path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  Bytes ReadFile(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    return Bytes(s.begin(), s.end());
  }
  // Runs a shell command in the test directory; true on exit status 0.
  bool Run(const std::string& cmd) const {
    // The redirection binds to the last command of cmd, whose stderr is read back only on failure,
    // to go into the test's message.
    const std::string full = "cd '" + dir_.string() + "' && " + cmd + " 2>" + Path("stderr.txt");
    const bool ok = std::system(full.c_str()) == 0;
    if (!ok) {
      const Bytes err = ReadFile("stderr.txt");
      ADD_FAILURE() << cmd << ": " << base::AsText(err);
    }
    return ok;
  }

  fs::path dir_;
};

Bytes InteropPattern(std::size_t n) {
  Bytes b(n);
  // i * 13 alone would repeat every 256 bytes once cut to eight bits; i / 257 shifts later rounds.
  // Byte 1 is 13, byte 257 is 14.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 257);
  return b;
}

// An empty file, a single byte, exactly one full chunk, and two full chunks followed by a short
// one.
const std::size_t kSizes[] = {0, 1, kChunkSize, 2 * kChunkSize + 100};

TEST_F(AgeInterop, AgeDecryptsWhatWeEncrypt) {
  // The test encrypts to both, with the other recipient first, so age has to get past a stanza
  // that key.txt cannot open.
  const X25519Identity ours = X25519Identity::Generate(), other = X25519Identity::Generate();
  WriteFile("key.txt", base::AsBytes("# a comment line\n" + ours.String() + "\n"));
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const Bytes pt = InteropPattern(n);
    auto ct = Encrypt(pt, std::vector{other.Recipient(), ours.Recipient()});
    ASSERT_TRUE(ct.has_value());
    WriteFile("msg.age", *ct);
    ASSERT_TRUE(Run("age -d -i key.txt -o msg.out msg.age"));
    EXPECT_EQ(ReadFile("msg.out"), pt);
  }
}

TEST_F(AgeInterop, WeDecryptWhatAgeEncrypts) {
  const X25519Identity a = X25519Identity::Generate(), b = X25519Identity::Generate();
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const Bytes pt = InteropPattern(n);
    WriteFile("msg.txt", pt);
    ASSERT_TRUE(Run("age -e -r " + a.Recipient().String() + " -r " + b.Recipient().String() +
                    " -o msg.age msg.txt"));
    // Only the second recipient's identity is offered, so the stanza for a must be passed over
    // without an error.
    auto back = Decrypt(ReadFile("msg.age"), std::span(&b, 1));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
}

TEST_F(AgeInterop, AgeKeygenKeys) {
  ASSERT_TRUE(Run("age-keygen -o key.txt"));
  ASSERT_TRUE(Run("age-keygen -y -o pub.txt key.txt"));
  // The text is copied into a string within this statement, because the bytes it views are a
  // temporary.
  std::istringstream lines(std::string(base::AsText(ReadFile("key.txt"))));
  std::string secret;
  for (std::string line; std::getline(lines, line);) {
    // Lines without this prefix are ignored. If no line has it, secret stays empty and the Parse
    // below fails the test.
    if (line.starts_with("AGE-SECRET-KEY-")) secret = line;
  }
  std::string pub(base::AsText(ReadFile("pub.txt")));
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();

  auto id = X25519Identity::Parse(secret);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->String(), secret);
  auto r = X25519Recipient::Parse(pub);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(id->Recipient(), *r);

  // A file age encrypts to its own key opens with the parsed identity.
  const Bytes pt = InteropPattern(1000);
  WriteFile("msg.txt", pt);
  ASSERT_TRUE(Run("age -e -i key.txt -o msg.age msg.txt"));
  auto back = Decrypt(ReadFile("msg.age"), std::span(&*id, 1));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, pt);
}

}  // namespace
}  // namespace qiv::age
