// The kind of error JsonParse's limits (JsonLimits) raise, for callers
// that answer an over-limit body apart from text that is not JSON at all.
#pragma once

#include "base/error.h"

namespace qiv::base {

inline constexpr ErrorKind kJsonOverLimit{"json over limit"};

}  // namespace qiv::base
