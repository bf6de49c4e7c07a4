// The errors of a batch or an import sent in pieces: what became of each
// piece, the rows each fate names, and the lines that name them.
//
// With statement independence the database runs every row of a segment on
// its own and answers each failed row with an error parcel of its own after
// the segment's status; the answer may span several messages, and it is read
// to its end before the rows' outcomes are taken from it. A row of such an
// answer without an error of its own succeeded.
//
// Every row of a request that fails falls in exactly one class, named by
// one line of its error (or, for a batch whose connection stands, by its
// lines for ostrelda_get_errors): stored (no line names it), refused by
// the database (with the database's error), undone, never sent, or not
// known. The lines are composed once, when the last piece has been settled
// and it is known whether the connection still stands: a closed connection
// cannot answer ostrelda_get_errors, so its lines say everything there.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

// How the rows of a request are numbered: a batch's rows from 1, or an
// import's records by their number in the file (the line of column names
// is record 1, named with the first piece).
enum class RowNumbering : uint8_t { BatchRows, FileRecords };

// The last row of a range that runs to the end of the request: the batch's
// last row, or the file's last record (named "the end of the file" while
// the import has not read so far).
inline constexpr uint64_t kToTheEnd = UINT64_MAX;

// What the rows of one line of the error came to.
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
  Error cause;
  // Refused: the answer gave each row of the piece its outcome.
  bool bRowOutcomes = false;
};

// What a batch or an import sent in pieces has come to so far: the rows its
// pieces' fates name, in order, and the sum of the activity counts its
// pieces' answers gave.
class BatchTally {
 public:
  explicit BatchTally(RowNumbering numbering) : m_numbering(numbering) {}

  uint64_t uDone = 0;

  // Judges the piece just sent (judgeBatchPiece) and counts its rows: a
  // piece whose answer stands adds its count, and a fate that undid the
  // whole batch leaves it none.
  PieceVerdict judge(const OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece);
  // The stop rule of a batch and of an import: judges the piece just sent
  // (rows uFirst to uLast), notes the rows its fate names and, when it stops
  // the request, the rows after it, and says whether later pieces go. A
  // piece that stood lets them go only when nothing stopped the request and
  // the database released the piece's response; after bLastPiece none goes.
  bool settlePiece(OstreldaRows& rows, const sql::ContextPtr& ctx, const Error& errPiece, uint64_t uFirst,
                   uint64_t uLast, bool bLastPiece);
  // Rows from uFirst to the end not sent because of errStop.
  void noteNotSent(uint64_t uFirst, Error errStop);
  // An import's records uFirst to uLast, some of which its reader could not
  // read (errRead names them).
  void noteNotRead(uint64_t uFirst, uint64_t uLast, Error errRead);
  // The last row of the request: the batch's row count, or the last record
  // of an import that read its file to the end (until then kToTheEnd).
  void setLastRow(uint64_t uLast) { m_uLastRow = uLast; }
  // Whether a piece went out (a request that failed before it sent nothing).
  bool sentAny() const noexcept { return m_bSentAny; }

  // The request's error: the rows whose outcome is not known, or every row
  // from the first when the transaction that held them was rolled back,
  // first; then the other named rows in order. Each line names its rows in
  // the form the connection can back: a batch whose connection stands
  // points at ostrelda_get_errors, whose lines it records (not executed,
  // 529, for the rows of such a line without an error of their own); on a
  // closed connection the lines say what became of the rows and the rows
  // the database refused follow, each with its error.
  Error compose(OstreldaRows& rows);
  // errFollowed begins with errComposed, the lines composed while the
  // connection stood; the connection has closed since (the commit after the
  // request lost it): the same with the lines composed anew for the closed
  // connection, and what followed them kept.
  Error renameClosed(OstreldaRows& rows, const Error& errComposed, const Error& errFollowed);

 private:
  Error line(OstreldaRows& rows, const NamedRows& named, bool bClosed);
  Error refusedRowLines(OstreldaRows& rows, uint64_t uFirst, uint64_t uLast);
  uint64_t lastOf(const NamedRows& named) const { return named.uLast == kToTheEnd ? m_uLastRow : named.uLast; }

  RowNumbering m_numbering;
  std::vector<NamedRows> m_aNamed;
  uint64_t m_uLastRow = kToTheEnd;
  bool m_bSentAny = false;
  // The transaction that held the earlier pieces was rolled back: every row
  // from the first is undone (errWhole says why).
  bool m_bWhole = false;
  Error m_errWhole;
};

// The error of the rows of a piece whose outcome is not known: "The outcome
// of rows F through L of a batch request is not known: ...", with the code
// of errBase (530, 531 or the lost connection's 503) and errBase as its
// cause.
Error notKnownBatchError(const OstreldaRows& rows, uint64_t uFirst, uint64_t uLast, const Error& errBase);

// Why the pieces after one that stood are not sent: the interruption of the
// request's context, else the lost connection.
Error stoppedBatchCause(const OstreldaRows& rows, const sql::ContextPtr& ctx);

}  // namespace ostrelda
