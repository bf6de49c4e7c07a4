// The exchanges of a rows object that run without the request's context
// (Continue and Cancel) or under it with an Abort (the request and an
// export's Continue), the answers to the database's requests for client
// files and deferred values, the size check of a request message, and the
// debug listing of a response's parcels.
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

Error checkRequestSize(const ostreldaConnection& con, uint64_t nBody) {
  const uint32_t uLimit = con.serverConfig().M_uMaxRequestSizeInBytes;
  if (uLimit == 0 || nBody <= uLimit) return Error();
  return con.makeDriverError(Error(),
                             "The request message of {} bytes is larger than the largest request of {} bytes that "
                             "the Ostrelda Database accepts; it was not sent",
                             nBody, uLimit);
}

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
                                 std::chrono::seconds tLimit) {
  sql::ContextPtr ctx = ctxRequest;
  sql::CancelFunc cancel;
  if (tLimit.count() != 0) std::tie(ctx, cancel) = sql::Context::WithTimeout(ctxRequest, tLimit);
  ExchangeResult r = rows.con().sendAndReceiveContext(ctx, abyMessage, true, false);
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

void debugLogParcelHeaders(const ostreldaConnection& con, std::string_view sLabel, std::span<const ByteView> aParcels,
                           const SourceLocation& loc) {
  if (!con.hasDebugLog()) return;
  for (size_t i = 0; i < aParcels.size(); ++i) {
    const uint16_t uFlavor = cookedParcelFlavor(aParcels[i]);
    debugLog(fmt::format("{}: Parcel {} of {} {} {}", sLabel, i + 1, aParcels.size(), parcelFlavor(uFlavor), uFlavor),
             loc);
  }
}

Error answerElicitRequests(OstreldaRows& rows, const sql::ContextPtr& ctx, std::vector<ByteView>& aParcels,
                           Error& errFile) {
  ostreldaConnection& c = rows.con();
  const size_t nMaxRounds = rows.elicitRoundLimit();
  size_t nRounds = 0;
  for (const uint16_t uElicit : {PCLELICITFILE, PCLELICITDATA}) {
    while (!aParcels.empty() && cookedParcelFlavor(aParcels.front()) == uElicit) {
      if (++nRounds > nMaxRounds) {
        return c.makeDriverError(Error(), "The Ostrelda Database asked for more elicited data ({}) than the "
                                          "request holds ({})",
                                 nRounds, nMaxRounds);
      }
      ElicitAnswer ans = uElicit == PCLELICITFILE ? rows.processElicitFileParcel(ctx, aParcels.front())
                                                  : rows.processElicitDataParcel(ctx, aParcels.front());
      if (ans.errCon) return ans.errCon;
      errFile = std::move(ans.errFile);
      rows.holdMessage(ans.reply.pMessage, {});
      aParcels = std::move(ans.reply.aParcels);
    }
  }
  return Error();
}

}  // namespace ostrelda
