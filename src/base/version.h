// The version that qiv reports, on the command line and to MCP clients.
#pragma once

namespace qiv::base {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace qiv::base
