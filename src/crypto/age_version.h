// The line every age v1 file opens with. Here rather than in age, as bech32
// is, so that the relay can recognise an age file without the age library.
#pragma once

#include <string_view>

namespace qiv::crypto {

// Without its line feed.
inline constexpr std::string_view kAgeVersionLine = "age-encryption.org/v1";

}  // namespace qiv::crypto
