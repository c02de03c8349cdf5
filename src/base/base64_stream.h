// Base64 for bytes that come in pieces: the relay's streamed answers and
// the client's streamed uploads encode them as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qiv::base {

// Streaming: of bytes that come in pieces, encodes the whole groups of
// three at the start of `in` (all of it, the last group padded, when it is
// the `last` piece) into `out`, which has room for Base64StdLen(in.size()).
// Returns how many bytes of `in` it took; their text is Base64StdLen of that,
// and the pieces' texts join into the text of the whole.
std::size_t Base64StdGroups(std::span<const std::uint8_t> in, bool last, char* out);

}  // namespace qiv::base
