// Registration: publish this agent's public keys under its agent id.
#include "client/client.h"
#include "identity/identity.h"
#include "ops/ops.h"

namespace qiv::ops {

base::Result<IdentityInfo> Ops::Register(const base::Context& ctx) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  auto id = identity::Load(*dir);
  if (!id) return base::Fail(id.error());
  const client::Client c = client::New(Server, &*id);
  auto agent = c.Register(ctx);
  if (!agent) return base::Fail(agent.error());
  const std::string local = id->ID();
  // The expected id comes from the local identity, so an answer naming another agent fails even
  // though the request itself succeeded.
  if (agent->ID != local) return base::Fail("server returned id " + agent->ID + ", expected " + local);
  IdentityInfo info;
  info.AgentID = agent->ID;
  info.AgeRecipient = id->AgeRecipient();
  info.Dir = *dir;
  info.Server = Server;
  info.Registered = true;
  return info;
}

base::Result<IdentityInfo> Ops::Setup(const base::Context& ctx) const {
  auto dir = IdentityDir();
  if (!dir) return base::Fail(dir.error());
  bool created = false;
  if (auto id = identity::Load(*dir); !id) {
    // Only a missing identity leads to Init; any other load error ends the setup before new keys
    // are attempted.
    if (!id.error().Is(identity::kNoIdentity)) return base::Fail(id.error());
    if (auto made = Init(); !made) return base::Fail(made.error());
    created = true;
  }
  // Register loads the identity from disk again, so it finds what Init just made. Should it fail,
  // nothing here removes the new identity, and the next Setup that loads it leaves Created false.
  auto info = Register(ctx);
  if (!info) return base::Fail(info.error());
  info->Created = created;
  return info;
}

}  // namespace qiv::ops
