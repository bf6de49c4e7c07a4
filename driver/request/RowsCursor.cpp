// The rows object's walk over the held response: the next parcel and the
// Continue message, skipping a result set, the next result set.
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "base/PausePoint.h"
#include "driver/request/BrimManagers.h"
#include "driver/request/CallReport.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RequestMessage.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Bytes.h"

namespace ostrelda {

void OstreldaRows::holdMessage(std::shared_ptr<Bytes> pMessage, ByteView abyFirstParcel) {
  if (m_pCurrentMessage != pMessage) m_pPreviousMessage = std::exchange(m_pCurrentMessage, std::move(pMessage));
  m_abyCurrentParcelHeader = abyFirstParcel;
  m_bNextMessageDue = false;
}

Error OstreldaRows::fetchNextParcel(NextMessage when) {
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
  m_abyCurrentParcelHeader = {};
  if (when == NextMessage::WhenNeeded) {
    m_bNextMessageDue = true;
    return Error();
  }
  m_bNextMessageDue = false;
  // The message is used up: ask for the next one, unless the reading was
  // cut (an Abort whose answer came after the request's own, or the end of
  // the cursor's context): the cut is reached, and the step that needs more
  // answers it (a row just taken is handed out first).
  pausePoint("rows.asks-for-more");
  if (readingCut()) [[unlikely]] return Error();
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
  // The decision above and the sending of the Continue are one step as far
  // as a cancel is concerned: the Continue goes out only while the context
  // the rows are read under runs (a CSV export's: the caller's; a bulk
  // job's own request's: the job's), and a cancel that ends it waits for a
  // Continue being written (SendGate), so none goes out once the cancel has
  // returned. One that a cancel came before is not sent: a fetch reaches
  // the cut, as above; an export, and a job's own request, end with the
  // interruption, the Continue not sent. The caller's context aborts an
  // export's Continue on an ordinary session; a bulk job's data session
  // cannot be aborted, and its export's Continue is bounded as a fetch's, as
  // a job's own request's is.
  const bool bCursor = !m_ctxExport && !m_ctxJob;
  std::optional<ostreldaConnection::SendGate> gate;
  if (sql::Context* pCtx = m_ctxExport ? m_ctxExport.get() : m_ctxJob ? m_ctxJob.get() : m_ctxReading.get()) {
    gate.emplace(c, *pCtx);
  }
  const bool bAbortable = m_ctxExport && c.params().M_uConnectFunction == 0;
  pausePoint("rows.sends-continue");
  Result<Bytes> answer = bAbortable ? exchangeExportContinue(*message) : fetchContinue(*message);
  const bool bRefused = gate && gate->refused();
  gate.reset();
  if (bRefused && bCursor) [[unlikely]] return Error();
  if (!answer && c.stream() == nullptr && !bAbortable) {
    // The connection was lost while the rows were read: the request had
    // completed, and its work stays, or went with the open transaction.
    return rowsUnreadError(answer.error());
  }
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

Result<Bytes> OstreldaRows::fetchContinue(ByteView abyMessage) {
  ExchangeResult r =
      exchange(CallMessage::Continue, ExchangeWay::Bounded, nullptr, abyMessage, std::chrono::seconds(m_uTimeLimit));
  if (r.err) [[unlikely]] return r.err;
  return std::move(r.abyMessage);
}

Result<Bytes> OstreldaRows::exchangeExportContinue(ByteView abyMessage) {
  ExchangeResult r = exchange(CallMessage::Continue, ExchangeWay::Abortable, m_ctxExport, abyMessage,
                              std::chrono::seconds(m_uTimeLimit));
  // The request completed before its first answer came; an interrupted
  // Continue ends the reading of the response, which the database then
  // holds no more (the Abort dropped it, or the connection is gone). One
  // not sent leaves it with the database: the close of the rows releases it.
  if (r.outcome != RequestOutcome::Answered && r.outcome != RequestOutcome::NotSent) m_bFreedSpool = true;
  if (r.err) return r.err;
  return std::move(r.abyMessage);
}

Error OstreldaRows::rowsUnreadError(const Error& errCause) const {
  return reportCursorStep(m_record, {CursorEvent::What::ContinueLost, errCause});
}

Error OstreldaRows::cutByContextError(const Error& errContext) const {
  return reportCursorStep(m_record, {CursorEvent::What::ContextEnded, errContext});
}

Error OstreldaRows::readingCutError() const {
  if (m_bRestDropped) return reportCursorStep(m_record, {CursorEvent::What::RestDropped, Error()});
  if (!m_ctxReading) return Error();
  return cutByContextError(m_ctxReading->EndReason());
}

Error OstreldaRows::consumeCurrentResultSet() {
  if (Error err = fetchMessageIfDue()) return err;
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
  // A message due holds more of the response: a result set or its end.
  if (m_abyCurrentParcelHeader.empty()) return m_bNextMessageDue;
  if (errorIsReallyWarning(m_uWarningCode)) return false;
  return cookedParcelFlavor(m_abyCurrentParcelHeader) != PCLENDREQUEST;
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
    if (m_abyCurrentParcelHeader.empty() && readingCut()) return readingCutError();  // the cut reached
    if (!HasNextResultSet()) return sql::EndOfData();
    Result<std::vector<ByteView>> parcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
    if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
    return processResponseBundle(*parcels);
  }();
  return err;
}

}  // namespace ostrelda
