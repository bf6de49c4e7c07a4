// The exchanges of a rows object: those that run without the request's
// context (Continue and Cancel) and those that an Abort can end (the
// request, an export's Continue); the answers to the database's requests
// for client files and deferred values; the size check of a request message
// before it is sent; and the debug listing of a response's parcels.
//
// An exchange without the context cannot be aborted; it is bounded all the
// same: by the
// request's time limit when it has one (a Cancel also by the connection's
// shutdown limit). When the limit passes, the session's stream is in an
// unknown state, so the socket is closed and the error is the lost
// connection (503).
#pragma once

#include <chrono>
#include <cstdint>
#include <tuple>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "driver/protocol/Framing.h"
#include "base/Context.h"
#include "base/Error.h"
#include "base/SourceLocation.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

class OstreldaRows;
class ostreldaConnection;

// A time limit of calls that the request's context does not end (those a
// bulk export makes for its cursor, the commit after a request that
// succeeded): a context that ends uSeconds after it is made (none when 0),
// released with the object.
struct RequestTimeLimit {
  sql::ContextPtr ctx;
  sql::CancelFunc cancel;
  explicit RequestTimeLimit(uint32_t uSeconds) {
    if (uSeconds != 0) std::tie(ctx, cancel) = sql::Context::WithTimeout(nullptr, std::chrono::seconds(uSeconds));
  }
  ~RequestTimeLimit() {
    if (cancel) cancel();
  }
  RequestTimeLimit(const RequestTimeLimit&) = delete;
  RequestTimeLimit& operator=(const RequestTimeLimit&) = delete;
};

// A request message whose body (nBody bytes, the parcels) is larger than the
// largest request the server announced is never sent: the server would
// refuse it, and with it the session. The error says so; none when the
// server announced no limit (0).
Error checkRequestSize(const ostreldaConnection& con, uint64_t nBody);

// Answers the database's requests for client files, then for deferred
// values, while the first of aParcels is one, each until the reply is the
// answer itself: aParcels become that answer's parcels (its message held by
// the rows) and errFile the file error of the last answer (the cause of the
// database error it reports). The error is a connection error or an
// interruption, which ends the request; a database that asks for more than
// the request holds (a value per deferred token, a file per literal) ends it
// too.
Error answerElicitRequests(OstreldaRows& rows, const sql::ContextPtr& ctx, std::vector<ByteView>& aParcels,
                           Error& errFile);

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
ExchangeResult exchangeAbortable(OstreldaRows& rows, const sql::ContextPtr& ctx, ByteView abyMessage,
                                 std::chrono::seconds tLimit);

// The Cancel message of the rows' request and its answer.
Result<Bytes> exchangeCancel(OstreldaRows& rows);

// With DEBUG: "LABEL: Parcel I of N NAME FLAVOR" for each parcel.
// The lines carry the caller's source location.
void debugLogParcelHeaders(const ostreldaConnection& con, std::string_view sLabel, std::span<const ByteView> aParcels,
                           const SourceLocation& loc = SourceLocation::current());

}  // namespace ostrelda
