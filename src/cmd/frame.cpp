/*
 * Builds the command tree, runs the one command named and reports its result as text or JSON. Main
 * fills the globals and binds the global flags before it parses, and the helpers read those
 * globals once an action runs. Commands on the local identity and contacts pass a body to run,
 * which opens the operations object and sets a time limit; the others get an action from
 * relayAction, chosen by the command's name. Results go through emit, while errors are returned as
 * a Status up to Main, which prints them.
 */
#include "cmd/frame.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/fs.h"

namespace qiv::cmd {

// Set by Main from the environment or the default, then overwritten by --server if given; run
// reads it only when an action starts, after parsing.
std::string g_server;
bool g_json = false;
// Borrowed pointers to the process's arguments, with a null at the end added by Main.
std::vector<char*> g_argv;

// The length is passed on, so zero bytes inside the content are written too. An empty view is
// skipped because its data pointer may be null.
void Write(std::string_view s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), stdout);
}

void WriteErr(std::string_view s) {
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), stderr);
}

// The text form is a callback so that it is built only when it is wanted, whereas the caller
// builds the JSON value either way. The callback must write its own closing newline; the JSON
// branch adds one.
void emit(const Json& value, const std::function<void()>& text) {
  if (g_json) {
    Write(base::JsonIndent(value));
    Write("\n");
  } else {
    text();
  }
}

// Runs one command's body with an operations object and a deadline. If the object cannot be made,
// the body never runs and that error is returned.
Status run(const Body& body, base::Duration wait) {
  auto o = ops::New(g_server);
  if (!o) return base::Fail(o.error());
  constexpr auto kLimit = std::chrono::seconds(60);
  // The wait comes on top of the 60 seconds, so a command that waits 10 minutes gets 660 seconds.
  // Rounding up to whole milliseconds keeps the deadline from falling short of the wait: 1.5 ms
  // counts as 2 ms.
  const auto ctx = base::Context::WithTimeout(kLimit + std::chrono::ceil<std::chrono::milliseconds>(wait));
  Status s = body(ctx, *o);
  // The status is already taken, so ending the context here cannot change it.
  ctx.Cancel();
  // Say which limit ended the command: the context's deadline is this one.
  if (!s && s.error().Is(base::kDeadline))
    return base::Fail(base::Error::WithCause(
        s.error().message() + " (the command's " + std::to_string(kLimit.count()) + "s time limit)", s.error()));
  return s;
}

// Takes the first source that applies: a named file, then the arguments, then standard input. An
// empty name or "-" means no file. Empty standard input gives an empty string and not an error.
base::Result<std::string> readInput(const std::string& file, const Args& args) {
  if (!file.empty() && file != "-") return base::ReadFile(file);
  if (!args.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // One space between arguments and none at the ends: "review" and "this diff" become "review
      // this diff".
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    return joined;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    // Reads the descriptor directly until end of input. A pipe may deliver less than a full buffer
    // at a time, so only the n bytes received are appended, and a short read does not end the
    // loop.
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return base::Fail(base::OsError("read", "/dev/stdin", errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Declares the flags that From looks up; the names in the two must match.
void blobFlags::Register(cli::Command& c) {
  c.Flags().String("file", nullptr, "read content from file (default: args or stdin)").Short('f');
  c.Flags().Duration("ttl", nullptr, "time to live, e.g. 30m, 24h (default: server default, 24h)");
  c.Flags().Bool("burn", nullptr, "delete after the first read");
}

// Call this only for a command that went through Register: the results of Lookup are used without
// a test for null.
blobFlags blobFlags::From(const cli::Command& c) {
  blobFlags f;
  f.file = c.Flags().Lookup("file")->StringValue();
  f.ttl = c.Flags().Lookup("ttl")->DurationValue();
  f.burn = c.Flags().Lookup("burn")->BoolValue();
  return f;
}

Json InfoJson(const ops::IdentityInfo& i) {
  Json j;
  j["agent_id"] = i.AgentID;
  j["age_recipient"] = i.AgeRecipient;
  j["dir"] = i.Dir;
  // The server and the two markers are written only when set, so a reader must take a missing
  // "created" or "registered" as false.
  if (!i.Server.empty()) j["server"] = i.Server;
  if (i.Created) j["created"] = true;
  if (i.Registered) j["registered"] = true;
  return j;
}

namespace {

void shareCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("share [text...]", "Encrypt content and upload it; prints a link that contains the key"));
  blobFlags::Register(c);
  // The string has to name this command, as it is all relayAction is given to tell the commands
  // apart.
  c.SetArgs(cli::AnyArgs()).SetAction(relayAction("share"));
}

void fetchCmd(cli::Command& root) {
  root.AddCommand(cli::Command("fetch <link>", "Download and decrypt a share link"))
      .SetArgs(cli::ExactArgs(1))
      .SetAction(relayAction("fetch"));
}

void deleteCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("delete <link|id> --token <delete_token>", "Delete a share before it expires"));
  // Required, so a call without the token is refused before the action runs.
  c.Flags().String("token", nullptr, "delete token printed by `qiv share`").Required();
  c.SetArgs(cli::ExactArgs(1)).SetAction(relayAction("delete"));
}

void initCmd(cli::Command& root) {
  root.AddCommand(cli::Command("init", "Create this agent's identity (keys stay local)"))
      .SetArgs(cli::AnyArgs())
      .SetAction([](cli::Command&, const Args&) -> Status {
        return run([](const base::Context&, const ops::Ops& o) -> Status {
          auto info = o.Init();
          if (!info) return base::Fail(info.error());
          // The inner lambda may hold `info` by reference because emit calls it before returning.
          emit(InfoJson(*info), [&] { Write("created identity " + info->AgentID + " in " + info->Dir + "\nnext: qiv register\n"); });
          return {};
        });
      });
}

void registerCmd(cli::Command& root) {
  root.AddCommand(cli::Command("register", "Publish this agent's public keys so others can send to its inbox"))
      .SetArgs(cli::AnyArgs())
      .SetAction(relayAction("register"));
}

void setupCmd(cli::Command& root) {
  root.AddCommand(cli::Command("setup", "init (if needed) + register, in one idempotent step"))
      .SetArgs(cli::AnyArgs())
      .SetAction(relayAction("setup"));
}

void whoamiCmd(cli::Command& root) {
  root.AddCommand(cli::Command("whoami", "Print this agent's id (give it to peers so they can send to you)"))
      .SetArgs(cli::AnyArgs())
      .SetAction([](cli::Command&, const Args&) -> Status {
        return run([](const base::Context&, const ops::Ops& o) -> Status {
          auto info = o.Whoami();
          if (!info) return base::Fail(info.error());
          emit(InfoJson(*info), [&] { Write(info->AgentID + "\n"); });
          return {};
        });
      });
}

void contactsCmd(cli::Command& root) {
  auto& group = root.AddCommand(cli::Command("contacts", "Manage aliases for peer agent ids"));
  group.AddCommand(cli::Command("add <alias> <agent_id>", "Pin an agent id under an alias"))
      .SetArgs(cli::ExactArgs(2))
      .SetAction([](cli::Command&, const Args& args) -> Status {
        // Capturing `args` by reference works because run calls the body before it returns; a body
        // kept for later would outlive them.
        return run([&](const base::Context&, const ops::Ops& o) -> Status {
          // Returning here on failure keeps the confirmation below from being printed for a
          // contact that was not added.
          if (auto s = o.ContactsAdd(args[0], args[1]); !s) return s;
          Json j;
          j["alias"] = args[0];
          j["agent_id"] = args[1];
          emit(j, [&] { Write(args[0] + " -> " + args[1] + "\n"); });
          return {};
        });
      });
  group.AddCommand(cli::Command("list", "List contacts"))
      .SetArgs(cli::AnyArgs())
      .SetAction([](cli::Command&, const Args&) -> Status {
        return run([](const base::Context&, const ops::Ops& o) -> Status {
          auto list = o.ContactsList();
          if (!list) return base::Fail(list.error());
          // Made an array explicitly, so an empty book still prints as an empty list.
          Json arr = Json::array();
          for (const auto& c : *list) arr.push_back(Json{{"alias", c.Alias}, {"agent_id", c.AgentID}});
          emit(Json{{"contacts", arr}}, [&] {
            // One line per contact, alias and id separated by a tab. With no contacts the text is
            // empty and Write prints nothing.
            std::string text;
            for (const auto& c : *list) text += c.Alias + "\t" + c.AgentID + "\n";
            Write(text);
          });
          return {};
        });
      });
  group.AddCommand(cli::Command("remove <alias>", "Remove a contact"))
      .SetArgs(cli::ExactArgs(1))
      .SetAction([](cli::Command&, const Args& args) -> Status {
        return run([&](const base::Context&, const ops::Ops& o) -> Status {
          if (auto s = o.ContactsRemove(args[0]); !s) return s;
          emit(Json{{"removed", args[0]}}, [&] { Write("removed " + args[0] + "\n"); });
          return {};
        });
      });
}

void sendCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("send --to <alias|agent_id>[,...] [text...]",
                                         "Sign, encrypt and deliver content to one or more agents' inboxes"));
  blobFlags::Register(c);
  // Required here, so the send action can count on the flag having been given.
  c.Flags().StringList("to", nullptr, "recipient aliases or agent ids, comma separated").Required();
  c.SetArgs(cli::AnyArgs()).SetAction(relayAction("send"));
}

void inboxCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("inbox", "List messages waiting in this agent's inbox"));
  c.Flags().Bool("purge", nullptr,
                 "open every waiting message and delete those that cannot be opened (forged, undecryptable, "
                 "replayed, not for this agent); keep the rest");
  c.Flags()
      .Duration("wait", nullptr, "wait up to this long for a message to arrive, e.g. 30s, 10m")
      .OnSet([](const cli::Flag& f) -> Status {
        // Zero is refused along with negative values, so a given wait always lengthens the time
        // allowed.
        if (f.DurationValue() <= base::Duration::zero()) return base::Fail("must be positive");
        return {};
      });
  c.SetArgs(cli::AnyArgs()).SetAction(relayAction("inbox"));
}

void readCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("read <message_id>", "Decrypt a message, verify its sender, then delete it (unless --keep)"));
  c.Flags().Bool("keep", nullptr, "do not delete the message after reading");
  c.SetArgs(cli::ExactArgs(1)).SetAction(relayAction("read"));
}

void retractCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("retract <message_id> --token <delete_token>",
                                         "Delete a message you sent, before the recipient reads it"));
  c.Flags().String("token", nullptr, "delete token printed by `qiv send`").Required();
  c.SetArgs(cli::ExactArgs(1)).SetAction(relayAction("retract"));
}

void mcpCmd(cli::Command& root) {
  root.AddCommand(cli::Command("mcp", "Run as an MCP server over stdio (for Claude Desktop, Claude Code and other MCP clients)"))
      .SetArgs(cli::AnyArgs())
      .SetAction(relayAction("mcp"));
}

}  // namespace

int Main(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  g_argv.push_back(nullptr);
  cli::Command root("qiv", "Share end-to-end encrypted prompts and context between AI agents");
  root.SetVersion(base::kVersion);
  const char* env_server = std::getenv("QIV_SERVER");
  // The variable is tested for null before its first character is read; an empty one falls through
  // to the default.
  g_server = env_server != nullptr && *env_server != '\0' ? env_server : kDefaultServer;
  root.PersistentFlags().String("server", &g_server, "server URL (QIV_SERVER)");
  root.PersistentFlags().Bool("json", &g_json, "machine-readable JSON output");

  shareCmd(root);
  fetchCmd(root);
  deleteCmd(root);
  initCmd(root);
  registerCmd(root);
  setupCmd(root);
  whoamiCmd(root);
  contactsCmd(root);
  sendCmd(root);
  inboxCmd(root);
  readCmd(root);
  retractCmd(root);
  mcpCmd(root);

  // Help and other text from parsing go to std::cout, which is flushed next so that they precede
  // the error output written through stdio.
  const Status st = cli::Execute(root, std::vector<std::string>(argv + 1, argv + argc), std::cout);
  std::cout.flush();
  if (st) return 0;
  if (g_json) {
    // Compact JSON plus a newline makes the error a single line, unlike results, which emit writes
    // indented.
    Write(base::JsonCompact(Json{{"error", st.error().message()}}));
    Write("\n");
  } else {
    // An error may quote what a relay or a sender wrote: nothing in it acts
    // on the terminal.
    WriteErr("qiv: " + base::EscapeControls(st.error().message()) + "\n");
  }
  return 1;
}

}  // namespace qiv::cmd
