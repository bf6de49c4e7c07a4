// The transaction's fate after a piece of a request, over every outcome and
// every combination of the facts its answers gave: a table of rules, each
// written from the comment of transactionFateAfter, of which exactly one
// holds for each case.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/session/RequestOutcome.h"

namespace ostrelda {
namespace {

using O = RequestOutcome;
using F = TransactionFate;

// A fact a rule asks for: Y (true), N (false), or _ (either).
enum Is : uint8_t { N, Y, _ };

bool holds(Is is, bool b) { return is == _ || (is == Y) == b; }

struct Rule {
  std::vector<O> outcomes;
  Is openBefore, opensOwn, failed, openAfter, sessionUp, commits;
  F fate;
  const char* sWhy;
};

const std::vector<O> kAnswers = {O::Answered, O::AnsweredAcrossAbort};

// open before, opens its own (ANSI mode), failed, open after, session up, the piece commits the open
// transaction (the commit after a request).
const std::vector<Rule> kRules = {
    // An answer of the request (also one that crossed the Abort) leaves the work where its transaction bit
    // says ...
    {kAnswers, _, _, N, N, _, _, F::Closed, "answered, the bit says closed: committed, or nothing to keep"},
    {kAnswers, N, _, Y, N, _, _, F::Closed, "a failure with no transaction open before: nothing held"},
    {kAnswers, _, _, _, Y, Y, _, F::Open, "answered, the bit says open: the work waits in it"},
    // ... a failure that closed the transaction open before rolled it back;
    {kAnswers, Y, _, Y, N, _, _, F::RolledBack, "a failure closed the transaction open before"},
    // the Abort's answer rolled back the transaction it reports closed;
    {{O::Aborted}, _, _, _, N, _, _, F::RolledBack, "the Abort's answer reports the transaction closed"},
    {{O::Aborted}, _, _, _, Y, Y, _, F::Open, "the Abort's answer reports it open: the work waits in it"},
    // a piece never sent changed nothing;
    {{O::NotSent}, N, _, _, _, _, _, F::Closed, "never sent, nothing open"},
    {{O::NotSent}, Y, _, _, _, Y, _, F::Open, "never sent, the transaction open before stays"},
    // without an answer, the work joined the transaction open before (or one the database opens for it)
    // unless the request commits by itself;
    {{O::NotKnown}, N, N, _, _, _, _, F::Closed, "not known, in a request that commits by itself"},
    {{O::NotKnown}, Y, _, _, _, Y, N, F::Open, "not known, in the transaction open before"},
    {{O::NotKnown}, N, Y, _, _, Y, _, F::Open, "not known, in the transaction the database opens"},
    // a session that ended takes an open transaction, and what the piece left in it, with it.
    {kAnswers, _, _, _, Y, N, _, F::RolledBack, "answered into an open transaction, then the session ended"},
    {{O::Aborted}, _, _, _, Y, N, _, F::RolledBack, "the Abort left it open, then the session ended"},
    {{O::NotSent}, Y, _, _, _, N, _, F::RolledBack, "never sent, and the session took the open transaction"},
    {{O::NotKnown}, Y, _, _, _, N, N, F::RolledBack, "not known, and the session took the transaction before"},
    {{O::NotKnown}, N, Y, _, _, N, _, F::RolledBack, "not known, and the session took the database's one"},
    // a commit of the open transaction without an answer may have committed it or not.
    {{O::NotKnown}, Y, _, _, _, _, Y, F::CommitNotKnown, "the commit's answer never came"},
};

std::string describe(O o, const TransactionFacts& f) {
  return std::string(outcomeName(o)) + (f.bOpenBefore ? ", open before" : "") + (f.bOpensOwn ? ", opens own" : "") +
         (f.bFailed ? ", failed" : "") + (f.bOpenAfter ? ", open after" : "") +
         (f.bSessionUp ? ", session up" : ", session ended") + (f.bCommits ? ", commits" : "");
}

TEST(TransactionFate, EveryOutcomeAndEveryFactFollowOneRuleOfItsComment) {
  const std::array<O, 5> aOutcomes = {O::NotSent, O::Answered, O::AnsweredAcrossAbort, O::Aborted, O::NotKnown};
  // How many cases each rule matched: a rule no case matches is dead, or the cases miss what it is for.
  std::vector<int> anMatched(kRules.size(), 0);
  for (O o : aOutcomes) {
    for (int bits = 0; bits < 64; ++bits) {
      const TransactionFacts f{(bits & 1) != 0, (bits & 2) != 0,  (bits & 4) != 0,
                               (bits & 8) != 0, (bits & 16) != 0, (bits & 32) != 0};
      std::optional<Rule> match;
      int nMatches = 0;
      for (size_t i = 0; i < kRules.size(); ++i) {
        const Rule& r = kRules[i];
        bool bOutcome = false;
        for (O ro : r.outcomes) bOutcome |= ro == o;
        if (bOutcome && holds(r.openBefore, f.bOpenBefore) && holds(r.opensOwn, f.bOpensOwn) &&
            holds(r.failed, f.bFailed) && holds(r.openAfter, f.bOpenAfter) && holds(r.sessionUp, f.bSessionUp) &&
            holds(r.commits, f.bCommits)) {
          match = r;
          ++nMatches;
          ++anMatched[i];
        }
      }
      ASSERT_EQ(nMatches, 1) << describe(o, f);
      EXPECT_EQ(transactionFateAfter(o, f), match->fate)
          << describe(o, f) << ": " << match->sWhy << "; got " << transactionFateName(transactionFateAfter(o, f));
    }
  }
  for (size_t i = 0; i < kRules.size(); ++i) EXPECT_GT(anMatched[i], 0) << "no case matches: " << kRules[i].sWhy;
  // Only a commit whose answer never came leaves the commit not known.
  static_assert(transactionFateAfter(O::NotKnown, {true, false, false, true, false}) != F::CommitNotKnown);
}

}  // namespace
}  // namespace ostrelda
