// The pieces of a batch or an import: what became of each piece as it was
// sent, whether the next one goes, and the ranges of rows the call records
// for its reporter, which names every row once the call has ended
// (CallReport.h, R4).
//
// With statement independence the database runs every row of a segment on
// its own and answers each failed row with an error parcel of its own after
// the segment's status; the answer may span several messages, and it is read
// to its end before the rows' outcomes are taken from it. A row of such an
// answer without an error of its own succeeded.
#pragma once

#include <cstdint>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/request/CallRecord.h"
#include "driver/session/RequestOutcome.h"

namespace ostrelda {

class OstreldaRows;

// True when the request is a batch sent with statement independence.
bool sentWithStatementIndependence(const OstreldaRows& rows);
// True when the answer of the piece just sent gave each of its rows an
// outcome: a batch with statement independence whose status was read.
bool rowOutcomesRead(const OstreldaRows& rows);

// What became of one piece of a batch or an import (the rows of one request
// message), read from its step in the call's record: its outcome and the
// transaction's fate after it (stepFate), never from the way the piece
// ended alone:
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
PieceVerdict judgeBatchPiece(const CallRecord& rec, const CallStep& piece, const sql::ContextPtr& ctx);

// What a batch or an import sent in pieces has done so far: it records, in
// the call's record (CallRows), the ranges of rows the fate of each piece
// names as it happens, and sums the activity counts its pieces' answers
// gave.
class BatchTally {
 public:
  BatchTally(OstreldaRows& rows, RowNumbering numbering);

  uint64_t uDone = 0;

  // The stop rule of a batch and of an import: judges the piece whose step
  // was just settled (rows uFirst to uLast), records the rows its fate names
  // and, when it stops the request, the rows after it, and says whether
  // later pieces go. A piece that stood lets them go only when nothing
  // stopped the request and the database released the piece's response;
  // after bLastPiece none goes.
  bool settlePiece(const sql::ContextPtr& ctx, uint64_t uFirst, uint64_t uLast, bool bLastPiece);
  // Rows from uFirst to the end not sent because of errStop.
  void noteNotSent(uint64_t uFirst, Error errStop);
  // An import's records uFirst to uLast, some of which its reader could not
  // read (errRead names them).
  void noteNotRead(uint64_t uFirst, uint64_t uLast, Error errRead);
  // The last row of the request: the batch's row count, or the last record
  // of an import that read its file to the end (until then kToTheEnd).
  void setLastRow(uint64_t uLast);
  // Whether a piece went out (a request that failed before it sent nothing).
  bool sentAny() const noexcept { return m_bSentAny; }

 private:
  // After a piece whose answer was released: the release's step goes when
  // it changed nothing, and a piece that stood (bStored) joins the step of
  // the one before it when that stood too and both left the transaction
  // alike, so that the record stays bounded by what it must say, not by the
  // size of the data.
  void compact(bool bStored);

  OstreldaRows& m_rows;
  bool m_bSentAny = false;
};

// Why the pieces after one that stood are not sent: the interruption of the
// request's context, else the lost connection.
Error stoppedBatchCause(const OstreldaRows& rows, const sql::ContextPtr& ctx);

}  // namespace ostrelda
