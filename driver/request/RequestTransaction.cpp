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
  if (m_txFate != TransactionFate::RolledBack || m_bBypassTxCommands || c.params().M_uConnectFunction != 0) {
    return errPiece;
  }
  // The database rolled the transaction back: the request's error says why.
  if (facts.bSessionUp) return c.makeTransactionRolledBackError(errPiece, m_bEarlierWork);
  // The end of the session took the transaction with it, whether or not the
  // request's own answer arrived: what stood in the piece's error (that its
  // outcome is not known, or its success) does not.
  return c.makeSessionTookTransactionError(m_errInterrupt ? getErrorCode(m_errInterrupt) : 0,
                                           m_errUnanswered ? m_errUnanswered : errPiece, m_bEarlierWork);
}

// The commit of a request that succeeded is part of that success, so no
// cancel or time-out of the request ends it (one may have come as the
// request's own answer crossed its Abort): it runs under a context of its
// own, bounded as an exchange that no cancel ends. So does the commit after a
// request that its own answer did not end (an Abort, a piece never sent):
// what the database kept of it (the pieces of a batch answered before) is
// reported as stored, and the commit makes it so. A request whose own answer
// failed commits under its context. Without a connection there is nothing to
// commit: the transaction's fate says what its end undid.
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
    if (!errCommit) continue;
    OST_DEBUG_LOG(c.logMask(), "commitAfterRequest {}: {}", String(), errCommit.text());
    if (c.stream() == nullptr) {
      // The commit went out, and the connection was closed before its
      // answer came: it may have committed or not.
      rows.m_txFate = TransactionFate::CommitNotKnown;
      return chainErrors(err, c.makeCommitNotKnownError(!err));
    }
    if (!c.inTransaction()) {
      // The database rolled the transaction back instead.
      rows.m_txFate = TransactionFate::RolledBack;
      return chainErrors(err, c.makeTransactionRolledBackError(errCommit, rows.m_bEarlierWork));
    }
    return chainErrors(err, errCommit);
  }
  rows.m_txFate = TransactionFate::Closed;
  return err;
}

}  // namespace ostrelda
