// The record of one call: everything the exchanges of a request did, kept
// by the request's rows object from its first message to its end (the
// commit after it) and on through the steps of its cursor.
//
// Every message of a call goes out through one door (exchangeMessage, which
// OstreldaRows::exchange calls; RowsExchange.h), and what happened is
// appended to the record as a step (recordExchange): which
// message went, how its exchange ended, and the transaction's facts as it
// left them. A step is one unit of the request's work: its first message
// with the chunks of deferred values and client files the database asked
// for, the segments of a procedure definition, one piece of a batch or an
// import, the Cancel that releases a response, the closing segment of a
// definition given up, a Continue that was not answered, the library's BT
// before the request, the commit after it (or the commit that is the
// request). The chunks and segments of a step update it: its ending is that
// of its last exchange (every exchange before it was answered, or the step
// would have ended there). What the answers then say (a failure, the
// statements read, the transaction bit) is added to the step when the
// request has read them (settle).
//
// Besides the steps the record keeps what the call learnt on its own: the
// rows of a batch or an import that were never sent or never read, the
// database's errors of single rows, the CSV file an export left
// incomplete, a deferred value or client file that could not be given, and
// the error the call's steps ended with. Nothing here is text for the
// caller: the reporter (CallReport.h) makes that, once, from the record.
//
// The record is written by the request's thread while newOstreldaRows runs
// and under the cursor's lock afterwards, like the rest of the rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "driver/protocol/Errors.h"
#include "driver/session/RequestOutcome.h"

namespace ostrelda {

// Which message a step carried.
enum class CallMessage : uint8_t {
  // The library's BT before a request with auto-commit off.
  Begin,
  // The request's first message (a Start), with the chunks it asked for.
  First,
  // One piece of a batch or an import (rows uFirst to uLast).
  Piece,
  // The segments of a procedure definition.
  Segment,
  // The empty closing segment that gives up a definition begun.
  Closing,
  // A Continue that asked for more of the response and was not answered
  // (the answered ones of a fetch are only counted).
  Continue,
  // The Cancel that releases the rest of a response (of a piece, of rows).
  Release,
  // The commit of the open transaction: after the request, or the request
  // itself ({fn ostrelda_commit} alone).
  Commit,
};

// How a step's (last) exchange ended.
enum class CallEnding : uint8_t {
  // Nothing reached the database: its context had ended before it went out.
  NotSent,
  // The answer came, and no Abort was sent.
  Answered,
  // The answer came and reported a failure (settle).
  Failed,
  // An Abort was sent, and the message's own answer came first: it stands.
  AnsweredAcrossAbort,
  // The database answered the Abort first (or its answer reported that the
  // transaction holding the work had ended): what it held is undone.
  AbortAnswered,
  // An Abort was sent, and neither answer came within its bound: the
  // connection was closed.
  NoAnswer,
  // The connection was lost before the answer came, with no Abort sent, or
  // closed: after a bound passed, or when the request's context ended while
  // its answer was awaited on a session whose requests cannot be aborted (a
  // bulk session's; the step's errInterrupt is then the interruption).
  ConnectionLost,
};

// Whether a step that ended so had sent an Abort when its context ended.
constexpr bool abortSent(CallEnding e) noexcept {
  return e == CallEnding::AnsweredAcrossAbort || e == CallEnding::AbortAnswered || e == CallEnding::NoAnswer;
}

// The outcome of a step (RequestOutcome.h).
constexpr RequestOutcome outcomeOf(CallEnding e) noexcept {
  switch (e) {
    case CallEnding::NotSent: return RequestOutcome::NotSent;
    case CallEnding::Answered:
    case CallEnding::Failed: return RequestOutcome::Answered;
    case CallEnding::AnsweredAcrossAbort: return RequestOutcome::AnsweredAcrossAbort;
    case CallEnding::AbortAnswered: return RequestOutcome::Aborted;
    case CallEnding::NoAnswer:
    case CallEnding::ConnectionLost: return RequestOutcome::NotKnown;
  }
  return RequestOutcome::NotKnown;
}

// The ending of an exchange whose outcome is o; bAbortSent: an Abort went.
constexpr CallEnding endingOf(RequestOutcome o, bool bAbortSent) noexcept {
  switch (o) {
    case RequestOutcome::NotSent: return CallEnding::NotSent;
    case RequestOutcome::Answered: return CallEnding::Answered;
    case RequestOutcome::AnsweredAcrossAbort: return CallEnding::AnsweredAcrossAbort;
    case RequestOutcome::Aborted: return CallEnding::AbortAnswered;
    case RequestOutcome::NotKnown: return bAbortSent ? CallEnding::NoAnswer : CallEnding::ConnectionLost;
  }
  return CallEnding::ConnectionLost;
}

// One step of a call.
struct CallStep {
  CallMessage message = CallMessage::First;
  CallEnding ending = CallEnding::NotSent;
  // The transaction as the step went (open: it held work of earlier steps
  // or requests), and as its last answer left it; whether the connection
  // stood after it.
  bool bOpenBefore = false;
  bool bOpenAfter = false;
  bool bSessionUp = true;
  // The rows of a piece (from 1; an import's records by their number in
  // the file), and whether its answer gave each row its outcome (statement
  // independence).
  uint64_t uFirst = 0;
  uint64_t uLast = 0;
  bool bRowOutcomes = false;
  // The highest statement number whose status the answers gave, and the
  // statement a failure named (0: none).
  uint32_t uStatementsAnswered = 0;
  uint32_t uFailedStatement = 0;
  // What ended the step, as the exchange and the reading of its answers
  // gave it (none: it stood): the database's failure, the Abort's answer
  // with the interruption as its cause, why an answer was never read.
  Error err;
  // The interruption (530, 531) when the step's context ended: the Abort it
  // sent (abortSent(ending)), the wait for the answer it cut short where no
  // Abort can be sent (ConnectionLost), or the message it kept back
  // (NotSent).
  Error errInterrupt;
  // Why an answer owed was never read (the connection being closed).
  Error errUnanswered;
};

// How the rows of a batch or an import are numbered: a batch's rows from 1,
// or an import's records by their number in the file (the line of column
// names is record 1, named with the first piece).
enum class RowNumbering : uint8_t { BatchRows, FileRecords };

// The last row of a range that runs to the end of the request: the batch's
// last row, or the file's last record (named "the end of the file" while
// the import has not read so far).
inline constexpr uint64_t kToTheEnd = UINT64_MAX;

// What the rows of a range came to, as the call saw it when it happened
// (the reporter applies what came later: a rollback, the commit).
enum class RowsNamed : uint8_t {
  // A piece whose own answer refused it or rows of it: the rows the
  // database refused, each with its error; the others of the piece stored
  // (with statement independence) or undone with the refused ones.
  Refused,
  // From a piece on: the database undid the piece (or never saw it) and
  // nothing after it was sent.
  Undone,
  // Rows after a piece that stood, not sent.
  NotSent,
  // A piece whose answer never came, in a request that commits by itself.
  NotKnown,
  // An import's records that its reader could not read (the parse errors
  // name them); they were not sent.
  NotRead,
};

struct NamedRows {
  RowsNamed what = RowsNamed::Refused;
  uint64_t uFirst = 0;
  uint64_t uLast = 0;  // kToTheEnd: to the end of the request
  // Why (NotSent, NotRead); for the ranges of a piece, the piece's step
  // says it (iStep, an index into the steps).
  Error cause;
  int iStep = -1;
  // Refused: the answer gave each row of the piece its outcome.
  bool bRowOutcomes = false;
};

// The error the database gave one row of a batch.
struct batchStatementError {
  uint16_t m_uErrorCode = 0;
  std::string m_sErrorMsg;
};

// The rows of a batch or an import: how they are numbered, the last one,
// the ranges named as they happened, in order, and the database's errors
// of single rows (by row number in the whole batch).
struct CallRows {
  RowNumbering numbering = RowNumbering::BatchRows;
  uint64_t uLastRow = kToTheEnd;
  std::vector<NamedRows> aNamed;
  std::map<uint64_t, batchStatementError> rowErrors;
  // A batch in a bulk load's try mode only records its rows.
  bool bTryBulk = false;
  // The rows of the request are named by the record (a batch or an import
  // that sent in pieces).
  bool bNamed = false;
};

// The CSV file of an export that the request's end cut short: the file, the
// rows it holds, why it was cut (the reading's error) and the close's
// failure. bNeverOpened: the request failed before the export opened it
// (bEmpty: the file is empty; else it holds what it held before).
struct ExportFileFacts {
  std::string sPath;
  int64_t nRows = 0;
  Error errCut;
  Error errClose;
  bool bNeverOpened = false;
  bool bEmpty = false;
};

// A deferred value or a client file the database asked for and the request
// could not give whole: which and why (sWhat, errCause), and what the
// statement's work stands without (sWithout). An Abort went instead.
struct RefusedElicit {
  std::string sWhat;
  Error errCause;
  std::string sWithout;
};

// What kind of call the record is of.
enum class CallKind : uint8_t {
  // A request of the program (also a multi-statement one, a procedure
  // definition, a CSV export of its result sets).
  Request,
  // A batch of bind values or a CSV import: its rows are named (rows).
  Rows,
  // {fn ostrelda_commit} (or the auto-commit switch on) alone: the commit
  // of the open transaction is the request itself.
  Commit,
  // {fn ostrelda_nativesql}{fn ostrelda_autocommit_on}: nothing is sent but
  // the commit of what is open, which is a commit after the request.
  CommitSwitch,
  // {fn ostrelda_rollback}: its answer says what it did.
  Rollback,
  // A transaction command of the library's own (the BT before a request,
  // the commit after it) or a request of a bulk job's session: the caller
  // says what became of it, from the outcome and the fate.
  OwnCommand,
};

struct CallRecord {
  CallKind kind = CallKind::Request;
  // The request of a bulk job's session (kind OwnCommand): the job says
  // what became of its work, the reporter what became of the request when
  // its answer never came.
  bool bJobSession = false;
  // The session and the version text its errors name.
  uint32_t uSessionNumber = 0;
  VersionText pVersion;
  // The database opens a transaction for any request (ANSI mode).
  bool bAnsi = false;
  // Earlier requests had left work in the transaction as the call began.
  bool bEarlierWork = false;
  // The statement (from 1) of the request's text that can commit the
  // transaction the request runs in (a COMMIT in ANSI mode; an ET or a
  // COMMIT that ends the outermost BT otherwise), 0 when none.
  uint32_t uCommitStatement = 0;
  // A statement after that commit opens a transaction again (in ANSI mode
  // any statement; otherwise a BT): the end of the session has one to roll
  // back even when that commit ran.
  bool bOpensAfterCommit = false;
  // The bound of the commit after the request, in seconds, and whether it
  // is the request's own time limit.
  uint32_t uCommitBound = 0;
  bool bCommitBoundIsTimeLimit = false;
  std::vector<CallStep> steps;
  // The Continues of a fetch that were answered (they add no step).
  uint64_t nContinuesAnswered = 0;
  // The error the call's steps ended with (none: they stood).
  Error errCall;
  // The error of a bulk job run for the request, which says itself what
  // became of its work: it comes first.
  Error errJob;
  CallRows rows;
  std::optional<ExportFileFacts> exportFile;
  std::optional<RefusedElicit> refusedElicit;

  // The step of the request's own messages (First, Piece, Segment) that
  // went last, or null.
  const CallStep* requestStep() const noexcept {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->message == CallMessage::First || it->message == CallMessage::Piece ||
          it->message == CallMessage::Segment || (kind == CallKind::Commit && it->message == CallMessage::Commit)) {
        return &*it;
      }
    }
    return nullptr;
  }
};

// ---- the record of a call of a bulk load ----
//
// A bulk load (driver/bulk) runs its statements as requests of sessions of
// its own, each a call with its own record, whose reporter gives the load
// what became of the request (RequestEnd). The load keeps, for each call of
// it (an execute of its INSERT, the commit that ends it, the rollback that
// undoes it), the facts the reporter turns into the call's error
// (reportLoad): how far the load had come, the request that failed first,
// the failure, and what the undo that followed came to.

enum class LoadCall : uint8_t { Execute, Commit, Rollback };

// How far the load had come when the call failed.
enum class LoadStage : uint8_t {
  // Nothing of it began: its sessions logged on and it readied the table
  // (the probe, the DROP of error tables left behind, SET SESSION), or its
  // BEGIN LOADING was refused. None of its rows are in the table.
  NotBegun,
  // BEGIN LOADING was sent (also when its answer never came: the load may
  // have begun); up to the final commit none of its rows is committed.
  Loading,
  // The final commit took effect: the rows stay in the table.
  Committed,
};

// The request of the load's sessions that failed first in the call, outside
// an undo: its name in the error ("END LOADING", "data request", "probe of
// the table"), what became of it, and whether it ends the load (END
// LOADING, the final commit), whose work, once committed, is the load with
// its rows in the table.
struct LoadRequest {
  std::string sName;
  RequestEnd end;
  bool bEndsLoad = false;
};

// Rows of a load that an undo left committed in the table, or may have:
// END LOADING committed them and the DELETE that was to remove them was
// refused or never ran (Stay), its answer was lost (DeleteLost), or the
// answer to the commit that ended the load was lost (CommitLost).
enum class RowsLeft : uint8_t { None, Stay, DeleteLost, CommitLost };

// The undo that followed the failure (the load taken over on fresh
// sessions, ended with its rows committed, the table emptied), or, where
// none ran, what the call closed.
struct LoadUndo {
  bool bRan = false;
  // It ended the load with none of its rows in the table (or found no load
  // to end), whatever failed after that.
  bool bEnded = false;
  // What failed in it or in the close after it (none: nothing).
  Error err;
  // The final commit failed and fresh sessions could not tell from the
  // table whether it took effect (why: err), so nothing was undone.
  bool bUnsettled = false;
  // The rows it left, of the job's own load or of an unfinished earlier
  // one (bEarlierLoad), named on session uSessionNumber.
  RowsLeft left = RowsLeft::None;
  uint64_t uRowsLeft = 0;
  bool bEarlierLoad = false;
  uint32_t uSessionNumber = 0;
};

struct LoadRecord {
  // The session the load's lines name and its version text; the table.
  uint32_t uSessionNumber = 0;
  VersionText pVersion;
  std::string sTable;
  LoadCall call = LoadCall::Execute;
  bool bAutoCommit = true;
  LoadStage stage = LoadStage::NotBegun;
  // An earlier execute of the load failed (auto-commit off): the load waits
  // for the commit or rollback that ends the transaction.
  bool bFailedEarlier = false;
  std::optional<LoadRequest> failed;
  // The interruption (530, 531) that stopped the load between its requests:
  // the job found the request's context ended before it sent the next.
  Error errInterrupt;
  // The failure that ended the call (a request's error, the database's
  // answer, a check of the job); none for a rollback asked for. For
  // Committed: what failed from the final commit on.
  Error errCause;
  uint64_t uRowsCommitted = 0;
  LoadUndo undo;
};

}  // namespace ostrelda
