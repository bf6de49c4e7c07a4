// What became of a request and of the transaction that holds its work: the
// outcome of its last message, the transaction's fate decided from what the
// answers said, and the commit after the request.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// Commit commands sent after one request before the driver gives up on a
// server that keeps reporting an open transaction.
constexpr int kMaxCommitCommands = 8;

}  // namespace

void OstreldaRows::noteOutcome(const ExchangeResult& r) {
  m_outcome = r.outcome;
  m_errInterrupt = r.errInterrupt;
  m_errUnanswered = r.errUnanswered;
}

void OstreldaRows::noteOutcome(RequestOutcome outcome, Error errUnanswered) {
  m_outcome = outcome;
  m_errInterrupt = Error();
  m_errUnanswered = std::move(errUnanswered);
}

Error OstreldaRows::settleTransactionFate(bool bOpenBefore, Error errPiece) {
  const ostreldaConnection& c = con();
  const TransactionFacts facts{bOpenBefore, c.isAnsiMode(), bool(errPiece), c.inTransaction(), c.stream() != nullptr};
  m_bPieceOpenBefore = bOpenBefore;
  m_txFate = transactionFateAfter(m_outcome, facts);
  OST_DEBUG_LOG(c.logMask(), "settleTransactionFate {} outcome={} before={} after={} session={} fate={}", String(),
                outcomeName(m_outcome), bOpenBefore, facts.bOpenAfter, facts.bSessionUp,
                transactionFateName(m_txFate));
  if (m_bOwnTxCommand || c.params().M_uConnectFunction != 0) return errPiece;
  // A CSV export cut short: what became of the request is said of what cut
  // the file, and the file's line stays first.
  const bool bFileCut = m_exportCut && errPiece;
  const Error& errWork = bFileCut ? m_exportCut->errCut : errPiece;
  Error err = reportPiece(errWork, facts.bSessionUp);
  if (!bFileCut || err == errWork) return bFileCut ? errPiece : err;
  return incompleteExportFileError(con(), err, m_exportCut->errClose, m_exportCut->sPath, m_exportCut->nRows, true);
}

Error OstreldaRows::reportPiece(const Error& errWork, bool bSessionUp) const {
  const ostreldaConnection& c = con();
  if (m_txFate == TransactionFate::RolledBack) {
    // The database rolled the transaction back: the request's error says why.
    if (bSessionUp) return c.makeTransactionRolledBackError(errWork, m_bEarlierWork);
    // The end of the session took the transaction with it, whether or not
    // the request's own answer arrived: what stood in the piece's error (that
    // its outcome is not known, or its success) does not.
    return c.makeSessionTookTransactionError(m_errInterrupt ? getErrorCode(m_errInterrupt) : 0,
                                             m_errUnanswered ? m_errUnanswered : errWork, m_bEarlierWork);
  }
  // The connection was lost before the database answered, and no open
  // transaction held the work: only the data can tell whether the request
  // completed. (An interruption's error said so already; a batch or an
  // import names its rows.)
  if (m_outcome == RequestOutcome::NotKnown && errWork && errWork == m_errUnanswered && !m_bPiecesNamedByRow) {
    return c.makeLostOutcomeNotKnownError(errWork);
  }
  return errWork;
}

// The commit of a request that succeeded is part of that success, so no
// cancel or time-out of the request ends it (one may have come as the
// request's own answer crossed its Abort): it runs under a context of its
// own, bounded as an exchange that no cancel ends, and that bound passing is
// not the request's time limit. So does the commit after a request that its
// own answer did not end (an Abort, a piece never sent): what the database
// kept of it (the pieces of a batch answered before) is reported as stored,
// and the commit makes it so. A request whose own answer failed commits
// under its context. Without a connection there is nothing to commit: the
// transaction's fate says what its end undid. What each commit came to is
// judged as every piece is (transactionFateAfter).
Error OstreldaRows::commitAfterRequest(const sql::ContextPtr& ctxRequest, Error err) {
  OstreldaRows& rows = *this;
  ostreldaConnection& c = rows.con();
  if (!rows.m_bCommitRequest || rows.m_bBypassTxCommands || !c.inTransaction() || !c.stream()) return err;
  std::optional<RequestTimeLimit> ownLimit;
  if (!err || rows.m_outcome != RequestOutcome::Answered || (ctxRequest && ctxRequest->Ended())) {
    ownLimit.emplace(uint32_t(rows.uncancelledExchangeBound().count()));
  }
  const sql::ContextPtr& ctx = ownLimit ? ownLimit->ctx : ctxRequest;
  const std::string sCommand =
      fmt::format("{{fn ostrelda_bypass_tx_commands}}{}", c.isAnsiMode() ? "COMMIT" : "ET");
  for (int n = 0; c.inTransaction(); ++n) {
    if (n == kMaxCommitCommands) {
      return chainErrors(err, c.makeDriverError(Error(),
                                                "The Ostrelda Database still reports an open transaction after {} "
                                                "commit commands",
                                                kMaxCommitCommands));
    }
    Error errCommit = c.executeSessionCommand(ctx, sCommand);
    const TransactionFacts facts{true, c.isAnsiMode(), bool(errCommit), c.inTransaction(), c.stream() != nullptr,
                                 true};
    // The commit's answer, or the Abort's, came while the session stood.
    rows.m_txFate = transactionFateAfter(facts.bSessionUp ? RequestOutcome::Answered : RequestOutcome::NotKnown,
                                         facts);
    if (!errCommit) continue;
    OST_DEBUG_LOG(c.logMask(), "commitAfterRequest {}: {} fate={}", String(), errCommit.text(),
                  transactionFateName(rows.m_txFate));
    if (ownLimit && rows.m_uTimeLimit == 0 && ownLimit->ctx->Err().is(ErrorKind::DeadlineExceeded)) {
      // The bound of an exchange that no cancel ends, not the request's time
      // limit (there is none): the commit's error says which.
      errCommit = c.makeDriverError(Error(), "The Ostrelda Database did not answer the commit after the request "
                                             "within {} seconds",
                                    rows.uncancelledExchangeBound().count());
    }
    switch (rows.m_txFate) {
      case TransactionFate::CommitNotKnown: return chainErrors(err, c.makeCommitNotKnownError(!err));
      case TransactionFate::RolledBack:
        return chainErrors(err, c.makeTransactionRolledBackError(errCommit, rows.m_bEarlierWork));
      case TransactionFate::Closed:
      case TransactionFate::Open: return chainErrors(err, errCommit);
    }
  }
  rows.m_txFate = TransactionFate::Closed;
  return err;
}

}  // namespace ostrelda
