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

PieceVerdict judgeBatchPiece(const OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece) {
  if (rows.transactionFate() == TransactionFate::RolledBack) {
    // What the transaction held is gone: the earlier pieces with it when
    // they waited in it.
    return {rows.pieceJoinedOpenTransaction() ? PieceFate::UndidBatch : PieceFate::Undone, false};
  }
  switch (rows.outcome()) {
    case RequestOutcome::NotSent:
    case RequestOutcome::Aborted:
      return {PieceFate::Undone, false};
    case RequestOutcome::NotKnown:
      return {PieceFate::NotKnown, false};
    case RequestOutcome::Answered:
    case RequestOutcome::AnsweredAcrossAbort:
      break;
  }
  const bool bGoOn =
      rows.outcome() == RequestOutcome::Answered && !wasInterrupted(ctx) && rows.con().stream() != nullptr;
  return {errPiece ? PieceFate::FailedAlone : PieceFate::Stored, bGoOn};
}

PieceVerdict BatchTally::judge(const OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece) {
  const PieceVerdict verdict = judgeBatchPiece(rows, ctx, errPiece);
  if (verdict.fate == PieceFate::Stored || verdict.fate == PieceFate::FailedAlone) {
    uDone += rows.statementFacts().uActivityCount;
  } else if (verdict.fate == PieceFate::UndidBatch) {
    uDone = 0;
  }
  return verdict;
}

PieceStop BatchTally::settlePiece(OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece,
                                  bool bLastPiece, PieceNaming& naming) {
  const PieceVerdict verdict = judge(rows, ctx, errPiece);
  switch (verdict.fate) {
    case PieceFate::UndidBatch:
      // The transaction is gone with what earlier pieces left in it: that
      // comes first, before the pieces that failed earlier.
      err = chainErrors(naming.wholeRequest(errPiece), err);
      return {};
    case PieceFate::NotKnown:
      // What the database did with the piece cannot be known: that comes
      // first, and the rows after it were never sent.
      err = chainErrors(chainErrors(naming.notKnown(errPiece), err), naming.notSentAfter(errPiece));
      return {};
    case PieceFate::Undone:
      err = chainErrors(err, naming.fromPieceOn(errPiece));
      return {};
    case PieceFate::FailedAlone:
      err = chainErrors(err, naming.failedAlone(errPiece));
      break;
    case PieceFate::Stored:
      err = chainErrors(err, naming.stored());
      break;
  }
  if (bLastPiece) return {};
  // The piece stands as its answer says; the rest is sent only when nothing
  // stopped the request.
  if (verdict.bGoOn) {
    Error errRelease = rows.releaseSegmentResponse();
    return {!errRelease, std::move(errRelease)};
  }
  return {false, errPiece && !wasInterrupted(ctx) ? errPiece : stoppedBatchCause(rows, ctx)};
}

Error notKnownBatchError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase,
                         std::string_view sAfter) {
  const int64_t nCode = getErrorCode(errBase);
  return rows.con().makeDriverErrorCode(errBase, nCode > 0 ? nCode : kErrorLostConnection,
                                        "The outcome of rows {} through {} of a batch request is not known: the "
                                        "connection was closed before the Ostrelda Database answered, so they may "
                                        "have been stored.{}",
                                        uFirst, uLast, sAfter);
}

Error stoppedBatchCause(const OstreldaRows& rows, const sql::ContextPtr& ctx) {
  if (!wasInterrupted(ctx)) return rows.con().connectionClosedError();
  return rows.con().makeInterruptError(ctx->Err(), rows.outcome() != RequestOutcome::Answered);
}

Error batchFailureError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase,
                        bool bNotSent) {
  if (rows.settings().m_bTryBrimFill) return Error();
  const ostreldaConnection& c = rows.con();
  if (c.stream() == nullptr) {
    return c.makeDriverErrorCode(errBase, 528,
                                 "A failure occurred while executing rows {} through {} of a batch request: {}, and "
                                 "the connection is closed.",
                                 uFirst, uLast, bNotSent ? "they were not sent" : "none of them took effect");
  }
  return c.makeDriverErrorCode(errBase, 528,
                               "A failure occurred while executing rows {} through {} of a batch request. "
                               "Details of the failure can be found in the error string that is accessible "
                               "using the escape functions {{fn ostrelda_nativesql}}{{fn ostrelda_get_errors}}.",
                               uFirst, uLast);
}

Error OstreldaRows::generateBatchErrors(uint64_t uFirst, uint64_t uLast, const Error& errBase) {
  Error err = batchFailureError(*this, uFirst, uLast, errBase);
  // The lines of a closed connection could never be read.
  if (con().stream() == nullptr) return err;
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
