/*
 * Finds the configuration directory, creates an agent identity from two secrets, and stores it as
 * a JSON record or reads it back. Only the secrets are stored; the public signing key is derived
 * from the seed whenever an identity is built, so saving and loading cannot make the two disagree.
 * Intermediate copies of the secrets are wiped as soon as they have been used, which is why the
 * order of steps matters in both saving and loading.
 */
#include "identity/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"

namespace qiv::identity {
namespace {

using SecretString = crypto::Wiped<std::string>;

// Scrubs the string values of a record that held secrets.
void WipeStrings(base::Json& record) {
  // Visits only the top level of the record, which is enough for the flat object written here;
  // strings inside nested values would stay.
  for (auto& [k, v] : record.items()) {
    if (v.is_string()) crypto::Wipe(v.get_ref<std::string&>());
  }
}

}  // namespace

base::Error ErrNoIdentity() { return base::Error("no identity found: run `qiv init` first", &kNoIdentity); }

std::string path(const std::string& dir) { return base::JoinPath(dir, "identity.json"); }

base::Result<std::string> Dir() {
  // The first non-empty variable decides. QIV_HOME=/q gives /q with nothing appended,
  // XDG_CONFIG_HOME=/c gives /c/qiv, and HOME=/h gives /h/.config/qiv.
  if (const char* home = std::getenv("QIV_HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    // A relative value is an error and does not fall through to HOME.
    if (xdg[0] != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
    return base::JoinPath(xdg, "qiv");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return base::JoinPath(base::JoinPath(home, ".config"), "qiv");
  return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Identity FromSeeds(const age::X25519Identity& age_id, const crypto::Key32& sign_seed) {
  Identity id;
  id.AgeID = age_id;
  id.SignSeed = sign_seed;
  id.SignPub = crypto::Ed25519PublicFromSeed(sign_seed);
  return id;
}

Identity Generate() {
  auto seed = crypto::RandomArray<32>();
  Identity id = FromSeeds(age::X25519Identity::Generate(), seed);
  // The identity holds its own copy by now, so the local one can go.
  crypto::Wipe(seed);
  return id;
}

base::Status Save(const std::string& dir, const Identity& id) {
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  SecretString text;
  {
    base::Json f;
    f["version"] = 1;
    f["age_identity"] = id.AgeID.String();  // moved in: the record holds the only copy
    f["sign_seed"] = base::Base64Std(id.SignSeed);
    text.v = base::JsonIndent(f);
    WipeStrings(f);
  }
  const std::string target = path(dir);
  // Written in full under a private name, then linked into place: the file
  // appears complete or not at all, and link() never replaces an existing one.
  std::string tmp = target + ".tmp-XXXXXX";
  // mkostemp fills in the X's inside tmp itself, so the unlink and link calls below use the real
  // name.
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::Fail(base::OsError("open", target, errno));
  ::fchmod(fd.get(), 0600);
  auto cleanup = [&] {
    fd.reset();
    ::unlink(tmp.c_str());
  };
  if (auto s = base::WriteAll(fd.get(), text.v, target); !s) {
    cleanup();
    return s;
  }
  if (::fsync(fd.get()) != 0) {
    // Saved first, because the close and unlink in cleanup may overwrite errno.
    const int err = errno;
    cleanup();
    return base::Fail(base::OsError("sync", target, err));
  }
  fd.reset();
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    cleanup();
    if (err == EEXIST) return base::Fail("identity already exists at " + target);
    return base::Fail(base::OsError("link", target, err));
  }
  // Removes just the temporary name; the file lives on under the target name.
  cleanup();
  base::SyncDir(base::DirName(target));
  return {};
}

base::Result<Identity> Load(const std::string& dir) {
  auto data = base::ReadFile(path(dir));
  if (!data) {
    if (data.error().Is(base::kNotExist)) return base::Fail(ErrNoIdentity());
    return base::Fail(data.error());
  }
  SecretString text{std::move(*data)};
  auto parsed = base::JsonParse(text.v);
  if (!parsed) return base::FailWrap("identity file: ", parsed.error());
  base::Json& f = *parsed;
  if (f.is_null()) f = base::Json::object();
  if (!f.is_object())
    return base::FailWrap("identity file: ",
                          base::UnmarshalError(f.type_name(), "the identity record"));
  if (auto v = base::JsonInt(f, "version"); !v) return base::FailWrap("identity file: ", v.error());
  auto age_text = base::JsonString(f, "age_identity");
  if (!age_text) return base::FailWrap("identity file: ", age_text.error());
  SecretString age_secret{std::move(*age_text)};
  auto seed = base::JsonBytes(f, "sign_seed");
  if (!seed) return base::FailWrap("identity file: ", seed.error());
  auto wipe_seed = [&] { crypto::Wipe(*seed); };
  // Must come after both secrets have been taken out of the record, since it overwrites the
  // strings they are read from.
  WipeStrings(f);  // the parsed copies of the secrets
  auto age_id = age::X25519Identity::Parse(age_secret.v);
  if (!age_id) {
    wipe_seed();
    return base::FailWrap("identity file: ", age_id.error());
  }
  // Checked before the copy below, which takes every decoded byte: a 33-byte seed would run past
  // the 32-byte array.
  if (seed->size() != 32) {
    wipe_seed();
    return base::Fail("identity file: bad signing key");
  }
  crypto::Key32 sign_seed;
  std::copy(seed->begin(), seed->end(), sign_seed.begin());
  wipe_seed();
  Identity id = FromSeeds(*age_id, sign_seed);
  crypto::Wipe(sign_seed);
  return id;
}

}  // namespace qiv::identity
