// qiv's MCP server: the server identity, the instructions, and thirteen
// tools, one for each operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"
#include "ops/ops.h"

namespace qiv::mcpserver {

struct Options {
  // Where file inputs may be read and written, besides the client's roots
  // (`qiv mcp --allow-dir`).
  std::vector<std::string> AllowDirs;
};

// The fully configured server; its handlers keep the reference to `o`.
std::unique_ptr<mcp::Server> New(const ops::Ops& o, Options opts = {});
// One session over standard input and output, until the input ends.
base::Status RunStdio(const base::Context& ctx, const ops::Ops& o, Options opts = {});

extern const char* const kInstructions;

// What fetch_link and read_message may open without risk of a result too
// large to send (mcp::kMaxResultBytes), judged from what the relay tells
// before anything is fetched: the size of the ciphertext.
//
// The fewest content bytes an age ciphertext of that size can hold: with
// its header as long as a reader accepts, a nonce and a tag per chunk. Two
// times this is the least a result carrying it takes.
std::int64_t FewestPlaintextBytes(std::int64_t ciphertext);
// Whether any content such a ciphertext can hold, however its bytes are
// escaped, fits in a result. A burn-after-read share or message that may
// not is refused unopened: refused once opened, it would be lost.
bool SurelyFits(std::int64_t ciphertext);

}  // namespace qiv::mcpserver
