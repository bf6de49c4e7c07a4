#include "framework/Driver.h"

namespace ostrelda::sql {

namespace {
constexpr int64_t kEndOfDataCode = -1;  // no driver or database code is negative
}

const Error& EndOfData() {
  static const Error s_err = Error::make("end of data", kEndOfDataCode);
  return s_err;
}

bool IsEndOfData(const Error& err) noexcept { return err.code() == kEndOfDataCode && err == EndOfData(); }

}  // namespace ostrelda::sql
