// Compiled by tests/compile/check.cmake, never linked: with DROP defined a
// Status is dropped unread, which must not compile; without it the same call
// goes through base::Ignore, which must.
#include "base/error.h"

qiv::base::Status Work() { return qiv::base::Fail("lost"); }

void Caller() {
#ifdef DROP
  Work();
#else
  qiv::base::Ignore(Work());
#endif
}
