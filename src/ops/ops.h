// The operations that the command line and the MCP tools share.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qiv::ops {

struct IdentityInfo {
  std::string AgentID;
  std::string AgeRecipient;
  std::string Dir;
  std::string Server;       // omitted when empty
  bool Created = false;     // omitted when false
  bool Registered = false;  // omitted when false
};

struct Contact {
  std::string Alias;
  std::string AgentID;
};

struct Ops {
  std::string Server;
  std::string Dir;

  base::Result<IdentityInfo> Init() const;
  base::Result<IdentityInfo> Whoami() const;

  base::Status ContactsAdd(const std::string& alias, const std::string& agent_id) const;
  base::Status ContactsRemove(const std::string& alias) const;
  base::Result<std::vector<Contact>> ContactsList() const;
};

base::Result<Ops> New(const std::string& server);

}  // namespace qiv::ops
