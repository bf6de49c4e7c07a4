// The reporter of a call (CallReport.h) over generated records: each kind of
// call and message, each ending of its exchange, each transaction mode, a
// session that ended, a commit inside the request, a commit after it
// (made, rolled back by its own bound, its answer lost), and for a batch or
// an import each class of rows. Each case's expected report is written from
// the rules of the reporter's contract (R1 to R8): the phrases below are the
// contract's and the README's words, not the reporter's code, and the fate
// of a step is transactionFateAfter's (R1), whose own table checks it. Each
// case's expectation says which rules it meets; a rule that no case of the
// tables meets fails the check that reads them all.
#include <array>
#include <bitset>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/protocol/Errors.h"
#include "driver/request/CallReport.h"
#include "tests/request/ErrorLines.h"

namespace ostrelda {
namespace {

using E = CallEnding;
using M = CallMessage;
using F = TransactionFate;

// ---- reading a report ----

using errorlines::firstLineOf;
using errorlines::followedLines;
using errorlines::Line;
using errorlines::lineOf;

// The message of the line that a "Caused by " gives the first line of err holding sMarker, or empty.
std::string causeOfLine(const Error& err, std::string_view sMarker) {
  const std::string& s = err.text();
  const size_t kLine = s.find(sMarker);
  if (kLine == std::string::npos) return "";
  // The line's call chain follows it, then its cause.
  size_t kCause = s.find('\n', kLine);
  while (kCause != std::string::npos && s.compare(kCause, 4, "\n at") == 0) kCause = s.find('\n', kCause + 1);
  if (kCause == std::string::npos || s.compare(kCause, 10, "\nCaused by") != 0) return "";
  const size_t kStart = kCause + std::string_view("\nCaused by ").size();
  return lineOf(std::string_view(s).substr(kStart, s.find('\n', kStart) - kStart)).sMessage;
}

// ---- the facts of the cases ----

Error dbFailure(int64_t nCode = 2801) {
  return formatDatabaseError(1000, Error(), uint16_t(nCode), "Duplicate unique prime key error in t.a.");
}
Error interruption(int64_t nCode = kErrorContextCanceled) {
  return makeInterruptError(1000, nCode == kErrorContextTimeout ? sql::Context::DeadlineExceeded() : sql::Context::Canceled(),
                            true);
}
Error lost() { return makeLostConnectionError(1000, Error::make("EOF", 0)); }
Error abortAnswer(int64_t nInterrupt = kErrorContextCanceled) {
  return causedBy(formatDatabaseError(1000, Error(), 2646, "The request was aborted by the client."),
                  interruption(nInterrupt));
}

// The transaction modes: a request that commits by itself (DEFAULT, auto-commit), ANSI mode (the database
// opens a transaction, the commit after the request ends it), and a transaction open with earlier work
// (auto-commit off).
enum class Mode { Commits, Ansi, Open };
const char* modeName(Mode m) { return m == Mode::Commits ? "commits itself" : m == Mode::Ansi ? "ANSI" : "open"; }

// A step with the facts of an ending in a mode: bOpenAfter for the answers that leave the transaction open
// (failed: whether the failure closed it; an answered Abort: whether it reported it closed).
CallStep stepOf(M message, E ending, Mode mode, bool bSessionUp, bool bOpenAfterAbortOrFailure) {
  CallStep s;
  s.message = message;
  s.ending = ending;
  s.bOpenBefore = mode == Mode::Open;
  s.bSessionUp = bSessionUp;
  switch (ending) {
    case E::NotSent:
      s.bOpenAfter = s.bOpenBefore;
      s.err = makeInterruptError(1000, sql::Context::Canceled(), false);
      s.errInterrupt = s.err;
      break;
    case E::Answered: s.bOpenAfter = mode != Mode::Commits; break;
    case E::Failed:
      s.bOpenAfter = mode != Mode::Commits && bOpenAfterAbortOrFailure;
      s.err = dbFailure();
      break;
    case E::AnsweredAcrossAbort:
      s.bOpenAfter = mode != Mode::Commits;
      s.errInterrupt = interruption();
      if (!bSessionUp) s.errUnanswered = lost();
      break;
    case E::AbortAnswered:
      s.bOpenAfter = mode != Mode::Commits && bOpenAfterAbortOrFailure;
      s.err = abortAnswer();
      s.errInterrupt = interruption();
      break;
    case E::NoAnswer:
      s.bOpenAfter = s.bOpenBefore;
      s.errInterrupt = interruption();
      s.err = s.errUnanswered = lost();
      break;
    case E::ConnectionLost:
      s.bOpenAfter = s.bOpenBefore;
      s.err = s.errUnanswered = lost();
      break;
  }
  return s;
}

// R1: the fate after a step, as transactionFateAfter says of it (a Continue or a Cancel, which carry no
// work, undo by an Abort only what was open before them).
F fateOf(const CallRecord& rec, const CallStep& s) {
  const bool bOwn = s.message == M::First || s.message == M::Piece || s.message == M::Segment;
  RequestOutcome o = outcomeOf(s.ending);
  bool bFailed = bool(s.err);
  if (!bOwn && s.message != M::Commit && o == RequestOutcome::Aborted) {
    o = RequestOutcome::Answered;
    bFailed = true;
  }
  return transactionFateAfter(o, {s.bOpenBefore, rec.bAnsi && bOwn, bFailed, s.bOpenAfter, s.bSessionUp,
                                  s.message == M::Commit});
}

// ---- R2: what a rollback undid ----

const std::string kSince = "the work done in it since its last commit";

std::string undone(const std::string& sWhose) { return kSince + ", " + sWhose + ", is undone"; }

std::string undoneWithOwnCommitNotKnown(bool bEarlier) {
  return kSince + " is undone: this request's after the commit it holds, or" +
         (bEarlier ? ", if the Ostrelda Database had not run that commit, this request's and that of the requests "
                     "before it"
                   : " all of this request's if the Ostrelda Database had not run that commit");
}

std::string contextSentence(int64_t nCode) {
  return nCode == kErrorContextTimeout ? "The context timeout expired while the SQL request was being executed"
                                       : "The context associated with this SQL request has been canceled by another "
                                         "thread";
}

// ---- the table of requests ----

enum Rule {
  R3a, R3b, R3c, R3d, R3dCause, R3e, R3f, R3g, R2own, R2ownNotKnown, R6, R4a, R4b, R4c, R5, R7, R8a, R8b, R8c, kRules
};
const char* const kRuleNames[] = {"R3 a", "R3 b", "R3 c", "R3 d", "R3 d's cause", "R3 e", "R3 f", "R3 g",
                                  "R2 own commit ran", "R2 own commit not known", "R6", "R4 a", "R4 b", "R4 c",
                                  "R5", "R7", "R8 a", "R8 b", "R8 c"};

// The rules that the expectation of a case follows (set as it is made).
using Rules = std::bitset<kRules>;

enum class After { None, Made, RolledBackByItsBound, AnswerLost };
const char* afterName(After a) {
  switch (a) {
    case After::None: return "no commit after";
    case After::Made: return "commit made";
    case After::RolledBackByItsBound: return "commit rolled back by its own bound";
    case After::AnswerLost: return "commit's answer lost";
  }
  return "?";
}

CallStep commitAfter(After after) {
  CallStep s;
  s.message = M::Commit;
  s.bOpenBefore = true;
  switch (after) {
    case After::Made: s.ending = E::Answered; break;
    case After::RolledBackByItsBound:
      s.ending = E::AbortAnswered;
      s.errInterrupt = interruption(kErrorContextTimeout);
      s.err = abortAnswer(kErrorContextTimeout);
      break;
    case After::AnswerLost:
      s.ending = E::NoAnswer;
      s.bOpenAfter = true;
      s.bSessionUp = false;
      s.errInterrupt = interruption(kErrorContextTimeout);
      s.err = s.errUnanswered = lost();
      break;
    case After::None: break;
  }
  return s;
}

struct RequestCase {
  CallKind kind;
  M message;
  E ending;
  Mode mode;
  bool bSessionUp;
  bool bOpenAfterAbortOrFailure;
  After after;
  uint32_t uCommitStatement;  // a commit in the text (0: none)
  uint32_t uFailedStatement;
  bool bCommitBoundIsTimeLimit = false;  // the commit after's bound is the request's time limit
  bool bOpensAfterCommit = false;        // the text opens a transaction after its commit

  std::string describe() const {
    return std::string(outcomeName(outcomeOf(ending))) + (ending == E::Failed ? " (failed)" : "") + ", " +
           modeName(mode) + (bSessionUp ? "" : ", session ended") +
           (bOpenAfterAbortOrFailure ? ", left open" : "") + ", " + afterName(after) +
           (kind == CallKind::Commit ? ", the request is the commit" : "") +
           (message == M::Segment ? ", segments" : "") +
           (uCommitStatement ? ", a commit inside at statement " + std::to_string(uCommitStatement) : "") +
           (uFailedStatement ? ", failure at statement " + std::to_string(uFailedStatement) : "") +
           (bCommitBoundIsTimeLimit ? ", the commit's bound the time limit" : "") +
           (bOpensAfterCommit ? ", a transaction opened after it" : "");
  }
};

CallRecord recordOf(const RequestCase& c) {
  CallRecord rec;
  rec.kind = c.kind;
  rec.uSessionNumber = 1000;
  rec.bAnsi = c.mode == Mode::Ansi;
  rec.bEarlierWork = c.mode == Mode::Open;
  rec.uCommitStatement = c.uCommitStatement;
  rec.bOpensAfterCommit = c.bOpensAfterCommit;
  rec.uCommitBound = 5;
  rec.bCommitBoundIsTimeLimit = c.bCommitBoundIsTimeLimit;
  CallStep q = stepOf(c.message, c.ending, c.mode, c.bSessionUp, c.bOpenAfterAbortOrFailure);
  q.uFailedStatement = c.uFailedStatement;
  rec.steps.push_back(q);
  // The call's error, as the request's steps end it.
  rec.errCall = q.err;
  if (c.after != After::None) rec.steps.push_back(commitAfter(c.after));
  return rec;
}

// The first line the rules give (empty: success), and its code (0: any); whether the call names the bound
// of the commit after the request (R6) or its time limit, and gives the cause of R3 d's line.
struct Expected {
  std::string sLine;
  int64_t nCode = 0;
  bool bCommitEndedByItsBound = false;
};

Expected expectedFirstLine(const RequestCase& c, const CallRecord& rec, Rules& met) {
  const CallStep& q = rec.steps.front();
  const bool bEarlier = rec.bEarlierWork;
  if (q.ending == E::NotSent) {
    met.set(R3a);  // nothing reached the database: the call's error alone
    return {lineOf(rec.errCall.text().substr(0, rec.errCall.text().find('\n'))).sMessage, 530};
  }
  const std::string sMayHave = "the connection was closed before the Ostrelda Database answered: the request may have "
                               "completed";
  if (c.kind == CallKind::Request && c.uCommitStatement != 0 && !c.bOpensAfterCommit &&
      outcomeOf(q.ending) == RequestOutcome::NotKnown) {
    // R3 g: the commit inside ran, and what followed it committed by itself, or the end of the session took all.
    met.set(R3g);
    const std::string sOr = ", or, if the Ostrelda Database had not run the commit it holds, the end of the session "
                            "rolled back the transaction that held the request's work: " +
                            undone(bEarlier ? "this request's and that of the requests before it" : "this request's") +
                            ".";
    if (q.errInterrupt) {
      const int64_t nCode = getErrorCode(q.errInterrupt);
      return {contextSentence(nCode) + ", so an Abort Request was sent to the Ostrelda Database, but " + sMayHave + sOr,
              nCode};
    }
    return {"The connection was closed before the Ostrelda Database answered: the request may have completed" + sOr,
            503};
  }
  // R1: the first step that rolled the transaction back, and the fate after the last.
  int iRolled = -1;
  F fate = F::Closed;
  for (size_t i = 0; i < rec.steps.size(); ++i) {
    fate = fateOf(rec, rec.steps[i]);
    if (fate == F::RolledBack && iRolled < 0) iRolled = int(i);
  }
  if (iRolled >= 0) {
    const CallStep& r = rec.steps[size_t(iRolled)];
    // R2: what it undid.
    std::string sUndone = undone(bEarlier ? "this request's and that of the requests before it" : "this request's");
    if (c.kind == CallKind::Request && c.uCommitStatement != 0) {
      const bool bAnswered = q.ending == E::Answered || q.ending == E::Failed || q.ending == E::AnsweredAcrossAbort;
      if (!bAnswered) {
        met.set(R2ownNotKnown);
        sUndone = undoneWithOwnCommitNotKnown(bEarlier);
      } else if (c.uFailedStatement == 0 || c.uFailedStatement > c.uCommitStatement) {
        met.set(R2own);
        sUndone = undone("this request's after the commit it holds");
      }
    }
    if (r.bSessionUp) {
      met.set(R3b);
      return {"The Ostrelda Database rolled back the transaction that held the request's work: " + sUndone + ".",
              0};
    }
    met.set(R3c);
    if (r.errInterrupt) {
      const int64_t nCode = getErrorCode(r.errInterrupt);
      return {contextSentence(nCode) + ", so an Abort Request was sent to the Ostrelda Database, but the connection "
                                       "was closed before the Ostrelda Database answered the Abort, and the end of "
                                       "the session rolled back the transaction that held the request's work: " +
                  sUndone + ".",
              nCode};
    }
    return {"The connection was closed while the transaction that held the request's work was open, and the end "
            "of the session rolled it back: " +
                sUndone + ".",
            503};
  }
  if (fate == F::CommitNotKnown) {
    met.set(R3d);
    const CallStep& k = rec.steps.back();
    if (c.kind == CallKind::Commit) {
      if (k.errInterrupt) {
        return {contextSentence(530) + ", so an Abort Request was sent to the Ostrelda Database, but " + sMayHave + ".",
                530};
      }
      return {"The connection was closed before the Ostrelda Database answered the commit: whether the work of its "
              "transaction was committed is not known.",
              503};
    }
    if (rec.errCall) return {firstLineOf(rec.errCall).sMessage, 0};
    return {"The request completed, but the connection was closed before the Ostrelda Database answered the commit "
            "after the request: whether the work of its transaction was committed is not known.",
            503};
  }
  if (outcomeOf(q.ending) == RequestOutcome::NotKnown) {
    met.set(R3e);
    if (q.errInterrupt) {
      return {contextSentence(getErrorCode(q.errInterrupt)) + ", so an Abort Request was sent to the Ostrelda "
                                                              "Database, but " + sMayHave + ".",
              getErrorCode(q.errInterrupt)};
    }
    return {"The connection was closed before the Ostrelda Database answered: the request may have completed.", 503};
  }
  met.set(R3f);
  if (!rec.errCall) return {"", 0};
  return {firstLineOf(rec.errCall).sMessage, getErrorCode(rec.errCall)};
}

Expected expectedOf(const RequestCase& c, const CallRecord& rec, Rules& met) {
  Expected want = expectedFirstLine(c, rec, met);
  // The commit after the request that its own bound rolled back, or whose Abort that bound sent went
  // unanswered, while the request's work waited for it (R6, R3 d).
  want.bCommitEndedByItsBound = (c.after == After::RolledBackByItsBound || c.after == After::AnswerLost) &&
                                fateOf(rec, rec.steps.front()) == F::Open;
  if (want.bCommitEndedByItsBound && !c.bCommitBoundIsTimeLimit) met.set(R6);
  if (want.bCommitEndedByItsBound && c.after == After::AnswerLost) met.set(R3dCause);
  return want;
}

std::vector<RequestCase> requestCases() {
  std::vector<RequestCase> out;
  const std::array<E, 7> aEndings = {E::NotSent,  E::Answered, E::Failed,        E::AnsweredAcrossAbort,
                                     E::AbortAnswered, E::NoAnswer, E::ConnectionLost};
  for (const CallKind kind : {CallKind::Request, CallKind::Commit}) {
    for (const M message : kind == CallKind::Commit ? std::vector<M>{M::Commit} : std::vector<M>{M::First, M::Segment}) {
      for (const E ending : aEndings) {
        for (const Mode mode : {Mode::Commits, Mode::Ansi, Mode::Open}) {
          // The commit that is the request commits an open transaction.
          if (kind == CallKind::Commit && mode != Mode::Open) continue;
          const bool bNoAnswer = outcomeOf(ending) == RequestOutcome::NotKnown;
          for (const bool bSessionUp : {true, false}) {
            // No answer came: the connection was closed; an answer across the Abort whose own answer never came
            // closed it too; the others left it standing (a lost connection after an answer is the fetch's).
            if (bNoAnswer == bSessionUp) continue;
            if (!bSessionUp && !bNoAnswer && ending != E::AnsweredAcrossAbort) continue;
            for (const bool bLeftOpen : {false, true}) {
              if (bLeftOpen && ending != E::Failed && ending != E::AbortAnswered) continue;
              for (const After after : {After::None, After::Made, After::RolledBackByItsBound, After::AnswerLost}) {
                // A commit after the request is of a request that left the transaction open with the session up.
                const CallStep q = stepOf(message, ending, mode, bSessionUp, bLeftOpen);
                if (after != After::None && (kind == CallKind::Commit || !q.bOpenAfter || !q.bSessionUp ||
                                             ending == E::NotSent)) {
                  continue;
                }
                for (const uint32_t uCommit : {0u, 2u}) {
                  if (uCommit != 0 && kind != CallKind::Request) continue;
                  for (const uint32_t uFailed : {0u, 1u, 3u}) {
                    if (uFailed != 0 && (ending != E::Failed || uCommit == 0)) continue;
                    for (const bool bTimeLimit : {false, true}) {
                      // The bound matters to a commit after the request that it ended.
                      if (bTimeLimit && after != After::RolledBackByItsBound && after != After::AnswerLost) continue;
                      for (const bool bOpensAfter : {false, true}) {
                        if (bOpensAfter && uCommit == 0) continue;
                        out.push_back({kind, message, ending, mode, bSessionUp, bLeftOpen, after, uCommit, uFailed,
                                       bTimeLimit, bOpensAfter});
                      }
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  return out;
}

TEST(CallReport, EveryRequestSaysWhatTheRulesOfTheContractSay) {
  const std::vector<RequestCase> cases = requestCases();
  for (const RequestCase& c : cases) {
    const CallRecord rec = recordOf(c);
    Rules met;
    const Expected want = expectedOf(c, rec, met);
    const CallReport got = reportCall(rec);
    if (want.sLine.empty()) {
      EXPECT_FALSE(got.err) << c.describe() << ": " << got.err.text();
      continue;
    }
    ASSERT_TRUE(got.err) << c.describe() << ": success";
    const Line line = firstLineOf(got.err);
    EXPECT_EQ(line.sMessage, want.sLine) << c.describe() << ":\n" << got.err.text();
    if (want.nCode != 0) {
      EXPECT_EQ(getErrorCode(got.err), want.nCode) << c.describe() << ":\n" << got.err.text();
    }
    // The commit after the request that its own bound rolled back, or whose Abort that bound sent went
    // unanswered, names that bound, not a 531 (R6); under the request's time limit the 531 is its cause (R3 d).
    if (want.bCommitEndedByItsBound) {
      const std::string sBound = "The Ostrelda Database did not answer the commit after the request within 5 seconds";
      if (c.bCommitBoundIsTimeLimit) {
        EXPECT_EQ(got.err.text().find(sBound), std::string::npos) << c.describe() << ":\n" << got.err.text();
        EXPECT_NE(got.err.text().find("[Error 531]"), std::string::npos) << c.describe() << ":\n" << got.err.text();
      } else {
        EXPECT_NE(got.err.text().find(sBound), std::string::npos) << c.describe() << ":\n" << got.err.text();
        EXPECT_EQ(got.err.text().find("[Error 531]"), std::string::npos) << c.describe() << ":\n" << got.err.text();
      }
      if (c.after == After::AnswerLost) {
        EXPECT_EQ(causeOfLine(got.err, "answered the commit after the request"),
                  c.bCommitBoundIsTimeLimit ? contextSentence(kErrorContextTimeout) + ", so an Abort Request was sent "
                                                                                     "to the Ostrelda Database."
                                            : sBound)
            << c.describe() << ":\n" << got.err.text();
      }
    }
    // What the call's steps ended with stays in what it says.
    if (rec.errCall && c.ending == E::Failed) {
      EXPECT_NE(got.err.text().find("[Error 2801]"), std::string::npos) << c.describe() << ":\n" << got.err.text();
    }
  }
  EXPECT_GT(cases.size(), 100u);
  RecordProperty("cases", int(cases.size()));
}

// ---- the table of rows ----

// The rows of three pieces (a batch's rows, or an import's records, the line of column names record 1).
constexpr uint64_t kPieces[3][2] = {{1, 10}, {11, 20}, {21, 30}};

// How the piece that ended the sending ended, as the call records it (what the comment of PieceFate
// names): stored (the last), refused by its answer (with row outcomes, or the whole piece), undone by its
// Abort, not known, or undone with the transaction that held the pieces before (and refused).
enum class Last { Stored, RefusedRows, RefusedPiece, Undone, NotKnown, UndidAll, UndidAllRefused, LostInTransaction };
const char* lastName(Last l) {
  switch (l) {
    case Last::Stored: return "all stored";
    case Last::RefusedRows: return "rows refused";
    case Last::RefusedPiece: return "piece refused";
    case Last::Undone: return "piece undone";
    case Last::NotKnown: return "piece not known";
    case Last::UndidAll: return "all undone";
    case Last::UndidAllRefused: return "all undone, the piece refused";
    case Last::LostInTransaction: return "connection lost in the transaction";
  }
  return "?";
}

struct RowsCase {
  RowNumbering numbering;
  Mode mode;
  Last last;
  size_t k;  // the piece (0 to 2) that ended the sending
  After after;
  bool bUp;  // the connection stands at the end
  std::string describe() const {
    return std::string(numbering == RowNumbering::BatchRows ? "batch" : "import") + ", " + modeName(mode) + ", " +
           lastName(last) + " at piece " + std::to_string(k + 1) + ", " + afterName(after) +
           (bUp ? "" : ", connection closed");
  }
};

// The record of a batch or an import as its call leaves it: pieces before k stored, piece k as last says,
// and the ranges the call named as it happened (the comment of PieceFate); then the commit after it.
CallRecord recordOf(const RowsCase& c) {
  CallRecord rec;
  rec.kind = CallKind::Rows;
  rec.uSessionNumber = 1000;
  rec.bAnsi = c.mode == Mode::Ansi;
  rec.bEarlierWork = c.mode == Mode::Open;
  rec.uCommitBound = 5;
  rec.rows.numbering = c.numbering;
  rec.rows.bNamed = true;
  rec.rows.uLastRow = c.numbering == RowNumbering::BatchRows || c.k == 2 ? 30 : kToTheEnd;
  for (size_t i = 0; i <= c.k; ++i) {
    const bool bLast = i == c.k;
    E ending = E::Answered;
    bool bLeftOpen = false;
    if (bLast) {
      switch (c.last) {
        case Last::Stored: break;
        case Last::RefusedRows:
        case Last::RefusedPiece: ending = E::Failed; bLeftOpen = true; break;
        case Last::Undone: ending = E::AbortAnswered; break;
        case Last::NotKnown: ending = E::NoAnswer; break;
        case Last::UndidAll: ending = E::AbortAnswered; break;
        case Last::UndidAllRefused: ending = E::Failed; break;
        case Last::LostInTransaction: ending = E::ConnectionLost; break;
      }
    }
    CallStep s = stepOf(M::Piece, ending, c.mode, outcomeOf(ending) != RequestOutcome::NotKnown, bLeftOpen);
    // The pieces after the first go into the transaction the first opened (ANSI mode).
    if (c.mode == Mode::Ansi && i > 0) s.bOpenBefore = true;
    s.uFirst = kPieces[i][0];
    s.uLast = kPieces[i][1];
    s.bRowOutcomes = bLast && c.last == Last::RefusedRows;
    rec.steps.push_back(s);
  }
  const int iStep = int(c.k);
  const uint64_t uFirst = kPieces[c.k][0];
  const uint64_t uLast = kPieces[c.k][1];
  std::vector<NamedRows>& named = rec.rows.aNamed;
  switch (c.last) {
    case Last::Stored: break;
    case Last::RefusedRows:
      named.push_back({RowsNamed::Refused, uFirst, uLast, {}, iStep, true});
      rec.rows.rowErrors[uFirst + 4] = {2801, "Duplicate unique prime key error in t.a."};
      break;
    case Last::RefusedPiece:
      named.push_back({RowsNamed::Refused, uFirst, uLast, {}, iStep, false});
      rec.rows.rowErrors[uFirst] = {2801, "Duplicate unique prime key error in t.a."};
      break;
    case Last::Undone: named.push_back({RowsNamed::Undone, uFirst, kToTheEnd, {}, iStep}); break;
    case Last::NotKnown:
      named.push_back({RowsNamed::NotKnown, uFirst, uLast, {}, iStep});
      named.push_back({RowsNamed::NotSent, uLast + 1, kToTheEnd, {}, iStep});
      break;
    case Last::UndidAll: break;
    case Last::UndidAllRefused:
      named.push_back({RowsNamed::Refused, uFirst, uLast, {}, iStep, false});
      rec.rows.rowErrors[uFirst] = {2801, "Duplicate unique prime key error in t.a."};
      break;
    case Last::LostInTransaction:
      // The end of the session took the transaction: with the pieces before (undid the batch), or, for the
      // piece that opened it, its own rows from it on.
      if (!rec.steps.back().bOpenBefore) named.push_back({RowsNamed::Undone, uFirst, kToTheEnd, {}, iStep});
      break;
  }
  // After a piece that stood (not the last one) a cancel stopped the sending, or the Cancel that released
  // its answer lost the connection: the session's end took the transaction that held the pieces, if any.
  if ((c.last == Last::Stored || c.last == Last::RefusedRows || c.last == Last::RefusedPiece) && c.k < 2) {
    if (!c.bUp) {
      CallStep release;
      release.message = M::Release;
      release.ending = E::ConnectionLost;
      release.bOpenBefore = release.bOpenAfter = c.mode != Mode::Commits;
      release.bSessionUp = false;
      release.err = release.errUnanswered = lost();
      rec.steps.push_back(release);
    }
    if (c.bUp || c.mode == Mode::Commits) named.push_back({RowsNamed::NotSent, uLast + 1, kToTheEnd, interruption()});
  }
  if (c.after != After::None) rec.steps.push_back(commitAfter(c.after));
  return rec;
}

// The forms of the lines (the README's table).
enum class Form { Listed, NotSent, NoneTookEffect, SomeRefused, NotKnown, PieceRefused, Row, CommitNotKnown };
const char* formName(Form f) {
  const char* const a[] = {"listed", "not sent", "none took effect", "some refused", "not known", "piece refused",
                           "row", "commit not known"};
  return a[int(f)];
}

struct FormLine {
  Form form;
  uint64_t uFirst = 0;
  uint64_t uLast = 0;  // kToTheEnd: "the end of the file"
  bool operator==(const FormLine&) const = default;
};

std::string describe(const std::vector<FormLine>& a) {
  std::string s;
  for (const FormLine& l : a) {
    s += std::string(formName(l.form)) + " " + std::to_string(l.uFirst) + "-" +
         (l.uLast == kToTheEnd ? "end" : std::to_string(l.uLast)) + "; ";
  }
  return s;
}

std::vector<FormLine> formsOf(const Error& err) {
  std::vector<FormLine> out;
  for (const Line& line : followedLines(err)) {
    const std::string& s = line.sMessage;
    uint64_t a = 0;
    uint64_t b = 0;
    char sEnd[32] = {};
    FormLine f{Form::Row};
    if (std::sscanf(s.c_str(), "The outcome of rows %lu through %lu", &a, &b) == 2) {
      f = {Form::NotKnown, a, b};
    } else if (std::sscanf(s.c_str(), "A failure occurred while executing rows %lu through %lu", &a, &b) == 2 ||
               std::sscanf(s.c_str(), "A failure occurred while executing rows %lu through the end of the %31s", &a,
                           sEnd) == 2) {
      if (sEnd[0] != 0) b = kToTheEnd;
      const Form form = s.find("Details of the failure") != std::string::npos ? Form::Listed
                        : s.find("they were not sent") != std::string::npos ? Form::NotSent
                        : s.find("none of them took effect") != std::string::npos ? Form::NoneTookEffect
                        : s.find("refused") != std::string::npos ? Form::SomeRefused
                                                                  : Form::PieceRefused;
      f = {form, a, b};
    } else if (s.find("answered the commit after the request") != std::string::npos) {
      f = {Form::CommitNotKnown};
    } else if (std::sscanf(s.c_str(), "Batch request failed to execute %lu of %lu batched statements. Batched "
                                      "statement %lu",
                           &b, &b, &a) == 3) {
      f = {Form::Row, a, a};
    } else {
      ADD_FAILURE() << "a line of no form: " << s;
    }
    out.push_back(f);
  }
  return out;
}

std::vector<FormLine> expectedForms(const RowsCase& c, const CallRecord& rec, Rules& met) {
  const bool bBatch = c.numbering == RowNumbering::BatchRows;
  const bool bClosed = !rec.steps.back().bSessionUp;
  const uint64_t uEnd = bBatch || c.k == 2 ? 30 : kToTheEnd;
  const uint64_t uFirst = kPieces[c.k][0];
  const uint64_t uLast = kPieces[c.k][1];
  // A range's line in the form the connection can back.
  auto range = [&](Form form, uint64_t a, uint64_t b) -> FormLine {
    if (bBatch && !bClosed && form != Form::SomeRefused && form != Form::NotKnown) return {Form::Listed, a, b};
    return {form, a, b};
  };
  // Rows after the last are none: no line names them.
  auto rest = [&](std::vector<FormLine>& out, uint64_t a) {
    if (a <= 30) out.push_back(range(Form::NotSent, a, uEnd));
  };
  std::vector<FormLine> out;
  // R4 a: a rollback of the transaction that held pieces.
  int iRolled = -1;
  F fate = F::Closed;
  for (size_t i = 0; i < rec.steps.size(); ++i) {
    fate = fateOf(rec, rec.steps[i]);
    if (fate == F::RolledBack && iRolled < 0) iRolled = int(i);
  }
  const bool bHeldBefore = iRolled >= 0 && rec.steps[size_t(iRolled)].bOpenBefore;
  if (bHeldBefore) {
    met.set(R4a);
    out.push_back(range(Form::NoneTookEffect, 1, uEnd));
    if (bBatch && bClosed) {
      for (const auto& [r, e] : rec.rows.rowErrors) out.push_back({Form::Row, r, r});
    }
    if (!bBatch && (c.last == Last::RefusedPiece || c.last == Last::UndidAllRefused || c.last == Last::RefusedRows)) {
      out.push_back({Form::PieceRefused, uFirst, uLast});
    }
    return out;
  }
  // R4 c: each range, the rows not known first.
  met.set(R4c);
  if (c.last == Last::NotKnown) out.push_back({Form::NotKnown, uFirst, uLast});
  switch (c.last) {
    case Last::RefusedRows:
      if (bBatch && !bClosed) {
        out.push_back({Form::Listed, uFirst, uLast});
      } else {
        out.push_back({bBatch ? Form::SomeRefused : Form::PieceRefused, uFirst, uLast});
        if (bBatch) out.push_back({Form::Row, uFirst + 4, uFirst + 4});
      }
      break;
    case Last::RefusedPiece:
      out.push_back(range(bBatch ? Form::NoneTookEffect : Form::PieceRefused, uFirst, uLast));
      if (bBatch && bClosed) out.push_back({Form::Row, uFirst, uFirst});
      break;
    case Last::Undone:
    case Last::LostInTransaction: out.push_back(range(Form::NoneTookEffect, uFirst, uEnd)); break;
    case Last::NotKnown: rest(out, uLast + 1); break;
    default: break;
  }
  if ((c.last == Last::Stored || c.last == Last::RefusedRows || c.last == Last::RefusedPiece) && c.k < 2) {
    rest(out, uLast + 1);
  }
  // R4 b: the commit's answer lost, last.
  if (fate == F::CommitNotKnown) {
    met.set(R4b);
    out.push_back({Form::CommitNotKnown});
  }
  return out;
}

std::vector<RowsCase> rowsCases() {
  std::vector<RowsCase> out;
  for (const RowNumbering numbering : {RowNumbering::BatchRows, RowNumbering::FileRecords}) {
    for (const Mode mode : {Mode::Commits, Mode::Ansi, Mode::Open}) {
      for (const Last last : {Last::Stored, Last::RefusedRows, Last::RefusedPiece, Last::Undone, Last::NotKnown,
                              Last::UndidAll, Last::UndidAllRefused, Last::LostInTransaction}) {
        // A piece whose answer never came is not known only in a request that commits by itself; the whole
        // is undone only where a transaction held the pieces.
        if (last == Last::NotKnown && mode != Mode::Commits) continue;
        if ((last == Last::UndidAll || last == Last::UndidAllRefused || last == Last::LostInTransaction) &&
            mode == Mode::Commits) {
          continue;
        }
        if (last == Last::Undone && mode != Mode::Commits) continue;
        if (last == Last::RefusedRows && numbering == RowNumbering::FileRecords) continue;
        for (size_t k = 0; k < 3; ++k) {
          // The whole undone needs pieces held before the one that undid them (or earlier work).
          if ((last == Last::UndidAll || last == Last::UndidAllRefused) && k == 0 && mode != Mode::Open) continue;
          for (const After after : {After::None, After::Made, After::RolledBackByItsBound, After::AnswerLost}) {
            // The commit after the request ends the transaction the pieces wait in (ANSI mode, or the text's
            // commit), when the session stands and the transaction is open.
            const bool bOpenAtEnd = mode != Mode::Commits && last != Last::UndidAll &&
                                    last != Last::UndidAllRefused && last != Last::NotKnown &&
                                    last != Last::LostInTransaction;
            if (after != After::None && !bOpenAtEnd) continue;
            for (const bool bUp : {true, false}) {
              // The connection lost by the Cancel that released a piece's answer, before the next piece.
              if (!bUp && (after != After::None || k == 2)) continue;
              if (!bUp && last != Last::Stored && last != Last::RefusedRows && last != Last::RefusedPiece) continue;
              out.push_back({numbering, mode, last, k, after, bUp});
            }
          }
        }
      }
    }
  }
  return out;
}

TEST(CallReport, EveryRowOfABatchOrAnImportIsNamedAsTheRulesOfTheContractSay) {
  const std::vector<RowsCase> cases = rowsCases();
  for (const RowsCase& c : cases) {
    const CallRecord rec = recordOf(c);
    Rules met;
    const std::vector<FormLine> want = expectedForms(c, rec, met);
    const CallReport got = reportCall(rec);
    if (want.empty()) {
      EXPECT_FALSE(got.err) << c.describe() << ": " << got.err.text();
      continue;
    }
    ASSERT_TRUE(got.err) << c.describe() << ": success";
    EXPECT_EQ(describe(formsOf(got.err)), describe(want)) << c.describe() << ":\n" << got.err.text();
    const bool bBatch = c.numbering == RowNumbering::BatchRows;
    const bool bClosed = !rec.steps.back().bSessionUp;
    // The list for get_errors agrees with the lines: a row refused is listed with the database's code, every
    // other row of a listed range with 529, and no row twice; a closed connection's lines name no list.
    EXPECT_EQ(got.bRecordsRowLines, bBatch) << c.describe();
    if (bBatch && !bClosed) {
      // A range whose answer gave each row its outcome lists its refused rows alone (the others were stored).
      std::set<uint64_t> listed;
      for (const FormLine& l : want) {
        if (l.form != Form::Listed) continue;
        const bool bOutcomes = c.last == Last::RefusedRows && l.uFirst == kPieces[c.k][0] && l.uLast == kPieces[c.k][1];
        for (uint64_t r = l.uFirst; r <= l.uLast && !bOutcomes; ++r) listed.insert(r);
      }
      for (const auto& [r, e] : rec.rows.rowErrors) listed.insert(r);
      EXPECT_EQ(got.asRowLines.size(), listed.size()) << c.describe();
      for (const std::string& s : got.asRowLines) {
        const size_t kRow = s.find("Batched statement ");
        const size_t kCode = s.find(" error ", s.find("because of"));
        ASSERT_NE(kRow, std::string::npos) << s;
        ASSERT_NE(kCode, std::string::npos) << s;
        const uint64_t r = std::stoull(s.substr(kRow + 18));
        const int64_t nCode = std::stoll(s.substr(kCode + 7));
        EXPECT_TRUE(listed.count(r)) << c.describe() << ": " << s;
        EXPECT_EQ(nCode, rec.rows.rowErrors.count(r) ? 2801 : 529) << c.describe() << ": " << s;
      }
    } else {
      EXPECT_EQ(got.err.text().find("ostrelda_get_errors"), std::string::npos) << c.describe() << ":\n"
                                                                                << got.err.text();
    }
    // The rollback's words: the commit after the request's, or the piece's that undid the whole.
    if (c.after == After::RolledBackByItsBound) {
      EXPECT_NE(got.err.text().find("rolled back the transaction that held the request's work: " +
                                    undone(c.mode == Mode::Open ? "this request's and that of the requests before it"
                                                                : "this request's")),
                std::string::npos)
          << c.describe() << ":\n" << got.err.text();
    }
    // The line that says the commit's answer never came is caused by its own bound (R3 d, R6).
    if (c.after == After::AnswerLost) {
      EXPECT_EQ(causeOfLine(got.err, "answered the commit after the request"),
                "The Ostrelda Database did not answer the commit after the request within 5 seconds")
          << c.describe() << ":\n" << got.err.text();
    }
    if (c.last == Last::LostInTransaction) {
      EXPECT_NE(got.err.text().find("and the end of the session rolled it back: "), std::string::npos)
          << c.describe() << ":\n" << got.err.text();
    }
    if (c.last == Last::Undone && c.k > 0) {
      EXPECT_NE(got.err.text().find(undone("that of the request's last segment")), std::string::npos)
          << c.describe() << ":\n" << got.err.text();
    }
  }
  EXPECT_GT(cases.size(), 50u);
  RecordProperty("cases", int(cases.size()));
}

// ---- a file, an elicited value, the cursor ----

// The cases of the rules that a test of their own checks, each naming the rule it meets.

// R5: an export whose Continue an answered Abort cut short, with no transaction open or one that earlier
// requests had left work in (which the Abort then rolled back).
struct ExportCutCase {
  Rule rule;
  bool bRolledBack;
};
std::vector<ExportCutCase> exportCutCases() { return {{R5, false}, {R5, true}}; }

TEST(CallReport, AnExportCutShortKeepsItsFilesLineFirst) {
  for (const ExportCutCase& c : exportCutCases()) {
    const Mode mode = c.bRolledBack ? Mode::Open : Mode::Commits;
    CallRecord rec;
    rec.uSessionNumber = 1000;
    rec.bEarlierWork = c.bRolledBack;
    CallStep q = stepOf(M::First, E::Answered, mode, true, false);
    CallStep cont = stepOf(M::Continue, E::AbortAnswered, mode, true, false);
    cont.bOpenBefore = c.bRolledBack;
    rec.steps = {q, cont};
    rec.errCall = cont.err;
    rec.exportFile = ExportFileFacts{"/tmp/out.csv", 12, cont.err, Error()};
    const CallReport got = reportCall(rec);
    EXPECT_EQ(firstLineOf(got.err).sMessage, "The CSV file /tmp/out.csv is incomplete: it holds the first 12 rows of the "
                                           "result set");
    // A Continue carries no work: its Abort undid only what was open before it.
    EXPECT_EQ(got.err.text().find("rolled back") != std::string::npos, c.bRolledBack) << got.err.text();
  }
}

TEST(CallReport, AnExportWhoseContinuesAbortWentUnansweredSaysTheRequestMayHaveCompleted) {
  // R3 e for the export's Continue after the request's answer, under R5's file line.
  CallRecord rec;
  rec.uSessionNumber = 1000;
  const CallStep q = stepOf(M::First, E::Answered, Mode::Commits, true, false);
  const CallStep cont = stepOf(M::Continue, E::NoAnswer, Mode::Commits, false, false);
  rec.steps = {q, cont};
  rec.errCall = cont.err;
  rec.exportFile = ExportFileFacts{"/tmp/out.csv", 3, cont.err, Error()};
  const CallReport got = reportCall(rec);
  EXPECT_EQ(firstLineOf(got.err).sMessage, "The CSV file /tmp/out.csv is incomplete: it holds the first 3 rows of the "
                                         "result set");
  EXPECT_NE(got.err.text().find("[Error 530] " + contextSentence(530) + ", so an Abort Request was sent to the "
                                "Ostrelda Database, but the connection was closed before the Ostrelda Database "
                                "answered: the request may have completed."),
            std::string::npos)
      << got.err.text();
}

// R7: a client file that could not be sent whole, as the request's answers met the Abort that went instead.
struct ElicitCase {
  Rule rule;
  E ending;
  std::string sFirst;
};
std::vector<ElicitCase> elicitCases() {
  return {
      {R7, E::AbortAnswered, "The Ostrelda Database rolled back the transaction that held the request's work: the "
                             "work done in it since its last commit, this request's, is undone."},
      {R7, E::AnsweredAcrossAbort, "File f could not be sent whole to the Ostrelda Database, but the Ostrelda "
                                   "Database had ended the request before the Abort Request sent for it arrived: the "
                                   "statement's work stands, with the file cut short"},
      {R7, E::ConnectionLost, "File f could not be sent whole to the Ostrelda Database, so an Abort Request was sent "
                              "to the Ostrelda Database, but the connection was closed before the Ostrelda Database "
                              "answered: the request may have completed, with the file cut short"},
  };
}

TEST(CallReport, AValueThatCouldNotBeGivenSaysWhatTheAbortsAnswersSay) {
  for (const ElicitCase& c : elicitCases()) {
    CallRecord rec;
    rec.uSessionNumber = 1000;
    CallStep q = stepOf(M::First, c.ending, Mode::Commits, c.ending != E::ConnectionLost, false);
    rec.steps = {q};
    rec.errCall = q.err ? q.err : Error::make("stop");
    rec.refusedElicit = RefusedElicit{"File f could not be sent whole to the Ostrelda Database",
                                      Error::make("unexpected end of file"), "with the file cut short"};
    const CallReport got = reportCall(rec);
    EXPECT_EQ(firstLineOf(got.err).sMessage, c.sFirst) << got.err.text();
  }
}

// R8: a step of the cursor after the call returned its rows (the request ending as `ending`, its
// interruption the time limit where bTimeLimit), and the first line and code the rule gives (an empty line:
// the code alone is checked).
struct CursorCase {
  Rule rule;
  E ending;
  Mode mode;
  bool bTimeLimit;
  CursorEvent::What what;
  std::string sLine;
  int64_t nCode;
};
std::vector<CursorCase> cursorCases() {
  using W = CursorEvent::What;
  std::vector<CursorCase> out;
  for (const Mode mode : {Mode::Commits, Mode::Open}) {
    out.push_back({R8a, E::Answered, mode, false, W::ContinueLost,
                   mode == Mode::Open ? "The connection was closed while the transaction that held the request's "
                                        "work was open, and the end of the session rolled it back: " +
                                            undone("this request's and that of the requests before it") + "."
                                      : "The request completed, but its connection was closed before its rows were "
                                        "read",
                   503});
    out.push_back({R8b, E::Answered, mode, false, W::ContextEnded,
                   std::string("The request completed and its work ") +
                       (mode == Mode::Open ? "waits in the open transaction (a commit keeps it, a rollback undoes it)"
                                           : "stays") +
                       ", but its context was canceled before its results were read to their end: the statements "
                       "whose results were not read ran",
                   530});
  }
  out.push_back({R8c, E::AnsweredAcrossAbort, Mode::Commits, true, W::RestDropped,
                 "The request completed, but the Abort sent when its time limit expired ended its result after the "
                 "rows received before it: the rest was not read",
                 531});
  // A request that did not complete: the interruption alone.
  out.push_back({R8b, E::AbortAnswered, Mode::Commits, false, W::ContextEnded, "", 530});
  return out;
}

TEST(CallReport, TheCursorsStepsSayWhatBecameOfTheRequest) {
  for (const CursorCase& c : cursorCases()) {
    CallRecord rec;
    rec.uSessionNumber = 1000;
    rec.bEarlierWork = c.mode == Mode::Open;
    rec.steps = {stepOf(M::First, c.ending, c.mode, true, false)};
    if (c.bTimeLimit) rec.steps[0].errInterrupt = interruption(kErrorContextTimeout);
    const Error why = c.what == CursorEvent::What::ContinueLost   ? lost()
                      : c.what == CursorEvent::What::ContextEnded ? sql::Context::Canceled()
                                                                  : Error();
    const Error got = reportCursorStep(rec, {c.what, why});
    if (!c.sLine.empty()) {
      EXPECT_EQ(firstLineOf(got).sMessage, c.sLine) << kRuleNames[c.rule];
    }
    EXPECT_EQ(getErrorCode(got), c.nCode) << kRuleNames[c.rule] << ":\n" << got.text();
  }
}

TEST(CallReport, ACommitInTheTextIsFoundWhereItCanCommit) {
  EXPECT_EQ(commitStatementOf("INSERT INTO t VALUES (0); COMMIT; INSERT INTO t VALUES (1)", true, false), 2u);
  EXPECT_EQ(commitStatementOf("INSERT INTO t VALUES (0); COMMIT WORK", true, true), 2u);
  EXPECT_EQ(commitStatementOf("BT; INSERT INTO t VALUES (0); ET; INSERT INTO t VALUES (1)", false, false), 3u);
  // Inside the library's BT an inner BT nests, and its ET commits nothing.
  EXPECT_EQ(commitStatementOf("BT; INSERT INTO t VALUES (0); ET; INSERT INTO t VALUES (1)", false, true), 0u);
  EXPECT_EQ(commitStatementOf("INSERT INTO t VALUES (0); ET", false, true), 2u);
  EXPECT_EQ(commitStatementOf("BEGIN TRANSACTION; SELECT 1; END TRANSACTION", false, false), 3u);
  // In quotes, in a comment, or not opening a statement, it is no commit.
  EXPECT_EQ(commitStatementOf("INSERT INTO t VALUES ('a;COMMIT'); /* ; COMMIT */ SELECT 1 -- ; COMMIT", true, false),
            0u);
  EXPECT_EQ(commitStatementOf("SELECT COMMIT FROM t", true, false), 0u);
  EXPECT_EQ(commitStatementOf("ET", true, true), 0u);  // no ET in ANSI mode
}

TEST(CallReport, ATransactionOpenedAfterTheCommitInTheTextIsFound) {
  // In ANSI mode any statement after the commit opens one; otherwise only a BT does (the statements after an
  // ET commit by themselves).
  EXPECT_TRUE(opensTransactionAfter("INSERT INTO t VALUES (0); COMMIT; INSERT INTO t VALUES (1)", true, 2));
  EXPECT_FALSE(opensTransactionAfter("INSERT INTO t VALUES (0); COMMIT; /* done */ ", true, 2));
  EXPECT_FALSE(opensTransactionAfter("INSERT INTO t VALUES (0); ET; INSERT INTO t VALUES (1)", false, 2));
  EXPECT_FALSE(opensTransactionAfter("BT; INSERT INTO t VALUES (0); ET; INSERT INTO t VALUES (1)", false, 3));
  EXPECT_TRUE(opensTransactionAfter("BT; INSERT INTO t VALUES (0); ET; BT; INSERT INTO t VALUES (1)", false, 3));
  EXPECT_TRUE(opensTransactionAfter("INSERT INTO t VALUES (0); ET; begin transaction", false, 2));
}

TEST(CallReport, ACommandWhoseCallerReportsItKeepsItsErrorAsItStands) {
  // R3: a transaction command of the library's own, a bulk job's request: the error as it stands, a failed
  // commit after it following; the outcome and the fate say the rest (RequestEnd).
  CallRecord rec;
  rec.kind = CallKind::OwnCommand;
  rec.uSessionNumber = 1000;
  CallStep q = stepOf(M::First, E::NoAnswer, Mode::Commits, false, false);
  rec.steps = {q};
  rec.errCall = q.err;
  CallReport got = reportCall(rec);
  EXPECT_EQ(got.err, q.err) << got.err.text();
  EXPECT_EQ(got.end.outcome, RequestOutcome::NotKnown);
  EXPECT_EQ(getErrorCode(got.end.errInterrupt), 530);
  rec.steps = {stepOf(M::First, E::Answered, Mode::Open, true, false), commitAfter(After::AnswerLost)};
  rec.errCall = Error();
  got = reportCall(rec);
  EXPECT_EQ(got.err, rec.steps.back().err) << got.err.text();
  EXPECT_TRUE(answerNeverCame(got.end));
  EXPECT_EQ(got.end.txFate, F::CommitNotKnown);
  // The commit's answer never came: its interruption is the request's.
  EXPECT_EQ(getErrorCode(got.end.errInterrupt), 531);
  EXPECT_TRUE(got.end.bAbortSent);
}

TEST(CallReport, TheEndOfARequestSaysWhichOfItsCallsMessagesItIsOf) {
  // The request's end is that of the message of its call whose answer decided it: the library's BT before the
  // request when that ended the call (the request was not sent), the commit after the request whose answer
  // never came, or else the request's own (also the commit that is the request). A bulk job names the
  // message by it (R9 d). A request answered the rest of whose response its context kept back (a Continue
  // not sent, also before the commit after it) carries that interruption, its answer having come.
  CallStep bt = stepOf(M::Begin, E::ConnectionLost, Mode::Commits, false, false);
  bt.errInterrupt = interruption();
  CallStep btRefused = stepOf(M::Begin, E::Failed, Mode::Commits, true, false);
  const CallStep first = stepOf(M::First, E::Answered, Mode::Open, true, false);
  const CallStep commitLost = commitAfter(After::AnswerLost);
  const CallStep keptBack = stepOf(M::Continue, E::NotSent, Mode::Open, true, false);
  const struct {
    const char* sName;
    std::vector<CallStep> steps;
    EndedAt at;
    RequestOutcome outcome;
    int64_t nInterrupt;
    bool bNeverCame;
  } cases[] = {
      {"the BT unanswered", {bt}, EndedAt::BeginBefore, RequestOutcome::NotKnown, 530, true},
      {"the BT refused", {btRefused}, EndedAt::BeginBefore, RequestOutcome::Answered, 0, false},
      {"the request after its BT", {stepOf(M::Begin, E::Answered, Mode::Commits, true, false), first},
       EndedAt::Request, RequestOutcome::Answered, 0, false},
      {"the commit after the request unanswered", {first, commitLost}, EndedAt::CommitAfter, RequestOutcome::Answered,
       531, true},
      {"the commit alone unanswered", {commitLost}, EndedAt::Request, RequestOutcome::NotSent, 531, true},
      {"a Continue kept back", {first, keptBack}, EndedAt::Request, RequestOutcome::Answered, 530, false},
      {"a Continue kept back, the commit after made", {first, keptBack, commitAfter(After::Made)}, EndedAt::Request,
       RequestOutcome::Answered, 530, false},
  };
  for (const auto& c : cases) {
    CallRecord rec;
    rec.kind = CallKind::OwnCommand;
    rec.bJobSession = true;
    rec.uSessionNumber = 1000;
    rec.steps = c.steps;
    rec.errCall = c.steps.front().message == M::Begin ? c.steps.front().err : Error();
    const CallReport got = reportCall(rec);
    EXPECT_EQ(got.end.at, c.at) << c.sName;
    EXPECT_EQ(got.end.outcome, c.outcome) << c.sName;
    EXPECT_EQ(getErrorCode(got.end.errInterrupt), c.nInterrupt) << c.sName;
    EXPECT_EQ(answerNeverCame(got.end), c.bNeverCame) << c.sName;
    // What a job reads again after reading the rows itself.
    const RequestEnd again = requestEndOf(rec);
    EXPECT_EQ(again.outcome, got.end.outcome) << c.sName;
    EXPECT_EQ(again.errInterrupt, got.end.errInterrupt) << c.sName;
  }
}

TEST(CallReport, ABulkSessionsRequestWhoseAnswerNeverCameMayHaveCompleted) {
  // R3 for a bulk session's request (which cannot be aborted): the exchange gave the facts only (the
  // interruption that cut the wait short, no Abort; or the lost connection); the reporter says that the
  // request may have completed (R3 e), its outcome and the interruption in the request's end.
  const struct {
    bool bInterrupted;
    int64_t nCode;
    std::string sLine;
  } cases[] = {
      {true, 530, contextSentence(530) + ", so the connection was closed before the Ostrelda Database answered: the "
                                         "request may have completed."},
      {false, 503, "The connection was closed before the Ostrelda Database answered: the request may have completed."},
  };
  for (const auto& c : cases) {
    CallRecord rec;
    rec.kind = CallKind::OwnCommand;
    rec.bJobSession = true;
    rec.uSessionNumber = 1000;
    CallStep q = stepOf(M::First, E::ConnectionLost, Mode::Commits, false, false);
    if (c.bInterrupted) q.errInterrupt = makeInterruptError(1000, sql::Context::Canceled(), false);
    rec.steps = {q};
    rec.errCall = q.err;
    const CallReport got = reportCall(rec);
    EXPECT_EQ(firstLineOf(got.err).sMessage, c.sLine) << got.err.text();
    EXPECT_EQ(getErrorCode(got.err), c.nCode) << got.err.text();
    // Why the answer never came is the cause.
    EXPECT_NE(got.err.text().find("\nCaused by " + q.errUnanswered.text().substr(0, 40)), std::string::npos)
        << got.err.text();
    EXPECT_EQ(got.end.outcome, RequestOutcome::NotKnown);
    EXPECT_FALSE(got.end.bAbortSent);
    EXPECT_EQ(getErrorCode(got.end.errInterrupt), c.bInterrupted ? 530 : 0);
    // A command of the library's own keeps its error as it stands: its caller says what became of it.
    rec.bJobSession = false;
    EXPECT_EQ(reportCall(rec).err, q.err);
  }
  // A request sent alone (its answer read by a later request) is not known
  // yet, and has not failed: no error.
  CallRecord sent;
  sent.kind = CallKind::OwnCommand;
  sent.bJobSession = true;
  CallStep s;
  s.message = M::First;
  s.ending = E::ConnectionLost;
  s.bSessionUp = true;
  sent.steps = {s};
  EXPECT_FALSE(reportCall(sent).err) << reportCall(sent).err.text();
}

// Every rule is met by some case of the tables above, as the cases' expectations say: the check reads the
// tables itself, so it holds alone and in any order.
TEST(CallReport, EveryRuleOfTheContractIsMetByACase) {
  Rules met;
  for (const RequestCase& c : requestCases()) expectedOf(c, recordOf(c), met);
  for (const RowsCase& c : rowsCases()) expectedForms(c, recordOf(c), met);
  for (const ExportCutCase& c : exportCutCases()) met.set(c.rule);
  for (const ElicitCase& c : elicitCases()) met.set(c.rule);
  for (const CursorCase& c : cursorCases()) met.set(c.rule);
  for (int r = 0; r < kRules; ++r) EXPECT_TRUE(met.test(size_t(r))) << "no case meets " << kRuleNames[r];
}

}  // namespace
}  // namespace ostrelda
