// The exchanges of a rows object: those that run without the request's
// context (the Continue of rows read after the request, Cancel) and those
// that an Abort can end (every message of the request, an export's
// Continue).
//
// An exchange without the context cannot be aborted; it is bounded all the
// same: by the request's time limit when it has one (a Cancel also by the
// connection's shutdown limit). When the limit passes, the session's stream is in an
// unknown state, so the socket is closed and the error is the lost
// connection (503).
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/protocol/Framing.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

class OstreldaRows;

// A time limit: a context that ends uSeconds after it is made (none when
// 0) or with ctxParent, released with the object. Without a parent it bounds
// calls that the request's context does not end (those a bulk export makes
// for its cursor, the commit after a request that succeeded); with one, the
// request itself (ctx is then ctxParent when there is no limit).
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

// abyMessage exchanged on the rows' connection; tLimit 0 means no limit.
Result<Bytes> exchangeWithoutContext(OstreldaRows& rows, ByteView abyMessage, std::chrono::seconds tLimit);

// abyMessage of the rows' request exchanged under ctx (null: none) and, for
// this exchange, tLimit (0: none): when ctx ends (a cancel) or the limit passes
// while the answer is awaited, an Abort is sent, and the server then holds
// nothing more of the response. The result carries what became of the
// message (RequestOutcome.h) with its answer or error: the request's own
// answer when it arrived, also before the Abort's; the interruption (530,
// 531) when the database answered the Abort; the outcome not known when the
// connection ended first.
//
// Every message of a request goes through here: its first message (a Start,
// which a context already ended does not send: not sent), each segment of a
// procedure definition, and each chunk of a deferred value or a client file
// (bElicited). A chunk goes on with a request that the database holds: when
// ctx has ended before it goes out, the Abort goes instead, and its answers
// decide as above.
ExchangeResult exchangeAbortable(OstreldaRows& rows, const sql::ContextPtr& ctx, ByteView abyMessage,
                                 std::chrono::seconds tLimit, bool bElicited = false);

// The Cancel message of the rows' request and its answer.
Result<Bytes> exchangeCancel(OstreldaRows& rows);

}  // namespace ostrelda
