// Manual pages from a command tree: which pages, their roff, and that a
// man reader gives the texts back as help shows them.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/man.h"
#include "support/test_support.h"

namespace qiv::cli {
namespace {

using Args = std::vector<std::string>;

// The pages need different things: delete has long text, a required flag and a shorthand, things
// has a subcommand but no action, and secret is hidden. The server flag with its variable has to
// show up on delete's page as inherited.
struct Tool {
  Command root{"tool", "Moves things about"};
  Tool() {
    root.SetVersion("2.0");
    root.PersistentFlags().String("server", nullptr, "server URL").Env("TOOL_SERVER");
    auto noop = [](Command&, const Args&) -> base::Status { return {}; };
    Command del("delete <id> --token <token>", "Delete a thing");
    // Blank lines part the paragraphs. The line that starts with a tab is an example: the page
    // below sets it between .nf and .fi, so the reader does not refill it.
    del.SetLong("Deletes one thing.\n\nIt cannot be undone:\n\n\ttool delete ID --token T\n\nThe token was printed.");
    del.Flags().String("token", nullptr, "delete token").Required();
    del.Flags().Bool("force", nullptr, "no questions").Short('f');
    del.SetArgs(ExactArgs(1)).SetAction(noop);
    root.AddCommand(std::move(del));
    // AddCommand returns the command as stored in the tree, so list is hung under that one and not
    // under a temporary.
    auto& group = root.AddCommand(Command("things", "Manage things"));
    group.AddCommand(Command("list", "List things")).SetAction(noop);
    root.AddCommand(Command("secret", "Not for everyone")).SetHidden().SetAction(noop);
  }
};

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

TEST(CliMan, OnePagePerVisibleCommandThroughTheHiddenWord) {
  Tool t;
  testing::TempDir tmp;
  std::ostringstream out;
  // Nothing here makes man1 first, so the command has to create the directory itself.
  ASSERT_TRUE(Execute(t.root, {"__man", tmp / "man1", "2024-05-01"}, out));
  EXPECT_EQ(out.str(), "");
  // The built-ins help and completion are part of the tree as help shows it.
  EXPECT_EQ(Files(tmp / "man1"),
            (std::set<std::string>{"tool.1", "tool-delete.1", "tool-things.1", "tool-things-list.1", "tool-help.1",
                                   "tool-completion.1", "tool-completion-bash.1", "tool-completion-zsh.1",
                                   "tool-completion-fish.1", "tool-completion-powershell.1"}));

  EXPECT_EQ(testing::ReadFileOrEmpty(tmp / "man1/tool-delete.1"),
            R"(.TH "TOOL\-DELETE" "1" "2024-05-01" "tool 2.0" "User Commands"
.nh
.ad l
.SH NAME
tool\-delete \- Delete a thing
.SH SYNOPSIS
\fBtool delete\fR <id> \-\-token <token> [flags]
.SH DESCRIPTION
Deletes one thing.
.PP
It cannot be undone:
.PP
.RS 4
.nf
tool delete ID \-\-token T
.fi
.RE
.PP
The token was printed.
.SH OPTIONS
.TP
\fB\-f\fR, \fB\-\-force\fR
no questions
.TP
\fB\-h\fR, \fB\-\-help\fR
help for delete
.TP
\fB\-\-token\fR \fIstring\fR
delete token
.SH OPTIONS INHERITED FROM PARENT COMMANDS
.TP
\fB\-\-server\fR \fIstring\fR
server URL
.SH ENVIRONMENT
.TP
\fBTOOL_SERVER\fR
Sets \-\-server when the command line does not.
.SH SEE ALSO
.BR tool (1)
)");

  // things has no action of its own, so its synopsis ends in [command] where delete's ends in
  // [flags]. Under SEE ALSO the parent comes first, and a comma follows each entry but the last.
  const std::string group = testing::ReadFileOrEmpty(tmp / "man1/tool-things.1");
  EXPECT_NE(group.find(".SH SYNOPSIS\n\\fBtool things\\fR [command]\n"), std::string::npos) << group;
  EXPECT_NE(group.find(".SH COMMANDS\n.TP\n.BR tool\\-things\\-list (1)\nList things\n"), std::string::npos) << group;
  EXPECT_NE(group.find(".SH SEE ALSO\n.BR tool (1),\n.BR tool\\-things\\-list (1)\n"), std::string::npos) << group;

  EXPECT_FALSE(Execute(t.root, {"__man"}, out));
  // Directories cannot be created under /proc, even by root, so this fails on any account.
  EXPECT_FALSE(Execute(t.root, {"__man", "/proc/no/such/dir"}, out));
}

// A man reader prints descriptions back exactly, whatever roff would
// otherwise take as a request, an escape or a typographic character.
TEST(CliMan, TextSurvivesTheReader) {
  if (!testing::Exists("/usr/bin/mandoc")) GTEST_SKIP() << "mandoc not installed";
  const std::vector<std::string> lines = {
      ".TH looks like a request",
      "'also a request",
      R"(C:\path\n and \fB not bold)",
      R"(--flag "quoted" 'single' `tick` 50% a-b)",
  };
  std::string text;
  // The empty line makes each text a paragraph of its own; without it the reader would join them
  // into filled lines.
  for (const auto& l : lines) text += l + "\n\n";
  Command root("tool", "One line");
  root.SetLong(text).SetAction([](Command&, const Args&) -> base::Status { return {}; });
  testing::TempDir tmp;
  const std::string path = tmp / "tool.1";
  ManOptions opts;
  opts.date = "2024-05-01";
  testing::WriteFile(path, ManPageOf(root, opts).text, 0644);
  auto lint = testing::Run({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", path});
  EXPECT_EQ(lint.out + lint.err, "");
  // At the usual width a long text could be broken across lines, and the search below would miss
  // it.
  auto r = testing::Run({"/usr/bin/mandoc", "-T", "ascii", "-O", "width=200", path});
  ASSERT_EQ(r.status, 0) << r.err;
  // Seven spaces are the reader's indent for body text. With the newline included, the match runs
  // to the end of the line, so nothing may follow the text.
  for (const auto& l : lines) EXPECT_NE(r.out.find("       " + l + "\n"), std::string::npos) << l << "\n" << r.out;
}

}  // namespace
}  // namespace qiv::cli
