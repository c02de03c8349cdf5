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

void shareCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("share [text...]", "Encrypt content and upload it; prints a link that contains the key"));
  BlobFlags::Register(c);
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kShare));
}

void fetchCmd(cli::Command& root, NetActions net) {
  root.AddCommand(cli::Command("fetch <link>", "Download and decrypt a share link"))
      .SetArgs(cli::ExactArgs(1))
      .SetAction(net(NetCommand::kFetch));
}

void deleteCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("delete <link|id> --token <delete_token>", "Delete a share before it expires"));
  c.Flags().String("token", nullptr, "delete token printed by `qiv share`").Required();
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kDelete));
}

void initCmd(cli::Command& root) {
  root.AddCommand(cli::Command("init", "Create this agent's identity (keys stay local)"))
      .SetArgs(cli::AnyArgs())
      .SetAction(LocalAction(LocalCommand::kInit));
}

void registerCmd(cli::Command& root, NetActions net) {
  root.AddCommand(cli::Command("register", "Publish this agent's public keys so others can send to its inbox"))
      .SetArgs(cli::AnyArgs())
      .SetAction(net(NetCommand::kRegister));
}

void setupCmd(cli::Command& root, NetActions net) {
  root.AddCommand(cli::Command("setup", "init (if needed) + register, in one idempotent step"))
      .SetArgs(cli::AnyArgs())
      .SetAction(net(NetCommand::kSetup));
}

void whoamiCmd(cli::Command& root) {
  root.AddCommand(cli::Command("whoami", "Print this agent's id (give it to peers so they can send to you)"))
      .SetArgs(cli::AnyArgs())
      .SetAction(LocalAction(LocalCommand::kWhoami));
}

void contactsCmd(cli::Command& root) {
  auto& group = root.AddCommand(cli::Command("contacts", "Manage aliases for peer agent ids"));
  group.AddCommand(cli::Command("add <alias> <agent_id>", "Pin an agent id under an alias"))
      .SetArgs(cli::ExactArgs(2))
      .SetAction(LocalAction(LocalCommand::kContactsAdd));
  group.AddCommand(cli::Command("list", "List contacts"))
      .SetArgs(cli::AnyArgs())
      .SetAction(LocalAction(LocalCommand::kContactsList));
  group.AddCommand(cli::Command("remove <alias>", "Remove a contact"))
      .SetArgs(cli::ExactArgs(1))
      .SetAction(LocalAction(LocalCommand::kContactsRemove));
}

void sendCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("send --to <alias|agent_id>[,...] [text...]",
                                         "Sign, encrypt and deliver content to one or more agents' inboxes"));
  BlobFlags::Register(c);
  c.Flags().StringList("to", nullptr, "recipient aliases or agent ids, comma separated").Required();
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
        if (f.DurationValue() <= base::Duration::zero()) return base::Fail("must be positive");
        return {};
      });
  c.SetArgs(cli::AnyArgs()).SetAction(net(NetCommand::kInbox));
}

void readCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("read <message_id>", "Decrypt a message, verify its sender, then delete it (unless --keep)"));
  c.Flags().Bool("keep", nullptr, "do not delete the message after reading");
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kRead));
}

void retractCmd(cli::Command& root, NetActions net) {
  auto& c = root.AddCommand(cli::Command("retract <message_id> --token <delete_token>",
                                         "Delete a message you sent, before the recipient reads it"));
  c.Flags().String("token", nullptr, "delete token printed by `qiv send`").Required();
  c.SetArgs(cli::ExactArgs(1)).SetAction(net(NetCommand::kRetract));
}

void mcpCmd(cli::Command& root, NetActions net) {
  root.AddCommand(cli::Command("mcp", "Run as an MCP server over stdio (for Claude Desktop, Claude Code and other MCP clients)"))
      .SetArgs(cli::AnyArgs())
      .SetAction(net(NetCommand::kMcp));
}

}  // namespace

int Main(int argc, char** argv, NetActions net) {
  // The process holds secret keys: no core file of it, and no other process
  // of the same user may attach to it or read its memory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // glibc's own allocator settings on purpose: a large share's buffers are
  // mapped and unmapped on their own, so each is returned as soon as it is
  // dropped and the peak stays at two buffers, not at the sum of all.

  GlobalFlags& g = Globals();
  g.Argv.assign(argv, argv + argc);
  g.Argv.push_back(nullptr);
  cli::Command root("qiv", "Share end-to-end encrypted prompts and context between AI agents");
  root.SetVersion(base::kVersion);
  const char* env_server = std::getenv("QIV_SERVER");
  g.Server = env_server != nullptr && *env_server != '\0' ? env_server : kDefaultServer;
  root.PersistentFlags().String("server", &g.Server, "server URL (QIV_SERVER)");
  root.PersistentFlags().Bool("json", &g.JSON, "machine-readable JSON output");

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

  const Status st = cli::Execute(root, std::vector<std::string>(argv + 1, argv + argc), std::cout);
  std::cout.flush();
  int status = 0;
  if (!st) {
    status = 1;
    if (g.JSON) {
      Write(base::JsonCompact(Json{{"error", st.error().message()}}));
      Write("\n");
    } else {
      // An error may quote what a relay or a sender wrote: nothing in it acts
      // on the terminal.
      WriteErr("qiv: " + base::EscapeControls(st.error().message()) + "\n");
    }
  }
  std::fflush(stdout);
  return status;
}

}  // namespace qiv::cmd
