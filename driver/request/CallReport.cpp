// The reporter of a call: the rules of CallReport.h, in that order.
#include "driver/request/CallReport.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "driver/protocol/Errors.h"
#include "driver/request/SqlText.h"

namespace ostrelda {

namespace {

// ---- R1: the transaction ----

// The request's own messages: the database opens a transaction for them in
// ANSI mode.
bool ownMessage(CallMessage m) {
  return m == CallMessage::First || m == CallMessage::Piece || m == CallMessage::Segment;
}

bool answered(CallEnding e) {
  return e == CallEnding::Answered || e == CallEnding::Failed || e == CallEnding::AnsweredAcrossAbort;
}

}  // namespace

TransactionFate stepFate(const CallRecord& rec, const CallStep& s) {
  RequestOutcome outcome = outcomeOf(s.ending);
  bool bFailed = bool(s.err);
  // A Continue or a Cancel carries no work: the Abort its answer crossed
  // undid only what the transaction open before held.
  if (!ownMessage(s.message) && s.message != CallMessage::Commit && outcome == RequestOutcome::Aborted) {
    outcome = RequestOutcome::Answered;
    bFailed = true;
  }
  const TransactionFacts facts{s.bOpenBefore, rec.bAnsi && ownMessage(s.message), bFailed,
                               s.bOpenAfter,  s.bSessionUp,                      s.message == CallMessage::Commit};
  return transactionFateAfter(outcome, facts);
}

namespace {

// What the steps did to the transaction: its fate after the last step, the
// first step that rolled back work of the call (-1: none), and the first
// row of a batch or an import whose work waited in the transaction it
// rolled back (0: none).
struct TxPath {
  TransactionFate fate = TransactionFate::Closed;
  int iRolledBack = -1;
  uint64_t uHeldFrom = 0;
};

TxPath foldSteps(const CallRecord& rec) {
  TxPath path;
  path.fate = rec.bEarlierWork ? TransactionFate::Open : TransactionFate::Closed;
  // The first row of the pieces whose work waits in the open transaction.
  uint64_t uHeld = 0;
  for (size_t i = 0; i < rec.steps.size(); ++i) {
    const CallStep& s = rec.steps[i];
    const TransactionFate fate = stepFate(rec, s);
    path.fate = fate;
    if (fate == TransactionFate::RolledBack) {
      if (path.iRolledBack < 0) {
        path.iRolledBack = int(i);
        // A piece that went with no transaction open held only its own work.
        path.uHeldFrom = s.bOpenBefore && uHeld != 0 ? uHeld : s.message == CallMessage::Piece ? s.uFirst : uHeld;
      }
      continue;
    }
    if (s.message == CallMessage::Piece && fate == TransactionFate::Open && uHeld == 0) uHeld = s.uFirst;
    if (fate == TransactionFate::Closed) uHeld = 0;  // committed, or nothing held
  }
  if (path.iRolledBack >= 0) path.fate = TransactionFate::RolledBack;
  return path;
}

// ---- R2: what a rollback undid ----

UndoneWork undoneBy(const CallRecord& rec, const CallStep& r) {
  if (rec.kind == CallKind::Rows && r.message == CallMessage::Piece && !r.bOpenBefore && r.uFirst > 1) {
    return UndoneWork::LastSegment;
  }
  const CallStep* q = rec.requestStep();
  if (rec.kind == CallKind::Request && rec.uCommitStatement != 0 && q != nullptr && q->ending != CallEnding::NotSent) {
    if (!answered(q->ending)) {
      return rec.bEarlierWork ? UndoneWork::OwnCommitNotKnownAndEarlier : UndoneWork::OwnCommitNotKnown;
    }
    // Answered: every statement before the one that failed ran.
    if (q->uFailedStatement == 0 || q->uFailedStatement > rec.uCommitStatement) return UndoneWork::AfterOwnCommit;
  }
  return rec.bEarlierWork ? UndoneWork::RequestAndEarlier : UndoneWork::Request;
}

// ---- the errors of single steps ----

int64_t codeOf(const Error& err) { return err ? getErrorCode(err) : 0; }

// The interruption that sent the step's Abort (none: no Abort went).
Error abortInterruption(const CallStep& s) { return abortSent(s.ending) ? s.errInterrupt : Error(); }

// R6: the commit after the request that outlasted its own bound.
bool commitOutlastedOwnBound(const CallRecord& rec, const CallStep& s) {
  return s.message == CallMessage::Commit && rec.kind != CallKind::Commit && rec.uCommitBound != 0 &&
         !rec.bCommitBoundIsTimeLimit && codeOf(abortInterruption(s)) == kErrorContextTimeout;
}

// The error a step ended with, as the lines that name it give it.
Error stepError(const CallRecord& rec, const CallStep& s) {
  if (commitOutlastedOwnBound(rec, s)) {
    return makeSessionDriverError(rec.uSessionNumber, Error(),
                                  "The Ostrelda Database did not answer the commit after the request within {} seconds",
                                  rec.uCommitBound);
  }
  return s.err;
}

// R3 d, R6: what ended the wait for the answer of the commit after the
// request that never came, as the cause of the line that says so: the
// request's time limit (its 531), or the commit's own bound; none when the
// connection was lost with no Abort sent.
Error commitUnansweredCause(const CallRecord& rec, const CallStep& s) {
  if (!s.errInterrupt) return Error();
  return commitOutlastedOwnBound(rec, s) ? stepError(rec, s) : s.errInterrupt;
}

// R3 g: the request's text holds a commit of its own and opens no
// transaction after it, and the request's answer never came.
bool ownCommitUnanswered(const CallRecord& rec, const CallStep& s) {
  return rec.kind == CallKind::Request && rec.uCommitStatement != 0 && !rec.bOpensAfterCommit &&
         &s == rec.requestStep() && outcomeOf(s.ending) == RequestOutcome::NotKnown && !rec.refusedElicit;
}

// R3 e, g: the message went, and its answer never came: after the Abort its
// context sent, or where it cut the wait short with no Abort (a bulk
// session's request), with the interruption's sentence; else 503.
Error outcomeNotKnown(const CallRecord& rec, const CallStep& s, const Error& errWork) {
  const bool bInterrupted = s.errInterrupt && s.ending != CallEnding::NotSent;
  const Error errCause = bInterrupted ? s.errUnanswered : (s.errUnanswered ? s.errUnanswered : errWork);
  const int64_t nCode = bInterrupted ? codeOf(s.errInterrupt) : 0;
  const bool bAbortSent = bInterrupted && abortSent(s.ending);
  if (ownCommitUnanswered(rec, s)) {
    return makeOwnCommitNotKnownError(rec.uSessionNumber, nCode, errCause, bAbortSent,
                                      rec.bEarlierWork ? UndoneWork::RequestAndEarlier : UndoneWork::Request);
  }
  return makeOutcomeNotKnownError(rec.uSessionNumber, nCode, errCause, bAbortSent);
}

// R3 b, c: the rollback that r made, caused by errCause.
Error rolledBack(const CallRecord& rec, const CallStep& r, const Error& errCause) {
  const UndoneWork undone = undoneBy(rec, r);
  if (r.bSessionUp) return makeTransactionRolledBackError(rec.uSessionNumber, errCause, undone);
  // The end of the session took the transaction, whether or not the step's
  // own answer arrived: what stood in its error (its success, or that its
  // outcome is not known) does not.
  return makeSessionTookTransactionError(rec.uSessionNumber, codeOf(abortInterruption(r)),
                                         r.errUnanswered ? r.errUnanswered : errCause, undone);
}

// ---- R7: an elicited value that could not be given ----

Error refusedElicitError(const CallRecord& rec, const RefusedElicit& e, const CallStep* q) {
  const CallEnding ending = q != nullptr ? q->ending : CallEnding::ConnectionLost;
  const Error errAbort = q != nullptr ? q->err : Error();
  switch (ending) {
    case CallEnding::AbortAnswered:
      // The Abort's own answer (the database's failure) follows.
      return chainErrors(makeSessionDriverError(rec.uSessionNumber, e.errCause,
                                                "{}, so the request was aborted: nothing of the statement stays",
                                                e.sWhat),
                         errAbort);
    case CallEnding::AnsweredAcrossAbort:
    case CallEnding::Answered:
    case CallEnding::Failed:
      return makeSessionDriverError(rec.uSessionNumber, e.errCause,
                                    "{}, but the Ostrelda Database had ended the request before the Abort Request "
                                    "sent for it arrived: the statement's work stands, {}",
                                    e.sWhat, e.sWithout);
    default:
      return chainErrors(makeSessionDriverError(rec.uSessionNumber, e.errCause,
                                                "{}, so an Abort Request was sent to the Ostrelda Database, but the "
                                                "connection was closed before the Ostrelda Database answered: the "
                                                "request may have completed, {}",
                                                e.sWhat, e.sWithout),
                         errAbort);
  }
}

// The call's error as its steps ended it, with R7 applied.
Error workError(const CallRecord& rec) {
  if (rec.refusedElicit) return refusedElicitError(rec, *rec.refusedElicit, rec.requestStep());
  return rec.errCall;
}

// The last commit step, or null.
const CallStep* lastCommit(const CallRecord& rec) {
  for (auto it = rec.steps.rbegin(); it != rec.steps.rend(); ++it) {
    if (it->message == CallMessage::Commit) return &*it;
  }
  return nullptr;
}

bool anyReached(const CallRecord& rec) {
  return std::any_of(rec.steps.begin(), rec.steps.end(), [](const CallStep& s) {
    return s.message != CallMessage::Begin && s.ending != CallEnding::NotSent;
  });
}

// ---- R3: a request ----

Error reportRequest(const CallRecord& rec, const TxPath& path) {
  const Error errWork = workError(rec);
  if (!anyReached(rec)) return errWork;  // a
  const CallStep* q = rec.requestStep();
  if (rec.kind == CallKind::Rollback) {
    if (q != nullptr && outcomeOf(q->ending) == RequestOutcome::NotKnown) return outcomeNotKnown(rec, *q, errWork);
    return errWork;
  }
  // g: before c, whose rollback by the end of the session is only one of
  // what may have happened.
  if (q != nullptr && ownCommitUnanswered(rec, *q)) return outcomeNotKnown(rec, *q, errWork);
  if (path.iRolledBack >= 0) {  // b, c
    const CallStep& r = rec.steps[size_t(path.iRolledBack)];
    // The commit after the request rolled it back: its own error is the
    // cause, and the request's error follows.
    if (r.message == CallMessage::Commit && &r != q) return chainErrors(rolledBack(rec, r, stepError(rec, r)), errWork);
    return rolledBack(rec, r, errWork ? errWork : stepError(rec, r));
  }
  const CallStep* pCommit = lastCommit(rec);
  if (path.fate == TransactionFate::CommitNotKnown && pCommit != nullptr) {  // d
    if (rec.kind == CallKind::Commit) {
      if (pCommit->errInterrupt) return outcomeNotKnown(rec, *pCommit, errWork);
      return makeCommitNotKnownError(rec.uSessionNumber, false, false);
    }
    return chainErrors(errWork, makeCommitNotKnownError(rec.uSessionNumber, !errWork, true,
                                                        commitUnansweredCause(rec, *pCommit)));
  }
  // e: the request's last message, or an export's Continue after it.
  const CallStep* pLast = q;
  if (!rec.steps.empty() && rec.steps.back().message == CallMessage::Continue) pLast = &rec.steps.back();
  if (pLast != nullptr && outcomeOf(pLast->ending) == RequestOutcome::NotKnown && !rec.refusedElicit) {
    return outcomeNotKnown(rec, *pLast, errWork);
  }
  // f: the commit after the request that failed follows.
  if (pCommit != nullptr && pCommit != q && pCommit->err) return chainErrors(errWork, stepError(rec, *pCommit));
  return errWork;
}

// ---- R4: the rows of a batch or an import ----

std::string batchRowLine(uint32_t uSessionNumber, uint64_t uRow, const batchStatementError& e, size_t nListed,
                         uint64_t uTotal) {
  const bool bDriver = e.m_uErrorCode == 529;
  const std::string_view sSource = bDriver ? "Ostrelda SQL Driver" : "Ostrelda Database";
  return fmt::format("[Version {}] [Session {}] [{}] [Error {}] Batch request failed to execute {} of {} batched "
                     "statements. Batched statement {} failed to execute because of {} error {}, {}",
                     getVersionNumber(), uSessionNumber, sSource, e.m_uErrorCode, nListed, uTotal, uRow, sSource,
                     e.m_uErrorCode, e.m_sErrorMsg);
}

size_t countRefused(const std::map<uint64_t, batchStatementError>& map, uint64_t uFirst, uint64_t uLast) {
  size_t n = 0;
  for (auto it = map.lower_bound(uFirst); it != map.end() && it->first <= uLast; ++it) {
    n += it->second.m_uErrorCode != 529;
  }
  return n;
}

// The lines of a batch or an import, composed once the call has ended.
class RowLines {
 public:
  RowLines(const CallRecord& rec, const TxPath& path)
      : m_rec(rec), m_path(path), m_rows(rec.rows), m_rowErrors(rec.rows.rowErrors) {
    m_bClosed = !rec.steps.empty() && !rec.steps.back().bSessionUp;
    m_bImport = m_rows.numbering == RowNumbering::FileRecords;
  }

  Error compose();
  // The lines for ostrelda_get_errors: one per row listed (1 to the last row).
  std::vector<std::string> listed() const;

 private:
  uint64_t lastOf(const NamedRows& named) const {
    return named.uLast == kToTheEnd ? m_rows.uLastRow : named.uLast;
  }
  Error causeOf(const NamedRows& named) const;
  Error line(const NamedRows& named, const Error& cause);
  Error refusedRowLines(uint64_t uFirst, uint64_t uLast) const;
  // Rows uFirst to uLast not executed (529) in the list, and the line that
  // points at it.
  Error listedLine(uint64_t uFirst, uint64_t uLast, const Error& cause);
  Error wholeLines(const Error& cause);

  const CallRecord& m_rec;
  const TxPath& m_path;
  const CallRows& m_rows;
  std::map<uint64_t, batchStatementError> m_rowErrors;
  bool m_bClosed = false;
  bool m_bImport = false;
};

Error RowLines::causeOf(const NamedRows& named) const {
  if (named.iStep < 0) return named.cause;
  const CallStep& s = m_rec.steps[size_t(named.iStep)];
  // The piece that the transaction's rollback took: the rollback's text.
  if (named.what == RowsNamed::Undone && stepFate(m_rec, s) == TransactionFate::RolledBack) {
    return rolledBack(m_rec, s, s.err);
  }
  // The piece's answer never came: the rows it names and those after it
  // (not sent) are so for that reason.
  if (outcomeOf(s.ending) == RequestOutcome::NotKnown) {
    return s.errInterrupt ? outcomeNotKnown(m_rec, s, Error()) : s.err;
  }
  return s.err;
}

Error RowLines::listedLine(uint64_t uFirst, uint64_t uLast, const Error& cause) {
  for (uint64_t r = uFirst; r <= uLast && r != 0; ++r) {
    m_rowErrors.try_emplace(
        r, batchStatementError{529, fmt::format("An failure occurred while executing a batch request. The statement {} "
                                                "was not executed.",
                                                r)});
  }
  if (m_rows.bTryBulk) return Error();  // a batch in try mode only records its rows
  return makeSessionDriverErrorCode(
      m_rec.uSessionNumber, cause, 528,
      "A failure occurred while executing rows {} through {} of a batch request. Details of the failure can be "
      "found in the error string that is accessible using the escape functions {{fn ostrelda_nativesql}}{{fn "
      "ostrelda_get_errors}}.",
      uFirst, uLast);
}

Error RowLines::refusedRowLines(uint64_t uFirst, uint64_t uLast) const {
  if (m_rows.bTryBulk) return Error();
  const uint64_t uTotal = m_rows.uLastRow;
  const size_t nRefused = countRefused(m_rowErrors, 1, uTotal);
  Error err;
  for (auto it = m_rowErrors.lower_bound(uFirst); it != m_rowErrors.end() && it->first <= uLast; ++it) {
    if (it->second.m_uErrorCode == 529) continue;
    err = chainErrors(err, Error::make(batchRowLine(m_rec.uSessionNumber, it->first, it->second, nRefused, uTotal),
                                       it->second.m_uErrorCode));
  }
  return err;
}

Error RowLines::line(const NamedRows& named, const Error& cause) {
  const uint32_t uSession = m_rec.uSessionNumber;
  const uint64_t uFirst = named.uFirst;
  const uint64_t uLast = lastOf(named);
  if (named.what == RowsNamed::NotKnown) {
    const int64_t nCode = getErrorCode(cause);
    return makeSessionDriverErrorCode(uSession, cause, nCode > 0 ? nCode : kErrorLostConnection,
                                      "The outcome of rows {} through {} of a batch request is not known: the "
                                      "connection was closed before the Ostrelda Database answered, so they may "
                                      "have been stored.",
                                      uFirst, uLast);
  }
  const std::string sLast = uLast == kToTheEnd ? std::string("the end of the file") : std::to_string(uLast);
  if (m_bImport && named.what == RowsNamed::Refused) {
    return makeSessionDriverErrorCode(uSession, cause, 528,
                                      "A failure occurred while executing rows {} through {} of a batch request and "
                                      "none of these rows were inserted.",
                                      uFirst, sLast);
  }
  if (named.what == RowsNamed::NotRead) {
    return makeSessionDriverErrorCode(uSession, cause, 528,
                                      "A failure occurred while reading rows {} through {} from a batch file and one "
                                      "or more of these rows were not inserted. Details of the failures can be found "
                                      "in this error message.",
                                      uFirst, sLast);
  }
  if (!m_bImport && !m_bClosed) {
    // Every row of an answer that gave each its outcome was answered: the
    // rows without an error of their own went in (and, in a transaction,
    // stay in it). The other rows of the line are not executed.
    if (named.what == RowsNamed::Refused && named.bRowOutcomes && !m_rows.bTryBulk) {
      return makeSessionDriverErrorCode(
          uSession, cause, 528,
          "A failure occurred while executing rows {} through {} of a batch request. Details of the failure can "
          "be found in the error string that is accessible using the escape functions {{fn "
          "ostrelda_nativesql}}{{fn ostrelda_get_errors}}.",
          uFirst, uLast);
    }
    if (named.what == RowsNamed::Refused && named.bRowOutcomes) return Error();
    return listedLine(uFirst, uLast, cause);
  }
  if (!m_bImport && m_rows.bTryBulk) return Error();
  const std::string_view sClosed = m_bClosed ? ", and the connection is closed" : "";
  if (named.what == RowsNamed::Refused && named.bRowOutcomes) {
    return makeSessionDriverErrorCode(uSession, cause, 528,
                                      "A failure occurred while executing rows {} through {} of a batch request: the "
                                      "Ostrelda Database refused {} of them and stored the others{}.",
                                      uFirst, sLast, countRefused(m_rowErrors, uFirst, uLast), sClosed);
  }
  const std::string_view sWhat = named.what == RowsNamed::NotSent ? "they were not sent" : "none of them took effect";
  return makeSessionDriverErrorCode(uSession, cause, 528,
                                    "A failure occurred while executing rows {} through {} of a batch request: {}{}.",
                                    uFirst, sLast, sWhat, sClosed);
}

// R4 a: the rows from the first whose work the rollback undid, in one line,
// with the rows before it named as they were, and after it which of its
// rows the database had refused, and why.
Error RowLines::wholeLines(const Error& cause) {
  const uint64_t uFrom = std::max<uint64_t>(m_path.uHeldFrom, 1);
  Error err;
  for (const NamedRows& named : m_rows.aNamed) {
    if (lastOf(named) < uFrom && named.uFirst <= lastOf(named)) err = chainErrors(err, line(named, causeOf(named)));
  }
  err = chainErrors(err, line({RowsNamed::Undone, uFrom, kToTheEnd, Error()}, cause));
  if (!m_bImport) return m_bClosed ? chainErrors(err, refusedRowLines(uFrom, m_rows.uLastRow)) : err;
  for (const NamedRows& named : m_rows.aNamed) {
    if ((named.what == RowsNamed::Refused || named.what == RowsNamed::NotRead) && lastOf(named) >= uFrom) {
      err = chainErrors(err, line(named, causeOf(named)));
    }
  }
  return err;
}

Error RowLines::compose() {
  if (m_path.iRolledBack >= 0) {
    const CallStep& r = m_rec.steps[size_t(m_path.iRolledBack)];
    // A piece that held only its own work names its own rows (c).
    if (!(r.message == CallMessage::Piece && !r.bOpenBefore) && m_path.uHeldFrom != 0) {
      return wholeLines(rolledBack(m_rec, r, stepError(m_rec, r)));
    }
  }
  // The rows whose outcome is not known come first.
  Error err;
  for (const NamedRows& named : m_rows.aNamed) {
    if (named.what == RowsNamed::NotKnown) err = chainErrors(err, line(named, causeOf(named)));
  }
  for (const NamedRows& named : m_rows.aNamed) {
    if (named.what == RowsNamed::NotKnown || named.uFirst > lastOf(named)) continue;
    err = chainErrors(err, line(named, causeOf(named)));
    if (!m_bImport && m_bClosed && named.what == RowsNamed::Refused) {
      err = chainErrors(err, refusedRowLines(named.uFirst, named.uLast));
    }
  }
  // b: the commit after the request whose answer never came.
  const CallStep* pCommit = lastCommit(m_rec);
  if (m_path.fate == TransactionFate::CommitNotKnown && pCommit != nullptr) {
    return chainErrors(err, makeCommitNotKnownError(m_rec.uSessionNumber, !err, true,
                                                    commitUnansweredCause(m_rec, *pCommit)));
  }
  if (pCommit != nullptr && pCommit->err) return chainErrors(err, stepError(m_rec, *pCommit));
  return err;
}

std::vector<std::string> RowLines::listed() const {
  std::vector<std::string> asLines;
  const uint64_t uTotal = m_rows.uLastRow;
  asLines.reserve(m_rowErrors.size());
  for (const auto& [r, e] : m_rowErrors) {
    if (r < 1 || r > uTotal) continue;
    asLines.push_back(batchRowLine(m_rec.uSessionNumber, r, e, m_rowErrors.size(), uTotal));
  }
  return asLines;
}

// ---- R5: the file of an export ----

Error exportFileError(const CallRecord& rec, const ExportFileFacts& f, const Error& errReport) {
  if (f.bNeverOpened && !f.bEmpty) {
    return makeSessionDriverError(rec.uSessionNumber, errReport,
                                  "The CSV file {} was not written: it holds what it held before the request", f.sPath);
  }
  return makeIncompleteExportFileError(rec.uSessionNumber, errReport, f.errClose, f.sPath, f.nRows, true);
}

// The rows' request, and the outcome of its last message: of the library's
// BT before it when that ended the call (the request was not sent), and the
// commit after it whose answer never came. A request answered the rest of
// whose response its context kept back (a Continue not sent) has that
// interruption.
RequestEnd endOf(const CallRecord& rec, const TxPath& path) {
  RequestEnd end;
  end.txFate = path.fate;
  const CallStep* q = rec.requestStep();
  const bool bBeginEnded = q == nullptr && !rec.steps.empty() && rec.steps.back().message == CallMessage::Begin;
  const CallStep* pBegin = bBeginEnded ? &rec.steps.back() : nullptr;
  if (const CallStep* s = q != nullptr ? q : pBegin) {
    end.outcome = outcomeOf(s->ending);
    end.errUnanswered = s->errUnanswered;
    end.errInterrupt = s->errInterrupt;
    end.bAbortSent = abortSent(s->ending);
    if (s == pBegin) end.at = EndedAt::BeginBefore;
  }
  if (q != nullptr && end.outcome == RequestOutcome::Answered && !end.errInterrupt) {
    for (const CallStep& s : rec.steps) {
      if (s.message == CallMessage::Continue && s.ending == CallEnding::NotSent) end.errInterrupt = s.errInterrupt;
    }
  }
  if (const CallStep* pCommit = lastCommit(rec); pCommit != nullptr && !end.errUnanswered) {
    end.errUnanswered = pCommit->errUnanswered;
    // The commit's answer never came: its interruption is the request's.
    if (path.fate == TransactionFate::CommitNotKnown) {
      end.errInterrupt = pCommit->errInterrupt;
      end.bAbortSent = abortSent(pCommit->ending);
      if (q != nullptr && q != pCommit) end.at = EndedAt::CommitAfter;
    }
  }
  return end;
}

}  // namespace

RequestEnd requestEndOf(const CallRecord& rec) { return endOf(rec, foldSteps(rec)); }

CallReport reportCall(const CallRecord& rec) {
  const VersionTextScope scopeVersion(rec.pVersion);
  CallReport report;
  const TxPath path = foldSteps(rec);
  report.end = endOf(rec, path);
  Error err;
  if (rec.kind == CallKind::OwnCommand) {
    // As it stands: its caller reads what became of it from the outcome
    // and the fate; a commit's failure follows. A bulk session's request
    // whose answer never came (the exchange gave only why) may have
    // completed, which is said here (R3 e); one sent alone, whose answer a
    // later request reads, has not failed.
    const CallStep* q = rec.requestStep();
    const bool bNotKnown =
        rec.bJobSession && rec.errCall && q != nullptr && outcomeOf(q->ending) == RequestOutcome::NotKnown;
    const Error errOwn = bNotKnown ? outcomeNotKnown(rec, *q, rec.errCall) : rec.errCall;
    const CallStep* pCommit = lastCommit(rec);
    err = pCommit != nullptr ? chainErrors(errOwn, pCommit->err) : errOwn;
  } else if (rec.kind == CallKind::Rows && rec.rows.bNamed) {
    // R4: the lines of the rows; an error of the call besides them comes
    // first when no piece went out, else after them (a read error at the
    // end of an import's file).
    RowLines lines(rec, path);
    const Error errLines = lines.compose();
    const bool bPieces = std::any_of(rec.steps.begin(), rec.steps.end(),
                                     [](const CallStep& s) { return s.message == CallMessage::Piece; });
    err = bPieces ? chainErrors(errLines, rec.errCall) : chainErrors(rec.errCall, errLines);
    report.bRecordsRowLines = rec.rows.numbering == RowNumbering::BatchRows;
    if (report.bRecordsRowLines) report.asRowLines = lines.listed();
  } else {
    err = reportRequest(rec, path);
  }
  if (rec.exportFile && err) err = exportFileError(rec, *rec.exportFile, err);
  report.err = chainErrors(rec.errJob, err);
  return report;
}

Error reportCursorStep(const CallRecord& rec, const CursorEvent& ev) {
  const VersionTextScope scopeVersion(rec.pVersion);
  const uint32_t uSession = rec.uSessionNumber;
  const TxPath path = foldSteps(rec);
  const CallStep* q = rec.requestStep();
  const RequestOutcome outcome = q != nullptr ? outcomeOf(q->ending) : RequestOutcome::NotSent;
  switch (ev.what) {
    case CursorEvent::What::ContinueLost:
      // The request had completed: its work stays, or went with the open
      // transaction that the end of the session took.
      if (path.fate == TransactionFate::Open) {
        return makeSessionTookTransactionError(uSession, 0, ev.err,
                                               q != nullptr ? undoneBy(rec, *q) : UndoneWork::RequestAndEarlier);
      }
      return makeRowsUnreadError(uSession, ev.err);
    case CursorEvent::What::ContextEnded: {
      const Error errInterrupt = makeInterruptError(uSession, ev.err, outcome != RequestOutcome::Answered);
      if (!errInterrupt || !requestCompleted(outcome)) return errInterrupt;
      const bool bTimeout = getErrorCode(errInterrupt) == kErrorContextTimeout;
      const std::string_view sEnded = bTimeout ? "time limit expired" : "context was canceled";
      // Work that waits in a transaction still open stays only if it is
      // committed.
      if (path.fate == TransactionFate::Open) {
        return makeSessionDriverErrorCode(uSession, errInterrupt, getErrorCode(errInterrupt),
                                          "The request completed and its work waits in the open transaction (a "
                                          "commit keeps it, a rollback undoes it), but its {} before its results "
                                          "were read to their end: the statements whose results were not read ran",
                                          sEnded);
      }
      return makeSessionDriverErrorCode(uSession, errInterrupt, getErrorCode(errInterrupt),
                                        "The request completed and its work stays, but its {} before its results "
                                        "were read to their end: the statements whose results were not read ran",
                                        sEnded);
    }
    case CursorEvent::What::RestDropped: {
      const CallStep* pCrossed = nullptr;
      for (auto it = rec.steps.rbegin(); it != rec.steps.rend() && pCrossed == nullptr; ++it) {
        if (it->ending == CallEnding::AnsweredAcrossAbort) pCrossed = &*it;
      }
      const Error errInterrupt = pCrossed != nullptr ? pCrossed->errInterrupt : Error();
      // The Abort's own answer never came: the connection was closed.
      const bool bClosed = pCrossed != nullptr && bool(pCrossed->errUnanswered);
      const bool bTimeout = getErrorCode(errInterrupt) == kErrorContextTimeout;
      return makeSessionDriverErrorCode(uSession, errInterrupt, getErrorCode(errInterrupt),
                                        "The request completed, but the Abort sent when its {} ended its result "
                                        "after the rows received before it: the rest was not read{}",
                                        bTimeout ? "time limit expired" : "context was canceled",
                                        bClosed ? ", and the connection was closed before the Ostrelda Database "
                                                  "answered the Abort"
                                                : "");
    }
  }
  return ev.err;
}

// ---- R9: a bulk load ----

namespace {

// R9 e: the load rolled back after its failure.
Error rolledBackLine(const LoadRecord& rec) {
  return makeSessionDriverError(rec.uSessionNumber, Error(), "The bulk load of table {} was rolled back", rec.sTable);
}

// R9 c: the line of the rows an undo left in the table.
Error rowsLeftError(const LoadRecord& rec) {
  const LoadUndo& u = rec.undo;
  const std::string sLoad =
      fmt::format("{} bulk load of table {}", u.bEarlierLoad ? "An unfinished earlier" : "The", rec.sTable);
  switch (u.left) {
    case RowsLeft::None: return Error();
    case RowsLeft::Stay:
      return makeSessionDriverError(u.uSessionNumber, Error(),
                                    "{} was not undone: {} rows of it were committed and remain in the table; empty "
                                    "the table before the load is retried",
                                    sLoad, u.uRowsLeft);
    case RowsLeft::DeleteLost:
      return makeSessionDriverError(u.uSessionNumber, Error(),
                                    "{} may not have been undone: {} rows of it were committed, and whether the DELETE "
                                    "that was to remove them took effect is not known; empty the table before the "
                                    "load is retried",
                                    sLoad, u.uRowsLeft);
    case RowsLeft::CommitLost:
      return makeSessionDriverError(u.uSessionNumber, Error(),
                                    "{} may not have been undone: {} rows of it may be committed and remain in the "
                                    "table, as the answer to the commit that ended it was lost; check the table and, "
                                    "if it holds them, empty the table before the load is retried",
                                    sLoad, u.uRowsLeft);
  }
  return Error();
}

// What the undo came to after the failure: R9 f's line, then its failure.
Error undoError(const LoadRecord& rec) {
  const Error errUnsettled =
      rec.undo.bUnsettled
          ? makeSessionDriverError(rec.uSessionNumber, Error(),
                                   "Whether the final commit of the bulk load of table {} took effect is not known; "
                                   "the load was not rolled back",
                                   rec.sTable)
          : Error();
  return chainErrors(errUnsettled, rec.undo.err);
}

// R9 d: what stopped the load where no answer says what it did: a request
// whose answer never came, or that its context kept back, or the end of the
// context between the load's requests. The interruption or why the answer
// never came (errCause), the code of the first line, and what ended the
// wait (sWhy), with the request whose answer it was when one was owed.
struct LoadStop {
  Error errCause;
  int64_t nCode = kErrorLostConnection;
  std::string sWhy;
};

// The name of the load's request whose answer never came: the library's BT
// before it, or the commit after it, is named after it.
std::string loadRequestName(const LoadRequest& r) {
  switch (r.end.at) {
    case EndedAt::BeginBefore: return "BT before " + r.sName;
    case EndedAt::CommitAfter: return "commit after " + r.sName;
    case EndedAt::Request: break;
  }
  return r.sName;
}

std::optional<LoadStop> loadStop(const LoadRecord& rec) {
  const auto ended = [](int64_t nCode) -> std::string_view {
    return nCode == kErrorContextCanceled  ? "the context associated with this SQL request was canceled by another "
                                             "thread"
           : nCode == kErrorContextTimeout ? "the context timeout expired"
                                           : "the connection was lost";
  };
  if (rec.failed && answerNeverCame(rec.failed->end)) {
    const RequestEnd& end = rec.failed->end;
    const int64_t nInterrupt = codeOf(end.errInterrupt);
    const int64_t nCode =
        nInterrupt == kErrorContextCanceled || nInterrupt == kErrorContextTimeout ? nInterrupt : kErrorLostConnection;
    return LoadStop{end.errUnanswered, nCode,
                    fmt::format("{} before the Ostrelda Database answered its {}", ended(nCode),
                                loadRequestName(*rec.failed))};
  }
  // A request its context kept back, or the rest of whose response it kept
  // back (a Continue not sent): its interruption.
  Error errInterrupt = rec.errInterrupt;
  if (rec.failed && (rec.failed->end.outcome == RequestOutcome::NotSent ||
                     (rec.failed->end.outcome == RequestOutcome::Answered && rec.failed->end.errInterrupt))) {
    errInterrupt = rec.failed->end.errInterrupt;
  }
  const int64_t nCode = codeOf(errInterrupt);
  if (nCode != kErrorContextCanceled && nCode != kErrorContextTimeout) return std::nullopt;
  // No answer was owed: the call's failure (the interruption first) is the
  // cause.
  return LoadStop{rec.errCause, nCode, std::string(ended(nCode))};
}

}  // namespace

Error reportLoad(const LoadRecord& rec) {
  const VersionTextScope scopeVersion(rec.pVersion);
  const uint32_t uSession = rec.uSessionNumber;
  const std::string& sTable = rec.sTable;
  if (rec.call == LoadCall::Execute && rec.bFailedEarlier) {  // a
    return makeSessionDriverError(uSession, Error(),
                                  "The bulk load of table {} failed in an earlier execute; commit or roll back to end "
                                  "it",
                                  sTable);
  }
  if (rec.stage == LoadStage::Committed) {  // b
    return chainErrors(makeSessionDriverError(uSession, Error(),
                                              "The bulk load of table {} loaded and committed {} rows, which stay "
                                              "loaded; the failure that follows did not undo them",
                                              sTable, rec.uRowsCommitted),
                       rec.errCause);
  }
  const Error errLeft = rowsLeftError(rec);  // c
  const Error errUndo = undoError(rec);
  const bool bUndone = rec.undo.bRan && rec.undo.bEnded && !errLeft;
  const std::optional<LoadStop> stop = rec.bFailedEarlier ? std::nullopt : loadStop(rec);
  if (!stop) {  // e
    if (rec.bFailedEarlier) {
      if (bUndone && !errUndo) {
        return makeSessionDriverError(uSession, Error(),
                                      "The bulk load of table {} failed in an earlier execute and was rolled back",
                                      sTable);
      }
      const Error errFailed =
          makeSessionDriverError(uSession, Error(), "The bulk load of table {} failed in an earlier execute", sTable);
      return chainErrors(errLeft, chainErrors(errFailed, bUndone ? chainErrors(rolledBackLine(rec), errUndo) : errUndo));
    }
    const Error errAfter = bUndone && rec.errCause ? chainErrors(rolledBackLine(rec), errUndo) : errUndo;
    return chainErrors(errLeft, chainErrors(rec.errCause, errAfter));
  }
  // d
  std::string sFirst;
  const bool bAwaits =
      rec.stage == LoadStage::Loading && rec.call == LoadCall::Execute && !rec.bAutoCommit && !rec.undo.bRan;
  if (errLeft) {
    sFirst = stop->sWhy;
    sFirst[0] = char(std::toupper(static_cast<unsigned char>(sFirst[0])));
    sFirst += '.';
  } else if (rec.stage == LoadStage::NotBegun) {
    sFirst = fmt::format("The bulk load of table {} did not begin, and none of its rows are in the table: {}.", sTable,
                         stop->sWhy);
  } else if (bAwaits) {
    sFirst = fmt::format("The bulk load of table {} failed, and none of its rows are in the table: {}; the commit or "
                         "rollback that ends the transaction rolls the load back, and until then the load holds the "
                         "table.",
                         sTable, stop->sWhy);
  } else if (bUndone) {
    sFirst = fmt::format("The bulk load of table {} was rolled back, and nothing of it stays in the table: {}.", sTable,
                         stop->sWhy);
  } else if (rec.failed && rec.failed->bEndsLoad && answerNeverCame(rec.failed->end) &&
             rec.failed->end.at != EndedAt::BeginBefore && rec.failed->end.txFate != TransactionFate::RolledBack) {
    sFirst = fmt::format("Whether the bulk load of table {} was committed is not known: {}, which may have committed "
                         "it, and the rollback that followed failed.",
                         sTable, stop->sWhy);
  } else {
    sFirst = fmt::format("The bulk load of table {} was not ended, and none of its rows are in the table: {}, and the "
                         "rollback that followed failed, so the load may still hold the table.",
                         sTable, stop->sWhy);
  }
  const Error errFirst = makeSessionDriverErrorCodeText(uSession, stop->errCause, stop->nCode, sFirst);
  return chainErrors(errLeft, chainErrors(errFirst, errUndo));
}

Error makeIncompleteExportFileError(uint32_t uSessionNumber, const Error& errCut, const Error& errClose,
                                   const std::string& sPath, int64_t nRows, bool bFirstRows) {
  return makeSessionDriverError(uSessionNumber, chainErrors(errCut, errClose),
                                "The CSV file {} is incomplete: it holds {}{}{} rows of the result set", sPath,
                                errClose ? "at most " : "", bFirstRows ? "the first " : "", nRows);
}

// ---- the commit a request's text holds ----

namespace {

// The statements of an SQL text: its pieces between semicolons outside
// string literals, quoted names and comments, each with its comments.
std::vector<std::string_view> statementsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t uStart = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t uEnd = skipComment(s, i); uEnd != i) {
      i = uEnd;
    } else if (s[i] == '"' || s[i] == '\'') {
      i = skipPast(s, i + 1, std::string_view(&s[i], 1));
    } else if (s[i] == ';') {
      out.push_back(s.substr(uStart, i - uStart));
      uStart = ++i;
    } else {
      ++i;
    }
  }
  out.push_back(s.substr(uStart));
  return out;
}

// The first words of a statement, upper-cased, past white space and
// comments (at most two).
std::vector<std::string> leadingWords(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size() && out.size() < 2) {
    if (const size_t uEnd = skipComment(s, i); uEnd != i) {
      i = uEnd;
    } else if (std::isalpha(static_cast<unsigned char>(s[i])) != 0) {
      std::string sWord;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) != 0 || s[i] == '_')) {
        sWord += char(std::toupper(static_cast<unsigned char>(s[i])));
        ++i;
      }
      out.push_back(std::move(sWord));
    } else if (std::isspace(static_cast<unsigned char>(s[i])) != 0) {
      ++i;
    } else {
      break;  // anything else begins no transaction statement
    }
  }
  return out;
}

// BT or BEGIN TRANSACTION, by a statement's leading words.
bool beginsTransaction(const std::vector<std::string>& asWords) {
  return !asWords.empty() &&
         (asWords[0] == "BT" || (asWords[0] == "BEGIN" && asWords.size() > 1 && asWords[1] == "TRANSACTION"));
}

}  // namespace

uint32_t commitStatementOf(std::string_view sText, bool bAnsi, bool bOpenBefore) {
  int nDepth = bOpenBefore ? 1 : 0;
  uint32_t uStatement = 0;
  for (std::string_view sStatement : statementsOf(sText)) {
    ++uStatement;
    const std::vector<std::string> asWords = leadingWords(sStatement);
    if (asWords.empty()) continue;
    const std::string& sFirst = asWords[0];
    const std::string sSecond = asWords.size() > 1 ? asWords[1] : std::string();
    const bool bBegin = beginsTransaction(asWords);
    const bool bEnd = sFirst == "ET" || (sFirst == "END" && sSecond == "TRANSACTION");
    const bool bCommit = sFirst == "COMMIT";
    if (bAnsi) {
      if (bCommit) return uStatement;
      continue;
    }
    if (bBegin) {
      ++nDepth;
    } else if (bEnd && nDepth > 0) {
      if (--nDepth == 0) return uStatement;
    } else if (bCommit && nDepth > 0) {
      return uStatement;
    }
  }
  return 0;
}

bool opensTransactionAfter(std::string_view sText, bool bAnsi, uint32_t uStatement) {
  const std::vector<std::string_view> asStatements = statementsOf(sText);
  for (size_t i = uStatement; i < asStatements.size(); ++i) {
    const std::string_view s = asStatements[i];
    if (bAnsi) {
      // Any statement: something besides white space and comments.
      for (size_t k = 0; k < s.size();) {
        if (const size_t uEnd = skipComment(s, k); uEnd != k) {
          k = uEnd;
        } else if (std::isspace(static_cast<unsigned char>(s[k])) != 0) {
          ++k;
        } else {
          return true;
        }
      }
      continue;
    }
    if (beginsTransaction(leadingWords(s))) return true;
  }
  return false;
}

}  // namespace ostrelda
