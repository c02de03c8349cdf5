// File access confined to allowed directories: every way out (absolute
// paths, "..", links inside pointing outside) refused, with openat2 and with
// the component walk that stands in for it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "base/confined.h"
#include "support/test_support.h"

namespace qiv::base {
namespace {

using qiv::testing::Exists;
using qiv::testing::FileMode;
using qiv::testing::ReadFileOrEmpty;
using qiv::testing::TempDir;
using qiv::testing::WriteFile;

// Gives the canonical form of a path, with links resolved, since the tests compare it with the
// resolved paths ConfinedDirs reports. realpath allocates the result, which is copied and freed
// here; a path that doesn't resolve gives an empty string.
std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r ? r : "";
  ::free(r);
  return out;
}

// Names directly in a directory, unsorted by the system but ordered by the set, so that two
// listings compare equal whenever they hold the same names. It doesn't descend, and a directory
// that can't be opened looks empty.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// lstat looks at the name itself, where stat would follow the link and report its target. A
// missing name counts as no link.
bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// tmp/allowed is the allowed directory; tmp/outside holds what must stay
// out of reach.
class ConfinedTest : public ::testing::Test {
 protected:
  // Builds the tree afresh for each test. The directories are made before RealPath is called on
  // them, because realpath only resolves what exists.
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "allowed").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_ / "outside").c_str(), 0700), 0);
    root_ = RealPath(tmp_ / "allowed");
    outside_ = RealPath(tmp_ / "outside");
    WriteFile(outside_ + "/secret", "top secret");
    WriteFile(root_ + "/f.txt", "hello");
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0700), 0);
    WriteFile(root_ + "/sub/g.txt", "inner");
    // Each pair is target then name, in the order symlink takes them. A relative target counts
    // from the directory holding the link: "../f.txt" in sub/up reaches allowed/f.txt and stays
    // inside, while "../outside" in out-dir reaches tmp/outside. The last one points at itself.
    const std::pair<std::string, std::string> links[] = {
        {"sub/g.txt", "in-link"},       {"../f.txt", "sub/up"},    {"sub", "sub-link"},
        {outside_ + "/secret", "out-abs"}, {"../outside/secret", "out-rel"}, {"../outside", "out-dir"},
        {"sub/../../outside/secret", "out-dotdot"}, {"loop", "loop"},
    };
    for (const auto& [target, name] : links) ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  }

  // Opens the directories and picks the lookup: walk true forces the component walk. ASSERT can't
  // be used in a function returning a value, so a failed Open is recorded with EXPECT and an empty
  // ConfinedDirs goes back, on which later reads and writes fail instead of crashing.
  ConfinedDirs Allow(const std::vector<std::string>& dirs, bool walk) {
    auto c = ConfinedDirs::Open(dirs);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return ConfinedDirs();
    c->SetWalkOnly(walk);
    return std::move(*c);
  }

  TempDir tmp_;
  // Canonical paths of the two directories, set by SetUp; tmp_ / "allowed" may be spelled
  // differently if the temporary directory itself lies behind a link.
  std::string root_, outside_;
};

TEST_F(ConfinedTest, ReadsOnlyRegularFilesBeneath) {
  struct Case {
    std::string path;
    std::string bytes;  // when read
    std::string where;  // its resolved path
    // Null has two meanings, told apart by text: with an empty text the read succeeds, with a text
    // it fails with an error that carries no kind, as the rows for the link loop and the NUL byte
    // do.
    const ErrorKind* kind;
    std::string text;  // when refused; empty: not checked
  };
  const std::string R = root_;
  const Case cases[] = {
      {"f.txt", "hello", R + "/f.txt", nullptr, ""},
      {R + "/f.txt", "hello", R + "/f.txt", nullptr, ""},
      {R + "//sub/./../f.txt", "hello", R + "/f.txt", nullptr, ""},
      {"sub/g.txt", "inner", R + "/sub/g.txt", nullptr, ""},
      {"in-link", "inner", R + "/sub/g.txt", nullptr, ""},
      {"sub/up", "hello", R + "/f.txt", nullptr, ""},
      {"sub-link/g.txt", "inner", R + "/sub/g.txt", nullptr, ""},
      {outside_ + "/secret", "", "", &kOutsideAllowed, "\"" + outside_ + "/secret\" is outside the allowed directories"},
      {"/etc/passwd", "", "", &kOutsideAllowed, "\"/etc/passwd\" is outside the allowed directories"},
      {"../outside/secret", "", "", &kOutsideAllowed, "\"../outside/secret\" is outside the allowed directories"},
      {R + "/../outside/secret", "", "", &kOutsideAllowed, ""},
      {"sub/../../outside/secret", "", "", &kOutsideAllowed, ""},
      {"out-abs", "", "", &kOutsideAllowed,
       "\"out-abs\" leads outside the allowed directories through a symbolic link"},
      {"out-rel", "", "", &kOutsideAllowed, ""},
      {"out-dotdot", "", "", &kOutsideAllowed, ""},
      {"out-dir/secret", "", "", &kOutsideAllowed, ""},
      {"missing", "", "", &kNotExist, "\"missing\" does not exist"},
      {"f.txt/x", "", "", &kNotExist, "\"f.txt/x\" does not exist: a part of its path is not a directory"},
      {"sub", "", "", &kNotRegular, "\"sub\" is a directory"},
      {"sub-link", "", "", &kNotRegular, "\"sub-link\" is a directory"},
      {R, "", "", &kNotRegular, ""},
      {"f.txt/", "", "", &kNotRegular, "\"f.txt/\" names a directory"},
      {"sub/..", "", "", &kNotRegular, "\"sub/..\" names a directory"},
      // No writer: a blocking open would never return.
      {"fifo", "", "", &kNotRegular, "\"fifo\" is not a regular file"},
      {"loop", "", "", nullptr, "open \"loop\": too many levels of symbolic links"},
      {std::string("f.txt\0x", 7), "", "", nullptr, "\"f.txt\\x00x\" contains a NUL byte"},
  };
  // Both lookups run against one table, so they must agree on the result, the error kind and the
  // wording, not just on whether a path is refused.
  for (const bool walk : {false, true}) {
    const ConfinedDirs dirs = Allow({tmp_ / "allowed"}, walk);
    for (const auto& c : cases) {
      SCOPED_TRACE((walk ? "walk: " : "openat2: ") + c.path);
      const auto got = dirs.ReadFile(c.path, 1 << 20);
      if (c.kind == nullptr && c.text.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->bytes, c.bytes);
        EXPECT_EQ(got->path, c.where);
        continue;
      }
      ASSERT_FALSE(got);
      // Kinds are compared by address, so another kind with the same name would not match.
      EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
      if (!c.text.empty()) {
        EXPECT_EQ(got.error().message(), c.text);
      }
    }
  }
}

TEST_F(ConfinedTest, RefusesFilesOverTheLimitBeforeReading) {
  for (const bool walk : {false, true}) {
    const ConfinedDirs dirs = Allow({root_}, walk);
    // f.txt holds the 5 bytes of "hello", so a limit of 4 refuses it and a limit of 5 lets it
    // through: the limit itself is still allowed.
    const auto over = dirs.ReadFile("f.txt", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), &kTooLarge);
    EXPECT_EQ(over.error().message(), "\"f.txt\" has 5 bytes, more than the limit of 4");
    const auto at = dirs.ReadFile("f.txt", 5);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->bytes, "hello");
    // Zero is a real limit of no bytes, not a way of saying unlimited.
    const auto empty = dirs.ReadFile("f.txt", 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), &kTooLarge);
  }
}

TEST_F(ConfinedTest, TheDirectoriesAreTheUsersChoice) {
  // Given through a link: resolved once, and its own spelling still leads in.
  ASSERT_EQ(::symlink((tmp_ / "allowed").c_str(), (tmp_ / "alias").c_str()), 0);
  // Both spellings resolve to the same directory, which is then listed once.
  const ConfinedDirs aliased = Allow({tmp_ / "alias", tmp_ / "allowed"}, false);
  EXPECT_EQ(aliased.dirs(), std::vector<std::string>{root_});
  const auto via = aliased.ReadFile(tmp_ / "alias/sub/g.txt", 100);
  ASSERT_TRUE(via) << via.error().message();
  EXPECT_EQ(via->path, root_ + "/sub/g.txt");

  // A link that leaves the inner of two allowed directories for the outer
  // one stays allowed; with the inner one alone it leads outside.
  for (const bool walk : {false, true}) {
    // "up" is found in sub and links to ../f.txt, which lies in root_ but not in sub. The
    // ConfinedDirs is a temporary that is gone after this statement, so the result must own its
    // bytes.
    const auto inner_first = Allow({root_ + "/sub", root_}, walk).ReadFile("up", 100);
    ASSERT_TRUE(inner_first) << inner_first.error().message();
    EXPECT_EQ(inner_first->bytes, "hello");
    const auto inner_only = Allow({root_ + "/sub"}, walk).ReadFile("up", 100);
    ASSERT_FALSE(inner_only);
    EXPECT_EQ(inner_only.error().kind(), &kOutsideAllowed);
  }

  // A default-constructed ConfinedDirs allows nothing, and has an error kind of its own rather
  // than reporting each path as outside.
  const ConfinedDirs none;
  EXPECT_TRUE(none.empty());
  const auto read = none.ReadFile("f.txt", 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), &kNoAllowedDirs);
  EXPECT_EQ(read.error().message(), "cannot read \"f.txt\": no directories are allowed for file access");
  const auto write = none.WriteNewFile("f.txt", "x", true);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), &kNoAllowedDirs);
  EXPECT_EQ(write.error().message(), "cannot write \"f.txt\": no directories are allowed for file access");

  // One bad directory fails the whole Open, even though root_ beside it is fine.
  const auto missing = ConfinedDirs::Open({root_, tmp_ / "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist));
  EXPECT_EQ(missing.error().message(), "allowed directory \"" + tmp_ / "nope" + "\": no such file or directory");
  const auto file = ConfinedDirs::Open({root_ + "/f.txt"});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "allowed directory \"" + root_ + "/f.txt\": not a directory");
}

TEST_F(ConfinedTest, WritesNewPrivateFilesWholeAndNothingElse) {
  const std::set<std::string> before = Entries(root_);
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    const ConfinedDirs dirs = Allow({root_}, walk);
    // The first pass leaves its file in place, and with overwrite off the same name would be
    // refused in the second.
    const std::string name = walk ? "new-walk.txt" : "new.txt";
    const auto made = dirs.WriteNewFile(name, "fresh", false);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, root_ + "/" + name);
    EXPECT_EQ(ReadFileOrEmpty(*made), "fresh");
    EXPECT_EQ(FileMode(*made), 0600);
    // A link among the parent directories is followed as long as it stays inside, and the returned
    // path names the real directory, sub. Only a link as the last part of the path is refused, as
    // the table below shows.
    const auto linked = dirs.WriteNewFile(root_ + "/sub-link/" + name, "below", false);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(*linked, root_ + "/sub/" + name);

    const auto again = dirs.WriteNewFile("f.txt", "other", false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), &kAlreadyExists);
    EXPECT_EQ(again.error().message(), "\"f.txt\" already exists");
    EXPECT_EQ(ReadFileOrEmpty(root_ + "/f.txt"), "hello");

    struct Refusal {
      std::string path;
      bool overwrite;
      const ErrorKind* kind;
      std::string text;
    };
    // For a name taken by a link, kNotRegular comes with overwrite on or off, so it takes
    // precedence over kAlreadyExists.
    const Refusal refusals[] = {
        {"in-link", true, &kNotRegular, "\"in-link\" is a symbolic link, which is not replaced"},
        {"in-link", false, &kNotRegular, ""},
        {"out-abs", true, &kNotRegular, ""},
        {"sub", true, &kNotRegular, "\"sub\" is a directory"},
        {"fifo", true, &kNotRegular, "\"fifo\" is not a regular file"},
        {"sub/", false, &kNotRegular, "\"sub/\" names a directory"},
        {root_, true, &kNotRegular, ""},
        {"out-dir/new", false, &kOutsideAllowed,
         "\"out-dir/new\" leads outside the allowed directories through a symbolic link"},
        {"out-dir/secret", true, &kOutsideAllowed, ""},
        {"../outside/new", false, &kOutsideAllowed, "\"../outside/new\" is outside the allowed directories"},
        {outside_ + "/secret", true, &kOutsideAllowed, ""},
        {"missing/new", false, &kNotExist, "the directory of \"missing/new\" does not exist"},
        {"f.txt/new", false, &kNotExist, ""},
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.path);
      const auto got = dirs.WriteNewFile(r.path, "intruder", r.overwrite);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), r.kind) << got.error().message();
      if (!r.text.empty()) {
        EXPECT_EQ(got.error().message(), r.text);
      }
    }
    // Two ways to get this wrong are checked: replacing the link would leave a regular file under
    // its name, and writing through it would change sub/g.txt.
    EXPECT_TRUE(IsLink(root_ + "/in-link"));
    EXPECT_EQ(ReadFileOrEmpty(root_ + "/sub/g.txt"), "inner");

    const auto replaced = dirs.WriteNewFile("f.txt", "replaced", true);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(ReadFileOrEmpty(root_ + "/f.txt"), "replaced");
    EXPECT_EQ(FileMode(root_ + "/f.txt"), 0600);
    // Puts the old text back, as the second pass expects to find "hello" in f.txt again.
    WriteFile(root_ + "/f.txt", "hello");
  }
  // The files written through sub-link lie in sub and don't show here, so just the two new names
  // are added to the first listing.
  std::set<std::string> want = before;
  want.insert({"new.txt", "new-walk.txt"});
  EXPECT_EQ(Entries(root_), want);  // no temporary file left behind
  EXPECT_EQ(Entries(outside_), std::set<std::string>{"secret"});
  EXPECT_EQ(ReadFileOrEmpty(outside_ + "/secret"), "top secret");
}

TEST_F(ConfinedTest, AFailedWriteLeavesNoTraceAndTheOldFile) {
  const std::set<std::string> before = Entries(root_);
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2");
    const ConfinedDirs dirs = Allow({root_}, walk);
    {
      // Dropped before its commit.
      auto w = dirs.CreateFile("f.txt", true);
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE(w->Write("half of"));
      // The unfinished text sits in one extra entry of the same directory. Its name is not known
      // here, so entries are counted.
      EXPECT_EQ(Entries(root_).size(), before.size() + 1);
    }
    // The writer went out of scope with the block above, so this sees what its destructor left.
    EXPECT_EQ(ReadFileOrEmpty(root_ + "/f.txt"), "hello");

    // Another file took the name meanwhile: it stays as it is.
    auto late = dirs.CreateFile("race", false);
    // The name is still free at this point, so CreateFile succeeds and it is up to Commit to
    // notice the file that appears later.
    ASSERT_TRUE(late) << late.error().message();
    ASSERT_TRUE(late->Write("mine"));
    WriteFile(root_ + "/race", "theirs");
    const auto lost = late->Commit();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), &kAlreadyExists);
    EXPECT_EQ(lost.error().message(), "\"race\" already exists");
    EXPECT_EQ(ReadFileOrEmpty(root_ + "/race"), "theirs");
    // The name has to be free again for the second pass and for the listing at the end.
    ASSERT_EQ(::unlink((root_ + "/race").c_str()), 0);

    // A directory appeared under the name to be replaced.
    auto over = dirs.CreateFile("became-dir", true);
    ASSERT_TRUE(over) << over.error().message();
    ASSERT_TRUE(over->Write("mine"));
    ASSERT_EQ(::mkdir((root_ + "/became-dir").c_str(), 0700), 0);
    const auto refused = over->Commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), &kNotRegular);
    EXPECT_EQ(refused.error().message(), "\"became-dir\" is a directory");
    // rmdir only removes an empty directory, so this also shows that the refused commit put
    // nothing inside.
    ASSERT_EQ(::rmdir((root_ + "/became-dir").c_str()), 0);

    // In parts, committed.
    auto parts = dirs.CreateFile("parts", false);
    ASSERT_TRUE(parts);
    ASSERT_TRUE(parts->Write("one "));
    ASSERT_TRUE(parts->Write("two"));
    // Nothing shows under the final name before Commit, so a reader can't meet a half-written
    // file.
    EXPECT_FALSE(Exists(root_ + "/parts"));
    const auto done = parts->Commit();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ReadFileOrEmpty(*done), "one two");
    ASSERT_EQ(::unlink(done->c_str()), 0);
  }
  // The writers whose commits failed live until the end of each pass, so their temporary files
  // must be gone by now, whether Commit or the destructor removed them.
  EXPECT_EQ(Entries(root_), before);
}

}  // namespace
}  // namespace qiv::base
