// The reporter of a call of a bulk load (reportLoad, R9 of CallReport.h) over
// generated records: each kind of call (an execute, the commit that ends the
// load, the rollback) × how far the load had come × how the request that failed
// first ended (none: a check of the job; the database's answer; kept back by a
// cancel, or answered and the rest of its answer kept back; its answer never came after a cancel, the time limit or a lost
// connection; the commit that is the request unanswered; the library's BT
// before it, or the commit after it, unanswered after a cancel; the load
// stopped between its requests) × whether that request ends the load and what
// became of its transaction × auto-commit on or off × what the undo came to
// (none ran, it ended the load, failed after or before that, left rows
// committed in three ways, of the job's load or an earlier one, could not
// settle the final commit). Each case's expected lines are written from the
// rules of the contract (R9 a to f), in the contract's and the README's words,
// not from the reporter's code; the cases a job cannot make are left out. The
// rules the cases meet are counted: a rule no case meets fails. The README's
// table of a load's first lines lists every line the reporter makes, and each
// of its forms is one the reporter gives.
#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "driver/protocol/Errors.h"
#include "driver/request/CallReport.h"
#include "tests/request/ErrorLines.h"

namespace ostrelda::load_report_test {
namespace {

const std::string kTable = "\"d\".\"t\"";
const std::string kLoad = "The bulk load of table " + kTable;

// ---- reading the error: its lines after "Followed by ", each without its head ----

using errorlines::Line;

std::vector<Line> linesOf(const Error& err) { return err ? errorlines::followedLines(err) : std::vector<Line>(); }

std::string describe(const std::vector<Line>& lines) {
  std::string s;
  for (const Line& l : lines) s += "\n  [" + std::to_string(l.nCode) + "] " + l.sMessage;
  return s;
}

// ---- the facts ----

Error interruption(int64_t nCode) {
  return makeInterruptError(100, nCode == 531 ? sql::Context::DeadlineExceeded() : sql::Context::Canceled(), false);
}
const Error kNoAnswer = Error::make("stand-in: no answer");
const Error kCheck = makeSessionDriverError(100, Error(), "Cannot BrimFill row 3: its value for column \"a\" is long");
const Error kRefused = formatDatabaseError(100, Error(), 2801, "Duplicate unique prime key error in d.t.a.");
const Error kUndoFailed = makeSessionDriverError(100, Error(), "stand-in: logon failed");
const Error kDropFailed = formatDatabaseError(100, Error(), 2631, "Transaction ABORTed due to deadlock.");
const Error kCloseFailed = makeSessionDriverError(100, Error(), "stand-in: logoff refused");

// How the request that failed first ended.
enum class Ending { None, Refused, KeptBack, RestKeptBack, Canceled, TimedOut, Lost, CommitUnanswered,
                    BeginBeforeCanceled, CommitAfterCanceled, Between };
const char* endingName(Ending e) {
  switch (e) {
    case Ending::None: return "a check of the job";
    case Ending::Refused: return "refused by the database";
    case Ending::KeptBack: return "kept back by a cancel";
    case Ending::RestKeptBack: return "answered, the rest of its answer kept back by a cancel";
    case Ending::Canceled: return "answer cut by a cancel";
    case Ending::TimedOut: return "answer cut by the time limit";
    case Ending::Lost: return "connection lost";
    case Ending::CommitUnanswered: return "the commit that is the request unanswered";
    case Ending::BeginBeforeCanceled: return "the BT before it cut by a cancel";
    case Ending::CommitAfterCanceled: return "the commit after it cut by a cancel";
    case Ending::Between: return "stopped between requests";
  }
  return "?";
}

enum class Undo { None, NoneCloseFailed, Ended, EndedThenFailed, Failed, LeftStay, LeftDeleteLost, LeftCommitLost,
                  Unsettled };
const char* undoName(Undo u) {
  switch (u) {
    case Undo::None: return "no undo";
    case Undo::NoneCloseFailed: return "no undo, the close failed";
    case Undo::Ended: return "undone";
    case Undo::EndedThenFailed: return "undone, a DROP failed after";
    case Undo::Failed: return "the undo failed";
    case Undo::LeftStay: return "rows left, the DELETE refused";
    case Undo::LeftDeleteLost: return "rows left, the DELETE's answer lost";
    case Undo::LeftCommitLost: return "rows left, the commit's answer lost";
    case Undo::Unsettled: return "the final commit not settled";
  }
  return "?";
}

struct Case {
  LoadCall call;
  LoadStage stage;
  Ending ending;
  bool bEndsLoad;
  bool bRolledBack;  // the transaction of the request whose answer never came was rolled back
  bool bAutoCommit;
  Undo undo;
  bool bEarlierLoad;    // the rows left are an unfinished earlier load's
  bool bFailedEarlier;  // an earlier execute failed

  std::string describe() const {
    static const char* const acCall[] = {"execute", "commit", "rollback"};
    static const char* const acStage[] = {"not begun", "loading", "committed"};
    return std::string(acCall[int(call)]) + ", " + acStage[int(stage)] + ", " + endingName(ending) +
           (bEndsLoad ? ", ends the load" : "") + (bRolledBack ? ", its transaction rolled back" : "") +
           (bAutoCommit ? ", auto-commit" : ", auto-commit off") + ", " + undoName(undo) +
           (bEarlierLoad ? " (an earlier load's)" : "") + (bFailedEarlier ? ", an earlier execute failed" : "");
  }
};

LoadRecord recordOf(const Case& c) {
  LoadRecord rec;
  rec.uSessionNumber = 100;
  rec.sTable = kTable;
  rec.call = c.call;
  rec.bAutoCommit = c.bAutoCommit;
  rec.stage = c.stage;
  rec.bFailedEarlier = c.bFailedEarlier;
  rec.uRowsCommitted = 10;
  const auto failed = [&](RequestEnd end) { rec.failed = LoadRequest{"END LOADING", std::move(end), c.bEndsLoad}; };
  const TransactionFate fate = c.bRolledBack ? TransactionFate::RolledBack : TransactionFate::Closed;
  switch (c.ending) {
    case Ending::None: rec.errCause = kCheck; break;
    case Ending::Refused:
      failed(RequestEnd(RequestOutcome::Answered, TransactionFate::Closed, Error()));
      rec.errCause = kRefused;
      break;
    case Ending::KeptBack:
      failed(RequestEnd(RequestOutcome::NotSent, TransactionFate::Closed, Error(), interruption(530)));
      rec.errCause = interruption(530);
      break;
    case Ending::RestKeptBack:
      failed(RequestEnd(RequestOutcome::Answered, TransactionFate::Closed, Error(), interruption(530)));
      rec.errCause = interruption(530);
      break;
    case Ending::Canceled:
    case Ending::TimedOut: {
      const int64_t nCode = c.ending == Ending::Canceled ? 530 : 531;
      failed(RequestEnd(RequestOutcome::NotKnown, fate, kNoAnswer, interruption(nCode)));
      rec.errCause = makeSessionDriverErrorCodeText(100, kNoAnswer, nCode, "stand-in: the request's own error");
      break;
    }
    case Ending::Lost:
      failed(RequestEnd(RequestOutcome::NotKnown, fate, kNoAnswer));
      rec.errCause = makeLostConnectionError(100, kNoAnswer);
      break;
    case Ending::CommitUnanswered:
      failed(RequestEnd(RequestOutcome::Answered, TransactionFate::CommitNotKnown, kNoAnswer, interruption(531)));
      rec.errCause = makeSessionDriverErrorCodeText(100, kNoAnswer, 531, "stand-in: the commit's own error");
      break;
    case Ending::BeginBeforeCanceled:
      // The request was not sent; its BT, on a session of its own, left no transaction open.
      failed(RequestEnd(RequestOutcome::NotKnown, TransactionFate::Closed, kNoAnswer, interruption(530), false,
                        EndedAt::BeginBefore));
      rec.errCause = makeSessionDriverErrorCodeText(100, kNoAnswer, 530, "stand-in: the BT's own error");
      break;
    case Ending::CommitAfterCanceled:
      failed(RequestEnd(RequestOutcome::Answered, TransactionFate::CommitNotKnown, kNoAnswer, interruption(530), false,
                        EndedAt::CommitAfter));
      rec.errCause = makeSessionDriverErrorCodeText(100, kNoAnswer, 530, "stand-in: the commit's own error");
      break;
    case Ending::Between:
      rec.errInterrupt = interruption(530);
      rec.errCause = interruption(530);
      break;
  }
  if (c.call == LoadCall::Rollback || c.bFailedEarlier) {
    rec.failed.reset();
    rec.errInterrupt = Error();
    rec.errCause = Error();
  }
  LoadUndo& u = rec.undo;
  u.uSessionNumber = 200;
  switch (c.undo) {
    case Undo::None: break;
    case Undo::NoneCloseFailed: u.err = kCloseFailed; break;
    case Undo::Ended: u.bRan = u.bEnded = true; break;
    case Undo::EndedThenFailed:
      u.bRan = u.bEnded = true;
      u.err = kDropFailed;
      break;
    case Undo::Failed:
      u.bRan = true;
      u.err = kUndoFailed;
      break;
    case Undo::LeftStay:
    case Undo::LeftDeleteLost:
    case Undo::LeftCommitLost:
      u.bRan = c.stage != LoadStage::NotBegun;  // before the load began: an earlier load's abort
      u.err = kDropFailed;
      u.left = c.undo == Undo::LeftStay         ? RowsLeft::Stay
               : c.undo == Undo::LeftDeleteLost ? RowsLeft::DeleteLost
                                                : RowsLeft::CommitLost;
      u.uRowsLeft = 7;
      u.bEarlierLoad = c.bEarlierLoad;
      break;
    case Undo::Unsettled:
      u.bRan = u.bUnsettled = true;
      u.err = kUndoFailed;
      break;
  }
  return rec;
}

// ---- the expected lines, from the rules ----

enum Rule { R9a, R9b, R9c, R9dWhyAlone, R9dNotBegun, R9dAwaits, R9dRolledBack, R9dNotKnown, R9dNotEnded,
            R9dBetween, R9e, R9eEarlier, R9eEarlierRolledBack, R9f, kRules };
const char* const kRuleNames[] = {"R9 a", "R9 b", "R9 c", "R9 d after c", "R9 d not begun", "R9 d awaits",
                                  "R9 d rolled back", "R9 d not known", "R9 d not ended", "R9 d between requests",
                                  "R9 e", "R9 e earlier execute", "R9 e earlier execute rolled back", "R9 f"};
std::array<int, kRules> g_met{};

std::vector<Line> lines(const Error& err) { return linesOf(err); }

void append(std::vector<Line>& to, const std::vector<Line>& more) { to.insert(to.end(), more.begin(), more.end()); }

std::vector<Line> expectedOf(const Case& c, const LoadRecord& rec) {
  if (c.call == LoadCall::Execute && c.bFailedEarlier) {
    ++g_met[R9a];
    return {{kLoad + " failed in an earlier execute; commit or roll back to end it", 0}};
  }
  std::vector<Line> out;
  if (c.stage == LoadStage::Committed) {
    ++g_met[R9b];
    out.push_back({kLoad + " loaded and committed 10 rows, which stay loaded; the failure that follows did not undo "
                           "them",
                   0});
    append(out, lines(rec.errCause));
    return out;
  }
  // c: the rows an undo left.
  std::vector<Line> left;
  if (rec.undo.left != RowsLeft::None) {
    ++g_met[R9c];
    const std::string sWhose = c.bEarlierLoad ? "An unfinished earlier bulk load of table " + kTable : kLoad;
    const std::string sEmpty = "empty the table before the load is retried";
    switch (rec.undo.left) {
      case RowsLeft::Stay:
        left.push_back({sWhose + " was not undone: 7 rows of it were committed and remain in the table; " + sEmpty, 0});
        break;
      case RowsLeft::DeleteLost:
        left.push_back({sWhose + " may not have been undone: 7 rows of it were committed, and whether the DELETE that "
                                 "was to remove them took effect is not known; " + sEmpty,
                        0});
        break;
      default:
        left.push_back({sWhose + " may not have been undone: 7 rows of it may be committed and remain in the table, "
                                 "as the answer to the commit that ended it was lost; check the table and, if it "
                                 "holds them, " + sEmpty,
                        0});
        break;
    }
  }
  // What failed in the undo, f's line first.
  std::vector<Line> undoLines;
  if (rec.undo.bUnsettled) {
    ++g_met[R9f];
    undoLines.push_back({"Whether the final commit of the bulk load of table " + kTable + " took effect is not known; "
                         "the load was not rolled back",
                         0});
  }
  append(undoLines, lines(rec.undo.err));
  const bool bUndone = rec.undo.bRan && rec.undo.bEnded && left.empty();
  const Line rolledBack{kLoad + " was rolled back", 0};
  // d: no answer says what the request did, or the load stopped between requests.
  std::optional<std::pair<int64_t, std::string>> stop;  // code, WHY
  const auto ended = [](int64_t nCode) -> std::string {
    return nCode == 530   ? "the context associated with this SQL request was canceled by another thread"
           : nCode == 531 ? "the context timeout expired"
                          : "the connection was lost";
  };
  if (!c.bFailedEarlier && c.call != LoadCall::Rollback) {
    switch (c.ending) {
      case Ending::Canceled: stop = {{530, ended(530) + " before the Ostrelda Database answered its END LOADING"}}; break;
      case Ending::TimedOut:
      case Ending::CommitUnanswered:
        stop = {{531, ended(531) + " before the Ostrelda Database answered its END LOADING"}};
        break;
      case Ending::Lost: stop = {{503, ended(503) + " before the Ostrelda Database answered its END LOADING"}}; break;
      case Ending::BeginBeforeCanceled:
        stop = {{530, ended(530) + " before the Ostrelda Database answered its BT before END LOADING"}};
        break;
      case Ending::CommitAfterCanceled:
        stop = {{530, ended(530) + " before the Ostrelda Database answered its commit after END LOADING"}};
        break;
      case Ending::KeptBack:
      case Ending::RestKeptBack:
      case Ending::Between:
        ++g_met[R9dBetween];
        stop = {{530, ended(530)}};
        break;
      default: break;
    }
  }
  if (!stop) {
    if (c.bFailedEarlier) {
      if (bUndone && undoLines.empty()) {
        ++g_met[R9eEarlierRolledBack];
        return {{kLoad + " failed in an earlier execute and was rolled back", 0}};
      }
      ++g_met[R9eEarlier];
      out = left;
      out.push_back({kLoad + " failed in an earlier execute", 0});
    } else {
      ++g_met[R9e];
      out = left;
      append(out, lines(rec.errCause));
    }
    if (bUndone && (c.bFailedEarlier || rec.errCause)) out.push_back(rolledBack);
    append(out, undoLines);
    return out;
  }
  const auto& [nCode, sWhy] = *stop;
  std::string sFirst;
  const bool bNeverCame =
      c.ending != Ending::KeptBack && c.ending != Ending::RestKeptBack && c.ending != Ending::Between;
  if (!left.empty()) {
    ++g_met[R9dWhyAlone];
    sFirst = sWhy + ".";
    sFirst[0] = char(std::toupper(static_cast<unsigned char>(sFirst[0])));
  } else if (c.stage == LoadStage::NotBegun) {
    ++g_met[R9dNotBegun];
    sFirst = kLoad + " did not begin, and none of its rows are in the table: " + sWhy + ".";
  } else if (c.call == LoadCall::Execute && !c.bAutoCommit && !rec.undo.bRan) {
    ++g_met[R9dAwaits];
    sFirst = kLoad + " failed, and none of its rows are in the table: " + sWhy + "; the commit or rollback that ends "
             "the transaction rolls the load back, and until then the load holds the table.";
  } else if (bUndone) {
    ++g_met[R9dRolledBack];
    sFirst = kLoad + " was rolled back, and nothing of it stays in the table: " + sWhy + ".";
  } else if (bNeverCame && c.bEndsLoad && !c.bRolledBack && c.ending != Ending::BeginBeforeCanceled) {
    // (END LOADING, left unsent by its BT, cannot have committed the load.)
    ++g_met[R9dNotKnown];
    sFirst = "Whether the bulk load of table " + kTable + " was committed is not known: " + sWhy +
             ", which may have committed it, and the rollback that followed failed.";
  } else {
    ++g_met[R9dNotEnded];
    sFirst = kLoad + " was not ended, and none of its rows are in the table: " + sWhy +
             ", and the rollback that followed failed, so the load may still hold the table.";
  }
  out = left;
  out.push_back({sFirst, nCode});
  append(out, undoLines);
  return out;
}

// ---- the cases a job makes ----

std::vector<Case> loadCases() {
  std::vector<Case> out;
  const std::array<Ending, 11> aEndings = {Ending::None,     Ending::Refused,  Ending::KeptBack,
                                           Ending::RestKeptBack, Ending::Canceled, Ending::TimedOut,
                                           Ending::Lost,     Ending::CommitUnanswered, Ending::BeginBeforeCanceled,
                                           Ending::CommitAfterCanceled, Ending::Between};
  const std::array<Undo, 9> aUndos = {Undo::None,      Undo::NoneCloseFailed, Undo::Ended,
                                      Undo::EndedThenFailed, Undo::Failed,  Undo::LeftStay,
                                      Undo::LeftDeleteLost,  Undo::LeftCommitLost, Undo::Unsettled};
  for (const LoadCall call : {LoadCall::Execute, LoadCall::Commit, LoadCall::Rollback}) {
    for (const LoadStage stage : {LoadStage::NotBegun, LoadStage::Loading, LoadStage::Committed}) {
      // Only an execute finds the load not begun; a rollback commits nothing.
      if (stage == LoadStage::NotBegun && call != LoadCall::Execute) continue;
      if (stage == LoadStage::Committed && call == LoadCall::Rollback) continue;
      for (const bool bFailedEarlier : {false, true}) {
        if (bFailedEarlier && (stage != LoadStage::Loading || call == LoadCall::Rollback)) continue;
        for (const Ending ending : aEndings) {
          // A rollback asked for and the commit after a failed execute have no failure of their own.
          if ((call == LoadCall::Rollback || bFailedEarlier) && ending != Ending::None) continue;
          const bool bNeverCame = ending == Ending::Canceled || ending == Ending::TimedOut || ending == Ending::Lost ||
                                  ending == Ending::CommitUnanswered || ending == Ending::BeginBeforeCanceled ||
                                  ending == Ending::CommitAfterCanceled;
          for (const bool bEndsLoad : {false, true}) {
            if (bEndsLoad && !bNeverCame) continue;
            for (const bool bRolledBack : {false, true}) {
              if (bRolledBack && (!bNeverCame || ending == Ending::CommitUnanswered ||
                                  ending == Ending::BeginBeforeCanceled || ending == Ending::CommitAfterCanceled)) {
                continue;
              }
              for (const bool bAutoCommit : {true, false}) {
                for (const Undo undo : aUndos) {
                  // No undo runs before the load began (an earlier load's abort may have left rows), nor
                  // after its rows were committed, nor for an execute with auto-commit off that awaits the
                  // commit; every other failure of a loading call is undone (with auto-commit off also a
                  // failure while the load began).
                  const bool bNoUndo = undo == Undo::None || undo == Undo::NoneCloseFailed;
                  const bool bLeft =
                      undo == Undo::LeftStay || undo == Undo::LeftDeleteLost || undo == Undo::LeftCommitLost;
                  if (stage == LoadStage::NotBegun && !bNoUndo && !bLeft) continue;
                  if (stage == LoadStage::Committed && undo != Undo::None) continue;
                  if (stage == LoadStage::Loading && bNoUndo &&
                      (call != LoadCall::Execute || bAutoCommit || undo == Undo::NoneCloseFailed)) {
                    continue;
                  }
                  if (undo == Undo::Unsettled &&
                      (call == LoadCall::Rollback || bFailedEarlier || stage != LoadStage::Loading)) {
                    continue;
                  }
                  if (bFailedEarlier && call == LoadCall::Execute && undo != Undo::None) continue;
                  if (bFailedEarlier && call == LoadCall::Execute && bAutoCommit) continue;
                  for (const bool bEarlierLoad : {false, true}) {
                    // Rows left before the load began are an earlier load's.
                    if (bEarlierLoad && !bLeft) continue;
                    if (!bEarlierLoad && bLeft && stage == LoadStage::NotBegun) continue;
                    out.push_back({call, stage, ending, bEndsLoad, bRolledBack, bAutoCommit, undo, bEarlierLoad,
                                   bFailedEarlier});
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

TEST(LoadReport, EveryCallOfABulkLoadSaysWhatTheRulesOfTheContractSay) {
  const std::vector<Case> cases = loadCases();
  for (const Case& c : cases) {
    const LoadRecord rec = recordOf(c);
    const std::vector<Line> want = expectedOf(c, rec);
    const Error got = reportLoad(rec);
    const std::vector<Line> have = linesOf(got);
    EXPECT_EQ(have, want) << c.describe() << "\nwant:" << describe(want) << "\ngot:" << describe(have) << "\n"
                          << got.text();
    if (!got) continue;
    // Where no answer said what the request did, why it never came is the first line's cause, and the
    // request's own error (which would say that the request may have completed) is not there: R9 d.
    if (rec.failed && answerNeverCame(rec.failed->end) && !c.bFailedEarlier && c.stage != LoadStage::Committed) {
      EXPECT_NE(got.text().find("\nCaused by stand-in: no answer"), std::string::npos) << c.describe() << "\n"
                                                                                      << got.text();
      EXPECT_EQ(got.text().find("stand-in: the"), std::string::npos) << c.describe() << "\n" << got.text();
    }
  }
  EXPECT_GT(cases.size(), 100u);
  RecordProperty("cases", int(cases.size()));
  for (int r = 0; r < kRules; ++r) EXPECT_GT(g_met[size_t(r)], 0) << "no case meets " << kRuleNames[r];
}

// ---- the README's forms ----

// The forms the README's table of a load's first lines quotes (<!-- bulk-load-forms -->, its first column),
// as patterns: T is the table, N a number, "..." any text; a line of rows left in the table stands with "An
// unfinished earlier bulk load of table T" as its subject too.
std::vector<std::pair<std::string, std::string>> readmeForms() {
  std::ifstream in(std::string(OST_DOCS_DIR) + "/../README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string sPage = ss.str();
  const size_t at = sPage.find("<!-- bulk-load-forms -->\n");
  EXPECT_NE(at, std::string::npos) << "the README has no table of a load's first lines";
  if (at == std::string::npos) return {};
  const std::string sTable = sPage.substr(at, sPage.find("\n\n", at) - at);
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream rows(sTable);
  std::string sRow;
  int nRow = 0;
  while (std::getline(rows, sRow)) {
    if (!sRow.starts_with("| ") || ++nRow <= 1) continue;  // the head
    const std::string sCell = sRow.substr(2, sRow.find(" | ") - 2);
    for (size_t i = sCell.find('`'); i != std::string::npos; i = sCell.find('`', i + 1)) {
      const size_t j = sCell.find('`', i + 1);
      std::string sForm = sCell.substr(i + 1, j - i - 1);
      i = j;
      if (sForm == "..." || sForm.starts_with("[Error")) continue;
      std::string sPattern = RE2::QuoteMeta(sForm);
      const auto replace = [&](const std::string& a, const std::string& b) {
        for (size_t k = sPattern.find(a); k != std::string::npos; k = sPattern.find(a, k + b.size())) {
          sPattern.replace(k, a.size(), b);
        }
      };
      replace("table\\ T", "table\\ \"d\"\\.\"t\"");
      replace("\\.\\.\\.", ".+");
      replace("\\ N\\ rows", "\\ \\d+\\ rows");
      if (sForm.find(" undone: N rows") != std::string::npos) replace("The\\ bulk", "(?:The|An\\ unfinished\\ earlier)\\ bulk");
      out.emplace_back(sForm, "^" + sPattern + "$");
    }
  }
  return out;
}

TEST(LoadReport, TheReadmeListsEveryFirstLineOfALoadAndEachIsOneTheReporterGives) {
  const std::vector<std::pair<std::string, std::string>> forms = readmeForms();
  ASSERT_GT(forms.size(), 10u);
  std::vector<int> anMet(forms.size(), 0);
  // The lines of the facts of the cases (the failures, what failed in the undo): not the reporter's.
  std::vector<std::string> asFacts;
  for (const Error& e : {kCheck, kRefused, kUndoFailed, kDropFailed, kCloseFailed, interruption(530), interruption(531),
                         makeLostConnectionError(100, kNoAnswer)}) {
    asFacts.push_back(errorlines::firstLineOf(e).sMessage);
  }
  // What ended the wait, as a sentence after the line of rows left: the README gives an example of it.
  const RE2 reWhy("^(The context associated with this SQL request was canceled by another thread|The context timeout "
                  "expired|The connection was lost)( before the Ostrelda Database answered its .+)?\\.$");
  for (const Case& c : loadCases()) {
    for (const Line& l : linesOf(reportLoad(recordOf(c)))) {
      if (l.sMessage.starts_with("stand-in: ") || std::find(asFacts.begin(), asFacts.end(), l.sMessage) != asFacts.end()) {
        continue;
      }
      bool bListed = false;
      for (size_t i = 0; i < forms.size(); ++i) {
        if (RE2::FullMatch(l.sMessage, forms[i].second)) {
          ++anMet[i];
          bListed = true;
        }
      }
      EXPECT_TRUE(bListed || RE2::FullMatch(l.sMessage, reWhy)) << c.describe() << ": the README lists no form of\n"
                                                                << l.sMessage;
    }
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    EXPECT_GT(anMet[i], 0) << "the reporter never gives the README's form\n" << forms[i].first;
  }
}

}  // namespace
}  // namespace ostrelda::load_report_test
