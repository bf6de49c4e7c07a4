// The rows object's walk over the held response: the next parcel and the
// Continue message, skipping a result set, the next result set.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/request/BrimManagers.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Bytes.h"

namespace ostrelda {

void OstreldaRows::holdMessage(std::shared_ptr<Bytes> pMessage, ByteView abyFirstParcel) {
  if (m_pCurrentMessage != pMessage) m_pPreviousMessage = std::exchange(m_pCurrentMessage, std::move(pMessage));
  m_abyCurrentParcelHeader = abyFirstParcel;
}

Error OstreldaRows::fetchNextParcel() {
  ostreldaConnection& c = con();
  // The parcels of a held message were checked when it arrived, so each
  // total length lies inside the message.
  if (!m_abyCurrentParcelHeader.empty()) {
    const size_t nLength = std::min<size_t>(parcelLength(m_abyCurrentParcelHeader), m_abyCurrentParcelHeader.size());
    if (nLength > 0 && nLength < m_abyCurrentParcelHeader.size()) {
      m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(nLength);
      return Error();
    }
  }
  // The message is used up: ask for the next one.
  std::array<uint8_t, 4> abyLimit = fourBytes(m_uResponseLimit);
  Result<Bytes> parcel = makeParcel(keepResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, {abyLimit});
  if (!parcel) return parcel.error();
  Result<Bytes> message = c.makeMessage(kMessageClassRequest, kMessageKindContinue, m_uRequestNumber, {*parcel});
  if (!message) return message.error();
  // The answer goes into the storage of the message before the held one
  // when no row points into it any more (a row keeps a reference to its
  // message, so the held message itself may still be in use).
  std::shared_ptr<Bytes> pMessage;
  if (m_pPreviousMessage && m_pPreviousMessage.use_count() == 1) {
    pMessage = std::move(m_pPreviousMessage);
    c.offerReceiveStorage(std::move(*pMessage));
  }
  Result<Bytes> answer = m_ctxExport
                             ? exchangeAbortable(*this, m_ctxExport, *message, std::chrono::seconds(m_uTimeLimit))
                             : exchangeWithoutContext(*this, *message, std::chrono::seconds(m_uTimeLimit));
  if (!answer) return answer.error();
  if (Error err = c.processMessageSuccessOrError(*answer, false)) return err;
  if (pMessage) {
    *pMessage = std::move(answer).value();
  } else {
    pMessage = std::make_shared<Bytes>(std::move(answer).value());
  }
  // One walk checks the parcels (a message of records holds thousands; they
  // are listed only for the DEBUG lines).
  Result<MessageParcelScan> scan = scanParcelsOfMessage(*pMessage, PCLENDREQUEST);
  if (!scan) return c.makeDriverError(scan.error(), "The Ostrelda Database provided a malformed response");
  if (c.hasDebugLog()) {
    if (Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*pMessage)) {
      debugLogParcelHeaders(c, "fetchNextParcel", *parcels);
    }
  }
  if (scan->bHasFlavor) noteEndRequest();
  if (scan->abyFirst.empty()) {
    holdMessage(nullptr, {});
    return c.makeDriverError(Error(), "The Ostrelda Database answered a Continue request with no parcels");
  }
  holdMessage(std::move(pMessage), scan->abyFirst);
  return Error();
}

Error OstreldaRows::consumeCurrentResultSet() {
  if (m_abyCurrentParcelHeader.empty()) return Error();
  for (;;) {
    const uint16_t uFlavor = cookedParcelFlavor(m_abyCurrentParcelHeader);
    if (uFlavor != PCLRECORD && uFlavor != PCLMULTIPARTRECORD && uFlavor != PCLENDMULTIPARTRECORD) break;
    if (Error err = fetchNextParcel()) return err;
  }
  if (cookedParcelFlavor(m_abyCurrentParcelHeader) == PCLENDSTATEMENT) return fetchNextParcel();
  return Error();
}

bool OstreldaRows::HasNextResultSet() {
  settleRowsWrittenAhead();
  if (m_bNoExecute) return false;
  if (m_nFakeState != 0) return true;
  if (m_brimdrainManager && !m_brimdrainManager->hasNextExportStatement()) return false;
  if (m_abyCurrentParcelHeader.empty()) return false;
  if (errorIsReallyWarning(m_uWarningCode)) return false;
  return cookedParcelFlavor(m_abyCurrentParcelHeader) != PCLENDREQUEST;
}

bool OstreldaRows::Exhausted() {
  if (!hasConnection()) return false;  // a stand-in of a test: its state says nothing
  if (m_bClosed || m_brimdrainManager || m_bRowsWrittenAhead || m_nFakeState == 1) return false;
  if (m_bNoExecute) return true;        // its one fake row was handed out
  if (m_nFakeState == 2) return false;  // the statement's own result set follows
  if (m_abyCurrentParcelHeader.empty() || errorIsReallyWarning(m_uWarningCode)) return true;
  // Next steps over the end of a multipart row and the end of the statement
  // when the held message goes on after them; the parcels were checked when
  // the message arrived.
  ByteView aby = m_abyCurrentParcelHeader;
  for (const uint16_t uStepped : {PCLENDMULTIPARTRECORD, PCLENDSTATEMENT}) {
    if (cookedParcelFlavor(aby) != uStepped) continue;
    const size_t nLength = std::min<size_t>(parcelLength(aby), aby.size());
    if (nLength == 0 || nLength == aby.size()) return false;  // what follows is still to come
    aby = aby.subspan(nLength);
  }
  return cookedParcelFlavor(aby) == PCLENDREQUEST;
}

Error OstreldaRows::NextResultSet() {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter Rows.NextResultSet {}", String());
  Error err;
  OST_TRACE_LEAVE(c.logMask(), "< leave Rows.NextResultSet {}", String());
  err = [&]() -> Error {
    settleRowsWrittenAhead();
    if (m_nFakeState != 0) {
      m_nFakeState = 0;
      return Error();
    }
    if (m_brimdrainManager && c.params().M_uConnectFunction == 1) {
      const RequestTimeLimit limit(m_uTimeLimit);
      if (Error errExport = m_brimdrainManager->nextExportResultSet(limit.ctx)) return errExport;
    }
    if (Error errConsume = consumeCurrentResultSet()) return errConsume;
    if (!HasNextResultSet()) return sql::EndOfData();
    Result<std::vector<ByteView>> parcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
    if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
    return processResponseBundle(Error(), *parcels);
  }();
  return err;
}

}  // namespace ostrelda
