// The qiv binary from the outside: output texts, JSON shapes, exit
// statuses and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/test_support.h"

namespace qiv {
namespace {

using testing::ReadFileOrEmpty;
using testing::RunResult;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so tests share no identity or contacts. The home
// path lies inside the temporary directory but is not created here: several tests rely on it being
// absent at first. It must stay declared after tmp, whose value its initializer uses.
class Cli : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  RunResult Qiv(std::vector<std::string> args, const std::string& in = "",
                std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), testing::BinPath("qiv"));
    // emplace leaves an existing key alone, so a test that passes its own QIV_HOME or QIV_SERVER
    // in env overrides these defaults.
    env.emplace("QIV_HOME", home);
    env.emplace("QIV_SERVER", "\x01unset");
    return testing::Run(args, env, in);
  }
  // Every file under the identity directory with its bytes.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    // Iterating a missing directory would throw. An empty map instead lets a test compare states
    // before anything has created the directory.
    if (!testing::Exists(home)) return files;
    for (const auto& e : std::filesystem::directory_iterator(home)) files[e.path().filename()] = ReadFileOrEmpty(e.path());
    return files;
  }
};

TEST_F(Cli, HelpAndVersion) {
  // A group without a subcommand, or with one that resembles nothing it has, prints help and
  // succeeds. ParserErrors covers the near miss, which also writes to standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}, {"contacts"}, {"contacts", "nope"}}) {
    auto r = Qiv(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto v = Qiv({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "qiv version 0.1.0\n");
}

// The candidates a program's completion offers after `words`: its own
// flag table and subcommands, one per line before the directive.
std::vector<std::string> Candidates(const std::string& program, std::vector<std::string> words) {
  // The last word is the one being completed, so the caller picks the kind of answer: an empty
  // word asks for subcommands, "--" asks for flags.
  words.insert(words.begin(), {testing::BinPath(program), "__complete"});
  const auto r = testing::Run(words);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    // Without a final newline find returns npos, and min turns that into the end of the text. The
    // last line is then still taken, and pos moves past the end and stops the loop.
    const std::size_t end = std::min(r.out.find('\n', pos), r.out.size());
    const std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with(":")) continue;
    // Any description after a tab is cut off. With no tab, npos keeps the whole line, so
    // "bea\nbob\n:4\n" yields bea and bob.
    out.push_back(line.substr(0, line.find('\t')));
  }
  return out;
}

// Takes the words by value, so the caller's path stays as it was: contacts plus add gives a new
// path of two words.
std::vector<std::string> Plus(std::vector<std::string> words, const std::string& word) {
  words.push_back(word);
  return words;
}

// Every flag of every command, as its flag table has it, is named in that
// command's --help, for both programs.
TEST(Help, NamesEveryFlag) {
  int checked = 0;
  for (const std::string program : {"qiv", "qiv-relay"}) {
    // The walk starts from the empty path, the program itself, and pushes each subcommand it
    // discovers, so a new command is covered without being listed here.
    std::vector<std::vector<std::string>> todo{{}};
    while (!todo.empty()) {
      const std::vector<std::string> path = todo.back();
      todo.pop_back();
      // Whatever completes an empty word is taken for a subcommand. A command that offered
      // argument values here would have them walked as commands too.
      for (const std::string& sub : Candidates(program, Plus(path, ""))) {
        if (sub != "help") todo.push_back(Plus(path, sub));
      }
      std::vector<std::string> argv{testing::BinPath(program)};
      argv.insert(argv.end(), path.begin(), path.end());
      argv.push_back("--help");
      // The variable holds text that is not a number, and help must still exit with 0.
      const auto help = testing::Run(argv, {{"QIV_RELAY_MAX_INBOX", "not checked for help"}});
      const std::string where = program + " " + ::testing::PrintToString(path);
      ASSERT_EQ(help.status, 0) << where << ": " << help.err;
      const std::vector<std::string> flags = Candidates(program, Plus(path, "--"));
      EXPECT_FALSE(flags.empty()) << where;
      for (const std::string& flag : flags) {
        ASSERT_TRUE(flag.starts_with("--")) << flag;
        // The space after the name matters: without it, a missing --to would be found inside
        // --token.
        EXPECT_NE(help.out.find(flag + " "), std::string::npos) << flag << " of " << where << " in\n" << help.out;
        ++checked;
      }
    }
  }
  // qiv-relay alone has more than twenty.
  EXPECT_GT(checked, 60);
}

// A command that needs no identity does not look for its directory: where
// none can be found, fetch fails only on the relay it cannot reach.
TEST_F(Cli, OnlyCommandsThatNeedAnIdentityLookForIt) {
  const std::map<std::string, std::string> env{{"QIV_HOME", "\x01unset"}, {"XDG_CONFIG_HOME", "relative"}};
  // This half proves that the environment really makes the directory lookup fail. Without it, the
  // fetch half could pass merely because a directory was found.
  const auto who = Qiv({"whoami"}, "", env);
  EXPECT_EQ(who.status, 1);
  EXPECT_EQ(who.err, "qiv: path in $XDG_CONFIG_HOME is relative\n");
  const auto fetch = Qiv({"fetch", "http://127.0.0.1:9/s/x#AGE-SECRET-KEY-1RRXLYCJZL0ES03NAHKW7N6SXX30HCPW9NP0U6FZDPFY6KHWJPV2Q44EE8T"},
                         "", env);
  EXPECT_EQ(fetch.status, 1);
  EXPECT_TRUE(fetch.err.starts_with("qiv: ")) << fetch.err;
  // Only the prefix and the absence of the variable's name are checked, which leaves the wording
  // of the connection error free.
  EXPECT_EQ(fetch.err.find("XDG_CONFIG_HOME"), std::string::npos) << fetch.err;
}

TEST_F(Cli, InitAndWhoami) {
  auto none = Qiv({"whoami"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "qiv: no identity found: run `qiv init` first\n");
  auto none_json = Qiv({"whoami", "--json"});
  // With --json an error goes to standard output as one compact line and standard error stays
  // empty. Successful results are indented by two spaces instead.
  EXPECT_EQ(none_json.out, "{\"error\":\"no identity found: run `qiv init` first\"}\n");
  EXPECT_EQ(none_json.err, "");

  auto init = Qiv({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  std::smatch m;
  // regex_match must cover the whole output, so an extra line fails. The dot does not match a
  // newline, which keeps the second group to the directory alone. The groups point into init.out,
  // which has to outlive m.
  ASSERT_TRUE(std::regex_match(init.out, m, std::regex("created identity ([a-z2-7]{26}) in (.*)\nnext: qiv register\n")))
      << init.out;
  EXPECT_EQ(m[2], home);
  const std::string id = m[1];
  // Owner-only modes: nobody else may list the directory or read the identity file.
  EXPECT_EQ(testing::FileMode(home), 0700);
  EXPECT_EQ(testing::FileMode(home + "/identity.json"), 0600);

  auto who = Qiv({"whoami"});
  EXPECT_EQ(who.out, id + "\n");
  // The flag stands before the subcommand here and after it above; both places must work.
  auto who_json = Qiv({"--json", "whoami"});
  auto j = base::JsonParse(who_json.out);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // Comparing vectors checks the order as well as the names. agent_id before age_recipient is not
  // alphabetical, so this relies on a JSON type that keeps the order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "age_recipient", "dir"}));
  EXPECT_EQ((*j)["agent_id"], id);
  EXPECT_TRUE(who_json.out.starts_with("{\n  \"agent_id\": \""));

  // A second init must not replace the identity. The byte-for-byte snapshot shows that the refused
  // command touched no file, and whoami then still gives the first id.
  const auto before = Snapshot();
  auto again = Qiv({"init", "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "{\"error\":\"identity already exists at " + home + "/identity.json\"}\n");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Qiv({"whoami"}).out, id + "\n");
}

TEST_F(Cli, InitJsonKeys) {
  auto r = Qiv({"init", "--json"});
  ASSERT_EQ(r.status, 0);
  auto j = base::JsonParse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // The same three keys as whoami, in the same order, with created added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "age_recipient", "dir", "created"}));
  EXPECT_EQ((*j)["created"], true);
}

TEST_F(Cli, RelativeHomeShownAsGiven) {
  auto r = testing::Run({testing::BinPath("qiv"), "init"}, {{"QIV_HOME", "./rel//h"}}, "");
  // Run from the test's working directory; clean up what it made.
  ASSERT_EQ(r.status, 0) << r.err;
  // The path is printed exactly as given, with the leading "./" and the doubled slash, not
  // normalized to rel/h.
  EXPECT_NE(r.out.find(" in ./rel//h\n"), std::string::npos);
  std::filesystem::remove_all("rel");
}

TEST_F(Cli, ParserErrors) {
  // err holds the message without the "qiv: " prefix or final newline, so one string serves both
  // the text check and the JSON check.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"fetch"}, "accepts 1 arg(s), received 0"},
      {{"fetch", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"delete", "x"}, "no delete token is stored on this machine for share x: pass --token"},
      {{"delete"}, "accepts 1 arg(s), received 0"},
      {{"send", "hi"}, "required flag(s) \"to\" not set"},
      {{"bogus"}, "unknown command \"bogus\" for \"qiv\""},
      {{"whoami", "--nope"}, "unknown flag: --nope"},
      {{"whoami", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"share", "--ttl"}, "flag needs an argument: --ttl"},
      {{"share", "--ttl", "soon"}, "invalid argument \"soon\" for \"--ttl\" flag: invalid duration \"soon\""},
      {{"share", "-f", "/no/such/file"}, "open /no/such/file: no such file or directory"},
      {{"contacts", "add", "x"}, "accepts 2 arg(s), received 1"},
  };
  for (const auto& c : cases) {
    auto r = Qiv(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_TRUE(r.err.starts_with("qiv: " + c.err + "\n") || r.err == "qiv: " + c.err + "\n") << r.err;
    // The same error as JSON, with --json right after the subcommand.
    auto args = c.args;
    // The position matters: {"share", "--ttl"} becomes {"share", "--json", "--ttl"}. Appended at
    // the end, --json would be taken as the value of --ttl and the expected error would not occur.
    args.insert(args.begin() + 1, "--json");
    auto rj = Qiv(args);
    EXPECT_EQ(rj.status, 1);
    EXPECT_EQ(rj.err, "");
    auto j = base::JsonParse(rj.out);
    ASSERT_TRUE(j) << rj.out;
    EXPECT_EQ((*j)["error"], c.err);
    EXPECT_TRUE(rj.out.ends_with("}\n"));
  }
  // Suggestions follow the unknown-command text, in JSON too.
  EXPECT_NE(Qiv({"whoamii"}).err.find("Did you mean this?\n\twhoami"), std::string::npos);
  // Unlike a flag error, an unknown command is reported as JSON even when --json comes after the
  // mistake.
  for (const auto& args : {std::vector<std::string>{"--json", "whoamii"}, std::vector<std::string>{"whoamii", "--json"}}) {
    const auto typo = Qiv(args);
    EXPECT_EQ(typo.status, 1);
    EXPECT_EQ(typo.out, "{\"error\":\"unknown command \\\"whoamii\\\" for \\\"qiv\\\"\\n\\nDid you mean this?\\n\\twhoami\\n\"}\n");
    EXPECT_EQ(typo.err, "");
  }
  // A group's near miss: its help, as before, and the suggestion on
  // standard error.
  const auto group = Qiv({"contacts", "ad"});
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out, Qiv({"contacts", "--help"}).out);
  EXPECT_EQ(group.err, "qiv: unknown command \"ad\" for \"qiv contacts\"\n\nDid you mean this?\n\tadd\n");
  // A flag error before --json is reported as text.
  auto r = Qiv({"whoami", "--bad", "--json"});
  EXPECT_EQ(r.err, "qiv: unknown flag: --bad\n");
  // None of the failed commands above, nor the help runs, may leave a file in the identity
  // directory.
  EXPECT_EQ(Snapshot().size(), 0u);
}

TEST_F(Cli, Contacts) {
  const std::string id = "abcdefghijklmnopqrstuvwxyz";
  // Both ids have the accepted shape, 26 characters from a-z and 2-7. This one differs from the
  // first so that pinning it to a taken alias is a conflict.
  const std::string id2 = "234567234567234567234567ab";
  EXPECT_EQ(Qiv({"contacts", "list"}).out, "");
  EXPECT_EQ(Qiv({"contacts", "list", "--json"}).out, "{\n  \"contacts\": []\n}\n");
  for (const std::string alias : {"zed", "amy", "Bob"}) {
    auto r = Qiv({"contacts", "add", alias, id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, alias + " -> " + id + "\n");
  }
  EXPECT_EQ(testing::FileMode(home + "/contacts.json"), 0600);
  EXPECT_EQ(Qiv({"contacts", "add", "zed", id}).status, 0);  // same pin again
  // Aliases are listed in byte order, not in the order they were added: "B" is 0x42 and "a" is
  // 0x61, so Bob precedes amy. Pinning zed again to the same id adds no second line.
  EXPECT_EQ(Qiv({"contacts", "list"}).out, "Bob\t" + id + "\namy\t" + id + "\nzed\t" + id + "\n");

  const auto before = Snapshot();
  // Each case breaks one rule, except the third, where alias and id are both bad: its message
  // shows that the id is checked first. The second id fails for its capitals, the third for having
  // 25 characters. The last case shows that unprintable and non-UTF-8 bytes appear escaped in the
  // message.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"add", "zed", id2}, "alias \"zed\" already pinned to " + id + "; remove it first"},
      {{"add", "x", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\" is not a valid agent id"},
      {{"add", id2, id.substr(1)}, "\"" + id.substr(1) + "\" is not a valid agent id"},
      {{"add", id2, id}, "alias must be non-empty and must not look like an agent id"},
      {{"add", "", id}, "alias must be non-empty and must not look like an agent id"},
      {{"remove", "nobody"}, "no contact \"nobody\""},
      {{"add", "x", "a\"b\\c\x01\xff"}, "\"a\\\"b\\\\c\\x01\\xff\" is not a valid agent id"},
  };
  for (const auto& c : bad) {
    auto args = c.args;
    args.insert(args.begin(), "contacts");
    auto r = Qiv(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qiv: " + c.err + "\n");
  }
  EXPECT_EQ(Snapshot(), before);

  // Hostile aliases are stored and shown byte for byte.
  const std::string odd = "q\"uote\\ <&> \xC3\xA9\t";
  ASSERT_EQ(Qiv({"contacts", "add", odd, id2}).status, 0);
  auto listed = Qiv({"contacts", "list", "--json"});
  auto j = base::JsonParse(listed.out);
  ASSERT_TRUE(j);
  bool found = false;
  // The comparison uses the parsed value, so it holds whatever escapes the listing uses.
  for (const auto& c : (*j)["contacts"]) found |= c["alias"] == odd;
  EXPECT_TRUE(found) << listed.out;
  EXPECT_NE(listed.out.find("\\u003c\\u0026\\u003e"), std::string::npos);

  auto rm = Qiv({"contacts", "remove", odd, "--json"});
  // The expected text is built with the project's own encoder, so quotes, backslash and tab need
  // not be escaped by hand here.
  EXPECT_EQ(rm.out, "{\n  \"removed\": " + base::JsonCompact(base::Json(odd)) + "\n}\n");
  for (const std::string alias : {"zed", "amy"}) EXPECT_EQ(Qiv({"contacts", "remove", alias}).out, "removed " + alias + "\n");
  ASSERT_EQ(Qiv({"contacts", "remove", "Bob"}).status, 0);
  // Removing the last contact leaves a file with an empty object; the file itself is not deleted.
  EXPECT_EQ(ReadFileOrEmpty(home + "/contacts.json"), "{}");
}

TEST_F(Cli, DamagedFilesChangeNothing) {
  std::filesystem::create_directories(home);
  // The contents range from well-formed JSON of the wrong shape to a cut-off object and an empty
  // file, and the commands include both readers and writers.
  const struct {
    std::string file, body;
    std::vector<std::string> args;
  } cases[] = {
      {"contacts.json", "[1,2]", {"contacts", "add", "a", "abcdefghijklmnopqrstuvwxyz"}},
      {"contacts.json", "{\"a\": 5}", {"contacts", "list"}},
      {"contacts.json", "{", {"contacts", "remove", "a"}},
      {"identity.json", "{\"sign_seed\": 1}", {"whoami"}},
      {"identity.json", "", {"whoami"}},
  };
  for (const auto& c : cases) {
    // Starting from an empty directory leaves the damaged file as the only one, so a file from an
    // earlier case cannot affect the result.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    testing::WriteFile(home + "/" + c.file, c.body);
    const auto before = Snapshot();
    auto r = Qiv(c.args);
    EXPECT_EQ(r.status, 1) << c.body;
    // One newline means the whole error fits on a single line, whatever the damage was.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("qiv: ")) << r.err;
    auto after = Snapshot();
    // A contacts command may leave its lock file behind, which is allowed. Erasing a name that is
    // absent does nothing.
    after.erase("contacts.json.lock");
    EXPECT_EQ(after, before) << c.body;
  }
  // A file holding null counts as having no contacts, so both listing and adding work. The empty
  // identity.json of the last case is still there, which shows that these commands do not need a
  // readable identity.
  testing::WriteFile(home + "/contacts.json", "null");
  EXPECT_EQ(Qiv({"contacts", "list"}).status, 0);
  ASSERT_EQ(Qiv({"contacts", "add", "a", "abcdefghijklmnopqrstuvwxyz"}).status, 0);
  EXPECT_EQ(Qiv({"contacts", "list"}).out, "a\tabcdefghijklmnopqrstuvwxyz\n");
}

TEST_F(Cli, ConcurrentContactAddsAllSurvive) {
  // Each thread starts its own process, and all of them change the same contacts.json. If two read
  // the file before either wrote it, the later write would drop the other's contact, so the read
  // and write must happen as one step between processes.
  constexpr int kProcs = 24;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // The lambda takes i by value because the loop goes on changing it. The counter is shared by
  // reference and therefore atomic.
  for (int i = 0; i < kProcs; ++i)
    threads.emplace_back([&, i] {
      if (Qiv({"contacts", "add", "peer" + std::to_string(i), "abcdefghijklmnopqrstuvwxyz"}).status != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto out = Qiv({"contacts", "list"}).out;
  // The listing has one line per contact, so a lost add shows up as fewer than 24 newlines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kProcs);
}

TEST_F(Cli, InputSources) {
  // The relay commands are not wired yet, but their input rules already
  // hold: a missing file fails before anything else.
  auto r = Qiv({"share", "--file", tmp / "missing.txt", "words"});
  // The / binds tighter than +, so the path is joined first and the message is built around it.
  EXPECT_EQ(r.err, "qiv: open " + tmp / "missing.txt" + ": no such file or directory\n");
}

// Each command's help shows examples of it and the environment it reads:
// QIV_HOME only where the identity directory is used, QIV_SERVER only where
// the configured relay is (fetch takes its relay from the link).
TEST(Help, ExamplesAndEnvironment) {
  // The leading spaces and the space after the name belong to the match: together with the newline
  // added below, they accept a variable only at the start of its own entry.
  const std::string home = "  QIV_HOME ", server = "  QIV_SERVER ", tls = "  SSL_CERT_FILE, SSL_CERT_DIR ";
  const struct {
    std::vector<std::string> path;
    std::vector<std::string> env;
  } cases[] = {
      {{"share"}, {server, tls}},
      {{"fetch"}, {tls}},
      {{"delete"}, {server, tls}},
      {{"init"}, {home}},
      {{"register"}, {home, server, tls}},
      {{"setup"}, {home, server, tls}},
      {{"whoami"}, {home}},
      {{"contacts", "add"}, {home}},
      {{"contacts", "list"}, {home}},
      {{"contacts", "remove"}, {home}},
      {{"send"}, {home, server, tls}},
      {{"inbox"}, {home, server, tls}},
      {{"read"}, {home, server, tls}},
      {{"retract"}, {server, tls}},
      {{"mcp"}, {home, server, tls}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testing::BinPath("qiv")};
    argv.insert(argv.end(), c.path.begin(), c.path.end());
    argv.push_back("--help");
    const auto r = testing::Run(argv);
    const std::string where = ::testing::PrintToString(c.path);
    ASSERT_EQ(r.status, 0) << where;
    std::string first = "qiv";
    for (const auto& w : c.path) first += " " + w;
    const auto examples_at = r.out.find("\nExamples:\n  ");
    ASSERT_NE(examples_at, std::string::npos) << where << "\n" << r.out;
    // The search stops at the first blank line after the heading, so a mention of the command
    // elsewhere in the help does not count. If no blank line follows, substr runs to the end of
    // the text.
    EXPECT_NE(r.out.substr(examples_at, r.out.find("\n\n", examples_at + 1) - examples_at).find(first),
              std::string::npos)
        << where << "\n" << r.out;
    const auto env_at = r.out.find("\nEnvironment:\n");
    ASSERT_NE(env_at, std::string::npos) << where << "\n" << r.out;
    const std::string env = r.out.substr(env_at);
    for (const std::string& var : {home, server, tls}) {
      const bool listed = std::find(c.env.begin(), c.env.end(), var) != c.env.end();
      // The check works both ways: a variable missing from the help fails, and so does one shown
      // for a command that should not list it. fetch, for instance, must show the certificate
      // variables but neither QIV_HOME nor QIV_SERVER.
      EXPECT_EQ(env.find("\n" + var) != std::string::npos, listed) << where << " " << var << "\n" << env;
    }
  }
  const auto root = testing::Run({testing::BinPath("qiv"), "--help"});
  EXPECT_NE(root.out.find("\nEnvironment:\n  QIV_HOME "), std::string::npos) << root.out;
}

// What `qiv mcp --help` says MCP clients show is what the server announces.
TEST(Help, McpNamesTheServerAsClientsShowIt) {
  // The adjacent literals join into one line, because MCP over standard input separates messages
  // by newlines. The raw strings must therefore contain no line break of their own.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})"
      "\n";
  const auto served = testing::Run({testing::BinPath("qiv"), "mcp"}, {{"QIV_HOME", "\x01unset"}}, init);
  // The input ends after this one request, and the server must then exit normally by itself.
  ASSERT_EQ(served.status, 0) << served.err;
  auto answer = base::JsonParse(served.out.substr(0, served.out.find('\n')));
  ASSERT_TRUE(answer) << served.out;
  const std::string name = (*answer)["result"]["serverInfo"]["name"], title = (*answer)["result"]["serverInfo"]["title"];
  EXPECT_EQ(served.err, "");  // standard input is not a terminal: nothing said
  const auto help = testing::Run({testing::BinPath("qiv"), "mcp", "--help"});
  // The expected text includes the line break between "the" and "server", so wrapping this
  // paragraph of the help differently fails the test.
  EXPECT_NE(help.out.find("Clients list the\nserver as \"" + title + "\" (its serverInfo name is \"" + name + "\")."),
            std::string::npos)
      << help.out;
}

// Started by hand, `qiv mcp` says on standard error what it waits for;
// standard output, the protocol's, stays empty.
TEST(Mcp, SaysItWaitsWhenStartedFromATerminal) {
  const std::string note =
      "qiv mcp: waiting for an MCP client on standard input (MCP clients start this command themselves; "
      "Ctrl-D ends it)\n";
  // Input and standard error are a terminal while standard output is captured apart. This lets the
  // test see the note in r.tty and also prove that none of it reached the protocol stream.
  const auto r = testing::RunWithTerminal({testing::BinPath("qiv"), "mcp"}, {}, {.in = true, .out = false, .err = true},
                                          note, 30);
  EXPECT_EQ(r.tty, note);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Cli, CompletionScripts) {
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    auto r = Qiv({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    // Each script has to call back into the binary through __complete, which is what keeps its
    // candidates in step with the commands.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
  auto c = Qiv({"__complete", "con"});
  EXPECT_NE(c.out.find("contacts"), std::string::npos);
  auto f = Qiv({"__complete", "share", "--t"});
  EXPECT_NE(f.out.find("--ttl"), std::string::npos);

  // --to offers the contacts' aliases, read when asked; one that would act
  // on the terminal is left out.
  EXPECT_EQ(Qiv({"__complete", "send", "--to", ""}).out, ":4\n");
  // The last alias also starts with "b", so the next check would list it if aliases with control
  // characters were not left out.
  for (const std::string alias : {"bob", "bea", "carol", "b\x1b]0;x\x07"})
    ASSERT_EQ(Qiv({"contacts", "add", alias, "abcdefghijklmnopqrstuvwxyz"}).status, 0);
  // bea comes before bob although it was added later. carol does not match the prefix.
  EXPECT_EQ(Qiv({"__complete", "send", "--to", "b"}).out, "bea\nbob\n:4\n");
  // In a comma-separated list only the part after the last comma is completed. The earlier names
  // are repeated in the candidate, since it replaces the whole word: "bob,c" becomes "bob,carol".
  EXPECT_EQ(Qiv({"__complete", "send", "--to", "bob,c"}).out, "bob,carol\n:4\n");
}

}  // namespace
}  // namespace qiv
