// qiv's MCP server: the server identity, the instructions, and thirteen
// tools, one for each operation.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"
#include "ops/ops.h"

namespace qiv::mcpserver {

// The fully configured server; its handlers keep the reference to `o`.
std::unique_ptr<mcp::Server> New(const ops::Ops& o);
// One session over standard input and output, until the input ends.
base::Status RunStdio(const base::Context& ctx, const ops::Ops& o);

extern const char* const kInstructions;

}  // namespace qiv::mcpserver
