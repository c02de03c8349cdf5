// Trailing slashes, cut the one way wherever a base URL or path is joined
// with what follows it.
#pragma once

#include <string_view>

namespace qiv::base {

// `s` without the slashes it ends with: "https://r.example/x//" is
// "https://r.example/x", "/" is "".
inline std::string_view TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace qiv::base
