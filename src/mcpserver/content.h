// Content that should not all go into a model's context: a slice of a text
// by characters, and content written to a file instead of the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/confined.h"
#include "base/error.h"

namespace qiv::mcpserver {

// Characters from `offset`, at most `max_chars` of them (0: all) of UTF-8
// text; counts are of Unicode code points.
struct TextSlice {
  std::string text;
  std::int64_t total_chars = 0;
  std::int64_t next_offset = 0;  // where the rest starts; 0 when nothing is left
};
TextSlice SliceText(std::string_view text, std::int64_t offset, std::int64_t max_chars);
// Refuses negative counts, naming the input.
base::Status CheckSliceInputs(std::int64_t offset, std::int64_t max_chars);

// A file saved in place of content in a result.
struct SavedFile {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;  // of the bytes written, lower-case hex
};
// Writes `bytes` through `w` and moves the file into place. When that
// fails and `gone` (the content exists nowhere else any more), the bytes
// are written to a new file beside the one asked for instead, and its
// path returned: content that was consumed is never lost to a name taken
// meanwhile.
base::Result<SavedFile> SaveContent(const base::ConfinedDirs& dirs, base::ConfinedWriter w, const std::string& asked,
                                    std::string_view bytes, bool gone);

}  // namespace qiv::mcpserver
