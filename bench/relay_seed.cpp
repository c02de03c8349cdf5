// Prepares a relay for the load benchmark: registers a fresh agent and
// stores one share of the given size, then prints "<agent_id> <share_id>".
#include <httplib.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "identity/identity.h"
#include "sigauth/sigauth.h"

// Fills a running relay with the data a load test needs: it generates an identity, registers it
// with a signed request, then uploads random bytes behind an age header line as a share. The two
// ids go to standard output for the caller to pick up, while errors go to standard error with exit
// code 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay_seed HOST PORT SHARE_BYTES\n");
    return 2;
  }
  using namespace qiv;
  httplib::Client cli(argv[1], std::stoi(argv[2]));
  const auto id = identity::Generate();
  base::Json agent;
  agent["id"] = "";
  agent["sign_pub"] = base::Base64Std(id.SignPub);
  agent["age_recipient"] = id.AgeRecipient();
  const std::string body = base::JsonCompact(agent);
  // The signature covers the body, so the very string signed here must be the one posted.
  const std::string auth =
      sigauth::Sign(id.SignSeed, id.ID(), "POST", "/v1/agents", base::AsBytes(body), base::Now());
  auto reg = cli.Post("/v1/agents", {{"Authorization", auth}}, body, "application/json");
  if (!reg || reg->status != 200) {
    std::fprintf(stderr, "register failed: %d %s\n", reg ? reg->status : -1, reg ? reg->body.c_str() : "");
    return 1;
  }

  std::string file = "age-encryption.org/v1\n";
  const std::size_t size = std::stoul(argv[3]);
  // The header line is 22 bytes, so a size of 1024 gets 1002 random bytes. Sizes up to 22 get one,
  // making 23 in all.
  base::Bytes filler(size > file.size() ? size - file.size() : 1);
  crypto::RandomBytes(filler);
  file.append(base::AsText(filler));
  base::Json share;
  share["burn_after_read"] = false;
  share["ciphertext"] = base::Base64Std(base::AsBytes(file));
  share["ttl_seconds"] = 3600;
  auto created = cli.Post("/v1/shares", base::JsonCompact(share), "application/json");
  if (!created || created->status != 201) {
    std::fprintf(stderr, "share failed: %d\n", created ? created->status : -1);
    return 1;
  }
  auto j = base::JsonParse(created->body);
  std::printf("%s %s\n", id.ID().c_str(), (*j)["id"].get<std::string>().c_str());
  return 0;
}
