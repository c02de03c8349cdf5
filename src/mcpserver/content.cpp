/*
 * Cuts text by code points and saves bytes to a confined file. SliceText counts the characters of
 * the whole text, then finds the byte range to copy with two calls to advance; CheckSliceInputs is
 * there to refuse negative counts first. SaveContent works apart from these: it hashes the bytes,
 * writes and commits them, and can fall back to a second name.
 */
#include "mcpserver/content.h"

#include "base/text.h"
#include "crypto/crypto.h"

namespace qiv::mcpserver {
namespace {

// UTF-8 bytes of the form 10xxxxxx never begin a character, so counting the others counts code
// points.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte index of the character `n` characters after `from`, or the end.
std::size_t advance(std::string_view text, std::size_t from, std::int64_t n) {
  std::size_t i = from;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && continuation(text[i])) ++i;
    --n;
  }
  return i;
}

}  // namespace

// For "héllo" with offset 1 and max_chars 2, bytes 1 up to but not including 4 are copied: "él",
// with next_offset 3. An offset past the end gives empty text and next_offset 0.
TextSlice SliceText(std::string_view text, std::int64_t offset, std::int64_t max_chars) {
  TextSlice s;
  for (char c : text)
    if (!continuation(c)) ++s.total_chars;
  const std::size_t begin = advance(text, 0, offset);
  const std::size_t end = max_chars > 0 ? advance(text, begin, max_chars) : text.size();
  s.text.assign(text.substr(begin, end - begin));
  if (end < text.size()) s.next_offset = offset + (max_chars > 0 ? max_chars : 0);
  return s;
}

base::Status CheckSliceInputs(std::int64_t offset, std::int64_t max_chars) {
  if (offset < 0) return base::Fail("offset " + std::to_string(offset) + " is negative: give 0 or more characters");
  if (max_chars < 0)
    return base::Fail("max_chars " + std::to_string(max_chars) + " is negative: give 1 or more characters, or leave it out");
  return {};
}

base::Result<SavedFile> SaveContent(const base::ConfinedDirs& dirs, base::ConfinedWriter w, const std::string& asked,
                                    std::string_view bytes, bool gone) {
  SavedFile saved;
  saved.size = static_cast<std::int64_t>(bytes.size());
  saved.sha256 = base::HexLower(crypto::Sha256(bytes));
  base::Result<std::string> path = base::Fail("not written");
  if (auto st = w.Write(bytes); st) {
    path = w.Commit();
  } else {
    path = base::Fail(st.error());
  }
  if (!path && gone) {
    // Eight random hex digits make a clash with an existing name unlikely; if this write fails
    // too, the error reports both failures.
    const auto tag = crypto::RandomArray<4>();
    auto beside = dirs.WriteNewFile(asked + ".qiv-" + base::HexLower(tag), bytes, false);
    if (!beside)
      return base::Fail(base::Error::WithCause(
          path.error().message() + "; the content was consumed on the relay and could not be saved beside it either (" +
              beside.error().message() + ")",
          path.error()));
    path = std::move(beside);
  }
  if (!path) return base::Fail(path.error());
  saved.path = std::move(*path);
  return saved;
}

}  // namespace qiv::mcpserver
