// The built manual against the built programs: every command that help
// lists has its page, and each page, as a man reader shows it, carries the
// command's description and every flag with the text help gives it. The
// walk starts from the programs' own help, so a command or flag added
// without its page fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qiv {
namespace {

using Words = std::vector<std::string>;

std::string ManDir() { return testing::BinPath("share/man/man1"); }

std::string Squeeze(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

struct Help {
  std::vector<std::pair<std::string, std::string>> commands;  // name, description
  std::vector<std::string> flags;                             // "-f, --file string usage (default …)"
};

// The sections of a help text that name subcommands and flags.
Help ParseHelp(const std::string& text) {
  Help h;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty()) {
      section.clear();
      continue;
    }
    if (line.back() == ':' && line.front() != ' ') {
      section = line;
      continue;
    }
    if (section == "Available Commands:") {
      const std::string s = Squeeze(line);
      const auto sp = s.find(' ');
      h.commands.emplace_back(s.substr(0, sp), sp == std::string::npos ? "" : s.substr(sp + 1));
    } else if (section == "Flags:" || section == "Global Flags:") {
      h.flags.push_back(Squeeze(line));
    }
  }
  return h;
}

std::string PageName(const Words& path) {
  std::string name;
  for (const auto& w : path) name += (name.empty() ? "" : "-") + w;
  return name;
}

std::string Render(const std::string& page) {
  auto r = testing::Run({"/usr/bin/mandoc", "-T", "ascii", page});
  EXPECT_EQ(r.status, 0) << page << ": " << r.err;
  // Bold and underline come as overstrikes, "c\bc" and "_\bc".
  std::string plain;
  for (const char c : r.out) {
    if (c == '\b') {
      if (!plain.empty()) plain.pop_back();
    } else {
      plain += c;
    }
  }
  return Squeeze(plain);
}

// Walks the tree below `path` through help, checking each command's page;
// returns the pages seen.
void Walk(const std::string& bin, Words path, const std::string& desc, std::set<std::string>& seen) {
  Words args(path.begin() + 1, path.end());
  args.insert(args.begin(), testing::BinPath(bin));
  args.push_back("--help");
  // The manual shows the built-in defaults, as help does without QIV_SERVER.
  auto r = testing::Run(args, {{"QIV_HOME", "/nonexistent"}, {"QIV_SERVER", "\x01unset"}});
  ASSERT_EQ(r.status, 0) << PageName(path) << ": " << r.err;
  const Help help = ParseHelp(r.out);

  const std::string name = PageName(path);
  const std::string file = ManDir() + "/" + name + ".1";
  seen.insert(name + ".1");
  ASSERT_TRUE(testing::Exists(file)) << "no manual page for \"" << Squeeze(name) << "\": " << file;
  const std::string page = Render(file);
  if (!desc.empty()) {
    EXPECT_NE(page.find("NAME " + name + " - " + desc), std::string::npos) << name << ".1 lacks: " << desc;
  }
  for (const auto& flag : help.flags) {
    EXPECT_NE(page.find(" " + flag + " "), std::string::npos)
        << name << ".1 lacks the flag as help shows it: " << flag;
  }
  for (const auto& [sub, sub_desc] : help.commands) {
    Words below = path;
    below.push_back(sub);
    EXPECT_NE(page.find(PageName(below) + "(1) " + sub_desc), std::string::npos) << name << ".1 does not list " << sub;
    Walk(bin, below, sub_desc, seen);
  }
}

TEST(ManPages, EveryCommandAndFlagHelpShows) {
  if (!testing::Exists("/usr/bin/mandoc")) GTEST_SKIP() << "mandoc not installed";
  std::set<std::string> seen;
  Walk("qiv", {"qiv"}, "", seen);
  Walk("qiv-relay", {"qiv-relay"}, "", seen);
  // Commands under qiv, and the relay's flags, are many; a short walk would
  // mean help was not read.
  EXPECT_GT(seen.size(), 15u);

  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(ManDir())) files.insert(e.path().filename());
  EXPECT_EQ(files, seen) << "pages for commands that help does not show";

  for (const auto& f : files) {
    auto lint = testing::Run({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", ManDir() + "/" + f});
    EXPECT_EQ(lint.out + lint.err, "") << f;
  }
}

}  // namespace
}  // namespace qiv
