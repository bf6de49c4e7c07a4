// Procedure definitions: the request text travels in numbered segments, each
// a Start message of its own headed by a segment parcel; the answer to each
// segment is processed like the first response of any request.
#include <chrono>

#include <fmt/format.h>

#include "base/Bytes.h"
#include "base/Logging.h"
#include "base/Text.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/ElicitData.h"
#include "driver/request/RequestMessage.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

bool isWhiteSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

size_t procedureSegmentLength(std::string_view sRest) {
  if (sRest.size() <= kProcedureSegmentMax) return sRest.size();
  size_t n = kProcedureSegmentCut;
  // A segment never ends inside a character: continuation bytes go with it.
  while (n < sRest.size() && (uint8_t(sRest[n]) & 0xC0) == 0x80) ++n;
  return n;
}

bool OstreldaRows::isCreateProcedure() const {
  std::string_view s = m_sNativeSQL;
  // Leading white space does not hide a definition.
  while (!s.empty() && isWhiteSpace(s.front())) s.remove_prefix(1);
  std::string_view asWord[2];
  for (std::string_view& sWord : asWord) {
    size_t n = 0;
    while (n < s.size() && !isWhiteSpace(s[n])) ++n;
    sWord = s.substr(0, n);
    if (n == s.size()) return false;  // no third piece
    while (n < s.size() && isWhiteSpace(s[n])) ++n;
    s.remove_prefix(n);
  }
  return (equalFoldAscii(asWord[0], "CREATE") || equalFoldAscii(asWord[0], "REPLACE")) &&
         equalFoldAscii(asWord[1], "PROCEDURE");
}

Result<Bytes> OstreldaRows::composeTSRStartRequestMessage(std::string_view sTSRBuffer, uint16_t uTSRSequenceNumber,
                                                          bool bLastPass, bool bForceAPH) {
  const uint8_t abySegment[3] = {uint8_t(uTSRSequenceNumber >> 8), uint8_t(uTSRSequenceNumber),
                                 uint8_t(bLastPass ? 1 : 0)};
  const bool bFirst = uTSRSequenceNumber == 1;
  MessageBuilder builder(0, sTSRBuffer.size() + 96);
  Error err = builder.addParcelEx(bForceAPH, PCLMULTITSR, {ByteView(abySegment, 3)});
  if (!err && bFirst) {
    const Bytes abyOptions = composeOptionsParcel('E');
    err = builder.addParcel(PCLOPTIONS, {abyOptions});
  }
  if (!err) err = builder.addParcel(PCLINDICREQ, {asBytes(sTSRBuffer)});
  if (!err && bFirst) {
    const uint8_t abySPOptions[2] = {kOptionNo, con().params().M_bSaveSPL ? kOptionYes : kOptionNo};
    err = builder.addParcel(PCLSPOPTIONS, {ByteView(abySPOptions, 2)});
  }
  if (!err) err = builder.addParcel(PCLBIGRESP, {fourBytes(m_uResponseLimit)});
  if (!err) err = checkRequestSize(con(), builder.bodyLength());
  if (err) return err;
  return con().makeMessage(kMessageClassRequest, kMessageKindStart, 0xFFFFFFFF, std::move(builder));
}

Error OstreldaRows::executeCreateProcedure(const sql::ContextPtr& ctx) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter executeCreateProcedure {}", String());
  // Each segment is exchanged as every message of a request is: a cancel or
  // the time limit aborts the definition (a segment before the last whose
  // answer crossed the Abort is judged by the Abort's answer). The closing
  // segment of one that cannot go on is not the request's work, so no
  // cancel ends it: it is bounded as such an exchange is.
  const std::chrono::seconds tClosingLimit = uncancelledExchangeBound();
  beginStep(CallMessage::Segment);
  Error err;
  OST_TRACE_LEAVE(c.logMask(), "< leave executeCreateProcedure {} err={}", String(), err.text());
  err = [&]() -> Error {
    const std::string_view sText = m_sNativeSQL;
    const bool bForceAPH = sText.size() + 4 > 65535;
    size_t uOffset = 0;
    for (uint32_t uSegment = 1;; ++uSegment) {
      if (uSegment > 0xFFFF) return c.makeDriverError(Error(), "The procedure text needs more than 65535 segments");
      const std::string_view sRest = sText.substr(uOffset);
      const size_t n = procedureSegmentLength(sRest);
      const bool bLast = n == sRest.size();

      // A segment that cannot be sent ends the definition; after the first,
      // the database abandons the part already sent.
      auto abandon = [&](Error errWhy) -> Error {
        if (uSegment == 1) return errWhy;
        Result<Bytes> closing = composeTSRStartRequestMessage({}, uint16_t(uSegment), true, bForceAPH);
        Error errClosing = closing ? exchange(CallMessage::Closing, ExchangeWay::Bounded, nullptr, *closing,
                                              tClosingLimit)
                                         .err
                                   : closing.error();
        return chainErrors(errWhy, errClosing);
      };
      if (wasInterrupted(ctx)) return abandon(c.makeInterruptError(ctx->Err(), false));

      Result<Bytes> message = composeTSRStartRequestMessage(sRest.substr(0, n), uint16_t(uSegment), bLast, bForceAPH);
      if (!message) return abandon(message.error());
      ExchangeResult r = exchange(CallMessage::Segment, bLast ? ExchangeWay::Abortable : ExchangeWay::AbortableSegment,
                                  ctx, *message);
      // A segment after the first that a cancel kept from going out leaves
      // the definition begun.
      if (r.err && r.outcome == RequestOutcome::NotSent) return abandon(r.err);
      if (r.err) return r.err;
      // The segment was answered as its Abort went out: the database holds
      // the definition begun, which the closing segment abandons.
      if (!bLast && r.outcome == RequestOutcome::AnsweredAcrossAbort) return abandon(r.errInterrupt);

      m_uRequestNumber = MessageRequestNumber(r.abyMessage);
      auto pMessage = std::make_shared<Bytes>(std::move(r.abyMessage));
      Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*pMessage);
      if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
      holdMessage(pMessage, {});
      debugLogParcelHeaders(c, "executeCreateProcedure", *parcels);

      // Client files the database asks for while it compiles are answered
      // as an ordinary request answers them.
      if (Error errCon = answerElicitRequests(*this, ctx, *parcels)) return errCon;
      if (bLast) {
        for (ByteView abyParcel : *parcels) {
          if (cookedParcelFlavor(abyParcel) == PCLENDREQUEST) m_bFreedSpool = true;
        }
      }
      if (Error errBundle = processResponseBundle(*parcels)) return errBundle;
      if (Error errMessages = fetchMessagesFromResultSet()) return errMessages;
      if (warningIsReallyError(m_uWarningCode)) {
        const Error errCause = m_sWarningMsg.empty() ? Error() : Error::make(m_sWarningMsg);
        return c.formatDatabaseError(errCause, m_uWarningCode, m_sRawWarningMsg);
      }
      if (bLast) return Error();
      uOffset += n;
    }
  }();
  settleStep(err);
  return err;
}

}  // namespace ostrelda
