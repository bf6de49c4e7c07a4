// The transaction around a request: the library's BT before a request with
// auto-commit off, and the commit of the open transaction, after the
// request or as the request itself. Each command is a step of the call's
// record; what it came to the call's reporter says (CallReport.h).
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

Error OstreldaRows::runTransactionCommand(const sql::ContextPtr& ctx, CallMessage message, const std::string& sText) {
  ostreldaConnection& c = con();
  const bool bOpenBefore = c.inTransaction();
  RequestEnd end;
  Error err;
  {
    // A command of the library's own: its own call reports what became of
    // it as an outcome and a fate (RequestEnd), not as a text.
    const ostreldaConnection::SessionCommandScope scope(c);
    ostreldaStatement stmt(&c, sText);
    Result<std::shared_ptr<OstreldaRows>> ran = newOstreldaRows(stmt, ctx, {}, false, end);
    err = ran ? (*ran)->Close() : ran.error();
  }
  CallStep& s = m_record.steps.emplace_back();
  s.message = message;
  s.ending = endingOf(end.outcome, end.bAbortSent);
  if (err && s.ending == CallEnding::Answered) s.ending = CallEnding::Failed;
  s.bOpenBefore = bOpenBefore;
  s.bOpenAfter = c.inTransaction();
  s.bSessionUp = c.stream() != nullptr;
  s.err = err;
  s.errInterrupt = end.errInterrupt;
  s.errUnanswered = end.errUnanswered;
  if (message == CallMessage::Commit && m_record.kind == CallKind::Commit) {
    // The commit that is the request: its step is the request's.
    m_iStep = m_record.steps.size() - 1;
    m_outcome = end.outcome;
  }
  OST_DEBUG_LOG(c.logMask(), "transaction command {} {}: {} err={}", String(), sText, outcomeName(end.outcome),
                err.text());
  return err;
}

// The commit after a request is not the request's work, so no cancel or
// time-out of the request ends it (one may have come as the request's own
// answer crossed its Abort, or cut a batch short: the rows stored are
// committed); it runs under a context of its own, bounded as an exchange
// that no cancel ends, whether the request failed or not. The commit that
// is the request runs under the request's context. Either way the
// request's time limit (the parameter's or the escape's) bounds the wait
// for an Abort's answer too. On a bulk job's session every commit runs
// under the request's context: the job's work is the request's, and the
// job, which ends its waits when that context ends, undoes what they leave
// under a bound of its own. Without a connection there is nothing to
// commit.
Error OstreldaRows::commitOpenTransaction(const sql::ContextPtr& ctxRequest, bool bAsRequest) {
  ostreldaConnection& c = con();
  if (!m_bCommitRequest || m_bBypassTxCommands || !c.inTransaction() || !c.stream()) return Error();
  std::optional<RequestTimeLimit> ownLimit;
  if (!bAsRequest && !m_record.bJobSession) {
    const uint32_t uBound = uint32_t(uncancelledExchangeBound().count());
    ownLimit.emplace(uBound);
    m_record.uCommitBound = uBound;
    m_record.bCommitBoundIsTimeLimit = m_uTimeLimit != 0;
  }
  const sql::ContextPtr& ctx = ownLimit ? ownLimit->ctx : ctxRequest;
  const std::string sTimeLimit =
      m_uTimeLimit != 0 ? fmt::format("{{fn ostrelda_request_timeout({})}}", m_uTimeLimit) : std::string();
  const std::string sCommand =
      fmt::format("{}{{fn ostrelda_bypass_tx_commands}}{}", sTimeLimit, c.isAnsiMode() ? "COMMIT" : "ET");
  for (int n = 0; c.inTransaction() && c.stream(); ++n) {
    if (n == kMaxCommitCommands) {
      return c.makeDriverError(Error(), "The Ostrelda Database still reports an open transaction after {} commit "
                                        "commands",
                               kMaxCommitCommands);
    }
    // A commit that failed ends here: its step says what became of it (the
    // commit that is the request fails the call with its error).
    if (Error err = runTransactionCommand(ctx, CallMessage::Commit, sCommand)) return bAsRequest ? err : Error();
  }
  return Error();
}

}  // namespace ostrelda
