// The exchanges of a rows object that run without the request's context
// (the Continue of rows read after the request, Cancel) or under it with an
// Abort (every message of the request, an export's Continue).
#include "driver/request/RowsExchange.h"

#include <utility>

#include <fmt/format.h>

#include "base/Bytes.h"
#include "base/Logging.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

Result<Bytes> exchangeWithoutContext(OstreldaRows& rows, ByteView abyMessage, std::chrono::seconds tLimit) {
  ostreldaConnection& c = rows.con();
  if (tLimit.count() == 0) return c.sendAndReceive(abyMessage);
  auto [ctx, cancel] = sql::Context::WithTimeout(nullptr, tLimit);
  ExchangeResult r = c.sendAndReceiveContext(ctx, abyMessage, false, false);
  const bool bExpired = ctx->Done();
  cancel();
  if (!r.err) return std::move(r.abyMessage);
  if (bExpired && c.stream()) {
    // The answer may still arrive later and would be read as the answer of
    // the next request: the stream cannot be used any more.
    c.alwaysCloseSocket(nullptr);
    return c.makeDriverErrorCode(r.err, kErrorLostConnection, "Lost connection to the Ostrelda Database");
  }
  return r.err;
}

ExchangeResult exchangeAbortable(OstreldaRows& rows, const sql::ContextPtr& ctxRequest, ByteView abyMessage,
                                 std::chrono::seconds tLimit, bool bElicited) {
  ostreldaConnection& c = rows.con();
  // The database holds the request and waits for this chunk: a request
  // that has ended is aborted there rather than left waiting.
  if (bElicited && wasInterrupted(ctxRequest)) return c.abortInterruptedRequest(ctxRequest->Err(), true);
  sql::ContextPtr ctx = ctxRequest;
  sql::CancelFunc cancel;
  if (tLimit.count() != 0) std::tie(ctx, cancel) = sql::Context::WithTimeout(ctxRequest, tLimit);
  ExchangeResult r = c.sendAndReceiveContext(ctx, abyMessage, true, bElicited);
  if (cancel) cancel();
  return r;
}

std::chrono::seconds OstreldaRows::uncancelledExchangeBound() const {
  return m_uTimeLimit != 0 ? std::chrono::seconds(m_uTimeLimit) : con().shutdownExchangeTimeout();
}

Result<Bytes> exchangeCancel(OstreldaRows& rows) {
  ostreldaConnection& c = rows.con();
  Result<Bytes> parcel = makeParcel(PCLCANCEL, {});
  if (!parcel) return parcel.error();
  Result<Bytes> message = c.makeMessage(kMessageClassRequest, kMessageKindContinue, rows.m_uRequestNumber, {*parcel});
  if (!message) return message.error();
  return exchangeWithoutContext(rows, *message, rows.uncancelledExchangeBound());
}

}  // namespace ostrelda
