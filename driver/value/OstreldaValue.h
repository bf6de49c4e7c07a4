// The typed raw value.
//
// An OstreldaValue is one database value as the driver holds it: its error
// (a value that could not be built carries only its error), whether it is
// present (false: NULL), its data-type code folded onto the data-type table,
// its scale, its declared byte count and its value bytes. The boundary builds
// text-backed values (codes 748, 760, 764, 768, 772: present, scale 0, byte
// count 0, the caller's text as bytes) and reads the data-type code of
// fetched values.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/Error.h"

namespace ostrelda {

struct OstreldaValue {
  Error m_err;                     // none, or why the value could not be built
  bool m_bPresent = false;         // false = NULL
  uint16_t m_uCookedDataType = 0;  // data-type code
  uint8_t m_uScale = 0;
  uint64_t m_uByteCount = 0;
  std::vector<uint8_t> m_abyValue;
};

}  // namespace ostrelda
