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
#include <string_view>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/session/RequestOutcome.h"

namespace ostrelda {

class OstreldaRows;

// True when the request is a batch sent with statement independence.
bool sentWithStatementIndependence(const OstreldaRows& rows);
// True when the answer of the piece just sent gave each of its rows an
// outcome: a batch with statement independence whose status was read.
bool rowOutcomesRead(const OstreldaRows& rows);

// What became of one piece of a batch or an import (the rows of one request
// message), read from the piece's outcome and the transaction's fate
// (RequestOutcome.h), never from the way the piece ended alone:
//   - Stored: its own answer stands as a success;
//   - FailedAlone: its own answer refused it, or rows of it (those with an
//     error of their own, when the answer gave each row its outcome), and the
//     transaction that holds the earlier pieces stays;
//   - Undone: the database never saw it (its context had ended first) or
//     undid it (its Abort, or a rollback of a transaction that held nothing
//     of earlier pieces): its rows are not in the table, and what earlier
//     pieces did stands;
//   - UndidBatch: the transaction that held the earlier pieces was rolled
//     back with it (by the database, or by the end of the session while it
//     was open): no row of the batch is in the table;
//   - NotKnown: the connection ended before the database answered the piece
//     or its Abort, in a request that commits by itself: its rows may be in
//     the table.
enum class PieceFate { Stored, FailedAlone, Undone, UndidBatch, NotKnown };
struct PieceVerdict {
  PieceFate fate = PieceFate::Stored;
  // Later pieces are sent: the piece was answered without an Abort, its
  // context has not ended and the connection is up.
  bool bGoOn = true;
};
PieceVerdict judgeBatchPiece(const OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece);

// The errors that name the rows of a batch, or the records of an import, for
// each fate of a piece: every row from the first (UndidBatch), the rows of a
// piece whose outcome is not known and then the rows never sent after them
// (NotKnown), the rows from the piece on (Undone), and the piece's own
// (FailedAlone, Stored: an import's records that could not be read).
class PieceNaming {
 public:
  virtual Error wholeRequest(const Error& errPiece) = 0;
  virtual Error notKnown(const Error& errPiece) = 0;
  virtual Error notSentAfter(const Error& errPiece) = 0;
  virtual Error fromPieceOn(const Error& errPiece) = 0;
  virtual Error failedAlone(const Error& errPiece) = 0;
  virtual Error stored() = 0;

 protected:
  ~PieceNaming() = default;
};

// Why later pieces are not sent: bGoOn, or errStop (the rows after the piece
// are to be named with it), or neither (the piece's fate named them, or it
// was the last piece).
struct PieceStop {
  bool bGoOn = false;
  Error errStop;
};

// What a batch or an import sent in pieces has come to so far: the errors of
// its failed pieces, in order, and the sum of the activity counts its
// pieces' answers gave.
struct BatchTally {
  Error err;
  uint64_t uDone = 0;
  // Judges the piece just sent (judgeBatchPiece) and counts its rows: a
  // piece whose answer stands adds its count, and a fate that undid the
  // whole batch leaves it none.
  PieceVerdict judge(const OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece);
  // The stop rule of a batch and of an import: judges the piece just sent,
  // names what its fate reaches through naming (a fate that ends the request
  // first of all: it names every row, or rows whose outcome is not known),
  // and says whether later pieces go. A piece that stood lets them go only
  // when nothing stopped the request and the database released the piece's
  // response; after bLastPiece none goes.
  PieceStop settlePiece(OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece, bool bLastPiece,
                        PieceNaming& naming);
};

// The error of the rows of a piece whose outcome is not known: "The outcome
// of rows F through L of a batch request is not known: ...", then sAfter,
// with the code of errBase (530, 531 or the lost connection's 503) and
// errBase as its cause.
Error notKnownBatchError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase,
                         std::string_view sAfter = {});

// Why the pieces after one that stood are not sent: the interruption of the
// request's context, else the lost connection.
Error stoppedBatchCause(const OstreldaRows& rows, const sql::ContextPtr& ctx);

// Error 528 for rows uFirst to uLast (from 1) caused by errBase. On a
// connection that is closed, whose lines for ostrelda_get_errors nobody can
// read, it says instead that the rows were not sent (bNotSent) or that none
// of them took effect.
Error batchFailureError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase,
                        bool bNotSent = false);

}  // namespace ostrelda
