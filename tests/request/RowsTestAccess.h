// The unit tests' narrow access to the state of a rows object: its settings
// (to set up a request without translating a text) and the few facts the
// tests check or arrange directly.
#pragma once

#include "driver/request/OstreldaRows.h"

namespace ostrelda {

struct OstreldaRowsTestAccess {
  static OstreldaRowsSettings& settings(OstreldaRows& r) { return r; }
  static uint64_t& activityCount(OstreldaRows& r) { return r.m_uActivityCount; }
  static uint64_t activityCount(const OstreldaRows& r) { return r.m_uActivityCount; }
  static uint16_t& activityType(OstreldaRows& r) { return r.m_uActivityType; }
  static uint32_t& statementNumber(OstreldaRows& r) { return r.m_uStatementNumber; }
  static uint32_t& requestNumber(OstreldaRows& r) { return r.m_uRequestNumber; }
  static bool& freedSpool(OstreldaRows& r) { return r.m_bFreedSpool; }
  static std::string& warningMsg(OstreldaRows& r) { return r.m_sWarningMsg; }
  static bool& processingBatchRequest(OstreldaRows& r) { return r.m_bProcessingBatchRequest; }
  static std::shared_ptr<Bytes>& currentMessage(OstreldaRows& r) { return r.m_pCurrentMessage; }
  static RowDecodeState& rowDecode(OstreldaRows& r) { return r.m_rowDecode; }
  // What became of the last message (RequestOutcome.h), as the door recorded it.
  static RequestOutcome& outcome(OstreldaRows& r) { return r.m_outcome; }
};

using RowsAccess = OstreldaRowsTestAccess;

// Whether a request holds the rows handle: a registration under it is
// refused (one that succeeds is removed again).
inline bool rowsHandleTaken(uint64_t uRowsHandle) {
  struct Probe final : OstreldaRows {};
  if (!registerOstreldaRows(uRowsHandle, std::make_shared<Probe>())) return true;
  unregisterOstreldaRows(uRowsHandle);
  return false;
}

}  // namespace ostrelda
