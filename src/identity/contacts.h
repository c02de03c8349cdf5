// The contacts book: local aliases for agent ids, kept in contacts.json.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"

namespace qiv::identity {

// Alias -> agent id, ordered by byte value.
struct Contacts {
  std::map<std::string, std::string> entries;

  // An alias in the book, else a syntactically valid agent id unchanged.
  base::Result<std::string> Resolve(const std::string& name) const;
  // The smallest alias pinned to the id, or "".
  std::string AliasOf(const std::string& agent_id) const;
};

std::string contactsPath(const std::string& dir);
// A missing file (or directory) is an empty book; so is the literal null.
base::Result<Contacts> LoadContacts(const std::string& dir);
// Written whole to contacts.json.tmp, then renamed over contacts.json.
base::Status SaveContacts(const std::string& dir, const Contacts& book);
// Load, change and save under an exclusive lock on contacts.json.lock, so
// concurrent changes from processes or threads never lose an update.
base::Status UpdateContacts(const std::string& dir, const std::function<base::Status(Contacts&)>& change);

}  // namespace qiv::identity
