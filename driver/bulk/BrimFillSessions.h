// What a bulk-load job needs of its sessions and of the application side.
//
// The job (BrimFillManager.h) runs every statement as an ordinary request on
// one of its sessions: the control session, the extra SQL session and N data
// sessions, all logged on with the application connection's parameters. It
// reaches them through BrimFillSession and opens them, counts them and sleeps
// through BrimFillEnvironment, so that the job's sequence of statements is
// independent of how a session talks to the database.
//
// A data session carries load rows. The job encodes rows (their data
// parcels, RowNumber last) straight into the session's pendingRows() and
// sendRows sends them as one request without reading its answer;
// receiveCount reads the answer of the request sent before and gives its
// activity count. Both honour the request's context: a request is not sent
// once it has ended, and its end or deadline ends a read, and then the
// session is out of step and is closed.
// maxRowParcelBytes is the largest size of the row parcels of one request.
//
// A request's errors do not say what became of its work (a bulk session's
// requests keep their own error): execute, query, sendRows and receiveCount
// also give what became of the request (RequestEnd, RequestOutcome.h), and the
// environment's session count what became of its request that failed, which
// the job reads to say what became of the load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/request/BrimFillRequests.h"
#include "driver/request/CallRecord.h"
#include "driver/session/RequestOutcome.h"
#include "framework/Value.h"

namespace ostrelda {

enum class BrimFillRole { Control, ExtraSql, Data };

// A request of the job's sessions that failed is the load's record of it
// (LoadRequest, CallRecord.h): what became of it, as the request's call
// reported it, its name in the errors, and whether it ends the load.

class BrimFillSession {
 public:
  virtual ~BrimFillSession() = default;

  virtual uint32_t sessionNumber() const = 0;
  virtual uint32_t logonSequenceNumber() const = 0;

  // A request without values; the activity count of its statement. end:
  // what became of the request, whether or not it failed. Each request,
  // execute and query, reads its response under ctx: no Continue of it goes
  // out once ctx has ended, and the one kept back fails the request with
  // the interruption, which end then carries.
  virtual Result<uint64_t> execute(const sql::ContextPtr& ctx, std::string_view sText, RequestEnd& end) = 0;
  Result<uint64_t> execute(const sql::ContextPtr& ctx, std::string_view sText) {
    RequestEnd end;
    return execute(ctx, sText, end);
  }
  // A query; onRow sees the column names and the plain values of each row in
  // turn and may stop the read with an error. end: what became of the
  // request, whether or not it failed.
  using RowSink = std::function<Error(std::span<const std::string> asNames, std::span<const sql::Value> aValues)>;
  virtual Error query(const sql::ContextPtr& ctx, std::string_view sText, const RowSink& onRow, RequestEnd& end) = 0;

  // ---- data sessions ----
  virtual uint64_t maxRowParcelBytes() const = 0;
  virtual BrimFillParcels& pendingRows() = 0;
  // end: what became of the request, when the send failed (else its
  // answer, read by receiveCount, tells).
  virtual Error sendRows(const sql::ContextPtr& ctx, RequestEnd& end) = 0;
  virtual Result<uint64_t> receiveCount(const sql::ContextPtr& ctx, RequestEnd& end) = 0;

  virtual Error close() = 0;
};

// A driver error or warning with a session's number stamped into it.
class BrimFillEnvironment {
 public:
  virtual ~BrimFillEnvironment() = default;

  virtual Result<std::unique_ptr<BrimFillSession>> openSession(BrimFillRole role, uint32_t uControlLSN) = 0;
  // The number of data sessions for a requested count (workload check or
  // the AMP rule); the count's warnings are appended to asWarnings. A
  // request of the count that failed is given in failed.
  virtual Result<uint32_t> sessionCount(BrimFillSession& control, uint32_t uRequested, std::string_view sBeginLoading,
                                        std::vector<std::string>& asWarnings, const sql::ContextPtr& ctx,
                                        std::optional<LoadRequest>& failed) = 0;
  // A warning text (code and message) made on a session (null: the
  // application connection).
  virtual std::string warning(const BrimFillSession* pSession, int nCode, std::string_view sMessage) = 0;
  // Sleeps; an error when ctx ends first.
  virtual Error wait(const sql::ContextPtr& ctx, std::chrono::milliseconds dur) = 0;
};

}  // namespace ostrelda
