// The reporter: what a call returns, made once from its record (CallRecord.h)
// at the end of the call, after the commit after the request, and for each
// step of its cursor afterwards; reportLoad makes the error of a call of a
// bulk load from its LoadRecord. They are pure functions of the record (and
// of the cursor's event): they read no connection and send nothing, so
// every rule below is tested without one. Nothing else writes the first
// line of a call, and the makers of the texts that say what became of a
// request (Errors.h) are called from here alone.
//
// The rules, in the order they are applied:
//
// R1 The transaction. Each step leaves the transaction as
//    transactionFateAfter (RequestOutcome.h) says of its outcome
//    (outcomeOf its ending) and its facts: open before and after, failed
//    (the step has an error), the session up, the database opening a
//    transaction for the step (ANSI mode, for the request's own messages),
//    and the step being the commit of the open transaction; a Continue or
//    a Cancel carries no work, so an Abort its answer crossed undid only
//    what the transaction open before it held (stepFate). The call's fate
//    is the one after its last step (with no step: open when earlier
//    requests left work in it, else closed). Work of a step whose fate is
//    Open waits in the transaction; a later step that rolls the transaction
//    back (RolledBack) after going while it was open undoes it all, the
//    work of earlier requests included; a commit whose fate is Closed keeps
//    it; a commit whose answer never came (CommitNotKnown) leaves it not
//    known.
// R2 What a rollback undid, said after "the work done in it since its last
//    commit": a piece of a batch or an import that went with no transaction
//    open, after pieces that committed by themselves: "that of the
//    request's last segment"; a request whose text holds a commit of its
//    own (uCommitStatement) that its answers show ran (the request answered
//    with no failure, or with a failure of a later statement): "this
//    request's after the commit it holds"; one whose answers do not show
//    whether it ran (the Abort or the end of the session came first): both
//    what is undone when it ran and when it did not; otherwise "this
//    request's", and "and that of the requests before it" when earlier
//    requests had left work in the transaction.
// R3 A request's first line (kinds Request, Commit, CommitSwitch):
//    a. nothing reached the database (no step went out): the call's error
//       alone;
//    b. the transaction was rolled back by the database (the session
//       stands): "The Ostrelda Database rolled back the transaction that
//       held the request's work: W." (R2), caused by the error of the step
//       that rolled it back (for the commit after the request, that error
//       names its own bound: R6);
//    c. the transaction was rolled back by the end of the session: after
//       an Abort that went unanswered, the interruption's sentence (530,
//       531) "..., but the connection was closed before the Ostrelda
//       Database answered the Abort, and the end of the session rolled back
//       ..."; else "[Error 503] The connection was closed while the
//       transaction that held the request's work was open, and the end of
//       the session rolled it back: W.";
//    d. the commit's answer never came (CommitNotKnown): the commit after
//       the request: "The request completed, but the connection was closed
//       before the Ostrelda Database answered the commit after the request:
//       ..." (503), after the request's own error when it had one (without
//       "The request completed, but"), caused by what sent the Abort that
//       went unanswered: the interruption (531) when the commit's bound was
//       the request's time limit, else its own bound (R6); the commit that
//       is the request:
//       after an Abort, "... may have completed." with the interruption's
//       code, else "[Error 503] The connection was closed before the
//       Ostrelda Database answered the commit: ...";
//    e. the request's last message (or an export's Continue after it)
//       unanswered and no open transaction holding its work: after an
//       Abort, the interruption's sentence "..., so an Abort Request was
//       sent ..., but the connection was closed before the Ostrelda
//       Database answered: the request may have completed." (530, 531);
//       where the interruption cut the wait short and no Abort could be
//       sent (a bulk session's request), "..., so the connection was closed
//       before the Ostrelda Database answered: the request may have
//       completed." (530, 531); else "[Error 503] The connection was closed
//       before the Ostrelda Database answered: the request may have
//       completed.";
//    f. otherwise the call's error as its answers gave it (none: success),
//       followed by the error of a commit after the request that failed;
//    g. before c and e: a request whose text holds a commit of its own
//       (uCommitStatement) and opens no transaction after it
//       (bOpensAfterCommit false), whose answer never came: either the
//       database ran that commit, and what followed it committed by itself
//       as it completed, or it did not, and the end of the session rolled
//       the transaction back; e's sentence goes on ", or, if the Ostrelda
//       Database had not run the commit it holds, the end of the session
//       rolled back the transaction that held the request's work: W." with
//       W what R2 says of a request without a commit of its own.
//    A program's {fn ostrelda_rollback} gets e and f only; a transaction
//    command of the library's own, the requests of a bulk job's session and
//    a request whose work a bulk job runs (kind OwnCommand) get the call's
//    error as it stands (a bulk session's request whose answer never
//    came: e, without the Abort where its context cut the wait short, the
//    exchange having given only why), followed by the error of a commit
//    after it that failed: their callers (the job) say what became of the
//    work, from the outcome and the fate (RequestEnd; a bulk load by R9),
//    which are those of the library's BT before the request when that BT
//    ended the call, and say so (EndedAt::BeginBefore), as they say when
//    the commit after the request is the message whose answer never came
//    (EndedAt::CommitAfter).
//    A bulk load's job ended by the request (errJob) comes first in any
//    case.
// R4 A batch or an import (kind Rows) names every row it was given, by the
//    ranges the call recorded as they happened (CallRows), with what came
//    later applied:
//    a. a rollback of the transaction that held pieces (a piece's failure
//       or Abort, the end of the session, the commit after the request)
//       undoes every row from the first piece whose work it held: one line
//       names them all (undone), caused by the rollback's text (R3 b or c);
//       the lines after it say which of those rows the database had
//       refused before (a batch: its rows' errors, in get_errors while the
//       connection stands, as lines on a closed one; an import: each
//       refused piece, each range of records the reader refused);
//    b. a commit after the request whose answer never came leaves every row
//       the other lines leave stored not known: its line (R3 d) comes last;
//       a request that failed nowhere else says R3 d alone;
//    c. otherwise each range has its line, those not known first, the rest
//       in the order of their rows; a piece the database undid by itself
//       has the rollback's text (R3 b, c) as its cause.
//    The lines name their rows in the form the connection can back: a
//    batch whose connection stands points at {fn ostrelda_get_errors}
//    (528, "Details of the failure ..."), whose list (CallReport::asRowLines)
//    holds one line per row of those ranges: the database's error for a
//    row it refused, "not executed" (529) for the others; on a closed
//    connection a line says what became of its rows and the rows the
//    database refused follow, each with its error. An import has no list.
//    A batch in a bulk load's try mode only fills the list.
// R5 A CSV export cut short (of any kind of call) keeps its file's line first ("The CSV file P is
//    incomplete: it holds the first N rows of the result set"), caused by
//    what R3 says of the cut, then the close's failure; a file the request
//    never opened: "... holds the first 0 rows ..." when it is empty, else
//    "The CSV file P was not written: it holds what it held before the
//    request".
// R6 The commit after the request that outlasted its own bound, which is
//    not a time limit of the request (uCommitBound without
//    bCommitBoundIsTimeLimit): its error (the cause of R3 b's rollback, or
//    of R3 d's line when the Abort went unanswered) says "The Ostrelda
//    Database did not answer the commit after the request within N
//    seconds" instead of the 531 the bound's Abort carried.
// R7 A deferred value or client file that could not be given (an Abort went
//    instead): "WHAT, so the request was aborted: nothing of the statement
//    stays" when the Abort was answered (then R3 b applies to it), "WHAT,
//    but the Ostrelda Database had ended the request before the Abort
//    Request sent for it arrived: the statement's work stands, WITHOUT" when
//    the request's answer came first, else "WHAT, so an Abort Request was
//    sent ..., but the connection was closed before the Ostrelda Database
//    answered: the request may have completed, WITHOUT".
// R8 The cursor's steps, after the call returned its rows:
//    a. a Continue whose connection was lost: "The request completed, but
//       its connection was closed before its rows were read" (503), or,
//       while the transaction held the request's work, R3 c;
//    b. the cursor's context ended before the results were read: 530 or 531
//       saying that the request completed, its work stays (or waits in the
//       open transaction) and the statements whose results were not read
//       ran; the interruption alone when the request did not complete;
//    c. an Abort whose answer the request's (or a Continue's) own answer
//       crossed dropped the rest: "The request completed, but the Abort sent
//       when its ... ended its result after the rows received before it",
//       adding that the connection was closed when the Abort's answer never
//       came.
// R9 A call of a bulk load (reportLoad, from its LoadRecord: an execute, the
//    commit that ends the load, the rollback that undoes it), where T is
//    the table:
//    a. an execute after one that failed (auto-commit off): "The bulk load
//       of table T failed in an earlier execute; commit or roll back to end
//       it";
//    b. the final commit took effect (Committed): "The bulk load of table T
//       loaded and committed N rows, which stay loaded; the failure that
//       follows did not undo them", the failure following;
//    c. an undo that left committed rows of a load in the table, or may
//       have, says so first: "The bulk load of table T was not undone: N
//       rows of it were committed and remain in the table; empty the table
//       before the load is retried" (the DELETE refused, or the session
//       lost before it), "... may not have been undone: N rows of it were
//       committed, and whether the DELETE that was to remove them took
//       effect is not known; ..." (its answer lost), "... may not have been
//       undone: N rows of it may be committed and remain in the table, as
//       the answer to the commit that ended it was lost; check the table
//       and, if it holds them, ..."; an unfinished earlier load's rows as
//       "An unfinished earlier bulk load of table T ...";
//    d. where no answer says what a request of the load did (its answer
//       never came, RequestEnd: a cancel, the time limit, a lost connection;
//       or its context kept it, or the rest of its answer, back), or the
//       load was stopped between its requests by the end of the request's
//       context, the first line says what became of the load, with the
//       interruption's code (530, 531), else 503, and WHY: what ended the
//       wait ("the context associated with this SQL request was canceled by
//       another thread", "the context timeout expired", "the connection was
//       lost") "before the Ostrelda Database answered its NAME" (the
//       request's name; "BT before NAME" where the answer owed was that of
//       the library's BT before the request, "commit after NAME" where it
//       was that of the commit after it), or the interruption's words alone
//       where no answer was owed:
//       - after c's line: "WHY." alone;
//       - nothing of it began (NotBegun): "The bulk load of table T did not
//         begin, and none of its rows are in the table: WHY.";
//       - loading, an execute with auto-commit off, no undo run: "The bulk
//         load of table T failed, and none of its rows are in the table:
//         WHY; the commit or rollback that ends the transaction rolls the
//         load back, and until then the load holds the table.";
//       - the undo ended the load: "The bulk load of table T was rolled
//         back, and nothing of it stays in the table: WHY.";
//       - the undo did not end it, and the request whose answer never came
//         ends the load (END LOADING, the final commit; not the BT before
//         it, which left it unsent) in a transaction that was not rolled
//         back, so that the database may have committed it: "Whether the
//         bulk load of table T was committed is not known: WHY, which may
//         have committed it, and the rollback that followed failed.";
//       - else: "The bulk load of table T was not ended, and none of its
//         rows are in the table: WHY, and the rollback that followed failed,
//         so the load may still hold the table.";
//       why the answer never came is its cause, and what failed in the undo
//       follows;
//    e. otherwise the failure (the database's answer, a check of the job)
//       comes first, then "The bulk load of table T was rolled back" when the
//       undo ended the load, then what failed in the undo; the commit of a
//       load whose execute failed has "The bulk load of table T failed in an
//       earlier execute" as its failure, and says "The bulk load of table T
//       failed in an earlier execute and was rolled back" alone when the
//       undo ended the load and nothing failed;
//    f. a final commit that failed and whose effect fresh sessions could not
//       read from the table: what failed in the undo begins with "Whether
//       the final commit of the bulk load of table T took effect is not
//       known; the load was not rolled back", why following.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "driver/request/CallRecord.h"
#include "driver/session/RequestOutcome.h"

namespace ostrelda {

// What a call returns.
struct CallReport {
  // The error of the call (none: it succeeded).
  Error err;
  // The outcome of the request's last message and the fate of the
  // transaction after the call's last step (R1); why an answer owed went
  // unread, and the interruption that sent an Abort.
  RequestEnd end;
  // A batch's lines for {fn ostrelda_get_errors}, one per row (R4), and
  // whether the call records them (a batch: an empty list clears the
  // lines of an earlier run of the same text).
  std::vector<std::string> asRowLines;
  bool bRecordsRowLines = false;
};

// An event of the cursor over a call's rows (R8).
struct CursorEvent {
  enum class What : uint8_t {
    // A Continue whose connection was lost (err: how).
    ContinueLost,
    // The cursor's context ended (err: its error, canceled or deadline).
    ContextEnded,
    // An Abort the answer crossed dropped the rest of the response.
    RestDropped,
  };
  What what = What::ContinueLost;
  Error err;
};

CallReport reportCall(const CallRecord& rec);
// What became of the request as the record says (CallReport::end, without
// the texts): for a job that reads the rows of a request of its own after
// the call, whose record a Continue its context kept back may have grown.
RequestEnd requestEndOf(const CallRecord& rec);
// The error of a call of a bulk load that failed: R9.
Error reportLoad(const LoadRecord& rec);
// The fate of the transaction after one step of the record (R1): as
// transactionFateAfter says of its outcome and facts; a Continue or a
// Cancel, which carry no work, undo by an Abort only what the transaction
// open before them held.
TransactionFate stepFate(const CallRecord& rec, const CallStep& s);
// The error of the cursor's step that met ev: R8.
Error reportCursorStep(const CallRecord& rec, const CursorEvent& ev);

// The line of a CSV export cut short (R5): "The CSV file PATH is incomplete:
// it holds the first N rows of the result set", caused by errCut and
// followed by errClose, the failed close of the file, when there is one.
// bFirstRows false: the rows are not the result set's first ones (a bulk
// export without spool writes the blocks in the order they come), and the
// line says "N rows". A failed close may have lost the file's last rows:
// the line then says "at most".
Error makeIncompleteExportFileError(uint32_t uSessionNumber, const Error& errCut, const Error& errClose,
                                   const std::string& sPath, int64_t nRows, bool bFirstRows);

// The statement (from 1) of sText that commits the transaction the request
// runs in, 0 when none (CallRecord::uCommitStatement): in ANSI mode
// (bAnsi) a COMMIT; otherwise an ET (END TRANSACTION) that ends the
// outermost BT (BEGIN TRANSACTION), counting one open before the request
// (bOpenBefore), or a COMMIT while one is open. Statements are separated by
// semicolons outside string literals, quoted names and comments.
uint32_t commitStatementOf(std::string_view sText, bool bAnsi, bool bOpenBefore);
// Whether a statement of sText after statement uStatement (from 1) opens a
// transaction (CallRecord::bOpensAfterCommit): in ANSI mode any statement,
// otherwise a BT.
bool opensTransactionAfter(std::string_view sText, bool bAnsi, uint32_t uStatement);

}  // namespace ostrelda
