// Room held back beside the database, in a file of its own. A delete writes
// before it frees anything (the zeroed pages, through the log), and a log
// that still holds pages the database has not taken in cannot be reset, so
// on a full disk a delete needs room that only this file can give back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qiv::relay::sqlite {

// Bytes free to this process on the file system holding `path`.
std::optional<std::uint64_t> FreeBytes(const std::string& path);

class Reserve {
 public:
  void Init(std::string path, std::uint64_t size) {
    path_ = std::move(path);
    size_ = size;
  }
  std::uint64_t size() const { return size_; }
  bool held() const { return held_; }

  // Bytes the file occupies on the disk now.
  std::uint64_t Allocated() const;
  // Allocates the whole size (a no-op for what is already allocated).
  bool Hold();
  void Release();

 private:
  std::string path_;
  std::uint64_t size_ = 0;
  bool held_ = false;
};

}  // namespace qiv::relay::sqlite
