// What became of a request message sent to the database, and of the
// transaction that holds its work.
//
// The outcome is decided once, where the answers are read: by the exchange
// of the message and, when a cancel or a time limit sends an Abort, by the
// reading of the Abort's answer (ostreldaConnection::socketSendAndReceiveContext
// and executeAsynchronousAbort). The rows object records each exchange of a
// call with its outcome (driver/request/CallRecord.h), and the call's
// reporter (driver/request/CallReport.h) reads the record: the errors of a
// batch or an import, the commit after the request, the cursor's cut at a
// cancel, the fetch that would ask the server for more, the close.
//
// A request "done" is not yet kept: in ANSI mode, or with auto-commit off,
// its work waits in an open transaction, which a rollback or the end of the
// session undoes, together with the work of the requests before it in that
// transaction; and an Abort or a failure may undo more than the request.
// So beside the outcome the reporter follows the transaction's fate from
// what the answers of each step of the call said (transactionFateAfter),
// up to the commit after the request.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/Error.h"

namespace ostrelda {

enum class RequestOutcome : uint8_t {
  // Nothing of the message reached the database: nothing was sent, or the
  // request's context had ended before it went out.
  NotSent,
  // The request's own answer arrived, and no Abort was sent.
  Answered,
  // An Abort was sent, but the request's own answer, one that ends the
  // request, came before the Abort's: the request ran to its end and its
  // answer stands. The database dropped what it still held of the response.
  AnsweredAcrossAbort,
  // The database answered the Abort first, or its answer reported that the
  // transaction that held the request's work had ended: the work is undone.
  Aborted,
  // The connection ended after the message went out and before the database
  // answered the request or its Abort: the request may have completed.
  NotKnown,
};

// True when the database ran the request to its end and its answer stands.
constexpr bool requestCompleted(RequestOutcome o) noexcept {
  return o == RequestOutcome::Answered || o == RequestOutcome::AnsweredAcrossAbort;
}

// What became of the transaction that holds the request's work.
enum class TransactionFate : uint8_t {
  // No open transaction holds the work: the request committed it by itself
  // (auto-commit outside ANSI mode, or an ET or COMMIT of its own), the
  // commit after it was answered, or it did nothing.
  Closed,
  // The work waits in a transaction still open: a commit keeps it, a
  // rollback or the end of the session undoes it.
  Open,
  // The transaction was rolled back, by the database (an Abort, a failure)
  // or by the end of the session while it was open: the work done in it
  // since its last commit is undone, whether or not the request's own
  // answer arrived. What a commit inside the request kept stays.
  RolledBack,
  // The commit after the request went out, and the connection was closed
  // before its answer came: whether the work was committed is not known.
  CommitNotKnown,
};

// What the answers said of a piece of a request (one request message and
// its answers): whether a transaction was open when it was sent, whether
// the database opens one for any request (ANSI mode), whether its answer
// (or the Abort's) reported a failure, the transaction bit of the last
// answer read, whether the session is still up, and whether the piece is
// the commit of the open transaction (the commit after a request).
struct TransactionFacts {
  bool bOpenBefore = false;
  bool bOpensOwn = false;
  bool bFailed = false;
  bool bOpenAfter = false;
  bool bSessionUp = true;
  bool bCommits = false;
};

// The transaction's fate after a piece whose outcome is o:
//   - an answer of the request (also one that crossed the Abort) leaves the
//     work where its transaction bit says; a failure that closed the
//     transaction open before rolled it back;
//   - the Abort's answer rolled back the transaction it reports closed;
//   - a piece never sent changed nothing;
//   - without an answer, the work joined the transaction open before (or
//     one the database opens for it) unless the request commits by itself;
//     a commit of the open transaction without an answer may have
//     committed it or not;
//   - a session that ended takes an open transaction, and what the piece
//     left in it, with it.
constexpr TransactionFate transactionFateAfter(RequestOutcome o, const TransactionFacts& f) noexcept {
  bool bHeldOpen = false;
  switch (o) {
    case RequestOutcome::Answered:
    case RequestOutcome::AnsweredAcrossAbort:
      if (!f.bOpenAfter && f.bOpenBefore && f.bFailed) return TransactionFate::RolledBack;
      bHeldOpen = f.bOpenAfter;
      break;
    case RequestOutcome::Aborted:
      if (!f.bOpenAfter) return TransactionFate::RolledBack;
      bHeldOpen = true;
      break;
    case RequestOutcome::NotSent:
      bHeldOpen = f.bOpenBefore;
      break;
    case RequestOutcome::NotKnown:
      if (f.bCommits && f.bOpenBefore) return TransactionFate::CommitNotKnown;
      bHeldOpen = f.bOpenBefore || f.bOpensOwn;
      break;
  }
  if (!bHeldOpen) return TransactionFate::Closed;
  return f.bSessionUp ? TransactionFate::Open : TransactionFate::RolledBack;
}

// The message of a request's call that its end is of: the request's own;
// the library's BT before it, which ended the call (it was not answered, or
// refused, or kept back), so that the request was not sent; or the commit
// after it, whose answer never came (TransactionFate::CommitNotKnown).
enum class EndedAt : uint8_t { Request, BeginBefore, CommitAfter };

// What became of a request, as its call's reporter read it from the record:
// the outcome of its last message (or of the BT before it, at), the fate of
// the transaction that held its work, why an answer owed went unread (the
// connection being closed), and the interruption (530, 531) when the
// request's context ended: it sent an Abort (bAbortSent), cut the wait for
// the answer of a request that cannot be aborted short, or kept the message
// back (NotSent), or, the request answered, kept back the Continue that was
// to ask for the rest of its response. A job that runs requests on sessions
// of its own reads it to say what became of its work (the errors of its own
// transaction commands and of its sessions' requests do not say it).
struct RequestEnd {
  RequestEnd() = default;
  RequestEnd(RequestOutcome o, TransactionFate f, Error errNotRead, Error errEndedBy = Error(), bool bAbort = false,
             EndedAt endedAt = EndedAt::Request)
      : outcome(o), txFate(f), errUnanswered(std::move(errNotRead)), errInterrupt(std::move(errEndedBy)),
        bAbortSent(bAbort), at(endedAt) {}

  RequestOutcome outcome = RequestOutcome::NotSent;
  TransactionFate txFate = TransactionFate::Closed;
  Error errUnanswered;
  Error errInterrupt;
  bool bAbortSent = false;
  EndedAt at = EndedAt::Request;
};

// True when the request's message (or the library's BT before it), or the
// commit after it, went out and its answer never came: what the database
// did with it is not known.
inline bool answerNeverCame(const RequestEnd& e) noexcept {
  return e.outcome == RequestOutcome::NotKnown || e.txFate == TransactionFate::CommitNotKnown;
}

// The outcome's name, for log lines.
constexpr std::string_view outcomeName(RequestOutcome o) noexcept {
  switch (o) {
    case RequestOutcome::NotSent: return "not sent";
    case RequestOutcome::Answered: return "answered";
    case RequestOutcome::AnsweredAcrossAbort: return "answered across the Abort";
    case RequestOutcome::Aborted: return "aborted";
    case RequestOutcome::NotKnown: return "not known";
  }
  return "?";
}

// The fate's name, for log lines.
constexpr std::string_view transactionFateName(TransactionFate f) noexcept {
  switch (f) {
    case TransactionFate::Closed: return "closed";
    case TransactionFate::Open: return "open";
    case TransactionFate::RolledBack: return "rolled back";
    case TransactionFate::CommitNotKnown: return "commit not known";
  }
  return "?";
}

}  // namespace ostrelda
