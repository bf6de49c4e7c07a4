// Rows written ahead: the rows that follow a row taken from the held
// message, written by a caller in a format of its own (the boundary's single
// rows) in the same step as that row, and handed out one by one by its later
// steps. This store keeps their bytes, up to kRows rows and kBytes bytes;
// the rows object that holds the records they were written from keeps them
// taken until they are handed out or given back (OstreldaRows). No lock of
// its own: it is used under the lock that serialises the steps on the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "driver/protocol/Framing.h"

namespace ostrelda {

class RowsWrittenAhead {
 public:
  static constexpr size_t kRows = 128;
  static constexpr size_t kBytes = size_t(8) << 10;

  // Keeps the rows written one after the other in aby, row i ending
  // auEnd[i] bytes after aby's start (at most kRows rows and kBytes bytes);
  // none is handed out yet.
  void keep(ByteView aby, std::span<const uint32_t> auEnd) noexcept {
    std::memcpy(m_aby, aby.data(), aby.size());
    for (size_t i = 0; i < auEnd.size(); ++i) m_auStart[i + 1] = auEnd[i];
    m_nNext = 0;
    m_nCount = uint32_t(auEnd.size());
  }
  bool empty() const noexcept { return m_nNext >= m_nCount; }
  // How many of the rows kept have been handed out.
  size_t handedOut() const noexcept { return m_nNext; }
  // The next row (not empty()); pass() counts it handed out.
  ByteView next() const noexcept { return ByteView(m_aby + m_auStart[m_nNext], m_auStart[m_nNext + 1] - m_auStart[m_nNext]); }
  void pass() noexcept { ++m_nNext; }
  void clear() noexcept { m_nNext = m_nCount = 0; }

 private:
  uint32_t m_nNext = 0;
  uint32_t m_nCount = 0;
  uint32_t m_auStart[kRows + 1] = {};  // where each row begins in m_aby (the first at 0)
  uint8_t m_aby[kBytes];
};

}  // namespace ostrelda
