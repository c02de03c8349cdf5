/*
 * Drives the command-line library the way a program and its user do, and pins its messages, help
 * and completion replies to the letter. Most tests build a Demo, a command tree whose flags are
 * bound to the struct's own fields, pass a word list to Demo::Run, and then read the returned
 * texts and the fields. The parsing tables take a fresh Demo per row, because the bound fields and
 * ran keep their values after a run. The shell tests run this same binary with CLI_TEST_PROGRAM
 * set: kProgramMode then answers as demo during static initialization, and real shells source the
 * scripts it prints.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/flag.h"
#include "cli/man.h"
#include "support/test_support.h"

namespace qiv::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A small tree shaped like a real program's: persistent flags on the root,
// local flags of every type, required flags, a group and a hidden command.
struct Demo {
  std::string server = "http://127.0.0.1:8080";
  bool json = false;
  std::string file;
  base::Duration ttl{};
  bool burn = false;
  std::string token;
  std::vector<std::string> to;
  std::string subject;

  std::string ran;  // path of the command whose action ran
  Args got;         // its positional arguments
  Command root{"demo", "Demo tool"};

  Demo() {
    root.SetVersion("1.2.3");
    root.PersistentFlags().String("server", &server, "server URL");
    root.PersistentFlags().Bool("json", &json, "machine-readable output");
    // The commands added below that have an action all share this one. It only stores which
    // command ran and with what, so an empty ran tells a test that no action was reached.
    auto record = [this](Command& c, const Args& a) -> base::Status {
      ran = c.CommandPath();
      got = a;
      return {};
    };

    Command share("share [text...]", "Upload content");
    share.Flags().String("file", &file, "read content from file").Short('f');
    share.Flags().Duration("ttl", &ttl, "time to live");
    share.Flags().Bool("burn", &burn, "delete after the first read").Short('b');
    share.SetArgs(AnyArgs()).SetAction(record);
    root.AddCommand(std::move(share));

    root.AddCommand(Command("fetch <link>", "Download a share")).SetArgs(ExactArgs(1)).SetAction(record);

    Command del("delete <id> --token <token>", "Delete a share");
    del.Flags().String("token", &token, "delete token").Required();
    del.SetArgs(ExactArgs(1)).SetAction(record);
    root.AddCommand(std::move(del));

    Command send("send --to <name>[,...] [text...]", "Deliver to inboxes");
    // Values as a program reads them from its user's data: odd ones too.
    send.Flags().StringList("to", &to, "recipients").Required().Complete([] {
      // Each odd value probes one step: the space and $(id) need shell quoting, the comma needs
      // quotes inside a list, and the escape and tab characters keep their values out of the
      // replies.
      return std::vector<std::string>{"amy", "ann", "bo b", "x$(id)", "a,b", "e\x1b[2J", "t\tab", ""};
    });
    send.Flags().String("subject", &subject, "subject line").Required();
    // Without SetArgs free words are accepted, which is why "send hi" gets as far as the
    // required-flag error.
    send.SetAction(record);
    root.AddCommand(std::move(send));

    Command contacts("contacts", "Manage aliases");
    contacts.AddCommand(Command("add <alias> <id>", "Add an alias")).SetArgs(ExactArgs(2)).SetAction(record);
    contacts.AddCommand(Command("list", "List aliases")).SetAction(record);
    contacts.AddCommand(Command("remove <alias>", "Remove an alias")).SetArgs(ExactArgs(1)).SetAction(record);
    root.AddCommand(std::move(contacts));

    root.AddCommand(Command("secret", "Not for everyone")).SetHidden().SetAction(record);
  }
  // The flags hold pointers to this object's fields and record holds this, so a copied tree would
  // write into the original.
  Demo(const Demo&) = delete;

  struct Outcome {
    std::string error;  // empty on success
    std::string out;
    std::string err;
  };
  // Collects both streams as strings and turns the status into its message. Nothing is reset here,
  // so a second call on the same Demo starts from the field values the first one left.
  Outcome Run(const Args& args) {
    std::ostringstream out, err;
    auto st = Execute(root, args, out, err);
    return {st ? "" : st.error().message(), out.str(), err.str()};
  }
};

// The shell tests run this test binary as the demo program: with
// CLI_TEST_PROGRAM set it answers its command line and exits before any
// test starts.
const bool kProgramMode = [] {
  if (std::getenv("CLI_TEST_PROGRAM") == nullptr) return false;
  // main has not been entered yet, so there is no argv to read. The kernel's copy of the command
  // line serves instead, with a NUL after each argument.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Args argv;
  std::string::size_type start = 0, nul;
  // Cutting at each NUL keeps empty arguments, which completion needs for an empty word under the
  // cursor: the bytes fetch, NUL, NUL give "fetch" and "".
  while ((nul = all.find('\0', start)) != std::string::npos) {
    argv.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  Demo demo;
  auto st = Execute(demo.root, Args(argv.begin() + 1, argv.end()), std::cout);
  std::cout.flush();
  // The exit status is all that tells the shell of a failure, since the error's message is not
  // printed here.
  std::exit(st ? 0 : 1);
}();

TEST(CliParse, FlagForms) {
  // Fields a row leaves out keep Demo's starting values, so each row also checks that the other
  // flags listed here were not touched.
  struct Case {
    Args line;
    std::string ran;
    Args args;
    std::string file = "";
    bool burn = false;
    bool json = false;
    std::string server = "http://127.0.0.1:8080";
  };
  // Whether a flag takes a value decides which word is the command. In "-f a.txt share" the a.txt
  // belongs to -f although share has not been seen yet; in "--burn share x" the Bool takes no
  // word, so share is the command and x its argument.
  const Case cases[] = {
      {{"share", "-f", "a.txt", "hi"}, "demo share", {"hi"}, "a.txt"},
      {{"share", "-fa.txt"}, "demo share", {}, "a.txt"},
      {{"share", "-f=a.txt"}, "demo share", {}, "a.txt"},
      {{"share", "--file=a.txt"}, "demo share", {}, "a.txt"},
      {{"share", "--file", "a.txt"}, "demo share", {}, "a.txt"},
      {{"share", "--file="}, "demo share", {}, ""},
      {{"share", "-bf", "a.txt"}, "demo share", {}, "a.txt", true},
      {{"share", "--burn", "x"}, "demo share", {"x"}, "", true},
      {{"share", "--burn=false"}, "demo share", {}, "", false},
      {{"share", "-b=true"}, "demo share", {}, "", true},
      // Persistent flags before or after the subcommand; a subcommand's own
      // flag before its name.
      {{"--json", "share"}, "demo share", {}, "", false, true},
      {{"share", "--json"}, "demo share", {}, "", false, true},
      {{"--server", "http://x", "share", "a"}, "demo share", {"a"}, "", false, false, "http://x"},
      {{"-f", "a.txt", "share"}, "demo share", {}, "a.txt"},
      {{"--burn", "share", "x"}, "demo share", {"x"}, "", true},
      // "--" ends the flags; a lone "-" is an argument.
      {{"share", "--", "--burn", "-f"}, "demo share", {"--burn", "-f"}},
      {{"share", "-", "a"}, "demo share", {"-", "a"}},
      {{"contacts", "--json", "add", "bob", "id"}, "demo contacts add", {"bob", "id"}, "", false, true},
  };
  for (const auto& c : cases) {
    Demo d;
    const auto r = d.Run(c.line);
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(d.ran, c.ran);
    EXPECT_EQ(d.got, c.args);
    EXPECT_EQ(d.file, c.file);
    EXPECT_EQ(d.burn, c.burn);
    EXPECT_EQ(d.json, c.json);
    EXPECT_EQ(d.server, c.server);
  }
}

TEST(CliParse, TypedValues) {
  struct Case {
    Args line;
    base::Duration ttl;
    Args to;
  };
  // A list flag adds up over repeats, and each value is read as a CSV record: a,b and then c give
  // three items, while "a,b",c gives two. An empty --to= yields no items yet satisfies the
  // required flag, since that run has no error.
  const Case cases[] = {
      {{"share", "--ttl", "1h30m"}, 90min, {}},
      {{"share", "--ttl=0"}, 0s, {}},
      {{"send", "--subject=s", "--to", "a,b", "--to", "c"}, 0s, {"a", "b", "c"}},
      {{"send", "--subject=s", "--to", "\"a,b\",c"}, 0s, {"a,b", "c"}},
      {{"send", "--subject=s", "--to="}, 0s, {}},
  };
  for (const auto& c : cases) {
    Demo d;
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(d.Run(c.line).error, "");
    EXPECT_EQ(d.ttl, c.ttl);
    EXPECT_EQ(d.to, c.to);
  }
}

TEST(CliParse, Errors) {
  struct Case {
    Args line;
    std::string error;
  };
  // Letters already taken are dropped from a shorthand message: in -bxy the b is consumed as a
  // Bool, so the rest is quoted as -xy. Suggestions ignore case and forgive small slips, and s
  // matches send and share as a prefix; the hidden secret, which would fit as well, is left out.
  const Case cases[] = {
      {{"share", "--nope"}, "unknown flag: --nope"},
      {{"share", "--nope=1"}, "unknown flag: --nope"},
      {{"share", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"share", "-bxy"}, "unknown shorthand flag: 'x' in -xy"},
      {{"share", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"share", "--ttl"}, "flag needs an argument: --ttl"},
      {{"share", "-f"}, "flag needs an argument: 'f' in -f"},
      {{"share", "-bf"}, "flag needs an argument: 'f' in -f"},
      {{"share", "--ttl", "soon"}, "invalid argument \"soon\" for \"--ttl\" flag: invalid duration \"soon\""},
      {{"share", "-b=maybe"},
       "invalid argument \"maybe\" for \"-b, --burn\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"send", "--to", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--to\" flag: parse error on line 1, column 2: bare \" in non-quoted-field"},
      {{"share", "---x"}, "bad flag syntax: ---x"},
      {{"share", "--=x"}, "bad flag syntax: --=x"},
      {{"share", "-="}, "bad flag syntax: -="},
      // Local flags of another command are unknown here.
      {{"fetch", "--burn", "x"}, "unknown flag: --burn"},
      {{"fetch"}, "accepts 1 arg(s), received 0"},
      {{"fetch", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"contacts", "add", "bob"}, "accepts 2 arg(s), received 1"},
      // The count is checked before the required flags.
      {{"delete"}, "accepts 1 arg(s), received 0"},
      {{"delete", "id"}, "required flag(s) \"token\" not set"},
      {{"send", "hi"}, "required flag(s) \"subject\", \"to\" not set"},
      {{"send", "--to", "a", "hi"}, "required flag(s) \"subject\" not set"},
      // Flag errors come before the argument count.
      {{"fetch", "--nope"}, "unknown flag: --nope"},
      {{"bogus"}, "unknown command \"bogus\" for \"demo\""},
      {{"--json", "bogus", "x"}, "unknown command \"bogus\" for \"demo\""},
      {{"shre"}, "unknown command \"shre\" for \"demo\"\n\nDid you mean this?\n\tshare\n"},
      {{"s"}, "unknown command \"s\" for \"demo\"\n\nDid you mean this?\n\tsend\n\tshare\n"},
      {{"FECTH"}, "unknown command \"FECTH\" for \"demo\"\n\nDid you mean this?\n\tfetch\n"},
      // An unknown flag before the command word is reported as a flag error.
      {{"--nope", "x"}, "unknown flag: --nope"},
  };
  for (const auto& c : cases) {
    Demo d;
    const auto r = d.Run(c.line);
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(d.ran, "");
    EXPECT_EQ(r.out, "");
  }
}

// Flags that fall back to environment variables, set for one case each.
struct EnvCase {
  std::map<std::string, std::string> env;
  Args line;
  std::string error;
};

// The variables have to be gone before the next case, or its flags would pick them up. They are
// removed, not put back to an earlier value, so cases should use names that belong to the tests.
Demo::Outcome RunWithEnv(Demo& d, const EnvCase& c) {
  for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
  auto r = d.Run(c.line);
  for (const auto& [k, v] : c.env) unsetenv(k.c_str());
  return r;
}

TEST(CliParse, EnvironmentFillsWhatTheCommandLineLeaves) {
  struct Case : EnvCase {
    std::string server = "http://127.0.0.1:8080";
    base::Duration ttl{};
    std::string token = "";
  };
  // A variable matters only when its flag belongs to the command that runs and was not given. So
  // "soon" does no harm to fetch, which has no ttl, nor beside --help or --ttl=1h, but is an error
  // for a plain share. A token from the environment also meets delete's required check.
  const Case cases[] = {
      {{{{"CLI_TEST_TTL", "90m"}}, {"share"}, ""}, "http://127.0.0.1:8080", 90min},
      {{{{"CLI_TEST_TTL", "90m"}}, {"share", "--ttl", "1h"}, ""}, "http://127.0.0.1:8080", 1h},
      // Only the value that wins is parsed.
      {{{{"CLI_TEST_TTL", "soon"}}, {"share", "--ttl=1h"}, ""}, "http://127.0.0.1:8080", 1h},
      {{{{"CLI_TEST_TTL", "soon"}}, {"share"},
        "invalid argument \"soon\" for \"--ttl\" flag (from CLI_TEST_TTL): invalid duration \"soon\""}},
      {{{{"CLI_TEST_TTL", "soon"}}, {"share", "--help"}, ""}},
      {{{{"CLI_TEST_TTL", "soon"}}, {"fetch", "x"}, ""}},
      // Inherited flags too; an empty value is a value.
      {{{{"CLI_TEST_SERVER", "http://env"}}, {"fetch", "x"}, ""}, "http://env"},
      {{{{"CLI_TEST_SERVER", ""}}, {"fetch", "x"}, ""}, ""},
      {{{{"CLI_TEST_TOKEN", "t"}}, {"delete", "id"}, ""}, "http://127.0.0.1:8080", {}, "t"},
  };
  for (const auto& c : cases) {
    Demo d;
    // The variable names are attached to the finished tree. server is a persistent flag found from
    // the root; the other two are local and are looked up in the set of the command that owns
    // them.
    d.root.LookupFlag("server")->Env("CLI_TEST_SERVER");
    d.root.FindCommand("share")->Flags().Lookup("ttl")->Env("CLI_TEST_TTL");
    d.root.FindCommand("delete")->Flags().Lookup("token")->Env("CLI_TEST_TOKEN");
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(RunWithEnv(d, c).error, c.error);
    EXPECT_EQ(d.server, c.server);
    EXPECT_EQ(d.ttl, c.ttl);
    EXPECT_EQ(d.token, c.token);
  }
}

TEST(CliParse, OnSetSeesEveryValueAndMayRefuseIt) {
  struct Case : EnvCase {
    std::size_t length = 0;
  };
  const Case cases[] = {
      {{{}, {"share", "-f", "abc"}, ""}, 3},
      {{{{"CLI_TEST_FILE", "abcd"}}, {"share"}, ""}, 4},
      {{{}, {"share", "--file="}, "invalid argument \"\" for \"-f, --file\" flag: empty"}},
      {{{{"CLI_TEST_FILE", ""}}, {"share"}, "invalid argument \"\" for \"-f, --file\" flag (from CLI_TEST_FILE): empty"}},
  };
  for (const auto& c : cases) {
    Demo d;
    std::size_t length = 0;
    // The hook is called with the flag already holding the new value, whichever source it came
    // from: abc on the line gives 3, abcd from the variable gives 4. When it refuses, length stays
    // 0 and its text ends the "invalid argument" message. It captures length by reference, so the
    // two must live in the same round of the loop.
    d.root.FindCommand("share")->Flags().Lookup("file")->Env("CLI_TEST_FILE").OnSet([&](const Flag& f) -> base::Status {
      if (f.StringValue().empty()) return base::Fail("empty");
      length = f.StringValue().size();
      return {};
    });
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(RunWithEnv(d, c).error, c.error);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(d.ran, c.error.empty() ? "demo share" : "");
  }
}

TEST(CliParse, FlagsBeforeAnErrorStaySet) {
  struct Case {
    Args line;
    bool json;
  };
  // Parsing goes left to right and stops at the first bad flag, so --json counts only when it
  // stands before that one. Checks made after parsing, such as the argument count for fetch and
  // the missing token for delete, find json already set.
  const Case cases[] = {
      {{"share", "--nope", "--json"}, false},
      {{"share", "--json", "--nope"}, true},
      {{"--json", "share", "--ttl", "x"}, true},
      {{"fetch", "--json"}, true},
      {{"delete", "x", "--json"}, true},
      // An unknown command word still lets the line's flags count, up to
      // the first one that is wrong.
      {{"--json", "bogus"}, true},
      {{"bogus", "--json"}, true},
      {{"bogus", "--nope", "--json"}, false},
  };
  for (const auto& c : cases) {
    Demo d;
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_NE(d.Run(c.line).error, "");
    EXPECT_EQ(d.json, c.json);
    EXPECT_EQ(d.root.LookupFlag("json")->changed(), c.json);
  }
}

TEST(CliParse, ActionErrorIsReturnedAndTreeRunsAgain) {
  Demo d;
  d.root.AddCommand(Command("fail", "Always fails")).SetAction([](Command&, const Args&) -> base::Status {
    return base::Fail("it broke");
  });
  EXPECT_EQ(d.Run({"fail"}).error, "it broke");
  // Help and changed marks from one run do not leak into the next.
  EXPECT_NE(d.Run({"share", "-h"}).out, "");
  EXPECT_EQ(d.ran, "");
  // This is the Demo of the help run before: if the -h given there were still in force, this would
  // print help and leave ran empty.
  const auto r = d.Run({"share", "x"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(d.ran, "demo share");
  EXPECT_FALSE(d.root.LookupFlag("json")->changed());
}

TEST(CliHelp, RootAndSubcommandLayout) {
  Demo d;
  // Commands and flags are sorted by name, the built-in completion and help among them, and secret
  // is missing. server shows a default because its string is not empty; json is false and gets
  // none.
  const std::string root_help = R"(Demo tool

Usage:
  demo [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  contacts    Manage aliases
  delete      Delete a share
  fetch       Download a share
  help        Help about any command
  send        Deliver to inboxes
  share       Upload content

Flags:
  -h, --help            help for demo
      --json            machine-readable output
      --server string   server URL (default "http://127.0.0.1:8080")
  -v, --version         version for demo

Use "demo [command] --help" for more information about a command.
)";
  const std::string share_help = R"(Upload content

Usage:
  demo share [text...] [flags]

Flags:
  -b, --burn           delete after the first read
  -f, --file string    read content from file
  -h, --help           help for share
      --ttl duration   time to live

Global Flags:
      --json            machine-readable output
      --server string   server URL (default "http://127.0.0.1:8080")
)";
  struct Case {
    Args line;
    const std::string& out;
  };
  // One Demo serves all the rows, so --json and --ttl 1m have been given by the time later rows
  // run. Those still expect no "(default true)" for json and no default for ttl, so help must not
  // take a value left by an earlier run for the default.
  const Case cases[] = {
      {{}, root_help},
      {{"--help"}, root_help},
      {{"help"}, root_help},
      {{"--json"}, root_help},
      {{"share", "--help"}, share_help},
      {{"share", "-h", "--ttl", "1m"}, share_help},
      {{"-h", "share"}, share_help},
      {{"help", "share"}, share_help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const auto r = d.Run(c.line);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(d.ran, "");
}

TEST(CliHelp, GroupsPrintTheirHelp) {
  Demo d;
  const std::string group_help = d.Run({"contacts", "--help"}).out;
  EXPECT_NE(group_help.find("Usage:\n  demo contacts [command]\n\nAvailable Commands:\n  add         Add an alias\n"),
            std::string::npos)
      << group_help;
  EXPECT_NE(group_help.find("Use \"demo contacts [command] --help\""), std::string::npos);
  // An unknown word after a group is no error, unlike one after the root, which fails with
  // "unknown command".
  for (const Args& line : {Args{"contacts"}, Args{"contacts", "bogus"}, Args{"help", "contacts"}}) {
    const auto r = d.Run(line);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, group_help);
  }
  // help followed by a path walks down the tree, so it must print the very text that -h prints at
  // the end of that path.
  EXPECT_EQ(d.Run({"help", "contacts", "add"}).out, d.Run({"contacts", "add", "-h"}).out);
  const auto unknown = d.Run({"help", "nope"});
  EXPECT_EQ(unknown.error, "");
  EXPECT_TRUE(unknown.out.starts_with("Unknown help topic \"nope\"\nUsage:\n")) << unknown.out;
  EXPECT_EQ(d.ran, "");
}

// A word that names none of a group's subcommands shows the group's help;
// one close to a subcommand's name also gets the suggestion the root gives.
TEST(CliHelp, GroupSuggestsANearSubcommand) {
  Demo d;
  const std::string group_help = d.Run({"contacts", "--help"}).out;
  struct Case {
    Args line;
    std::string err;
  };
  // The hint goes to the error stream, prefixed with the root's name, while the help goes to
  // standard output and the run succeeds. Asking for --help drops the hint, even though ad is
  // close to add.
  const Case cases[] = {
      {{"contacts", "ad"}, "demo: unknown command \"ad\" for \"demo contacts\"\n\nDid you mean this?\n\tadd\n"},
      {{"contacts", "--json", "REMOVE"},
       "demo: unknown command \"REMOVE\" for \"demo contacts\"\n\nDid you mean this?\n\tremove\n"},
      {{"contacts", "bogus"}, ""},
      {{"contacts"}, ""},
      {{"contacts", "ad", "--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const auto r = d.Run(c.line);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, group_help);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(d.ran, "");
}

TEST(CliHelp, ExamplesAndEnvironment) {
  Command root("tool", "Does things");
  auto& get = root.AddCommand(Command("get <id>", "Fetch one thing"));
  get.SetExample("  tool get 42\n  tool get -q 42 > out.txt\n")
      .AddEnv("TOOL_HOME", "where things live")
      .AddEnv("TOOL_LONGER_NAME", "a longer name");
  get.Flags().Bool("quiet", nullptr, "say less").Short('q');
  get.SetArgs(ExactArgs(1)).SetAction([](Command&, const Args&) -> base::Status { return {}; });
  std::ostringstream out;
  ASSERT_TRUE(Execute(root, {"get", "--help"}, out));
  // The variable names are padded to the longest one plus three spaces: TOOL_LONGER_NAME has 16
  // characters, so TOOL_HOME with its 9 is followed by ten spaces.
  EXPECT_EQ(out.str(), R"(Fetch one thing

Usage:
  tool get <id> [flags]

Examples:
  tool get 42
  tool get -q 42 > out.txt

Flags:
  -h, --help    help for get
  -q, --quiet   say less

Environment:
  TOOL_HOME          where things live
  TOOL_LONGER_NAME   a longer name
)");
  // The manual page has both, the examples as lines to type.
  const std::string page = ManPageOf(get, {}).text;
  EXPECT_NE(page.find(".SH ENVIRONMENT\n.TP\n\\fBTOOL_HOME\\fR\nwhere things live\n.TP\n\\fBTOOL_LONGER_NAME\\fR\n"
                      "a longer name\n"),
            std::string::npos)
      << page;
  // The page drops the two-space indent, since .RS 4 supplies one, and puts \& before each line.
  // That escape prints nothing but keeps a line that begins with a dot or an apostrophe from being
  // read as a request.
  EXPECT_NE(page.find(".SH EXAMPLES\n.RS 4\n.nf\n\\&tool get 42\n\\&tool get \\-q 42 > out.txt\n.fi\n.RE\n"),
            std::string::npos)
      << page;
  // Without them, neither section.
  std::ostringstream root_out;
  ASSERT_TRUE(Execute(root, {"--help"}, root_out));
  EXPECT_EQ(root_out.str().find("Examples:"), std::string::npos);
  EXPECT_EQ(root_out.str().find("Environment:"), std::string::npos);
}

TEST(CliHelp, DefaultsAndHiddenFlags) {
  // Each type comes as a pair, one variable with a value and one at zero, because help leaves out
  // a default that is the type's zero value.
  std::string s = "x", zs;
  bool b = true, zb = false;
  base::Duration dur = 90s, zd{};
  std::vector<std::string> list{"a", "b c", "d,e"}, zl;
  Command cmd("tool", "");
  cmd.SetAction([](Command&, const Args&) -> base::Status { return {}; });
  cmd.Flags().String("s", &s, "a string");
  cmd.Flags().Bool("b", &b, "a bool");
  cmd.Flags().Duration("d", &dur, "a duration");
  cmd.Flags().StringList("l", &list, "a list");
  cmd.Flags().String("zs", &zs, "zero string");
  cmd.Flags().Bool("zb", &zb, "zero bool");
  cmd.Flags().Duration("zd", &zd, "zero duration");
  cmd.Flags().StringList("zl", &zl, "zero list");
  cmd.Flags().Bool("secret", nullptr, "hidden").Hidden();
  std::ostringstream out;
  ASSERT_TRUE(Execute(cmd, {"--help"}, out));
  // Defaults are printed much as a user would type them: 90s becomes 1m30s, and in the list only
  // "d,e" is quoted, because its comma would otherwise split it in two. With an empty short
  // description the text starts straight at Usage.
  EXPECT_EQ(out.str(), R"(Usage:
  tool [flags]

Flags:
      --b             a bool (default true)
      --d duration    a duration (default 1m30s)
  -h, --help          help for tool
      --l strings     a list (default [a,b c,"d,e"])
      --s string      a string (default "x")
      --zb            zero bool
      --zd duration   zero duration
      --zl strings    zero list
      --zs string     zero string
)");
  // A hidden flag still parses; a flag without a bound variable holds its own.
  ASSERT_TRUE(Execute(cmd, {"--secret", "--zl", "q"}, out));
  // This flag was registered with nullptr, so there is no variable to inspect and the value is
  // read from the flag itself.
  EXPECT_TRUE(cmd.LookupFlag("secret")->BoolValue());
  EXPECT_EQ(zl, Args{"q"});
}

TEST(CliHelp, Version) {
  Demo d;
  // The version flag belongs to the root alone; the error table above has "share -v" rejected.
  for (const Args& line : {Args{"--version"}, Args{"-v"}, Args{"--json", "-v"}}) {
    const auto r = d.Run(line);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, "demo version 1.2.3\n");
  }
  // Without a version there is no version flag.
  Command bare("bare", "");
  bare.SetAction([](Command&, const Args&) -> base::Status { return {}; });
  std::ostringstream out;
  auto st = Execute(bare, {"--version"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown flag: --version");
}

TEST(CliCsv, Records) {
  struct Case {
    std::string in;
    Args fields;
    std::string error = "";
  };
  // Only the first record is returned: the d after the line break is ignored, and leading blank
  // lines are skipped. Columns count from 1, and an unclosed quote is reported one past the end,
  // so the four characters of "abc give column 5. When a quoted field runs over a line break, the
  // message names both the line where the record began and the one where it failed.
  const Case cases[] = {
      {"a,b", {"a", "b"}},
      {"a,,b,", {"a", "", "b", ""}},
      {" a ,b", {" a ", "b"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"a\nb\",c\r\nd", {"a\nb", "c"}},
      {"\n\na", {"a"}},
      {"a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"x,\"a\"b", {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"abc", {}, "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"a\nb", {}, "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
      {"\n", {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto r = ReadCSVRecord(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.fields);
      // Writing may quote differently from the input, so the check is that the written record
      // reads back as the same fields.
      EXPECT_EQ(*ReadCSVRecord(WriteCSVRecord(*r)), *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Candidate values (descriptions dropped) and the directive.
std::string Reply(const Args& words) {
  Demo d;
  Args request{"__complete"};
  request.insert(request.end(), words.begin(), words.end());
  // A candidate line is a value, optionally followed by a tab and a description. Cutting at the
  // first tab turns the reply for "con" into "contacts :4"; a line without a tab is kept whole,
  // which is how the directive at the end gets through.
  std::istringstream in(d.Run(request).out);
  std::string line, out;
  while (std::getline(in, line)) out += (out.empty() ? "" : " ") + line.substr(0, line.find('\t'));
  return out;
}

TEST(CliComplete, Replies) {
  struct Case {
    Args words;
    std::string reply;
  };
  // A flag already given is not offered again unless it is a list: --burn drops out, --to stays.
  // Shorthands are offered after a single dash but not after two. In a list value only the part
  // behind the last comma is matched, and what stands before it is repeated: "bo b,a" gives "bo
  // b,amy" and "bo b,ann". The hidden secret is not offered for "sec", yet is recognized once
  // typed in full.
  const Case cases[] = {
      {{""}, "completion contacts delete fetch help send share :4"},
      {{"s"}, "send share :4"},
      {{"--json", "--server", "x", "sh"}, "share :4"},
      {{"contacts", ""}, "add list remove :4"},
      {{"completion", ""}, "bash fish powershell zsh :4"},
      {{"help", "contacts", "r"}, "remove :4"},
      {{"share", "--t"}, "--ttl :4"},
      {{"share", "-"},
       "--burn -b --file -f --help -h --json --server --ttl :4"},
      {{"share", "--burn", "--"}, "--file --help --json --server --ttl :4"},
      {{"send", "--to", "a", "--t"}, "--to :4"},
      {{"--json", "-"}, "--help -h --server --version -v :4"},
      // Flag values: a string may be a file name, other types are not.
      {{"share", "--file", ""}, ":0"},
      {{"share", "-f", ""}, ":0"},
      {{"share", "--ttl", ""}, ":4"},
      {{"share", "--ttl="}, ":4"},
      // Positional arguments: files until the count is reached.
      {{"share", "a", ""}, ":0"},
      {{"fetch", ""}, ":0"},
      {{"fetch", "x", ""}, ":4"},
      {{"share", "--", "-"}, ":0"},
      {{"secret", ""}, ":0"},
      {{"sec"}, ":4"},
      // Values the program offers: those that start with what is typed, the
      // last item of a list completed, values with control characters (which
      // would end the reply's line or act on the terminal) left out.
      {{"send", "--to", ""}, "amy ann bo b x$(id) \"a,b\" :4"},
      {{"send", "--to", "a"}, "amy ann :4"},
      {{"send", "--to", "bo b,a"}, "bo b,amy bo b,ann :4"},
      {{"send", "--to=an"}, "--to=ann :4"},
      {{"send", "--to", "\""}, "\"a,b\" :4"},
      {{"send", "--to", "zz"}, ":4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(Reply(c.words), c.reply);
  }
  Demo d;
  EXPECT_EQ(d.Run({"__complete", "con"}).out, "contacts\tManage aliases\n:4\n");
  // Completing runs no action.
  const auto r = d.Run({"__complete", "fetch", "x", ""});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, ":4\n");
  EXPECT_EQ(d.ran, "");
}

// Running the generated scripts in real shells against this binary.
class CliShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link resolves to the running test binary; the symlink named demo then makes it the
    // program that the scripts call.
    self_ = std::filesystem::read_symlink("/proc/self/exe").string();
    std::filesystem::create_symlink(self_, dir_ / "demo");
    // The directory comes first in PATH so that demo resolves to the link, and HOME points there
    // too, which keeps the user's own shell settings out. CLI_TEST_PROGRAM makes the binary answer
    // as demo instead of running tests.
    env_ = {{"CLI_TEST_PROGRAM", "1"}, {"PATH", dir_.path() + ":" + std::getenv("PATH")}, {"HOME", dir_.path()}};
  }
  std::string Script(const std::string& shell) {
    const auto r = qiv::testing::Run({self_, "completion", shell}, env_);
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion cannot be used in a function
    // that returns a value.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string path = dir_ / ("script." + shell);
    qiv::testing::WriteFile(path, r.out);
    return path;
  }
  static bool Have(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

  qiv::testing::TempDir dir_;
  std::string self_;
  std::map<std::string, std::string> env_;
};

TEST_F(CliShell, Bash) {
  const std::string script = Script("bash");
  // -n makes the shell parse the script without running it, so a syntax error shows up here and
  // not as a puzzling reply below.
  ASSERT_EQ(qiv::testing::Run({"/bin/bash", "-n", script}).status, 0);
  // "share --file no" has to find this file, which is why the command line below first changes
  // into the directory.
  qiv::testing::WriteFile(dir_ / "notes.txt", "");
  struct Case {
    std::string words;  // COMP_WORDS after the program, the last one under the cursor
    std::string reply;
  };
  const Case cases[] = {
      {"sh", "share"},
      {"''", "completion contacts delete fetch help send share"},
      {"contacts ''", "add list remove"},
      {"--json share --t", "--ttl"},
      {"share --file no", "notes.txt"},
      {"fetch x ''", ""},
      {"share --ttl ''", ""},
      // A value from the user's data comes back quoted, as one word that
      // runs nothing.
      {"send --to x", "x\\$\\(id\\)"},
      {"send --to bo", "bo\\ b"},
      // The line holds words as typed: their quoting is undone before
      // matching, and a list's items typed before stay quoted once.
      {"send --to 'bo\\ '", "bo\\ b"},
      {"send --to '\"bo '", "bo\\ b"},
      {"send --to 'bo\\ b,a'", "bo\\ b\\,amy bo\\ b\\,ann"},
      {"send '--to=\"bo b\",x'", "--to=bo\\ b\\,x\\$\\(id\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Sets up by hand what bash provides on a Tab press: the array starts with the program at
    // index 0, so the last word sits at the length minus one. The && chain lets a failing step
    // show in the exit status, and [*] joins the candidates on one line.
    const std::string code = "cd " + dir_.path() + " && source " + script + " && COMP_WORDS=(" + self_ + " " +
                             c.words + ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && __demo_complete && " +
                             "echo \"${COMPREPLY[*]}\"";
    const auto r = qiv::testing::Run({"/bin/bash", "-c", code}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.reply + "\n");
  }
}

TEST_F(CliShell, Zsh) {
  if (!Have("/usr/bin/zsh")) GTEST_SKIP() << "zsh not installed";
  const std::string script = Script("zsh");
  ASSERT_EQ(qiv::testing::Run({"/usr/bin/zsh", "-n", script}).status, 0);
  // The completion system's own functions are stubbed to show what the
  // script hands them.
  const std::string stubs =
      "_describe() { print -rl -- \"${(@P)4}\" \"opts: ${(j: :)@[5,-1]}\"; }; _files() { print FILES; }; ";
  struct Case {
    std::string words;
    std::string out;
  };
  // The _describe stub prints the array whose name it is given, one value:description per line,
  // then its further options; _files prints FILES. "fetch x" already has its one argument, so
  // neither function is called and nothing is printed.
  const Case cases[] = {
      {"contacts ''", "add:Add an alias\nlist:List aliases\nremove:Remove an alias\nopts: \n"},
      {"share --b", "--burn:delete after the first read\nopts: \n"},
      {"share ''", "FILES\n"},
      {"fetch x ''", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The stubs have to exist before _demo runs. zsh arrays start at 1, so CURRENT is the plain
    // word count, without the minus one that bash needs.
    const std::string code = stubs + "source " + script + "; words=(" + self_ + " " + c.words +
                             "); CURRENT=${#words}; _demo";
    const auto r = qiv::testing::Run({"/usr/bin/zsh", "-f", "-c", code}, env_);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(CliShell, Fish) {
  if (!Have("/usr/bin/fish")) GTEST_SKIP() << "fish not installed";
  const std::string script = Script("fish");
  ASSERT_EQ(qiv::testing::Run({"/usr/bin/fish", "--no-execute", script}).status, 0);
  qiv::testing::WriteFile(dir_ / "notes.txt", "");
  struct Case {
    std::string line;
    std::string out;
  };
  // A trailing space means that a new, empty word is being completed; without it the last word
  // itself is. After "fetch x " no file is offered either, although notes.txt is there.
  const Case cases[] = {
      {"demo contacts ", "add\tAdd an alias\nlist\tList aliases\nremove\tRemove an alias\n"},
      {"demo sh", "share\tUpload content\n"},
      {"demo share --t", "--ttl\ttime to live\n"},
      {"demo share no", "notes.txt\n"},
      {"demo fetch x ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // complete -C prints fish's completions for the given line, with a tab before each
    // description. The line stands in single quotes, so a case must not contain one.
    const std::string code = "cd " + dir_.path() + "; source " + script + "; complete -C '" + c.line + "'";
    const auto r = qiv::testing::Run({"/usr/bin/fish", "--no-config", "-c", code}, env_);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(CliComplete, ScriptsNameTheProgram) {
  for (Shell shell : {Shell::kBash, Shell::kZsh, Shell::kFish, Shell::kPowerShell}) {
    const std::string s = CompletionScript(shell, "my-tool");
    EXPECT_EQ(s.find("{{"), std::string::npos);
    EXPECT_NE(s.find("my-tool"), std::string::npos);
    EXPECT_NE(s.find("__complete"), std::string::npos);
    // Shell function names cannot carry the hyphen.
    if (shell != Shell::kPowerShell) {
      // The hyphen becomes an underscore: my-tool turns into _my_tool inside function names, while
      // the plain name must still occur in the script.
      EXPECT_NE(s.find("_my_tool"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qiv::cli
