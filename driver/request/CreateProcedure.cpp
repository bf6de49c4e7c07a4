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
  // the time limit aborts the definition. The closing segment of one that
  // cannot go on is not the request's work, so no cancel ends it: it is
  // bounded as such an exchange is.
  const std::chrono::seconds tClosingLimit = uncancelledExchangeBound();
  noteOutcome(RequestOutcome::NotSent);
  const bool bOpenBefore = c.inTransaction();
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
        Error errClosing;
        if (!closing) {
          errClosing = closing.error();
        } else if (Result<Bytes> answer = exchangeWithoutContext(*this, *closing, tClosingLimit); !answer) {
          errClosing = answer.error();
        }
        return chainErrors(errWhy, errClosing);
      };
      if (wasInterrupted(ctx)) return abandon(c.makeInterruptError(ctx->Err(), false));

      Result<Bytes> message = composeTSRStartRequestMessage(sRest.substr(0, n), uint16_t(uSegment), bLast, bForceAPH);
      if (!message) return abandon(message.error());
      ExchangeResult r = exchangeAbortable(*this, ctx, *message, std::chrono::seconds(0));
      if (!bLast && r.outcome == RequestOutcome::AnsweredAcrossAbort && r.errAbortAnswer) {
        // The segment's answer crossed the Abort, which then stopped the
        // definition waiting for its next segment: it is aborted.
        noteOutcome(RequestOutcome::Aborted, r.errUnanswered);
        m_errInterrupt = r.errInterrupt;
        return causedBy(r.errAbortAnswer, r.errInterrupt);
      }
      if (!bLast && r.outcome == RequestOutcome::AnsweredAcrossAbort && !c.stream()) {
        // The segment's answer crossed the Abort, whose answer never came:
        // whether the Abort stopped the definition is not known.
        noteOutcome(RequestOutcome::NotKnown, r.errUnanswered);
        m_errInterrupt = r.errInterrupt;
        return c.makeOutcomeNotKnownError(ctx->Err(), r.errUnanswered, true);
      }
      Result<Bytes> answer = takeExchange(std::move(r));
      // A segment after the first that a cancel kept from going out leaves
      // the definition begun.
      if (!answer && m_outcome == RequestOutcome::NotSent) return abandon(answer.error());
      if (!answer) return answer.error();
      // The segment was answered as its Abort went out: the database holds
      // the definition begun, which the closing segment abandons.
      if (!bLast && m_outcome == RequestOutcome::AnsweredAcrossAbort) return abandon(m_errInterrupt);

      m_uRequestNumber = MessageRequestNumber(*answer);
      auto pMessage = std::make_shared<Bytes>(std::move(answer).value());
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
  err = settleTransactionFate(bOpenBefore, std::move(err));
  return err;
}

}  // namespace ostrelda
