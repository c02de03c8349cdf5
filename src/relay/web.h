// The page a share link opens in a browser, and the script and style it
// loads: built from web/ and embedded at build time (web/embed.cmake
// generates their definitions), so the relay binary serves them itself.
#pragma once

#include <string_view>

namespace qiv::relay::web {

struct Asset {
  std::string_view name;  // carries a digest of the bytes
  std::string_view content_type;
  std::string_view bytes;
};

// The HTML, the same for every share.
std::string_view SharePage();
// The script or style of that name, or null.
const Asset* FindAsset(std::string_view name);

}  // namespace qiv::relay::web
