// The errors of a batch or an import sent in pieces: the errors the database
// gave a batch's rows, what each piece's fate names, the lines that name the
// rows (error 528, the "not executed" entries of the rows of a line, and the
// request's error list).
#include "driver/request/BatchErrors.h"

#include <algorithm>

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

bool BatchTally::settlePiece(OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece, uint64_t uFirst,
                             uint64_t uLast, bool bLastPiece) {
  m_bSentAny = true;
  const PieceVerdict verdict = judge(rows, ctx, errPiece);
  switch (verdict.fate) {
    case PieceFate::UndidBatch:
      // The transaction is gone with what earlier pieces left in it.
      m_bWhole = true;
      m_errWhole = errPiece;
      return false;
    case PieceFate::NotKnown:
      // What the database did with the piece cannot be known, and the rows
      // after it were never sent.
      m_aNamed.push_back({RowsNamed::NotKnown, uFirst, uLast, errPiece});
      noteNotSent(uLast + 1, errPiece);
      return false;
    case PieceFate::Undone:
      m_aNamed.push_back({RowsNamed::Undone, uFirst, kToTheEnd, errPiece});
      return false;
    case PieceFate::FailedAlone:
      m_aNamed.push_back({RowsNamed::Refused, uFirst, uLast, errPiece, rowOutcomesRead(rows)});
      break;
    case PieceFate::Stored:
      break;
  }
  if (bLastPiece) return false;
  // The piece stands as its answer says; the rest is sent only when nothing
  // stopped the request.
  if (verdict.bGoOn) {
    Error errRelease = rows.releaseSegmentResponse();
    if (!errRelease) return true;
    if (rows.con().stream() == nullptr) {
      // The release lost the connection: an open transaction that held the
      // pieces answered so far went with the session, judged as after any
      // piece.
      (void)rows.settleTransactionFate(rows.pieceJoinedOpenTransaction(), errRelease);
      if (rows.transactionFate() == TransactionFate::RolledBack) {
        if (rows.pieceJoinedOpenTransaction()) {
          m_bWhole = true;
          m_errWhole = errRelease;
          uDone = 0;
        } else {
          uDone -= std::min(uDone, rows.statementFacts().uActivityCount);
          m_aNamed.push_back({RowsNamed::Undone, uFirst, kToTheEnd, errRelease});
        }
        return false;
      }
    }
    noteNotSent(uLast + 1, std::move(errRelease));
    return false;
  }
  noteNotSent(uLast + 1, errPiece && !wasInterrupted(ctx) ? errPiece : stoppedBatchCause(rows, ctx));
  return false;
}

void BatchTally::noteNotSent(uint64_t uFirst, Error errStop) {
  m_aNamed.push_back({RowsNamed::NotSent, uFirst, kToTheEnd, std::move(errStop)});
}

void BatchTally::noteNotRead(uint64_t uFirst, uint64_t uLast, Error errRead) {
  m_aNamed.push_back({RowsNamed::NotRead, uFirst, uLast, std::move(errRead)});
}

namespace {

// The line of one row of a batch, as ostrelda_get_errors gives it and as a
// closed connection's error lists the rows the database refused: without a
// call chain, for a batch may fail in every row.
std::string batchRowLine(const ostreldaConnection& c, uint64_t uRow, const batchStatementError& e, size_t nListed,
                         uint64_t uTotal) {
  const bool bDriver = e.m_uErrorCode == 529;
  const std::string_view sSource = bDriver ? "Ostrelda SQL Driver" : "Ostrelda Database";
  return fmt::format("[Version {}] [Session {}] [{}] [Error {}] Batch request failed to execute {} of {} batched "
                     "statements. Batched statement {} failed to execute because of {} error {}, {}",
                     getVersionNumber(), c.sessionNumber(), sSource, e.m_uErrorCode, nListed, uTotal, uRow, sSource,
                     e.m_uErrorCode, e.m_sErrorMsg);
}

// Error 528 for rows uFirst to uLast of a batch whose connection stands:
// their lines for ostrelda_get_errors say what became of each.
Error rowErrorsLine(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase) {
  return rows.con().makeDriverErrorCode(errBase, 528,
                                        "A failure occurred while executing rows {} through {} of a batch request. "
                                        "Details of the failure can be found in the error string that is accessible "
                                        "using the escape functions {{fn ostrelda_nativesql}}{{fn ostrelda_get_errors}}.",
                                        uFirst, uLast);
}

// The rows from uFirst to uLast that the database refused (those recorded
// with an error of their own, not the driver's 529).
size_t countRefused(const std::map<uint64_t, batchStatementError>& map, uint64_t uFirst, uint64_t uLast) {
  size_t n = 0;
  for (auto it = map.lower_bound(uFirst); it != map.end() && it->first <= uLast; ++it) n += it->second.m_uErrorCode != 529;
  return n;
}

}  // namespace

Error BatchTally::refusedRowLines(OstreldaRows& rows, uint64_t uFirst, uint64_t uLast) {
  if (rows.settings().m_bTryBrimFill || !rows.m_batchStatementErrorMap) return Error();
  const auto& map = *rows.m_batchStatementErrorMap;
  const size_t nRefused = countRefused(map, 1, m_uLastRow);
  Error err;
  for (auto it = map.lower_bound(uFirst); it != map.end() && it->first <= uLast; ++it) {
    if (it->second.m_uErrorCode == 529) continue;
    err = chainErrors(err, Error::make(batchRowLine(rows.con(), it->first, it->second, nRefused, m_uLastRow),
                                       it->second.m_uErrorCode));
  }
  return err;
}

Error BatchTally::line(OstreldaRows& rows, const NamedRows& named, bool bClosed) {
  const ostreldaConnection& c = rows.con();
  const uint64_t uFirst = named.uFirst;
  const uint64_t uLast = lastOf(named);
  if (named.what == RowsNamed::NotKnown) return notKnownBatchError(rows, uFirst, uLast, named.cause);
  const bool bImport = m_numbering == RowNumbering::FileRecords;
  const std::string sLast = uLast == kToTheEnd ? std::string("the end of the file") : std::to_string(uLast);
  if (bImport && named.what == RowsNamed::Refused) {
    return c.makeDriverErrorCode(named.cause, 528,
                                 "A failure occurred while executing rows {} through {} of a batch request and none "
                                 "of these rows were inserted.",
                                 uFirst, sLast);
  }
  if (named.what == RowsNamed::NotRead) {
    return c.makeDriverErrorCode(named.cause, 528,
                                 "A failure occurred while reading rows {} through {} from a batch file and one or "
                                 "more of these rows were not inserted. Details of the failures can be found in "
                                 "this error message.",
                                 uFirst, sLast);
  }
  // A batch in try mode only records its rows.
  if (!bImport && rows.settings().m_bTryBrimFill) {
    if (!bClosed) (void)rows.generateBatchErrors(uFirst, uLast, named.cause);
    return Error();
  }
  if (!bImport && !bClosed) {
    // Every row of an answer that gave each its outcome was answered: the
    // rows without an error of their own went in (and, in a transaction,
    // stay in it). The other rows of the line are not executed.
    if (named.what == RowsNamed::Refused && named.bRowOutcomes) return rowErrorsLine(rows, uFirst, uLast, named.cause);
    return rows.generateBatchErrors(uFirst, uLast, named.cause);
  }
  const std::string_view sClosed = bClosed ? ", and the connection is closed" : "";
  if (named.what == RowsNamed::Refused && named.bRowOutcomes && rows.m_batchStatementErrorMap) {
    return c.makeDriverErrorCode(named.cause, 528,
                                 "A failure occurred while executing rows {} through {} of a batch request: the "
                                 "Ostrelda Database refused {} of them and stored the others{}.",
                                 uFirst, sLast, countRefused(*rows.m_batchStatementErrorMap, uFirst, uLast), sClosed);
  }
  const std::string_view sWhat = named.what == RowsNamed::NotSent ? "they were not sent" : "none of them took effect";
  return c.makeDriverErrorCode(named.cause, 528, "A failure occurred while executing rows {} through {} of a batch "
                                                 "request: {}{}.",
                               uFirst, sLast, sWhat, sClosed);
}

Error BatchTally::compose(OstreldaRows& rows) {
  const bool bClosed = rows.con().stream() == nullptr;
  const bool bImport = m_numbering == RowNumbering::FileRecords;
  if (m_bWhole) {
    // No row is in the table: one line names them all, and the lines after
    // it say which rows the database had refused before, and why.
    Error err = line(rows, {RowsNamed::Undone, 1, kToTheEnd, m_errWhole}, bClosed);
    if (!bImport) return bClosed ? chainErrors(err, refusedRowLines(rows, 1, m_uLastRow)) : err;
    for (const NamedRows& named : m_aNamed) {
      if (named.what == RowsNamed::Refused || named.what == RowsNamed::NotRead) {
        err = chainErrors(err, line(rows, named, bClosed));
      }
    }
    return err;
  }
  // The rows whose outcome is not known come first.
  Error err;
  for (const NamedRows& named : m_aNamed) {
    if (named.what == RowsNamed::NotKnown) err = chainErrors(err, line(rows, named, bClosed));
  }
  for (const NamedRows& named : m_aNamed) {
    if (named.what == RowsNamed::NotKnown || named.uFirst > lastOf(named)) continue;
    err = chainErrors(err, line(rows, named, bClosed));
    if (!bImport && bClosed && named.what == RowsNamed::Refused) {
      err = chainErrors(err, refusedRowLines(rows, named.uFirst, named.uLast));
    }
  }
  return err;
}

Error BatchTally::renameClosed(OstreldaRows& rows, const Error& errComposed, const Error& errFollowed) {
  const std::string& sFollowed = errFollowed.text();
  const std::string& sComposed = errComposed.text();
  if (sFollowed.compare(0, sComposed.size(), sComposed) != 0) return errFollowed;
  const Error errNamed = compose(rows);
  return Error::make(errNamed.text() + sFollowed.substr(sComposed.size()), errNamed.code());
}

Error notKnownBatchError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase) {
  const int64_t nCode = getErrorCode(errBase);
  return rows.con().makeDriverErrorCode(errBase, nCode > 0 ? nCode : kErrorLostConnection,
                                        "The outcome of rows {} through {} of a batch request is not known: the "
                                        "connection was closed before the Ostrelda Database answered, so they may "
                                        "have been stored.",
                                        uFirst, uLast);
}

Error stoppedBatchCause(const OstreldaRows& rows, const sql::ContextPtr& ctx) {
  if (!wasInterrupted(ctx)) return rows.con().connectionClosedError();
  return rows.con().makeInterruptError(ctx->Err(), rows.outcome() != RequestOutcome::Answered);
}

Error OstreldaRows::generateBatchErrors(uint64_t uFirst, uint64_t uLast, const Error& errBase) {
  Error err = settings().m_bTryBrimFill ? Error() : rowErrorsLine(*this, uFirst, uLast, errBase);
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
    for (const auto& [r, e] : *m_batchStatementErrorMap) {
      if (r < 1 || r > uTotal) continue;
      asErrors.push_back(batchRowLine(c, r, e, n, uTotal));
    }
  }
  c.recordRequestErrors(m_sNativeSQL, std::move(asErrors));
}

}  // namespace ostrelda
