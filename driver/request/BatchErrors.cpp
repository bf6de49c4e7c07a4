// The pieces of a batch or an import: the errors the database gave a
// batch's rows, the verdict of each piece, and the ranges of rows the call
// records for its reporter.
#include "driver/request/BatchErrors.h"

#include <algorithm>

#include "driver/request/CallReport.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

void OstreldaRows::noteBatchStatementError(const ErrorParcelDetails& details) {
  m_record.rows.rowErrors[m_uBatchSegmentStartRow + details.uStatementNumber] =
      batchStatementError{details.uErrorCode, details.sErrorMsg};
}

bool sentWithStatementIndependence(const OstreldaRows& rows) {
  return rows.m_bProcessingBatchRequest && rows.con().serverConfig().M_uStatementIndependenceSupport != 0;
}

bool rowOutcomesRead(const OstreldaRows& rows) {
  return sentWithStatementIndependence(rows) && rows.m_uStatementNumber != 0;
}

PieceVerdict judgeBatchPiece(const CallRecord& rec, const CallStep& piece, const sql::ContextPtr& ctx) {
  if (stepFate(rec, piece) == TransactionFate::RolledBack) {
    // What the transaction held is gone: the earlier pieces with it when
    // they waited in it.
    return {piece.bOpenBefore ? PieceFate::UndidBatch : PieceFate::Undone, false};
  }
  const RequestOutcome outcome = outcomeOf(piece.ending);
  switch (outcome) {
    case RequestOutcome::NotSent:
    case RequestOutcome::Aborted:
      return {PieceFate::Undone, false};
    case RequestOutcome::NotKnown:
      return {PieceFate::NotKnown, false};
    case RequestOutcome::Answered:
    case RequestOutcome::AnsweredAcrossAbort:
      break;
  }
  const bool bGoOn = outcome == RequestOutcome::Answered && !wasInterrupted(ctx) && piece.bSessionUp;
  return {piece.err ? PieceFate::FailedAlone : PieceFate::Stored, bGoOn};
}

BatchTally::BatchTally(OstreldaRows& rows, RowNumbering numbering) : m_rows(rows) {
  CallRows& named = rows.record().rows;
  named.numbering = numbering;
  named.bNamed = true;
  named.bTryBulk = rows.settings().m_bTryBrimFill && numbering == RowNumbering::BatchRows;
}

void BatchTally::setLastRow(uint64_t uLast) { m_rows.record().rows.uLastRow = uLast; }

bool BatchTally::settlePiece(const sql::ContextPtr& ctx, uint64_t uFirst, uint64_t uLast, bool bLastPiece) {
  m_bSentAny = true;
  CallRecord& rec = m_rows.record();
  const CallStep* pPiece = m_rows.currentStep();
  if (pPiece == nullptr) return false;
  const int iStep = int(pPiece - rec.steps.data());
  const CallStep piece = *pPiece;  // the record grows below
  const PieceVerdict verdict = judgeBatchPiece(rec, piece, ctx);
  std::vector<NamedRows>& aNamed = rec.rows.aNamed;
  if (verdict.fate == PieceFate::Stored || verdict.fate == PieceFate::FailedAlone) {
    uDone += m_rows.statementFacts().uActivityCount;
  }
  switch (verdict.fate) {
    case PieceFate::UndidBatch:
      // The transaction is gone with what earlier pieces left in it (the
      // reporter names every row from the first); a piece the database
      // refused is named as such beside it.
      uDone = 0;
      if (piece.ending == CallEnding::Failed) aNamed.push_back({RowsNamed::Refused, uFirst, uLast, {}, iStep, piece.bRowOutcomes});
      return false;
    case PieceFate::NotKnown:
      // What the database did with the piece cannot be known, and the rows
      // after it were never sent.
      aNamed.push_back({RowsNamed::NotKnown, uFirst, uLast, {}, iStep});
      aNamed.push_back({RowsNamed::NotSent, uLast + 1, kToTheEnd, {}, iStep});
      return false;
    case PieceFate::Undone:
      aNamed.push_back({RowsNamed::Undone, uFirst, kToTheEnd, {}, iStep});
      return false;
    case PieceFate::FailedAlone:
      aNamed.push_back({RowsNamed::Refused, uFirst, uLast, {}, iStep, piece.bRowOutcomes});
      break;
    case PieceFate::Stored:
      break;
  }
  if (bLastPiece) return false;
  // The piece stands as its answer says; the rest is sent only when nothing
  // stopped the request.
  if (verdict.bGoOn) {
    Error errRelease = m_rows.releaseSegmentResponse();
    if (!errRelease) {
      compact(verdict.fate == PieceFate::Stored);
      return true;
    }
    // The release lost the connection: an open transaction that held the
    // pieces answered so far went with the session (the reporter names
    // them from the release's step).
    if (stepFate(rec, rec.steps.back()) == TransactionFate::RolledBack) {
      uDone = 0;
      return false;
    }
    noteNotSent(uLast + 1, std::move(errRelease));
    return false;
  }
  noteNotSent(uLast + 1, piece.err && !wasInterrupted(ctx) ? piece.err : stoppedBatchCause(m_rows, ctx));
  return false;
}

void BatchTally::compact(bool bStored) {
  std::vector<CallStep>& steps = m_rows.record().steps;
  // A Cancel that released the piece's answer and changed nothing says
  // nothing: it goes.
  if (!steps.empty() && steps.back().message == CallMessage::Release && steps.back().ending == CallEnding::Answered &&
      !steps.back().err && steps.back().bOpenBefore == steps.back().bOpenAfter) {
    steps.pop_back();
  }
  // A piece that stood after one that stood, both leaving the transaction
  // alike, joins it: the record holds what is to be said of the rows, not
  // one step for each piece of a large import.
  if (!bStored || steps.size() < 2) return;
  CallStep& piece = steps.back();
  CallStep& before = steps[steps.size() - 2];
  const CallRecord& rec = m_rows.record();
  if (piece.message != CallMessage::Piece || before.message != CallMessage::Piece ||
      piece.ending != CallEnding::Answered || before.ending != CallEnding::Answered || piece.err || before.err ||
      before.uLast + 1 != piece.uFirst || stepFate(rec, before) != stepFate(rec, piece) ||
      before.bOpenAfter != piece.bOpenBefore) {
    return;
  }
  before.uLast = piece.uLast;
  before.bOpenAfter = piece.bOpenAfter;
  before.bSessionUp = piece.bSessionUp;
  steps.pop_back();
}

void BatchTally::noteNotSent(uint64_t uFirst, Error errStop) {
  m_rows.record().rows.aNamed.push_back({RowsNamed::NotSent, uFirst, kToTheEnd, std::move(errStop)});
}

void BatchTally::noteNotRead(uint64_t uFirst, uint64_t uLast, Error errRead) {
  m_rows.record().rows.aNamed.push_back({RowsNamed::NotRead, uFirst, uLast, std::move(errRead)});
}

Error stoppedBatchCause(const OstreldaRows& rows, const sql::ContextPtr& ctx) {
  if (!wasInterrupted(ctx)) return rows.con().connectionClosedError();
  return rows.con().makeInterruptError(ctx->Err(), rows.outcome() != RequestOutcome::Answered);
}

}  // namespace ostrelda
