// What becomes of one piece of a batch or an import (judgeBatchPiece), over
// every outcome of the piece, every fate of its transaction, whether the
// transaction held earlier pieces, whether the piece's answer failed, whether
// the request's context has ended and whether the connection is up: the
// expected class written from the rules of PieceFate's comment.
#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/Context.h"
#include "driver/request/BatchErrors.h"
#include "tests/request/BindFixture.h"
#include "tests/robust/MemoryStream.h"

namespace ostrelda {
namespace {

using O = RequestOutcome;
using F = TransactionFate;
using P = PieceFate;

struct Facts {
  O outcome;
  F fate;
  bool bJoinedOpen;  // a transaction was open as the piece was sent: it held the earlier pieces
  bool bFailed;      // the piece's own answer (or its Abort's) failed
  bool bEnded;       // the request's context has ended (a cancel, the time limit)
  bool bUp;          // the connection is up
};

// The rules of the comment of PieceFate (BatchErrors.h).
PieceVerdict expected(const Facts& f) {
  P fate = P::Stored;
  if (f.fate == F::RolledBack) {
    // The transaction was rolled back: with the earlier pieces it held (UndidBatch), or holding nothing of
    // them (Undone).
    fate = f.bJoinedOpen ? P::UndidBatch : P::Undone;
  } else if (f.outcome == O::NotSent || f.outcome == O::Aborted) {
    fate = P::Undone;  // the database never saw it, or its Abort undid it
  } else if (f.outcome == O::NotKnown) {
    fate = P::NotKnown;  // no answer came, in a request that commits by itself
  } else {
    fate = f.bFailed ? P::FailedAlone : P::Stored;  // its own answer stands
  }
  // Later pieces go only after a piece that stood, answered without an Abort, its context running and the
  // connection up.
  const bool bStood = fate == P::Stored || fate == P::FailedAlone;
  return {fate, bStood && f.outcome == O::Answered && !f.bEnded && f.bUp};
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
  return std::string(outcomeName(f.outcome)) + ", " + std::string(transactionFateName(f.fate)) +
         (f.bJoinedOpen ? ", joined an open transaction" : "") + (f.bFailed ? ", failed" : "") +
         (f.bEnded ? ", context ended" : "") + (f.bUp ? ", connection up" : ", connection closed");
}

TEST(BatchPiece, EveryOutcomeAndFateIsJudgedByTheRulesOfItsComment) {
  const std::array<O, 5> aOutcomes = {O::NotSent, O::Answered, O::AnsweredAcrossAbort, O::Aborted, O::NotKnown};
  // The fate after the piece; CommitNotKnown comes from the commit after the request, after the last piece
  // was judged, never before a judgement.
  const std::array<F, 3> aFates = {F::Closed, F::Open, F::RolledBack};
  auto [ctxEnded, cancel] = sql::Context::WithCancel(nullptr);
  cancel();
  int nCases = 0;
  for (O o : aOutcomes) {
    for (F fate : aFates) {
      // A piece whose outcome is not known lost the connection, which takes an open transaction with it.
      if (o == O::NotKnown && fate == F::Open) continue;
      for (int bits = 0; bits < 16; ++bits) {
        const Facts f{o, fate, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        BindFixture fx;
        RowsAccess::outcome(*fx.rows) = f.outcome;
        RowsAccess::transactionFate(*fx.rows) = f.fate;
        RowsAccess::pieceOpenBefore(*fx.rows) = f.bJoinedOpen;
        if (f.bUp) fx.con->attachStream(std::make_unique<robust::MemoryStream>(std::span<const uint8_t>(), false));
        const Error errPiece = f.bFailed ? Error::make("[Error 2801] Duplicate unique prime key error", 2801) : Error();
        const PieceVerdict got = judgeBatchPiece(*fx.rows, f.bEnded ? ctxEnded : sql::Context::Background(), errPiece);
        const PieceVerdict want = expected(f);
        EXPECT_EQ(got.fate, want.fate) << describe(f) << ": got " << pieceFateName(got.fate) << ", want "
                                       << pieceFateName(want.fate);
        EXPECT_EQ(got.bGoOn, want.bGoOn) << describe(f);
        ++nCases;
      }
    }
  }
  EXPECT_EQ(nCases, (5 * 3 - 1) * 16);
}

}  // namespace
}  // namespace ostrelda
