/*
 * Keeps the alias book as one JSON object in a file and answers look-ups on it in both directions.
 * Loading turns the object into an ordered map, and saving writes the whole map back. Changes go
 * through a callback that edits a freshly loaded book while a lock file is held, so load, edit and
 * save form one step.
 */
#include "identity/contacts.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "envelope/agent.h"

namespace qiv::identity {

std::string contactsPath(const std::string& dir) { return base::JoinPath(dir, "contacts.json"); }

base::Result<std::string> Contacts::Resolve(const std::string& name) const {
  // Aliases are tried before the id syntax, so an alias that itself reads as an agent id yields
  // its entry, not itself.
  if (auto it = entries.find(name); it != entries.end()) return it->second;
  if (envelope::ValidAgentID(name)) return name;
  return base::Fail("unknown contact " + base::Quote(name) + " (not an alias nor an agent id)");
}

std::string Contacts::AliasOf(const std::string& agent_id) const {
  // The map is ordered by alias, so the first match is the smallest.
  for (const auto& [alias, id] : entries) {
    if (id == agent_id) return alias;
  }
  return {};
}

base::Result<Contacts> LoadContacts(const std::string& dir) {
  Contacts book;
  auto data = base::ReadFile(contactsPath(dir));
  if (!data) {
    if (data.error().Is(base::kNotExist)) return book;
    return base::Fail(data.error());
  }
  auto parsed = base::JsonParse(*data);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return book;
  if (!parsed->is_object())
    return base::Fail(base::UnmarshalError(parsed->type_name(), "the contacts book (want an object)"));
  for (const auto& [alias, id] : parsed->items()) {
    if (id.is_null()) continue;  // a null value leaves no entry, as for a missing key
    if (!id.is_string())
      return base::Fail(base::UnmarshalError(id.type_name(), "contact " + base::Quote(alias) + " (want a string)"));
    book.entries[alias] = id.get<std::string>();
  }
  return book;
}

base::Status SaveContacts(const std::string& dir, const Contacts& book) {
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  base::Json obj = base::Json::object();
  for (const auto& [alias, id] : book.entries) obj[alias] = id;
  const std::string text = base::JsonIndent(obj);
  return base::WriteFileReplacing(contactsPath(dir), text);
}

base::Status UpdateContacts(const std::string& dir, const std::function<base::Status(Contacts&)>& change) {
  if (::access(dir.c_str(), F_OK) != 0) {
    // No directory yet: a change that fails must not create one.
    auto empty = LoadContacts(dir);
    if (!empty) return base::Fail(empty.error());
    // A trial on a throwaway book. If it succeeds, the callback runs again below on the book read
    // under the lock, so it must tolerate two calls.
    if (auto s = change(*empty); !s) return s;
  }
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  auto lock = base::FileLock::Acquire(contactsPath(dir) + ".lock");
  if (!lock) return base::Fail(lock.error());
  // Loaded only once the lock is held: a book read earlier could lack another writer's entry, and
  // saving it would drop that entry.
  auto book = LoadContacts(dir);
  if (!book) return base::Fail(book.error());
  if (auto s = change(*book); !s) return s;
  return SaveContacts(dir, *book);
}

}  // namespace qiv::identity
