// The actions of the commands that need no relay: the identity and the
// contacts book. Both programs run them where they stand.
#include "cmd/command_tree.h"
#include "cmd/run.h"

namespace qiv::cmd {
namespace {

// Each action passes Run a body that performs one operation on the Ops it receives and returns its
// Status. A failed operation returns before anything is emitted, so success output never
// accompanies an error. On success the body supplies both a structured value and a text printer.
// LocalAction at the end maps the command enumerators to these functions.
Status init(cli::Command&, const Args&) {
  return Run([](const base::Context&, const ops::Ops& o) -> Status {
    auto info = o.Init();
    if (!info) return base::Fail(info.error());
    EmitRecord(ops::kIdentityRecord, *info,
               [&] { Write("created identity " + info->AgentID + " in " + info->Dir + "\nnext: qiv register\n"); });
    return {};
  });
}

Status whoami(cli::Command&, const Args&) {
  return Run([](const base::Context&, const ops::Ops& o) -> Status {
    auto info = o.Whoami();
    if (!info) return base::Fail(info.error());
    EmitRecord(ops::kIdentityRecord, *info, [&] { Write(info->AgentID + "\n"); });
    return {};
  });
}

// Needs at least two arguments, alias then agent ID: both are indexed here with no count check.
Status contactsAdd(cli::Command&, const Args& args) {
  // Capturing args by reference relies on Run calling the body before it returns.
  return Run([&](const base::Context&, const ops::Ops& o) -> Status {
    if (auto s = o.ContactsAdd(args[0], args[1]); !s) return s;
    // ContactsAdd yields only a status, so the output echoes the arguments as given.
    EmitRecord(ops::kContactRecord, ops::Contact{args[0], args[1]}, [&] { Write(args[0] + " -> " + args[1] + "\n"); });
    return {};
  });
}

Status contactsList(cli::Command&, const Args&) {
  return Run([](const base::Context&, const ops::Ops& o) -> Status {
    auto list = o.ContactsList();
    if (!list) return base::Fail(list.error());
    // The list is passed as an lvalue, not moved, because the text printer still reads it.
    EmitRecord(ops::kContactListRecord, ops::ContactList{*list}, [&] {
      std::string text;
      // One alias, tab, ID line per contact; an empty book gives empty text.
      for (const auto& c : *list) text += c.Alias + "\t" + c.AgentID + "\n";
      Write(text);
    });
    return {};
  });
}

Status contactsRemove(cli::Command&, const Args& args) {
  return Run([&](const base::Context&, const ops::Ops& o) -> Status {
    if (auto s = o.ContactsRemove(args[0]); !s) return s;
    Emit(Json{{"removed", args[0]}}, [&] { Write("removed " + args[0] + "\n"); });
    return {};
  });
}

}  // namespace

// Without a default case, compilers can warn when a new enumerator is left unhandled.
cli::Action LocalAction(LocalCommand command) {
  switch (command) {
    case LocalCommand::kInit: return init;
    case LocalCommand::kWhoami: return whoami;
    case LocalCommand::kContactsAdd: return contactsAdd;
    case LocalCommand::kContactsList: return contactsList;
    case LocalCommand::kContactsRemove: return contactsRemove;
  }
  return nullptr;  // not an enumerator: the switch above names every one
}

}  // namespace qiv::cmd
