// The one door of a call's messages: each exchange, the way it asks for,
// and what happened to it in the call's record.
#include "driver/request/RowsExchange.h"

#include <optional>
#include <utility>

#include "base/Bytes.h"
#include "base/Logging.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BatchErrors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// An exchange without a context, bounded by tLimit (0: none).
ExchangeResult exchangeBounded(ostreldaConnection& c, OutgoingMessage abyMessage, std::chrono::seconds tLimit) {
  if (tLimit.count() == 0) return c.sendAndReceiveContext(nullptr, abyMessage, false, false);
  auto [ctx, cancel] = sql::Context::WithTimeout(nullptr, tLimit);
  ExchangeResult r = c.sendAndReceiveContext(ctx, abyMessage, false, false);
  const bool bExpired = ctx->Done();
  cancel();
  if (r.err && bExpired && c.stream()) {
    // The answer may still arrive later and would be read as the answer of
    // the next request: the stream cannot be used any more.
    c.alwaysCloseSocket(nullptr);
    r.err = r.errUnanswered = c.makeLostConnectionError(r.err);
    r.outcome = RequestOutcome::NotKnown;
  }
  return r;
}

// The request's own messages update the step that beginStep began.
bool updatesCurrentStep(CallMessage m) {
  return m == CallMessage::First || m == CallMessage::Piece || m == CallMessage::Segment ||
         m == CallMessage::Commit;
}

}  // namespace

ExchangeResult exchangeMessage(ostreldaConnection& c, ExchangeWay way, const sql::ContextPtr& ctx,
                               OutgoingMessage message, const ExchangeBounds& bounds) {
  ExchangeResult r = [&]() -> ExchangeResult {
    switch (way) {
      case ExchangeWay::Bounded: return exchangeBounded(c, message, bounds.tLimit);
      case ExchangeWay::Abort: return c.executeAsynchronousAbort(true, bounds.tAbortBound);
      case ExchangeWay::UnderContext: {
        // A bulk session's request cannot be aborted: its answer is read
        // under the job's context, else the request's time limit, and one
        // cut short closes the session.
        const RequestTimeLimit limit(ctx ? 0 : bounds.uTimeLimit);
        return c.exchangeUnderContext(ctx ? ctx : limit.ctx, message.abyMessage);
      }
      case ExchangeWay::ReceiveOnly: return c.exchangeUnderContext(ctx, std::nullopt);
      // Its answer is read by a request of its own (receive only): a message
      // that goes out may reach the database, and only that answer tells
      // what it did.
      case ExchangeWay::SendOnly: return c.sendUnderContext(ctx, message);
      case ExchangeWay::AbortableChunk:
        // The database holds the request and waits for this chunk: a
        // request that has ended is aborted there rather than left waiting.
        if (wasInterrupted(ctx)) return c.abortInterruptedRequest(ctx->Err(), true, bounds.tAbortBound);
        [[fallthrough]];
      case ExchangeWay::Abortable:
      case ExchangeWay::AbortableSegment: {
        sql::ContextPtr ctxLimited = ctx;
        sql::CancelFunc cancel;
        if (bounds.tLimit.count() != 0) std::tie(ctxLimited, cancel) = sql::Context::WithTimeout(ctx, bounds.tLimit);
        ExchangeResult rx = c.sendAndReceiveContext(ctxLimited, message, true, way == ExchangeWay::AbortableChunk,
                                                    bounds.tAbortBound);
        if (cancel) cancel();
        return rx;
      }
    }
    return {};
  }();
  if (way == ExchangeWay::AbortableSegment && r.outcome == RequestOutcome::AnsweredAcrossAbort) {
    // The segment's answer crossed the Abort, which then stopped the
    // definition waiting for its next segment (the Abort's failure), or
    // whose answer never came: whether it stopped it is not known.
    if (r.errAbortAnswer) {
      r.outcome = RequestOutcome::Aborted;
      r.err = causedBy(r.errAbortAnswer, r.errInterrupt);
    } else if (!c.stream()) {
      r.outcome = RequestOutcome::NotKnown;
      r.err = r.errUnanswered;
    }
  }
  return r;
}

void recordExchange(CallStep& s, const ExchangeResult& r, const ostreldaConnection& c) {
  s.ending = endingOf(r.outcome, r.bAbortSent);
  s.err = r.err;
  s.errInterrupt = r.errInterrupt;
  s.errUnanswered = r.errUnanswered;
  s.bOpenAfter = c.inTransaction();
  s.bSessionUp = c.stream() != nullptr;
}

ExchangeResult OstreldaRows::exchange(CallMessage message, ExchangeWay way, const sql::ContextPtr& ctx,
                                      ByteView abyMessage, std::chrono::seconds tLimit) {
  ostreldaConnection& c = con();
  const bool bOpenBefore = c.inTransaction();
  ExchangeResult r = exchangeMessage(c, way, ctx, abyMessage, {tLimit, uncancelledExchangeBound(), m_uTimeLimit});
  if (message == CallMessage::Continue && r.outcome == RequestOutcome::Answered && !r.err) {
    ++m_record.nContinuesAnswered;
    return r;
  }
  // A fetch's is the cursor's to report; an export's and a job's own
  // request's end their call, or the job's step.
  if (message == CallMessage::Continue && !m_ctxExport && !m_ctxJob) return r;
  CallStep* pStep = nullptr;
  if (updatesCurrentStep(message) && m_iStep < m_record.steps.size()) {
    pStep = &m_record.steps[m_iStep];
  } else {
    CallStep& s = m_record.steps.emplace_back();
    s.message = message;
    s.bOpenBefore = bOpenBefore;
    pStep = &s;
  }
  recordExchange(*pStep, r, c);
  if (updatesCurrentStep(message)) m_outcome = r.outcome;
  // The database dropped what it still held of the response: nothing more
  // of it is asked for.
  if (r.outcome == RequestOutcome::AnsweredAcrossAbort) m_bRestDropped = true;
  OST_DEBUG_LOG(c.logMask(), "exchange {} step {} ended {}", String(), int(message), outcomeName(r.outcome));
  return r;
}

std::chrono::seconds OstreldaRows::uncancelledExchangeBound() const {
  return m_uTimeLimit != 0 ? std::chrono::seconds(m_uTimeLimit) : con().shutdownExchangeTimeout();
}

Result<Bytes> OstreldaRows::releaseResponse() {
  ostreldaConnection& c = con();
  Result<Bytes> parcel = makeParcel(PCLCANCEL, {});
  if (!parcel) return parcel.error();
  Result<Bytes> message = c.makeMessage(kMessageClassRequest, kMessageKindContinue, m_uRequestNumber, {*parcel});
  if (!message) return message.error();
  ExchangeResult r = exchange(CallMessage::Release, ExchangeWay::Bounded, nullptr, *message, uncancelledExchangeBound());
  if (r.err) return r.err;
  return std::move(r.abyMessage);
}

void OstreldaRows::beginStep(CallMessage message, uint64_t uFirst, uint64_t uLast) {
  const ostreldaConnection& c = con();
  CallStep& s = m_record.steps.emplace_back();
  s.message = message;
  s.uFirst = uFirst;
  s.uLast = uLast;
  s.bOpenBefore = s.bOpenAfter = c.inTransaction();
  s.bSessionUp = c.stream() != nullptr;
  m_iStep = m_record.steps.size() - 1;
  m_uFailedStatement = 0;
  m_outcome = RequestOutcome::NotSent;
}

void OstreldaRows::settleStep(const Error& err) {
  if (m_iStep >= m_record.steps.size()) return;
  const ostreldaConnection& c = con();
  CallStep& s = m_record.steps[m_iStep];
  s.err = err;
  if (err && s.ending == CallEnding::Answered) s.ending = CallEnding::Failed;
  s.uFailedStatement = m_uFailedStatement;
  s.bRowOutcomes = rowOutcomesRead(*this);
  // Steps the request made after it (an export's Continue, a closing
  // segment) have the transaction's later facts: this one keeps its own.
  if (m_iStep + 1 == m_record.steps.size()) {
    s.bOpenAfter = c.inTransaction();
    s.bSessionUp = c.stream() != nullptr;
  }
}

}  // namespace ostrelda
