// The one door of a call's messages, and the time limits its exchanges run
// under.
//
// Every message of a call goes out through the door (exchangeMessage), in
// the way the message asks for, and what the exchange came to is written to
// a step of the call's record (recordExchange, CallRecord.h). A rows object
// does both in OstreldaRows::exchange for each of its messages: the
// request's first message, each piece of a batch or an import, each chunk
// of a deferred value or a client file, each segment of a procedure
// definition, an export's Continue, the Cancel that releases a response,
// the closing segment of a definition given up, the Abort of a request whose
// elicited bytes cannot be given; a fetch's Continue too, which the record
// counts. A bulk load's data session, whose rows are encoded straight into
// a buffer of its own and so are no rows object's, sends its request and
// reads its answer through the same door and records them in a record of
// its own, which the same reporter reads (BrimFillConnections.cpp).
//
// The door gives facts only (ExchangeResult): the answer, how the exchange
// ended (RequestOutcome), the interruption when the call's context ended,
// why an answer owed was never read. What that means for the request, the
// call's reporter says (CallReport.h). An exchange without the request's
// context cannot be aborted; it is bounded all the same: by the request's
// time limit when it has one (a Cancel also by the connection's shutdown
// limit). When the limit passes, the session's stream is in an unknown
// state, so the socket is closed and the error is the lost connection
// (503).
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>

#include "base/Context.h"
#include "driver/protocol/Framing.h"
#include "driver/request/CallRecord.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

// How a message goes out.
enum class ExchangeWay : uint8_t {
  // Under the request's context (and tLimit for this exchange, 0: none):
  // when it ends while the answer is awaited, an Abort is sent, its wait
  // bounded by tAbortBound.
  Abortable,
  // A segment of a procedure definition before the last: as Abortable,
  // but an answer that crossed the Abort does not end the definition, so
  // the Abort's answer decides (aborted, or not known when it never came).
  AbortableSegment,
  // A chunk of a deferred value or a client file, which goes on with a
  // request the database holds: as Abortable, and a context that ended
  // before it goes out sends the Abort in its place.
  AbortableChunk,
  // The Abort alone, of a request whose elicited bytes cannot be given.
  Abort,
  // Without the request's context, bounded by tLimit (0: none): when the
  // limit passes, the stream is out of step, the socket is closed and the
  // error is the lost connection (503).
  Bounded,
  // A request of a bulk session, which cannot be aborted: under ctx, else
  // under the request's time limit (uTimeLimit); sent only (not sent when
  // ctx has ended); received only.
  UnderContext,
  SendOnly,
  ReceiveOnly,
};

// The bounds of an exchange: its own limit (tLimit, 0: none), the wait for
// an Abort's answer, and the request's time limit in seconds (0: none).
struct ExchangeBounds {
  std::chrono::seconds tLimit{};
  std::chrono::seconds tAbortBound{};
  uint32_t uTimeLimit = 0;
};

// The door: message exchanged on c the way asked; the facts of how it ended.
ExchangeResult exchangeMessage(ostreldaConnection& c, ExchangeWay way, const sql::ContextPtr& ctx,
                               OutgoingMessage message, const ExchangeBounds& bounds);

// What the exchange r came to, in step s of a call's record: its ending,
// its errors, and the transaction and the session as c has them after it.
void recordExchange(CallStep& s, const ExchangeResult& r, const ostreldaConnection& c);

// A time limit: a context that ends uSeconds after it is made (none when
// 0) or with ctxParent, released with the object. Without a parent it bounds
// calls that the request's context does not end (those a bulk export makes
// for its cursor, the commit after a request); with one, the request itself
// (ctx is then ctxParent when there is no limit).
struct RequestTimeLimit {
  sql::ContextPtr ctx;
  sql::CancelFunc cancel;
  explicit RequestTimeLimit(uint32_t uSeconds, const sql::ContextPtr& ctxParent = nullptr) : ctx(ctxParent) {
    if (uSeconds != 0) std::tie(ctx, cancel) = sql::Context::WithTimeout(ctxParent, std::chrono::seconds(uSeconds));
  }
  ~RequestTimeLimit() {
    if (cancel) cancel();
  }
  RequestTimeLimit(const RequestTimeLimit&) = delete;
  RequestTimeLimit& operator=(const RequestTimeLimit&) = delete;
};

}  // namespace ostrelda
