// What becomes of one piece of a batch or an import (judgeBatchPiece), over
// every ending of the piece's step, whether the transaction was open before
// and after it, whether the session stood, whether its answer failed and
// whether the request's context has ended: the expected verdict written from
// the rules of PieceFate's comment, given the transaction's fate after the
// step (stepFate, whose rules the reporter's table checks).
#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/Context.h"
#include "driver/request/BatchErrors.h"
#include "driver/request/CallReport.h"

namespace ostrelda {
namespace {

using E = CallEnding;
using P = PieceFate;

struct Facts {
  E ending;
  bool bOpenBefore;  // a transaction was open as the piece was sent: it held the earlier pieces
  bool bOpenAfter;
  bool bUp;       // the connection stood after it
  bool bFailed;   // the piece's own answer (or its Abort's) failed
  bool bEnded;    // the request's context has ended (a cancel, the time limit)
};

// The rules of the comment of PieceFate (BatchErrors.h).
PieceVerdict expected(const Facts& f, TransactionFate fate) {
  const RequestOutcome o = outcomeOf(f.ending);
  P p = P::Stored;
  if (fate == TransactionFate::RolledBack) {
    // The transaction was rolled back: with the earlier pieces it held (UndidBatch), or holding nothing of
    // them (Undone).
    p = f.bOpenBefore ? P::UndidBatch : P::Undone;
  } else if (o == RequestOutcome::NotSent || o == RequestOutcome::Aborted) {
    p = P::Undone;  // the database never saw it, or its Abort undid it
  } else if (o == RequestOutcome::NotKnown) {
    p = P::NotKnown;  // no answer came, in a request that commits by itself
  } else {
    p = f.bFailed ? P::FailedAlone : P::Stored;  // its own answer stands
  }
  // Later pieces go only after a piece that stood, answered without an Abort, its context running and the
  // connection up.
  const bool bStood = p == P::Stored || p == P::FailedAlone;
  return {p, bStood && o == RequestOutcome::Answered && !f.bEnded && f.bUp};
}

const char* pieceFateName(P p) {
  switch (p) {
    case P::Stored: return "stored";
    case P::FailedAlone: return "failed alone";
    case P::Undone: return "undone";
    case P::UndidBatch: return "undid the batch";
    case P::NotKnown: return "not known";
  }
  return "?";
}

std::string describe(const Facts& f) {
  return std::string(outcomeName(outcomeOf(f.ending))) + (f.bOpenBefore ? ", open before" : "") +
         (f.bOpenAfter ? ", open after" : "") + (f.bFailed ? ", failed" : "") + (f.bEnded ? ", context ended" : "") +
         (f.bUp ? ", connection up" : ", connection closed");
}

TEST(BatchPiece, EveryEndingAndFactIsJudgedByTheRulesOfItsComment) {
  const std::array<E, 7> aEndings = {E::NotSent, E::Answered, E::Failed, E::AnsweredAcrossAbort, E::AbortAnswered,
                                     E::NoAnswer, E::ConnectionLost};
  auto [ctxEnded, cancel] = sql::Context::WithCancel(nullptr);
  cancel();
  std::set<P> seen;
  for (const bool bAnsi : {false, true}) {
    CallRecord rec;
    rec.kind = CallKind::Rows;
    rec.bAnsi = bAnsi;
    for (E ending : aEndings) {
      for (int bits = 0; bits < 32; ++bits) {
        const Facts f{ending, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
        // A piece whose answer never came lost the connection; one that failed was answered.
        if (outcomeOf(ending) == RequestOutcome::NotKnown && f.bUp) continue;
        if (ending == E::Failed && !f.bFailed) continue;
        CallStep piece;
        piece.message = CallMessage::Piece;
        piece.ending = ending;
        piece.bOpenBefore = f.bOpenBefore;
        piece.bOpenAfter = f.bOpenAfter;
        piece.bSessionUp = f.bUp;
        piece.uFirst = 1;
        piece.uLast = 10;
        if (f.bFailed) piece.err = Error::make("[Error 2801] Duplicate unique prime key error", 2801);
        const PieceVerdict got =
            judgeBatchPiece(rec, piece, f.bEnded ? ctxEnded : sql::Context::Background());
        const PieceVerdict want = expected(f, stepFate(rec, piece));
        EXPECT_EQ(got.fate, want.fate) << describe(f) << ": got " << pieceFateName(got.fate) << ", want "
                                       << pieceFateName(want.fate);
        EXPECT_EQ(got.bGoOn, want.bGoOn) << describe(f);
        seen.insert(got.fate);
      }
    }
  }
  // Every verdict of the comment comes of some piece.
  EXPECT_EQ(seen, (std::set<P>{P::Stored, P::FailedAlone, P::Undone, P::UndidBatch, P::NotKnown}));
}

}  // namespace
}  // namespace ostrelda
