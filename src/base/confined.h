// File access held inside a set of directories the user chose. The paths
// come from a party that may be hostile (a model behind an MCP client), so
// no absolute path, "..", or symbolic link may lead out of them: every name
// is resolved by the kernel beneath a descriptor of an allowed directory
// (openat2 with RESOLVE_BENEATH), or, where openat2 is missing or filtered,
// one component at a time with the same rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace qiv::base {

// What a caller may want to tell apart. A missing file (or directory on
// the way) carries kNotExist.
inline constexpr ErrorKind kOutsideAllowed{"outside the allowed directories"};
inline constexpr ErrorKind kNoAllowedDirs{"no allowed directories"};
inline constexpr ErrorKind kAlreadyExists{"file already exists"};
inline constexpr ErrorKind kNotRegular{"not a regular file"};
inline constexpr ErrorKind kTooLarge{"file too large"};
inline constexpr ErrorKind kHiddenName{"hidden name"};

struct ConfinedFile {
  std::string path;   // absolute, with its symbolic links followed
  std::string bytes;  // the whole content
};

// A new file on its way in: the content goes to a temporary file beside
// it, which Commit moves into place; dropped uncommitted, the temporary
// file goes, and nothing ever appears under the final name half-written.
class ConfinedWriter {
 public:
  ConfinedWriter(ConfinedWriter&& o) noexcept;
  ConfinedWriter& operator=(ConfinedWriter&&) = delete;
  ~ConfinedWriter();

  Status Write(std::string_view bytes);
  // Syncs the content and renames it into place; returns the final path.
  // Without overwrite an existing file is left as it is and refused; with
  // it, only a regular file is replaced.
  Result<std::string> Commit();

 private:
  friend class ConfinedDirs;
  ConfinedWriter(std::string shown, UniqueFd dir, std::string dir_path, std::string name, std::string tmp, UniqueFd fd,
                 bool overwrite);
  void RemoveTemp();

  std::string shown_;     // the path as the caller wrote it, for error texts
  UniqueFd dir_;          // the parent directory, opened beneath an allowed one
  std::string dir_path_;  // its absolute path
  std::string name_;
  std::string tmp_;  // empty once renamed or removed
  UniqueFd fd_;
  bool overwrite_ = false;
};

class ConfinedDirs {
 public:
  // Each directory is resolved once with realpath (the user chose it, links
  // and all) and held open; it must exist and be a directory.
  static Result<ConfinedDirs> Open(const std::vector<std::string>& dirs);
  // None allowed: every access is refused with kNoAllowedDirs.
  ConfinedDirs() = default;
  ConfinedDirs(ConfinedDirs&&) noexcept = default;
  ConfinedDirs& operator=(ConfinedDirs&&) noexcept = default;

  bool empty() const { return roots_.empty(); }
  // The resolved directories, in the order given.
  const std::vector<std::string>& dirs() const { return dirs_; }

  // PATH is absolute (then it must lie, once "." and ".." are removed
  // lexically, under one of the directories or the path the user gave for
  // it) or relative to the first directory. Symbolic links are followed
  // only while they stay beneath that directory. Only a regular file of at
  // most max_bytes is read; a FIFO is never waited on.
  Result<ConfinedFile> ReadFile(const std::string& path, std::size_t max_bytes) const;

  // Writes a new file at PATH, whose directory must already exist beneath an
  // allowed one; returns the file's absolute path. Whole or not at all.
  Result<std::string> WriteNewFile(const std::string& path, std::string_view bytes, bool overwrite) const;
  // The same in steps, for content that arrives in parts.
  Result<ConfinedWriter> CreateFile(const std::string& path, bool overwrite) const;

  // Resolves every path one component at a time, as done where openat2
  // is not available; lets a test cover that way on any kernel.
  void SetWalkOnly(bool on) { walk_only_ = on; }
  // Refuses every path with a component beneath the allowed directory
  // that starts with "." (.env, .git/config, .ssh): kHiddenName. Links are
  // still followed where they stay inside.
  void SetRefuseHidden(bool on) { refuse_hidden_ = on; }

 private:
  struct Root {
    std::string real;                // realpath of the directory
    std::vector<std::string> given;  // the user's spellings, made absolute and clean
    UniqueFd fd;                     // O_PATH
  };
  struct Located {
    const Root* root = nullptr;
    std::string rel;  // beneath root, clean, "." for the root itself
  };
  Result<Located> Locate(const std::string& path, std::string_view verb) const;
  int OpenBeneath(const Root& root, const std::string& rel, int flags) const;

  std::vector<Root> roots_;
  std::vector<std::string> dirs_;
  bool walk_only_ = false;
  bool refuse_hidden_ = false;
};

}  // namespace qiv::base
