// The door of a rows object's messages (OstreldaRows::exchange) and the
// time limits its exchanges run under.
//
// Every message of a request goes out through the door, which records how
// its exchange ended in the call's record (CallRecord.h): the request's
// first message, each piece of a batch or an import, each chunk of a
// deferred value or a client file, each segment of a procedure definition,
// an export's Continue, the Cancel that releases a response, the closing
// segment of a definition given up, the Abort of a request whose elicited
// bytes cannot be given; a fetch's Continue too, which the record counts.
// An exchange without the request's context cannot be aborted; it is
// bounded all the same: by the request's time limit when it has one (a
// Cancel also by the connection's shutdown limit). When the limit passes,
// the session's stream is in an unknown state, so the socket is closed and
// the error is the lost connection (503).
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>

#include "base/Context.h"

namespace ostrelda {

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
