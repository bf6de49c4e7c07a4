// The errors of a batch whose segments failed, and how its rows are
// answered.
//
// With statement independence the database runs every row of a segment on
// its own and answers each failed row with an error parcel of its own after
// the segment's status; the answer may span several messages, and it is read
// to its end before the rows' outcomes are taken from it. A row of such an
// answer without an error of its own succeeded.
//
// batchFailureError is error 528 for a range of rows (none in try mode, where
// the rows are only recorded); OstreldaRows::generateBatchErrors adds to it
// the "not executed" entries of the rows of the range without an error of
// their own.
#pragma once

#include <cstdint>

#include "base/Context.h"
#include "base/Error.h"

namespace ostrelda {

class OstreldaRows;

// True when the request is a batch sent with statement independence.
bool sentWithStatementIndependence(const OstreldaRows& rows);
// True when the answer of the piece just sent gave each of its rows an
// outcome: a batch with statement independence whose status was read.
bool rowOutcomesRead(const OstreldaRows& rows);

// How far the failure of one piece of a batch reaches, the first that
// holds: the rest of the batch when the piece never went out (its context
// had ended first: the database saw nothing of it, and what earlier pieces
// did stands); the whole batch (when its execution failed: an aborted
// request in ANSI mode, or in the other mode a request without a commit of
// its own whose transaction the database rolled back); the rest of it (the
// request was interrupted or aborted, or the connection is lost: nothing
// further is sent); or this piece alone. What the database answered tells
// whether it kept the transaction: an answer that gave each row its outcome
// and still reports the transaction open kept it, with every row of the
// piece without an error of its own; any other failure rolled it back.
enum class BatchFailureReach { Batch, Rest, Piece };
BatchFailureReach batchFailureReach(const OstreldaRows& rows, const sql::ContextPtr& ctx, bool bExecFailed);

// What a batch or an import sent in pieces has come to so far: the errors of
// its failed pieces, in order, and the sum of the activity counts its
// pieces' answers gave.
struct BatchTally {
  Error err;
  uint64_t uDone = 0;
  // The reach of the failure of the piece just sent (batchFailureReach); a
  // failure that reaches the whole batch leaves it no count.
  BatchFailureReach reachOfFailure(const OstreldaRows& rows, const sql::ContextPtr& ctx, bool bExecFailed);
};

// Error 528 for rows uFirst to uLast (from 1) caused by errBase.
Error batchFailureError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase);

}  // namespace ostrelda
