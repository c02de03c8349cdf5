// Bytes in [begin, end) of one allocation that is kept between requests.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace qiv::relay::http {

// Space for new bytes is got with prepare, filled, then counted in with commit; view shows what is
// held and consume drops it from the front. prepare may shift the bytes or replace the allocation,
// so pointers and views taken earlier end there. Neither consume nor commit checks its count.
class Buffer {
 public:
  // Capacity past this, left over from one large request, is given back.
  static constexpr std::size_t kKeepCapacity = 64 << 10;

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for n more bytes at the end.
  char* prepare(std::size_t n) {
    if (cap_ - end_ >= n) return data_.get() + end_;
    const std::size_t used = size();
    if (cap_ - used >= n && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      // At least doubling keeps repeated appends cheap. With cap_ 4096, bytes in [1000, 4000) and
      // n 2000, only 1096 are free in all, so the new capacity is max(8192, 5000, 4096) = 8192.
      const std::size_t cap = std::max({cap_ * 2, used + n, std::size_t{4096}});
      auto fresh = std::make_unique_for_overwrite<char[]>(cap);
      if (used > 0) std::memcpy(fresh.get(), data_.get() + begin_, used);
      data_ = std::move(fresh);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
    return data_.get() + end_;
  }
  void commit(std::size_t n) { end_ += n; }
  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(prepare(s.size()), s.data(), s.size());
    commit(s.size());
  }
  void append_number(std::size_t n) {
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void trim() {
    if (empty() && cap_ > kKeepCapacity) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace qiv::relay::http
