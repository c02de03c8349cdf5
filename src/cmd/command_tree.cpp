/*
 * Builds the command tree, runs the command line through it once and turns the result into output
 * and an exit status. Each helper hangs one command on the root with its flags, help text,
 * argument rule and action; actions that need the relay come from the function the calling program
 * passes in, the others from LocalAction. Main fills the record behind Globals() before it parses,
 * because the global flags write into that record and the alias completion reads the server from
 * it. Errors travel back as a Status, through cli::Execute, to the end of Main, which is where
 * this code prints them.
 */
#include "cmd/command_tree.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/run.h"

namespace qiv::cmd {
namespace {

// The environment each kind of command reads, as help lists it.
void identityEnv(cli::Command& c) {
  c.AddEnv("QIV_HOME", "identity directory (default: $XDG_CONFIG_HOME/qiv, else ~/.config/qiv)");
}
// The default is spliced in from kDefaultServer, the same constant Main falls back to, so the help
// text follows when the constant changes.
void serverEnv(cli::Command& c) {
  c.AddEnv("QIV_SERVER", std::string("relay URL when --server is not given (default: ") + kDefaultServer + ")");
}
void networkEnv(cli::Command& c) {
  c.AddEnv("SSL_CERT_FILE, SSL_CERT_DIR", "certificate roots for https relays (default: the system's)");
  c.AddEnv("https_proxy, http_proxy, no_proxy", "proxies, as curl reads them");
}

// The output file of the commands that write content someone sent.
void outputFlag(cli::Command& c) {
  // The null pointer means no variable is bound, unlike --server and --json in Main; the value
  // stays in the flag, to be looked up by name. Renaming a flag here therefore means changing the
  // code that looks it up as well.
  c.Flags()
      .String("output", nullptr, "write the content to this file (mode 0600; written whole or not at all)")
      .Short('o');
}

// The aliases of the contacts book, for completing --to; none where the
// book cannot be read.
std::vector<std::string> contactAliases() {
  // Failure is deliberately silent: if the list cannot be had, the result is an empty vector and
  // completion offers nothing. sendCmd hands over the function itself, so the book is read when
  // completion asks for it and not each time the tree is built, and Globals().Server is read at
  // that moment too.
  std::vector<std::string> out;
  auto list = ops::New(Globals().Server).ContactsList();
  if (list) {
    for (const auto& c : *list) out.push_back(c.Alias);
  }
  return out;
}

// The helpers below share one pattern. AddCommand returns a reference to the node it added, and
// `auto&` keeps it one: flags, help and action set through `c` land in the tree.
void shareCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("share [text...]", "Encrypt content and upload it; prints a link that contains the key"));
  BlobFlags::Register(c);
  c.SetExample("  qiv share -f notes.md --ttl 2h\n  git diff | qiv share --burn");
  serverEnv(c);
  networkEnv(c);
  // net is called now, while the tree is being built, and returns the action to keep in the node;
  // that action runs later, from cli::Execute, if the command line names this command.
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kShare));
}

// Neither the identity directory nor QIV_SERVER is listed in this command's help: as the example
// shows, the link itself carries both the relay's address and the key.
void fetchCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("fetch <link>", "Download and decrypt a share link"));
  outputFlag(c);
  c.SetLong("Download and decrypt a share link\n\n"
            "The content goes to standard output exactly as shared. Content that is not UTF-8 text\n"
            "is not written to a terminal, nor into --json output: give -o FILE or a pipe.");
  c.SetExample("  qiv fetch 'http://127.0.0.1:8080/s/<id>#AGE-SECRET-KEY-1...' > notes.md\n"
               "  qiv fetch -o report.pdf \"$LINK\"");
  networkEnv(c);
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kFetch));
}

void deleteCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("delete <link|id> --token <delete_token>", "Delete a share before it expires"));
  // Not marked as required although the usage line shows it, because leaving it out is a valid
  // call that falls back to the kept token.
  c.Flags().String("token", nullptr, "delete token printed by `qiv share`");
  c.SetLong("Delete a share before it expires\n\n"
            "Without --token, the token kept on this machine when `qiv share` made the share is used.");
  c.SetExample("  qiv delete \"$LINK\" --token <delete_token>");
  // A bare id, unlike a link, names no relay, so the server setting matters here.
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kDelete));
}

void initCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("init", "Create this agent's identity (keys stay local)"));
  c.SetExample("  qiv init\n  QIV_HOME=~/agents/reviewer qiv init");
  identityEnv(c);
  // Local commands take their action from LocalAction, so this helper needs no `net` parameter,
  // and its help lists no server or proxy variables.
  c.SetArgs(cli::AnyArgs()).SetAction(LocalAction(LocalCommand::kInit));
}

void registerCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("register", "Publish this agent's public keys so others can send to its inbox"));
  c.SetExample("  qiv register\n  qiv register --server https://relay.example.com/qiv");
  identityEnv(c);
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kRegister));
}

// Lists the variables of both halves of its work: the identity directory for init, the server and
// network ones for register.
void setupCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("setup", "init (if needed) + register, in one idempotent step"));
  c.SetExample("  qiv setup\n  QIV_HOME=~/agents/reviewer QIV_SERVER=https://relay.example.com/qiv qiv setup");
  identityEnv(c);
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kSetup));
}

void whoamiCmd(cli::Command& root) {
  auto& c = root.AddCommand(cli::Command("whoami", "Print this agent's id (give it to peers so they can send to you)"));
  c.SetExample("  qiv whoami\n  qiv --json whoami");
  identityEnv(c);
  c.SetArgs(cli::AnyArgs()).SetAction(LocalAction(LocalCommand::kWhoami));
}

// The group node gets no action or argument rule of its own; the work hangs on its three children,
// which are added to `group` and not to `root`.
void contactsCmd(cli::Command& root) {
  auto& group = root.AddCommand(cli::Command("contacts", "Manage aliases for peer agent ids"));
  identityEnv(group);
  auto& add = group.AddCommand(cli::Command("add <alias> <agent_id>", "Pin an agent id under an alias"));
  add.SetExample("  qiv contacts add bob <bob's agent id>\n  qiv send --to bob \"hello\"");
  // Repeated on each child as well as on the group, so each command's own node carries the entry.
  identityEnv(add);
  add.SetArgs(cli::ExactArgs(2)).SetAction(LocalAction(LocalCommand::kContactsAdd));
  auto& list = group.AddCommand(cli::Command("list", "List contacts"));
  list.SetExample("  qiv contacts list\n  qiv --json contacts list");
  identityEnv(list);
  list.SetArgs(cli::AnyArgs()).SetAction(LocalAction(LocalCommand::kContactsList));
  auto& remove = group.AddCommand(cli::Command("remove <alias>", "Remove a contact"));
  remove.SetExample("  qiv contacts remove bob");
  identityEnv(remove);
  remove.SetArgs(cli::ExactArgs(1)).SetAction(LocalAction(LocalCommand::kContactsRemove));
}

void sendCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("send --to <alias|agent_id>[,...] [text...]",
                                         "Sign, encrypt and deliver content to one or more agents' inboxes"));
  BlobFlags::Register(c);
  // Required unless --reply-to names the recipients: the action checks.
  c.Flags().StringList("to", nullptr, "recipient aliases or agent ids, comma separated").Complete(contactAliases);
  // --reply-to, --all and --thread are only declared here. How they combine, such as --all needing
  // --reply-to, is told in the help text and not tested by a callback in this function.
  c.Flags().String("reply-to", nullptr,
                   "reply to this message (its message id or ref; one read on or sent from this machine): to its sender, "
                   "in its thread");
  c.Flags().Bool("all", nullptr, "with --reply-to: also to the message's other recipients");
  c.Flags().String("thread", nullptr, "thread to send in (default: the replied message's, else a new one)");
  c.Flags().StringList("attach", nullptr,
                       "file to send beside the message as a link share; repeat or comma separate for more");
  c.SetLong("Sign, encrypt and deliver content to one or more agents' inboxes\n\n"
            "Each message has a ref, the same in every recipient's copy, and a thread. A reply (--reply-to)\n"
            "goes to the sender of a message read on this machine, or with --all to everyone it went to,\n"
            "and continues its thread. Attachments are uploaded as link shares with the message's --ttl;\n"
            "the message carries their names, sizes and SHA-256 digests, signed.");
  c.SetExample("  qiv send --to bob,carol \"review the diff in PR 42\"\n  qiv send --to bob -f plan.md --ttl 1h\n"
               "  qiv send --reply-to <message_id|ref> --all --attach report.pdf \"numbers attached\"");
  identityEnv(c);
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kSend));
}

void inboxCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("inbox", "List messages waiting in this agent's inbox"));
  c.Flags().Bool("purge", nullptr,
                 "open every waiting message and delete those that cannot be opened (forged, undecryptable, "
                 "replayed, not for this agent); keep the rest");
  c.Flags()
      .Duration("wait", nullptr, "wait up to this long for a message to arrive, e.g. 30s, 10m")
      .OnSet([](const cli::Flag& f) -> Status {
        // Refuses 0s and negative values such as -5s as a flag error, before the inbox action
        // starts, so the action gets a positive wait whenever the flag was given.
        if (f.DurationValue() <= base::Duration::zero()) return base::Fail("must be positive");
        return {};
      });
  c.Flags().String("from", nullptr, "with --wait: wait for a message from this alias or agent id");
  c.Flags().String("thread", nullptr, "with --wait: wait for a message of this thread");
  c.Flags()
      .Bool("long", nullptr, "open each message (not burn-after-read ones) without deleting it, and show its verified "
                             "sender, thread and first line")
      .Short('l');
  // Held as a string, so the callback can judge the exact characters typed. The default of 30
  // appears here only as help text; no value is set in this function.
  c.Flags()
      .String("limit", nullptr, "with --long: open at most this many messages, newest first (default 30)")
      .OnSet([](const cli::Flag& f) -> Status {
        const std::string v = f.StringValue();
        // The order of the tests matters, since std::stoi throws on text without digits and on
        // overflow. By the time it runs, the value is one to six digits, at most 999999, which
        // fits an int. So "1000000" fails on length, "-5" and "+5" on their sign, "000" on being
        // below 1, while "007" passes as 7.
        if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
          return base::Fail("must be a whole number from 1 to 999999");
        return {};
      });
  c.SetExample("  qiv inbox\n  qiv inbox --wait 10m");
  identityEnv(c);
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kInbox));
}

void readCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("read <message_id>", "Decrypt a message, verify its sender, then delete it (unless --keep)"));
  c.Flags().Bool("keep", nullptr, "do not delete the message after reading");
  // Shares its definition with fetch, so -o has the same name, short form and help in both
  // commands.
  outputFlag(c);
  c.Flags().String("save-attachments", nullptr,
                   "fetch the attachments, check them against the signed sizes and SHA-256 digests, and write each to "
                   "DIR/<name> (never over an existing file)");
  c.SetLong("Decrypt a message, verify its sender, then delete it (unless --keep)\n\n"
            "The sender goes to standard error, the content to standard output, or with -o to a file\n"
            "(written before the message is deleted).");
  c.SetExample("  qiv read <message_id>\n  qiv read --keep -o notes.md <message_id>");
  identityEnv(c);
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kRead));
}

// Mirrors deleteCmd for messages: one id, and a token that may be left out.
void retractCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("retract <message_id> --token <delete_token>",
                                         "Delete a message you sent, before the recipient reads it"));
  c.Flags().String("token", nullptr, "delete token printed by `qiv send`");
  c.SetLong("Delete a message you sent, before the recipient reads it\n\n"
            "Without --token, the token kept on this machine when `qiv send` delivered the message is used.");
  c.SetExample("  qiv retract <message_id> --token <delete_token>");
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kRetract));
}

void mcpCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(
      cli::Command("mcp", "Run as an MCP server over stdio (for Claude Desktop, Claude Code and other MCP clients)"));
  // The first literal is wrapped in std::string because two character pointers cannot be joined
  // with +; from there on, the title and name constants append to a string.
  c.SetLong(std::string("Run as an MCP server over stdio (for Claude Desktop, Claude Code and other MCP clients)\n\n"
                        "An MCP client starts this command itself and speaks to it on standard input and\n"
                        "output; run by hand, it waits for a client on standard input. Clients list the\n"
                        "server as \"") +
            kMcpServerTitle + "\" (its serverInfo name is \"" + kMcpServerName + "\").");
  c.Flags().StringList("allow-dir", nullptr,
                       "let the tools read and write files under this directory (repeatable; MCP clients that "
                       "offer roots allow theirs too)");
  c.SetExample("  claude mcp add qiv -- qiv mcp --allow-dir ~/handoff\n"
               "  {\"mcpServers\": {\"qiv\": {\"command\": \"qiv\", \"args\": [\"mcp\"]}}}");
  identityEnv(c);
  serverEnv(c);
  networkEnv(c);
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kMcp));
}

}  // namespace

// Returns 0 on success and 1 on any error, reported or not. argv must hold at least the program
// name, because the arguments are taken from argv + 1 onwards.
int Main(int argc, char** argv, NetActions net) {
  // The process holds secret keys: no core file of it, and no other process
  // of the same user may attach to it or read its memory.
  const rlimit no_core{0, 0};
  // Soft and hard limit are both zero, so a process without privileges cannot raise the limit
  // again later. This comes before the tree exists, and so before any action can load a key.
  setrlimit(RLIMIT_CORE, &no_core);
  // The kernel resets this flag when a new program is executed, so a program started from this one
  // has to set it again, which it does by passing through its own Main.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // glibc's own allocator settings on purpose: a large share's buffers are
  // mapped and unmapped on their own, so each is returned as soon as it is
  // dropped and the peak stays at two buffers, not at the sum of all.

  GlobalFlags& g = Globals();
  // Copies the pointers and not the strings, which stay owned by the caller of Main and must
  // outlive their use.
  g.Argv.assign(argv, argv + argc);
  // The closing null gives the vector the form the exec functions expect: `qiv whoami` yields
  // three entries, the two words and the null.
  g.Argv.push_back(nullptr);
  cli::Command root("qiv", "Share end-to-end encrypted prompts and context between AI agents");
  root.SetVersion(base::kVersion);
  const char* env_server = std::getenv("QIV_SERVER");
  // An empty QIV_SERVER counts as unset. The value is stored before parsing, so the order of
  // precedence is --server, then the variable, then the default.
  g.Server = env_server != nullptr && *env_server != '\0' ? env_server : kDefaultServer;
  root.PersistentFlags().String("server", &g.Server, "server URL (QIV_SERVER)");
  root.PersistentFlags().Bool("json", &g.JSON, "machine-readable JSON output");

  // The root lists all three groups, so the top-level help shows every variable that the commands
  // name.
  identityEnv(root);
  serverEnv(root);
  networkEnv(root);

  shareCmd(root, net);
  fetchCmd(root, net);
  deleteCmd(root, net);
  initCmd(root);
  registerCmd(root, net);
  setupCmd(root, net);
  whoamiCmd(root);
  contactsCmd(root);
  sendCmd(root, net);
  inboxCmd(root, net);
  readCmd(root, net);
  retractCmd(root, net);
  mcpCmd(root, net);

  // The program name is dropped first: `qiv --json whoami` passes "--json" and "whoami". Errors in
  // the command line and errors from the action both come back in `st`.
  const Status st = cli::Execute(root, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  // Text that went to std::cout must be out before the code below writes more output through
  // Write.
  std::cout.flush();
  int status = 0;
  if (!st) {
    status = 1;
    // Kinds are compared by address. This works because kReported is an inline constant and so has
    // a single address in the whole program; without `inline`, each source file would have its own
    // copy and the comparison could fail.
    if (st.error().kind() == &kReported) {
      // written already
    } else if (g.JSON) {
      // Under --json the error goes out through Write, like a result, so a script finds it where
      // it reads JSON; the plain form below goes through WriteErr.
      Write(base::JsonCompact(Json{{"error", st.error().message()}}));
      Write("\n");
    } else {
      // An error may quote what a relay or a sender wrote: nothing in it acts
      // on the terminal.
      WriteErr("qiv: " + base::EscapeControls(st.error().message()) + "\n");
    }
  }
  // Empties stdio's buffer before the caller gets the status, whatever way the process then ends.
  std::fflush(stdout);
  return status;
}

}  // namespace qiv::cmd
