// The reason phrases of HTTP statuses, one table for the relay's status
// lines and the client's error texts.
#pragma once

#include <string_view>

namespace qiv::base {

// The standard reason phrase of `status`; empty for a status that has none.
std::string_view StatusText(int status);

}  // namespace qiv::base
