// The pieces both bulk jobs share: the code table and warning texts, the
// session facts of HELP SESSION, the parameters of bulk sessions and the
// number of data sessions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/bulk/BulkSessions.h"
#include "driver/bulk/BulkWarnings.h"
#include "driver/bulk/SessionFacts.h"
#include "base/CallStack.h"
#include "driver/protocol/Errors.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

// The pairs match each warning code with the error code whose text it must repeat. For every pair,
// the warning must exist and be flagged as a warning, the error must not be flagged, and both
// texts must be equal. Editing one text without the other fails here.
TEST(BulkWarnings, TableTextsAndMirroredWarnings) {
  // Each try-mode warning carries the text of its error.
  const std::pair<int, int> mirrors[] = {{520, 504}, {521, 505}, {522, 506}, {523, 507}, {524, 508},
                                         {525, 509}, {526, 510}, {527, 516}, {534, 532}, {535, 533}};
  for (auto [w, e] : mirrors) {
    // ASSERT ends the test at the first missing warning, so the dereferences on the next lines run
    // only on entries that were found.
    ASSERT_NE(findBulkCode(w), nullptr) << w;
    EXPECT_TRUE(findBulkCode(w)->bWarning) << w;
    EXPECT_FALSE(findBulkCode(e)->bWarning) << e;
    EXPECT_EQ(bulkCodeText(w), bulkCodeText(e)) << w;
  }
  // 511 and 518 are warnings without a mirrored error in the list above.
  EXPECT_TRUE(findBulkCode(511)->bWarning);
  EXPECT_TRUE(findBulkCode(518)->bWarning);
  // An unknown code gives a null entry and an empty text, not an error.
  EXPECT_EQ(findBulkCode(999), nullptr);
  EXPECT_EQ(bulkCodeText(999), "");
  // Code 569 has a text that depends on the job: bulkCodeText takes an optional BulkJob, and the
  // load and export texts must differ.
  EXPECT_NE(bulkCodeText(569, BulkJob::Load), bulkCodeText(569, BulkJob::Export));
  // bulkMessage fills the code's text with its arguments in order: 5 is the requested count, 3 is
  // the granted count, then comes the statement.
  EXPECT_EQ(bulkMessage(BulkJob::Export, 569, 5, 3, "BEGIN BRIMDRAIN"),
            "Requested SESSIONS=5 was overridden by a Workload Management rule as a session count of 3 for "
            "statement BEGIN BRIMDRAIN");
  // The load text of 533 takes the type name, the type number, the column, then database and
  // table, which the text joins with a dot as d.t.
  EXPECT_EQ(bulkMessage(BulkJob::Load, 533, "CLOB", 416, 2, "d", "t"),
            "Cannot BrimDrain because a data type of CLOB (416) in column 2 of the selected table d.t is not "
            "supported");
}

TEST(BulkWarnings, ArgumentsAreNeverReadAsFormats) {
  // Arguments go in as they are; missing ones leave the marker, extra ones are dropped.
  EXPECT_EQ(fillBulkText("a %v b %v", {"%v{}", "x"}), "a %v{} b x");
  EXPECT_EQ(fillBulkText("a %v b %v", {"1"}), "a 1 b %v");
  EXPECT_EQ(fillBulkText("none", {"1", "2"}), "none");
  // A % that is not followed by v stays as text, even with no arguments.
  EXPECT_EQ(fillBulkText("100%", {}), "100%");
}

// makeBulkWarning builds the whole message: a bracketed head with version, session number, driver
// name and code, then the code's text, then a call stack that starts with a line break and " at ".
TEST(BulkWarnings, WarningTextHeadStackAndCause) {
  ConParams params;
  ostreldaConnection con(std::move(params));
  // The session number is set through the test access hook so that the head shows a known value.
  ConnectionTestAccess::sessionNumber(con) = 4711;
  const std::string s = makeBulkWarning(con, BulkJob::Export, 511, 10, 4, "SELECT 1");
  const std::string sHead = "[Version " + getVersionNumber() +
                            "] [Session 4711] [Ostrelda SQL Driver] [Warning 511] Requested SESSIONS=10 was "
                            "overridden by the Ostrelda Database AMP limit as a session count of 4 for statement "
                            "SELECT 1";
  // ASSERT here keeps the substr on the next line from starting past the end of a shorter string.
  ASSERT_EQ(s.substr(0, sHead.size()), sHead);
  EXPECT_EQ(s.substr(sHead.size(), 5), "\n at ");
  // With no cause given, the warning has no Caused by part.
  EXPECT_EQ(s.find("Caused by"), std::string::npos);
  // The text may hold no more line breaks than kMaxCallFrames, which bounds the stack part of the
  // message.
  size_t nLines = 0;
  for (char c : s) nLines += c == '\n';
  EXPECT_LE(nLines, kMaxCallFrames);
  // makeDriverWarningCode puts its cause last, after a line break and "Caused by ". The 20 is the
  // length of "\nCaused by the cause": 1 + 10 + 9.
  const std::string sCaused = makeDriverWarningCode(con, "the cause", 518, "m");
  EXPECT_EQ(sCaused.substr(sCaused.size() - 20), "\nCaused by the cause");
  // makeBulkError yields an Error rather than a string. Its text carries the same bracketed head
  // with [Error 514], and getErrorCode reads the code back from it.
  const Error err = makeBulkError(con, BulkJob::Load, 514, 2, 3);
  EXPECT_NE(err.text().find("[Session 4711] [Ostrelda SQL Driver] [Error 514] Actual bound parameter count 2 "
                            "differs from expected bound parameter count 3"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(getErrorCode(err), 514);
}

// Builds a HELP SESSION row of n empty texts, so each test sets only the columns it probes. The
// size n decides whether a column index exists at all.
std::vector<sql::Value> helpRow(size_t n) { return std::vector<sql::Value>(n, sql::Value(std::string())); }

// The query band is read from column 43. The result holds three texts: the transaction part first,
// the session part second, and a third that stays empty for every input here.
TEST(SessionFacts, QueryBandParts) {
  struct Case {
    std::string sBand;
    std::string sTxn, sSession;
  };
  const Case cases[] = {
      {"=S> a=1; b=2;  ", "", "a=1; b=2;"},
      {"=S> s=1; =T> t=2;", "t=2;", "s=1;"},
      {"=T>  t=2;  =S> s=1;", "t=2;", "s=1;"},
      {"lead =T> t=2;", "t=2;", ""},
      {"a=1; b=2;", "", ""},
      {"", "", ""},
      {"=S> ", "", ""},
  };
  // The cases show the parse. =S> and =T> start the session and transaction parts, in either
  // order, and each part runs to the next marker or to the end. Outer blanks are trimmed, text
  // before the first marker is dropped, and a band with no marker gives nothing.
  for (const Case& c : cases) {
    std::vector<sql::Value> row = helpRow(125);
    row[43] = sql::Value(c.sBand);
    const auto band = getQueryBandFromHelpSessionResult(row);
    EXPECT_EQ(band[0], c.sTxn) << c.sBand;
    EXPECT_EQ(band[1], c.sSession) << c.sBand;
    EXPECT_EQ(band[2], "") << c.sBand;
  }
  // A short row or a band that is no text reads as empty.
  std::vector<sql::Value> shortRow = helpRow(43);
  // 43 columns leave index 43 out of range, and the result is empty rather than an error.
  EXPECT_EQ(getQueryBandFromHelpSessionResult(shortRow)[1], "");
  std::vector<sql::Value> row = helpRow(44);
  // An integer in the band column is not text, so it also reads as empty.
  row[43] = sql::Value(int32_t(5));
  EXPECT_EQ(getQueryBandFromHelpSessionResult(row)[1], "");
}

// Column 124 holds the Unicode pass-through flag. The cases give true for "S" and for " s "
// (trimmed, either case), and false for "N", for the longer "SS" and for a value that is not text.
TEST(SessionFacts, UnicodePassThroughAndDefaultDatabase) {
  const std::pair<std::optional<std::string>, bool> flags[] = {
      {" s ", true}, {"S", true}, {"N", false}, {"SS", false}, {std::nullopt, false}};
  for (const auto& [v, b] : flags) {
    std::vector<sql::Value> row = helpRow(125);
    if (v) row[124] = sql::Value(*v);
    else row[124] = sql::Value(int32_t(1));
    EXPECT_EQ(getUnicodePassThroughFromHelpSessionResult(row), b) << v.value_or("(int)");
  }
  // With only 124 columns the flag column is missing, and the answer is false.
  std::vector<sql::Value> row124 = helpRow(124);
  EXPECT_FALSE(getUnicodePassThroughFromHelpSessionResult(row124));

  // Column 74 wins once it holds text; while it is still the empty text, the answer falls back to
  // column 4, here "cur".
  std::vector<sql::Value> row = helpRow(125);
  row[4] = sql::Value(std::string("cur"));
  EXPECT_EQ(getDefaultDatabaseFromHelpSessionResult(row), "cur");
  row[74] = sql::Value(std::string("def"));
  EXPECT_EQ(getDefaultDatabaseFromHelpSessionResult(row), "def");
  // A row of five columns lacks column 74 and falls back to column 4. A row of four lacks both and
  // gives empty text.
  std::vector<sql::Value> shortRow = helpRow(5);
  shortRow[4] = sql::Value(std::string("cur"));
  EXPECT_EQ(getDefaultDatabaseFromHelpSessionResult(shortRow), "cur");
  EXPECT_EQ(getDefaultDatabaseFromHelpSessionResult(helpRow(4)), "");
  // quoteIdentifier wraps the name in double quotes and doubles each inner double quote, so a"b
  // becomes "a""b".
  EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
  // The band's apostrophes are doubled inside the SET QUERY_BAND literal, so k='v'; becomes
  // k=''v'';, and the request starts with the escape prefix shown.
  EXPECT_EQ(setQueryBandUpdateRequest("k='v';"), "{fn ostrelda_rpo(E)}SET QUERY_BAND='k=''v'';' UPDATE FOR SESSION");
}

TEST(BulkSessions, ParametersOfEachRole) {
  // The password holds an apostrophe and a double quote, to check that it reaches every derived
  // parameter set unchanged.
  Result<ConParams> app = ParseConParams(
      R"({"host":"db.example","user":"xyz","password":"pw'\"","dbs_port":"2025","tmode":"ANSI","sessions":"3",)"
      R"("partition":"DBC/SQL","logon_sequence_number":"0"})");
  ASSERT_TRUE(app) << app.error().text();
  // The control session keeps host, port, user, password and partition from the application's
  // parameters, but its tmode becomes OSTV and its connect function 1.
  Result<ConParams> control = bulkSessionParams(*app, controlSessionOverrides());
  ASSERT_TRUE(control) << control.error().text();
  EXPECT_EQ(control->M_sTMode, "OSTV");
  EXPECT_EQ(control->M_uConnectFunction, 1);
  EXPECT_EQ(control->M_sPartition, "DBC/SQL");
  EXPECT_EQ(control->M_sHostName, "db.example");
  EXPECT_EQ(control->M_uDbsPort, 2025u);
  EXPECT_EQ(control->M_sUserName, "xyz");
  EXPECT_EQ(control->M_sPassword.view(), "pw'\"");

  // An extra SQL session also gets tmode OSTV, but connect function 2 and the logon sequence
  // number it is given, here 77, in place of the application's "0".
  Result<ConParams> extra = bulkSessionParams(*app, extraSqlSessionOverrides(77));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->M_sTMode, "OSTV");
  EXPECT_EQ(extra->M_uConnectFunction, 2);
  EXPECT_EQ(extra->M_uLogonSequenceNumber, 77u);

  // Both data partitions get the partition given, connect function 2, and a sequence number of
  // 4000000000, which is above INT32_MAX and must survive as unsigned. tmode and sessions are not
  // copied from the application's ANSI and 3: they come back as DEFAULT and 0.
  for (std::string_view sPartition : {kPartitionBrimFill, kPartitionExport}) {
    Result<ConParams> data = bulkSessionParams(*app, dataSessionOverrides(sPartition, 4000000000u));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->M_sPartition, sPartition);
    EXPECT_EQ(data->M_uConnectFunction, 2);
    EXPECT_EQ(data->M_uLogonSequenceNumber, 4000000000u);
    EXPECT_EQ(data->M_sTMode, "DEFAULT");  // not inherited
    EXPECT_EQ(data->M_uSessions, 0u);
  }
}

TEST(BulkSessions, SessionCountRules) {
  struct Case {
    uint32_t uRequested, uAMP;
    std::optional<uint32_t> uGranted;
    uint32_t uCount;
    int nWarning;
  };
  // The traced rules are as follows. With no grant and a request of 0, the count is the AMP count
  // capped at 8 (4 gives 4, 20 gives 8). A request above the AMP count falls to it with 511 (30
  // and 20 give 20). A request within it is kept (3 and 4 give 3). With a grant and a request of
  // 0, the grant is taken. A request above the grant falls to it with 569 (10 and 6 give 6), and a
  // grant of 0 falls back to the AMPs.
  const Case cases[] = {
      {0, 4, std::nullopt, 4, 0},    {0, 20, std::nullopt, 8, 0},   {30, 20, std::nullopt, 20, 511},
      {10, 4, std::nullopt, 4, 511}, {4, 4, std::nullopt, 4, 0},    {3, 4, std::nullopt, 3, 0},
      {0, 4, 6u, 6, 0},              {10, 4, 6u, 6, 569},           {4, 4, 6u, 4, 0},
      {0, 20, 3u, 3, 0},             {5, 20, 3u, 3, 569},           {0, 4, 0u, 4, 0},
      // Unbounded grants are capped.
      {0, 4, 0xFFFFFFFFu, kMaxBulkDataSessions, 0},
      {5000, 4, 0x80000000u, kMaxBulkDataSessions, 569},
      // No AMPs and no grant: nothing to open, which the job refuses.
      {0, 0, std::nullopt, 0, 0},    {2, 0, std::nullopt, 0, 511},
  };
  for (const Case& c : cases) {
    // The count is checked against each case's expected value, and the warning code against 0 when
    // no warning is due.
    const SessionCountDecision d = decideSessionCount(c.uRequested, c.uAMP, c.uGranted);
    EXPECT_EQ(d.uCount, c.uCount) << c.uRequested << " " << c.uAMP << " " << c.uGranted.value_or(999);
    EXPECT_EQ(d.nWarningCode, c.nWarning) << c.uRequested << " " << c.uAMP;
  }
  ConParams params;
  ostreldaConnection con(std::move(params));
  // zeroSessionsError is the error a job raises when the decision gives 0 sessions. Its export
  // text names BrimDrain.
  const std::string s = zeroSessionsError(con, BulkJob::Export).text();
  EXPECT_NE(s.find("Cannot BrimDrain because the session count is 0"), std::string::npos) << s;
}

TEST(BulkSessions, WorkloadAnswerForms) {
  // The answer is read by column name: a Verdict text and a 32-bit Sessions count.
  const std::vector<std::string> names = {"Verdict", "Sessions"};
  struct Case {
    std::vector<std::string> asNames;
    std::vector<sql::Value> row;
    std::optional<uint32_t> uCount;
    bool bDeclined;
  };
  std::vector<Case> cases;
  cases.push_back({names, {sql::Value("y "), sql::Value(int32_t(3))}, 3u, false});
  // -1 comes back as 0xFFFFFFFF, the same 32 bits read as unsigned. decideSessionCount then caps
  // such a grant at kMaxBulkDataSessions.
  cases.push_back({names, {sql::Value("Y"), sql::Value(int32_t(-1))}, 0xFFFFFFFFu, false});
  cases.push_back({names, {sql::Value("N"), sql::Value(int32_t(3))}, std::nullopt, true});
  cases.push_back({names, {sql::Value("Y"), sql::Value(int32_t(0))}, std::nullopt, false});
  cases.push_back({names, {sql::Value("Y"), sql::Value(int64_t(3))}, std::nullopt, false});
  cases.push_back({names, {sql::Value(int32_t(1)), sql::Value(int32_t(3))}, std::nullopt, false});
  cases.push_back({{"Verdict", ""}, {sql::Value("Y"), sql::Value(int32_t(3))}, std::nullopt, false});
  cases.push_back({{"Verdict"}, {sql::Value("Y")}, std::nullopt, false});
  cases.push_back({names, {}, std::nullopt, false});
  // The verdict "y " counts as yes after trimming, and N marks the answer as declined. A zero
  // count, a 64-bit count, a verdict that is not text, a missing or unnamed Sessions column, or an
  // empty row each give no count and no decline.
  for (size_t i = 0; i < cases.size(); ++i) {
    const WorkloadAnswer a = parseCheckWorkloadAnswer(cases[i].asNames, cases[i].row);
    EXPECT_EQ(a.uCount, cases[i].uCount) << i;
    EXPECT_EQ(a.bDeclined, cases[i].bDeclined) << i;
  }
  // With false, the same request is preceded by the failfast escape.
  EXPECT_EQ(checkWorkloadEndRequest(true), "{fn ostrelda_values_off}CHECK WORKLOAD END");
  EXPECT_EQ(checkWorkloadEndRequest(false), "{fn ostrelda_failfast}{fn ostrelda_values_off}CHECK WORKLOAD END");
}

}  // namespace
}  // namespace ostrelda
