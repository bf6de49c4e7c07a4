// The errors of a batch whose segments failed: the errors the database
// gave its rows, how far a failure reaches, error 528 and the "not
// executed" entries of the rows it names, and the request's error list.
#include "driver/request/BatchErrors.h"

#include <fmt/format.h>

#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

void OstreldaRows::noteBatchStatementError(const ErrorParcelDetails& details) {
  if (!m_batchStatementErrorMap) m_batchStatementErrorMap = std::make_unique<std::map<uint64_t, batchStatementError>>();
  (*m_batchStatementErrorMap)[m_uBatchSegmentStartRow + details.uStatementNumber] =
      batchStatementError{details.uErrorCode, details.sErrorMsg};
}

bool sentWithStatementIndependence(const OstreldaRows& rows) {
  return rows.m_bProcessingBatchRequest && rows.con().serverConfig().M_uStatementIndependenceSupport != 0;
}

bool rowOutcomesRead(const OstreldaRows& rows) {
  return sentWithStatementIndependence(rows) && rows.m_uStatementNumber != 0;
}

BatchFailureReach batchFailureReach(const OstreldaRows& rows, const sql::ContextPtr& ctx, bool bExecFailed) {
  const ostreldaConnection& c = rows.con();
  const bool bAnsi = c.isAnsiMode();
  const bool bInterrupted = wasInterrupted(ctx);
  const bool bTransactionKept = rowOutcomesRead(rows) && c.stream() != nullptr && c.inTransaction();
  if (bExecFailed && rows.requestNotSent() && c.stream() != nullptr) return BatchFailureReach::Rest;
  if (bExecFailed && ((bInterrupted && rows.abortSent() && bAnsi) ||
                      (!bAnsi && !rows.settings().m_bCommitRequest && !bTransactionKept))) {
    return BatchFailureReach::Batch;
  }
  if (bInterrupted || rows.abortSent() || c.stream() == nullptr) return BatchFailureReach::Rest;
  return BatchFailureReach::Piece;
}

BatchFailureReach BatchTally::reachOfFailure(const OstreldaRows& rows, const sql::ContextPtr& ctx, bool bExecFailed) {
  const BatchFailureReach reach = batchFailureReach(rows, ctx, bExecFailed);
  if (reach == BatchFailureReach::Batch) uDone = 0;
  return reach;
}

Error batchFailureError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase) {
  if (rows.settings().m_bTryBrimFill) return Error();
  return rows.con().makeDriverErrorCode(errBase, 528,
                                        "A failure occurred while executing rows {} through {} of a batch request. "
                                        "Details of the failure can be found in the error string that is accessible "
                                        "using the escape functions {{fn ostrelda_nativesql}}{{fn ostrelda_get_errors}}.",
                                        uFirst, uLast);
}

Error OstreldaRows::generateBatchErrors(uint64_t uFirst, uint64_t uLast, const Error& errBase) {
  Error err = batchFailureError(*this, uFirst, uLast, errBase);
  if (!m_batchStatementErrorMap) m_batchStatementErrorMap = std::make_unique<std::map<uint64_t, batchStatementError>>();
  auto& map = *m_batchStatementErrorMap;
  for (uint64_t r = uFirst; r <= uLast && r != 0; ++r) {
    map.try_emplace(r, batchStatementError{
                           529, fmt::format("An failure occurred while executing a batch request. The statement {} "
                                            "was not executed.",
                                            r)});
  }
  return err;
}

void OstreldaRows::storeBatchErrors(uint64_t uTotal) {
  ostreldaConnection& c = con();
  std::vector<std::string> asErrors;
  if (m_batchStatementErrorMap) {
    const size_t n = m_batchStatementErrorMap->size();
    asErrors.reserve(n);
    // One line each, without a call chain: a batch may fail in every row.
    const std::string sVersion = getVersionNumber();
    for (const auto& [r, e] : *m_batchStatementErrorMap) {
      if (r < 1 || r > uTotal) continue;
      const bool bDriver = e.m_uErrorCode == 529;
      const std::string_view sSource = bDriver ? "Ostrelda SQL Driver" : "Ostrelda Database";
      asErrors.push_back(fmt::format("[Version {}] [Session {}] [{}] [Error {}] Batch request failed to execute {} of "
                                     "{} batched statements. Batched statement {} failed to execute because of {} "
                                     "error {}, {}",
                                     sVersion, c.sessionNumber(), sSource, e.m_uErrorCode, n, uTotal, r, sSource,
                                     e.m_uErrorCode, e.m_sErrorMsg));
    }
  }
  c.recordRequestErrors(m_sNativeSQL, std::move(asErrors));
}

}  // namespace ostrelda
