// The cursor step of the rows object: the next row of the current result
// set from the held response, as framework values or as record bytes.
#include <algorithm>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/request/BrimManagers.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

// The rows' own walk over the held response, for assembleRow. A single
// record is a whole row: the step past it asks for nothing (when it was the
// last parcel of its message, the next message is left to the step that
// needs it). A multipart row looks at the parcel after each part, asking
// for the next message when the part was its message's last; a step that
// reaches the cut of a response cut short there fails, and the row never
// comes whole.
struct HeldResponseWalker {
  OstreldaRows& rows;
  const ByteView& abyCurrent;             // the rows' current parcel
  const std::shared_ptr<Bytes>& pMessage;  // and the message it lies in
  ByteView current() const { return abyCurrent; }
  const std::shared_ptr<Bytes>& message() const { return pMessage; }
  Error step() {
    if (cookedParcelFlavor(abyCurrent) != PCLMULTIPARTRECORD) {
      return rows.fetchNextParcel(OstreldaRows::NextMessage::WhenNeeded);
    }
    if (Error err = rows.fetchNextParcel()) return err;
    return abyCurrent.empty() ? rows.readingCutError() : Error();
  }
};

// The ValueSlotSink with the DEBUG line of each column.
class LoggedSlotSink {
 public:
  LoggedSlotSink(const ostreldaConnection& con, std::span<sql::Value> dest, std::span<const uint8_t> abyRow,
                 bool bTyped)
      : m_con(con), m_sink(dest), m_pEnd(abyRow.data() + abyRow.size()) {
    m_sink.bTyped = bTyped;
  }
  bool present(size_t i, const ColumnPlan& c, const uint8_t* p, size_t n) {
    log(i, c, true, p);
    return m_sink.present(i, c, p, n);
  }
  bool null(size_t i, const ColumnPlan& c) {
    log(i, c, false, nullptr);
    return m_sink.null(i, c);
  }

 private:
  void log(size_t i, const ColumnPlan& c, bool bPresent, const uint8_t* p) {
    OST_DEBUG_LOG(m_con.logMask(),
                  "Rows.Next: iColumn={} uCookedDataType={} uColumnByteCount={} uColumnScale={} bPresent={} "
                  "len(abyColumnValues)={}",
                  i, c.uCookedDataType, bPresent ? c.uWidth : c.uNullByteCount, bPresent ? c.uScale : c.uNullScale,
                  bPresent, p != nullptr ? size_t(m_pEnd - p) : size_t(0));
  }
  const ostreldaConnection& m_con;
  ValueSlotSink m_sink;
  const uint8_t* m_pEnd;
};

bool notExportableToCsv(uint16_t uType) {
  return uType == 400 || uType == 408 || uType == 688 || uType == 692 || uType == 696;
}

}  // namespace

bool OstreldaRows::directRowsAllowed() const {
  return m_stmt.m_con != nullptr && !m_stmt.m_con->hasDebugLog() && m_nFakeState == 0 && m_sExportPathName.empty() && m_nFileExporterType == 0 && !m_exporter &&
         (!m_brimdrainManager || m_brimdrainManager->directRecordsAllowed());
}

Error OstreldaRows::nextRecord(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow) {
  if (takeHeldRecord(pPlan, abyRow)) return Error();
  if (m_bRowsWrittenAhead) giveBackRowsWrittenAhead();
  // The rows of a bulk export (which hold no row of their own) hand the
  // call on to its job at once.
  if (m_brimdrainManager && !m_rowDecode.row.pMessage && m_brimdrainManager->directRecordsAllowed()) {
    m_rowDecode.row.aby = {};
    return m_brimdrainManager->nextExportRecord(pPlan, abyRow);
  }
  return nextRecordSlowly(pPlan, abyRow);
}

size_t OstreldaRows::takeHeldRecords(std::span<ByteView> aRows, const DecodePlan*& pPlan) noexcept {
  m_heldTaken = HeldRecordsTaken();
  OstreldaRows* pFrom = this;
  if (m_brimdrainManager) {
    if (m_rowDecode.row.pMessage || !m_brimdrainManager->directRecordsAllowed()) return 0;
    pFrom = m_brimdrainManager->exportRowsBeingRead();
    if (pFrom == nullptr) return 0;
  }
  if (m_bRowsWrittenAhead || !pFrom->heldRecordsReadable()) return 0;
  const ByteView abyFirst = pFrom->m_abyCurrentParcelHeader;
  ByteView aby = abyFirst;
  size_t n = 0;
  for (; n < aRows.size(); ++n) {
    const size_t nLength = plainRecordLength(aby);
    if (nLength == 0) break;
    aRows[n] = aby.subspan(kParcelHeaderLength, nLength - kParcelHeaderLength);
    aby = aby.subspan(nLength);
  }
  if (n == 0) return 0;
  m_heldTaken = {pFrom, abyFirst, aby.data(), pFrom->m_rowDecode.row.aby, n};
  pFrom->m_abyCurrentParcelHeader = aby;
  pFrom->m_rowDecode.row.aby = aRows[n - 1];
  pPlan = &pFrom->m_rowDecode.plan;
  return n;
}

void OstreldaRows::giveBackHeldRecords(size_t nUsed) noexcept {
  HeldRecordsTaken& taken = m_heldTaken;
  if (nUsed >= taken.nTaken) return;
  // The rows must still stand right after the last row taken, in the same
  // message (every other step gives the rows back before it moves them).
  OstreldaRows* pFrom = m_brimdrainManager ? m_brimdrainManager->exportRowsBeingRead() : this;
  if (pFrom != taken.pFrom || pFrom->m_abyCurrentParcelHeader.data() != taken.pAfter) {
    taken = HeldRecordsTaken();
    return;
  }
  // The parcels were checked when they were taken.
  ByteView aby = taken.abyFirst;
  ByteView abyRow = taken.abyRowBefore;
  for (size_t i = 0; i < nUsed; ++i) {
    const size_t nLength = readBE16(aby.data() + 2);
    abyRow = aby.subspan(kParcelHeaderLength, nLength - kParcelHeaderLength);
    aby = aby.subspan(nLength);
  }
  pFrom->m_abyCurrentParcelHeader = aby;
  pFrom->m_rowDecode.row.aby = abyRow;
  taken.nTaken = nUsed;
  taken.pAfter = aby.data();
}

void OstreldaRows::keepRowsWrittenAhead(ByteView aby, std::span<const uint32_t> auEnd) {
  giveBackHeldRecords(auEnd.size());
  if (auEnd.empty()) return;
  if (!m_pWrittenAhead) m_pWrittenAhead = std::make_unique<RowsWrittenAhead>();
  m_pWrittenAhead->keep(aby, auEnd);
  m_bRowsWrittenAhead = true;
}

void OstreldaRows::giveBackRowsWrittenAhead() noexcept {
  giveBackHeldRecords(m_pWrittenAhead->handedOut());
  m_pWrittenAhead->clear();
  m_bRowsWrittenAhead = false;
}

void OstreldaRows::settleExportRowsWrittenAhead() noexcept {
  const std::shared_ptr<OstreldaRows> pApp = m_brimdrainManager->getAppRows();
  if (pApp && pApp.get() != this && pApp->m_bRowsWrittenAhead) pApp->giveBackRowsWrittenAhead();
}

Error OstreldaRows::nextRecordSlowly(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow) {
  ostreldaConnection& c = con();
  RowDecodeState& st = m_rowDecode;
  // The previous row's message may go, unless it is the one still held (the
  // next row points into it too and keeps the reference).
  st.row.aby = {};
  if (st.row.pMessage != m_pCurrentMessage) st.row.pMessage.reset();
  // The rows of a bulk export come from its data sessions' blocks as they
  // are, whether asked of the control rows or of the request's own rows
  // (which the rows handle names).
  if (m_brimdrainManager) {
    if (!m_brimdrainManager->directRecordsAllowed()) {
      return c.makeDriverError(Error(), "The rows of a bulk export are read with Next");
    }
    return m_brimdrainManager->nextExportRecord(pPlan, abyRow);
  }
  // Nothing held: the next message when it is due; else the end, or the
  // cut of a response cut short reached.
  if (Error err = fetchMessageIfDue()) return err;
  if (m_abyCurrentParcelHeader.empty()) return readingCut() ? readingCutError() : sql::EndOfData();
  if (errorIsReallyWarning(m_uWarningCode)) return sql::EndOfData();
  if (cookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDMULTIPARTRECORD) {
    if (Error err = fetchNextParcel()) return err;
  }
  const uint16_t uFlavor = cookedParcelFlavor(m_abyCurrentParcelHeader);
  switch (uFlavor) {
    case PCLENDREQUEST:
    case PCLSTMTSTATUS:
      return sql::EndOfData();
    case PCLENDSTATEMENT: {
      const ByteView abyAfter = m_abyCurrentParcelHeader.subspan(
          std::min<size_t>(parcelLength(m_abyCurrentParcelHeader), m_abyCurrentParcelHeader.size()));
      const uint16_t uNext = abyAfter.empty() ? 0 : cookedParcelFlavor(abyAfter);
      if (uNext == PCLENDREQUEST) {
        OST_DEBUG_LOG(c.logMask(), "Rows.Next: PCLENDSTATEMENT followed by PCLENDREQUEST, stepping to PCLENDREQUEST");
        if (Error err = fetchNextParcel()) return err;
      } else {
        OST_DEBUG_LOG(c.logMask(), "Rows.Next: PCLENDSTATEMENT followed by flavor {}, staying on PCLENDSTATEMENT",
                      uNext);
      }
      return sql::EndOfData();
    }
    case PCLRECORD:
    case PCLMULTIPARTRECORD:
      break;
    default:
      return c.makeDriverError(Error(), "The Ostrelda Database provided unexpected data parcel {} {}",
                               parcelFlavor(uFlavor), uFlavor);
  }
  // The plan is built when the descriptions arrive; descriptions replaced
  // by other means are caught by their count.
  if (st.plan.aColumns.size() != m_aColumnMetadata.size()) rebuildDecodePlan();
  HeldResponseWalker walker{*this, m_abyCurrentParcelHeader, m_pCurrentMessage};
  if (Error err = assembleRow(walker, st.plan.uMaxRowBytes, st.abyJoin, st.row, c.origin())) return err;
  pPlan = &st.plan;
  abyRow = st.row.aby;
  return Error();
}

Error OstreldaRows::Next(std::span<sql::Value> dest) {
  ostreldaConnection& c = con();
  settleRowsWrittenAhead();
  if (m_nFakeState == 1) {
    fillFakeRow(dest);
    m_nFakeState = 2;
    return Error();
  }
  if (m_nFakeState == 2) return sql::EndOfData();
  // The rows of a bulk export come from its data sessions, block by block.
  if (m_brimdrainManager && c.params().M_uConnectFunction == 1) return m_brimdrainManager->nextExportRow(dest);
  const DecodePlan* pPlan = nullptr;
  std::span<const uint8_t> abyRow;
  if (Error err = nextRecord(pPlan, abyRow)) return err;
  if (dest.size() < pPlan->aColumns.size()) {
    return c.makeDriverError(Error(), "Rows.Next needs {} value slots and was given {}", pPlan->aColumns.size(),
                             dest.size());
  }
  RecordFault fault;
  bool bStopped = false;
  if (c.hasDebugLog()) {
    LoggedSlotSink sink(c, dest, abyRow, pPlan->bTyped);
    fault = walkRecord(*pPlan, abyRow, sink, bStopped);
  } else {
    ValueSlotSink sink(dest);
    sink.bTyped = pPlan->bTyped;
    fault = walkRecord(*pPlan, abyRow, sink, bStopped);
  }
  if (fault) return recordFaultError(fault, *pPlan, c.origin());
  if (m_nFileExporterType == 1 || m_exporter) return checkExportedRow(dest);
  return Error();
}

Error OstreldaRows::checkExportedColumns() const {
  const ostreldaConnection& c = con();
  for (size_t i = 0; i < m_aColumnMetadata.size(); ++i) {
    const columnMetadata& md = m_aColumnMetadata[i];
    if (!notExportableToCsv(md.M_uCookedDataType)) continue;
    return c.makeDriverErrorCode(Error(), 546,
                                 "Cannot export result set to file {} because a data type of {} ({}) in column {} "
                                 "of the selected table {}.{} is not supported for CSV exports.",
                                 m_sExportPathName, md.M_sTypeName, md.M_uCookedDataType, i + 1,
                                 md.M_sDatabaseName, md.M_sObjectName);
  }
  return Error();
}

Error OstreldaRows::checkExportedRow(std::span<sql::Value> dest) {
  for (size_t i = 0; i < m_aColumnMetadata.size() && i < dest.size(); ++i) {
    const columnMetadata& md = m_aColumnMetadata[i];
    if (dest[i].isNull()) continue;
    const uint16_t u = md.M_uCookedDataType;
    if (m_exporter && (u == 424 || u == 860 || u == 884)) {
      const sql::Bytes* pLocator = dest[i].as<sql::Bytes>();
      Result<std::string> text = fetchClobForExport(pLocator != nullptr ? std::span<const uint8_t>(*pLocator)
                                                                          : std::span<const uint8_t>(),
                                                    u, i);
      if (!text) return text.error();
      dest[i] = sql::Value(std::move(text).value());
    }
  }
  return Error();
}

Result<std::string> OstreldaRows::fetchClobForExport(std::span<const uint8_t> abyLocator, uint16_t uCookedDataType,
                                                     size_t iColumn) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter fetchClobForExport {} uCookedDataType={} iColumn={}", String(),
                uCookedDataType, iColumn);
  Result<std::string> result = std::string();
  OST_TRACE_LEAVE(c.logMask(), "< leave fetchClobForExport {} err={}", String(),
                  result ? std::string() : result.error().text());
  result = [&]() -> Result<std::string> {
    OstreldaValue locator;
    switch (uCookedDataType) {
      case 424: locator = NewOstreldaValueClobLocator(abyLocator); break;
      case 860: locator = NewOstreldaValueXmlLocator(abyLocator); break;
      case 884: locator = NewOstreldaValueJsonLocator(abyLocator); break;
      default:
        return c.makeDriverError(Error(), "Column {} unsupported clob locator data type {}", iColumn + 1,
                                 uCookedDataType);
    }
    std::vector<sql::Value> aArgs;
    aArgs.push_back(sql::Value::typed(std::move(locator)));
    // The connection itself, not the framework's: the caller already holds
    // the framework connection for the request being exported.
    Result<std::shared_ptr<sql::DriverRows>> rows = c.QueryContext(sql::Context::Background(), "SELECT ?", std::move(aArgs));
    if (!rows) return rows.error();
    sql::DriverRows& r = **rows;
    std::vector<sql::Value> aRow(std::max<size_t>(r.Columns().size(), 1));
    Error errNext = r.Next(aRow);
    Error errClose = r.Close();
    if (sql::IsEndOfData(errNext)) {
      // The locator stands for a value: without it the row cannot be written.
      return chainErrors(
          c.makeDriverError(Error(), "The Ostrelda Database answered no value for the locator in column {}",
                            iColumn + 1),
          errClose);
    }
    if (errNext) return errNext;
    if (errClose) return errClose;
    if (const OstreldaValue* pov = aRow[0].typed<OstreldaValue>()) return pov->String();
    if (std::string* ps = aRow[0].as<std::string>()) return std::move(*ps);
    if (const sql::Bytes* pb = aRow[0].as<sql::Bytes>()) return std::string(pb->begin(), pb->end());
    return std::string();
  }();
  return result;
}

void OstreldaRows::rebuildDecodePlan() {
  m_rowDecode.plan = makeDecodePlan(m_aColumnMetadata, m_bOstreldaValues && m_sExportPathName.empty());
}

}  // namespace ostrelda
