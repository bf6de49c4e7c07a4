// The table of the library's minor status codes and their texts (746 rows),
// sorted by code. Read-only data, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrelda::sec {

struct MinorStatusRow {
  uint32_t uCode;
  const char* pcText;
};

inline constexpr size_t kMinorStatusRowCount = 746;
extern const MinorStatusRow kMinorStatusRows[kMinorStatusRowCount];

}  // namespace ostrelda::sec
