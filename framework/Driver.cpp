#include "framework/Driver.h"

namespace ostrelda::sql {

namespace {
constexpr int64_t kEndOfDataCode = -1;  // no driver or database code is negative
}

// Never destroyed: a thread of the library may still hand it out while the
// process exits.
const Error& EndOfData() {
  static const Error& s_err = *new Error(Error::make("end of data", kEndOfDataCode));
  return s_err;
}

bool IsEndOfData(const Error& err) noexcept { return err.code() == kEndOfDataCode && err == EndOfData(); }

}  // namespace ostrelda::sql
