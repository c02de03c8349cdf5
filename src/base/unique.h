// Owning pointers for the objects of C libraries, each freed by its own
// function, with no deleter struct written per type:
//
//   using Stmt = base::UniquePtr<sqlite3_stmt, sqlite3_finalize>;
#pragma once

#include <memory>

namespace qiv::base {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

template <typename T, auto Free>
using UniquePtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace qiv::base
