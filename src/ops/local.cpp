/*
 * Sets up and reports this agent's identity and keeps its contacts book. Each operation asks
 * IdentityDir where to work before it touches stored data, and loads what it needs afresh, since
 * Ops holds only settings. Contact edits run as callbacks given to identity::UpdateContacts: a
 * callback changes the book it is handed or returns the reason for refusing.
 */
#include "ops/ops.h"

#include "base/text.h"
#include "envelope/agent.h"
#include "identity/contacts.h"
#include "identity/identity.h"

namespace qiv::ops {

Ops New(const std::string& server) { return Ops{server, ""}; }

base::Result<std::string> Ops::IdentityDir() const {
  // A Dir that is set wins and is not checked here.
  if (!Dir.empty()) return Dir;
  return identity::Dir();
}

base::Result<IdentityInfo> Ops::Init() const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  const identity::Identity id = identity::Generate();
  // Saved before anything is reported, so a failed save returns an error and never the id of an
  // identity that was not stored.
  if (auto s = identity::Save(*dir, id); !s) return base::Fail(s.error());
  IdentityInfo info;
  info.AgentID = id.ID();
  info.AgeRecipient = id.AgeRecipient();
  info.Dir = *dir;
  info.Created = true;
  return info;
}

base::Result<IdentityInfo> Ops::Whoami() const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  IdentityInfo info;
  info.AgentID = id->ID();
  info.AgeRecipient = id->AgeRecipient();
  info.Dir = *dir;
  return info;
}

base::Status Ops::ContactsAdd(const std::string& alias, const std::string& agent_id) const {
  if (!envelope::ValidAgentID(agent_id)) return base::Fail(base::Quote(agent_id) + " is not a valid agent id");
  // An alias shaped like an id would be ambiguous wherever either may be given.
  if (alias.empty() || envelope::ValidAgentID(alias))
    return base::Fail("alias must be non-empty and must not look like an agent id");
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  return identity::UpdateContacts(*dir, [&](identity::Contacts& book) -> base::Status {
    // With bob pinned to A, adding bob with A again succeeds, while bob with B is refused, so an
    // alias never silently changes its agent.
    if (auto it = book.entries.find(alias); it != book.entries.end() && it->second != agent_id)
      return base::Fail("alias " + base::Quote(alias) + " already pinned to " + it->second + "; remove it first");
    book.entries[alias] = agent_id;
    return {};
  });
}

base::Status Ops::ContactsRemove(const std::string& alias) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  return identity::UpdateContacts(*dir, [&](identity::Contacts& book) -> base::Status {
    if (book.entries.erase(alias) == 0) return base::Fail("no contact " + base::Quote(alias));
    return {};
  });
}

base::Result<std::vector<Contact>> Ops::ContactsList() const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto book = identity::LoadContacts(*dir);
  if (!book) return base::Fail(book.error());
  std::vector<Contact> out;
  out.reserve(book->entries.size());
  for (const auto& [alias, id] : book->entries) out.push_back({alias, id});  // already in byte order
  return out;
}

}  // namespace qiv::ops
