// The life of one request against a scripted server: the Start message, the
// first response, statement errors, the commit after a request, Continue and
// Cancel, and the Options parcel for the server's feature combinations.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/protocol/CodeTables.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaStatement.h"
#include "tests/request/BindFixture.h"
#include "tests/session/conn/ConnFixtures.h"
#include "tests/request/RowsTestAccess.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

using conntest::errorParcel;
using conntest::makeConnection;
using conntest::PeerSocket;
using conntest::responseMessage;
using conntest::ScriptedPeer;
using conntest::successParcel;
using conntest::unwrap;

// Escape patterns, the rows-handle map and the rows factory, before any test.
class RequestStartup : public ::testing::Environment {
 public:
  void SetUp() override { startupRequestExecution(); }
};
const ::testing::Environment* const g_pStartup = ::testing::AddGlobalTestEnvironment(new RequestStartup);

Bytes parcel(uint16_t uFlavor) { return unwrap(makeParcel(uFlavor, {})); }

// Rows of one VARCHAR(40) column: its description, a record's body (the
// length declared, nDeclared, is the whole row's in the first part of a
// multipart row), and a record.
Bytes varcharDataInfo() { return unwrap(makeParcel(PCLDATAINFO, {Bytes{0, 1, 0x01, 0xC1, 0, 40}})); }
Bytes varcharBody(std::string_view s, size_t nDeclared) {
  Bytes b{0x00, uint8_t(nDeclared >> 8), uint8_t(nDeclared)};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes varcharRecord(std::string_view s) { return unwrap(makeParcel(PCLRECORD, {varcharBody(s, s.size())})); }

// The cooked flavors of a received message's parcels.
std::vector<uint16_t> flavorsOf(ByteView abyMessage) {
  std::vector<uint16_t> out;
  Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(abyMessage);
  if (!parcels) return out;
  for (ByteView p : *parcels) out.push_back(cookedParcelFlavor(p));
  return out;
}

std::string indicReqText(ByteView abyMessage) {
  Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(abyMessage);
  if (!parcels) return {};
  for (ByteView p : *parcels) {
    if (cookedParcelFlavor(p) == PCLINDICREQ) return std::string(asText(constrainedParcelBody(p)));
  }
  return {};
}

// A server that answers each request with the next scripted response (or
// closes when none is left) and records what it received. Header byte 5
// bit 0 of an answer is the transaction flag.
struct Script {
  std::vector<Bytes> answers;
  std::vector<Bytes> received;
};

ScriptedPeer::Script serve(Script& script) {
  return [&script](PeerSocket& s) {
    for (size_t i = 0;; ++i) {
      std::optional<Bytes> m = s.readMessage();
      if (!m) return;
      script.received.push_back(*m);
      if (i >= script.answers.size()) return;
      s.sendMessage(script.answers[i]);
    }
  };
}

Bytes answer(std::initializer_list<ByteView> parcels, uint8_t byTransaction = 0, uint32_t uRequest = 5) {
  return responseMessage(kMessageKindStart, parcels, uRequest, byTransaction);
}

struct Session {
  explicit Session(Script& script, uint64_t uLog = 0) : peer(false, serve(script)) {
    con = makeConnection(peer.connect(false), uLog);
    ConnectionTestAccess::loggedOn(*con) = true;  // the transaction flag is kept from logged-on responses
  }
  ~Session() {
    con.reset();
    peer.join();
  }
  Result<std::shared_ptr<OstreldaRows>> run(std::string sText, bool bResultSetExpected = true,
                                            std::vector<sql::Value> aValues = {}) {
    ostreldaStatement stmt(con.get(), std::move(sText));
    return newOstreldaRows(stmt, nullptr, std::move(aValues), bResultSetExpected);
  }
  ScriptedPeer peer;
  std::unique_ptr<ostreldaConnection> con;
};

TEST(Rows, StatementWithoutRowsGivesItsActivityAndNeedsNoCancel) {
  Script script;
  script.answers = {answer({successParcel(1, 3, 0, "", 19), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})};
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("{fn ostrelda_rows_handle(71)}UPDATE t SET a = 1");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    OstreldaRows& r = **rows;
    EXPECT_EQ(RowsAccess::activityCount(r), 3u);
    EXPECT_EQ(r.ActivityCount().uActivityType, 19);
    EXPECT_EQ(r.ActivityCount().sActivityName, activityType(19));
    EXPECT_EQ(RowsAccess::requestNumber(r), 5u);
    EXPECT_TRUE(RowsAccess::freedSpool(r));
    EXPECT_TRUE(rowsHandleTaken(71));
    EXPECT_TRUE(r.HasNextResultSet());  // on the end of the statement, the end of the request follows
    EXPECT_TRUE(sql::IsEndOfData(r.NextResultSet()));
    EXPECT_FALSE(r.Close());
    EXPECT_TRUE(r.IsClosed());
    EXPECT_FALSE(rowsHandleTaken(71));
    EXPECT_FALSE(r.Close());
  }
  // One Start message, nothing after it: no Cancel for a finished response.
  ASSERT_EQ(script.received.size(), 1u);
  const Bytes& m = script.received[0];
  EXPECT_EQ(m[2], kMessageKindStart);
  EXPECT_EQ(flavorsOf(m), (std::vector<uint16_t>{PCLOPTIONS, PCLINDICREQ, PCLBIGRESP}));
  EXPECT_EQ(indicReqText(m), "UPDATE t SET a = 1");
}

TEST(Rows, TwoStatementBundlesAndACancelForAnUnfinishedResponse) {
  Script script;
  // The response stops after the first bundle: the rest is asked for with Continue.
  script.answers = {answer({successParcel(1, 2, 0, "", 19), parcel(PCLENDSTATEMENT)}),
                    answer({successParcel(2, 4, 0, "", 20), parcel(PCLENDSTATEMENT), successParcel(3, 1, 0, "", 19),
                            parcel(PCLENDSTATEMENT)}),
                    answer({successParcel(0, 0, 0, "")}, 0, 0)};
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("UPDATE t SET a = 1; DELETE FROM t; UPDATE t SET a = 2");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    OstreldaRows& r = **rows;
    EXPECT_FALSE(RowsAccess::freedSpool(r));
    EXPECT_EQ(RowsAccess::activityCount(r), 2u);
    ASSERT_TRUE(r.HasNextResultSet());
    ASSERT_FALSE(r.NextResultSet());
    EXPECT_EQ(RowsAccess::statementNumber(r), 2u);
    EXPECT_EQ(RowsAccess::activityCount(r), 4u);
    ASSERT_FALSE(r.NextResultSet());
    EXPECT_EQ(RowsAccess::statementNumber(r), 3u);
    EXPECT_EQ(RowsAccess::activityType(r), 19);
    EXPECT_FALSE(r.Close());
    EXPECT_FALSE(r.Close());
  }
  ASSERT_EQ(script.received.size(), 3u);
  // Continue: the request's number and the response-size parcel.
  EXPECT_EQ(script.received[1][2], kMessageKindContinue);
  EXPECT_EQ(MessageRequestNumber(script.received[1]), 5u);
  EXPECT_EQ(flavorsOf(script.received[1]), std::vector<uint16_t>{PCLBIGRESP});
  // Cancel, once.
  EXPECT_EQ(script.received[2][2], kMessageKindContinue);
  EXPECT_EQ(MessageRequestNumber(script.received[2]), 5u);
  EXPECT_EQ(flavorsOf(script.received[2]), std::vector<uint16_t>{PCLCANCEL});
}

// A result set of one VARCHAR column whose rows come one per message. Each
// row's bytes are read after the cursor has already fetched the next
// message; the storage of a message is received into again only once no row
// points into it, so every row keeps its own bytes.
TEST(Rows, RowBytesOutliveTheNextMessageWhileStorageIsReused) {
  const auto record = varcharRecord;
  const Bytes dataInfo = varcharDataInfo();
  Script script;
  script.answers = {answer({successParcel(1, 4, 0, "", 1), dataInfo, record("row one")}),
                    answer({record("row two")}), answer({record("row 3rd")}),
                    answer({record("row four"), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})};
  Session s(script);
  Result<std::shared_ptr<OstreldaRows>> rows = s.run("SELECT v FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  OstreldaRows& r = **rows;
  // The storage of the message each row came from (the step that took a
  // message's last row asks for the next message only at the next step).
  std::vector<const uint8_t*> apStorage;
  for (std::string_view sWant : {"row one", "row two", "row 3rd", "row four"}) {
    const DecodePlan* pPlan = nullptr;
    std::span<const uint8_t> abyRow;
    ASSERT_FALSE(r.nextRecord(pPlan, abyRow)) << sWant;
    ASSERT_GE(abyRow.size(), 3u);
    EXPECT_EQ(asText(abyRow.subspan(3)), sWant);
    if (RowsAccess::currentMessage(r)) apStorage.push_back(RowsAccess::currentMessage(r)->data());
  }
  const DecodePlan* pPlan = nullptr;
  std::span<const uint8_t> abyRow;
  EXPECT_TRUE(sql::IsEndOfData(r.nextRecord(pPlan, abyRow)));
  // The third message went into the first one's storage (which is larger),
  // not into the second's, which the second row still pointed into.
  ASSERT_GE(apStorage.size(), 4u);
  EXPECT_NE(apStorage[1], apStorage[0]);
  EXPECT_EQ(apStorage[2], apStorage[0]);
  EXPECT_FALSE(r.Close());
}

// Rows taken ahead from the held message and given back, and rows written
// ahead from them: whatever was taken, written ahead, handed out and given
// back, the rows read next are those a plain walk reads next, and the row
// state is that of the last row kept. One VARCHAR column; the first
// message holds rows 00 to 03, a multipart row ("long row" in two
// PCLMULTIPARTRECORD parcels and their end), rows 05 and 06; the second rows
// 07 and 08. A take stops before any parcel that is not a record and before
// the last parcel of the message.
TEST(Rows, HeldRecordsGivenBackAreReadAgainInOrder) {
  const auto body = varcharBody;
  const auto record = varcharRecord;
  Bytes abyFirst;
  for (std::string_view s : {"row 00", "row 01", "row 02", "row 03"}) {
    const Bytes p = record(s);
    abyFirst.insert(abyFirst.end(), p.begin(), p.end());
  }
  for (const Bytes& p : {unwrap(makeParcel(PCLMULTIPARTRECORD, {body("long", 8)})),
                         unwrap(makeParcel(PCLMULTIPARTRECORD, {Bytes{' ', 'r', 'o', 'w'}})),
                         parcel(PCLENDMULTIPARTRECORD), record("row 05"), record("row 06")}) {
    abyFirst.insert(abyFirst.end(), p.begin(), p.end());
  }
  const Bytes dataInfo = varcharDataInfo();
  const std::vector<std::string> asAll = {"row 00", "row 01", "row 02", "row 03", "long row",
                                          "row 05", "row 06", "row 07", "row 08"};
  // N: nextRecord gives want[0]; T n: takeHeldRecords of up to n rows gives
  // want; G n: giveBackHeldRecords(n) leaves want[0] as the row held; K n:
  // takeHeldRecords of up to 8 rows gives want, and the first n are kept
  // as rows written ahead (their text as their bytes); H: the next row
  // written ahead is want[0], handed out; S: HasNextResultSet, which leaves
  // want[0] as the row held. Each step leaves the last row named as the row
  // held; then the rows from iRest on of asAll come, and the end of the data.
  struct Op {
    char cKind;
    size_t n;
    std::vector<std::string> want;
  };
  const struct {
    const char* pcName;
    std::vector<Op> ops;
    size_t iRest;
  } cases[] = {
      {"take stops before the multipart row; keep one", {{'T', 8, {"row 01", "row 02", "row 03"}}, {'G', 1, {"row 01"}}}, 2},
      {"keep two, then one", {{'T', 8, {"row 01", "row 02", "row 03"}}, {'G', 2, {"row 02"}}, {'G', 1, {"row 01"}}}, 2},
      {"keep all: nothing changes", {{'T', 8, {"row 01", "row 02", "row 03"}}, {'G', 3, {"row 03"}}}, 4},
      {"keep none", {{'T', 8, {"row 01", "row 02", "row 03"}}, {'G', 0, {"row 00"}}}, 1},
      {"a second take after a give-back",
       {{'T', 2, {"row 01", "row 02"}}, {'G', 1, {"row 01"}}, {'T', 8, {"row 02", "row 03"}}, {'G', 0, {"row 01"}}},
       2},
      {"the last record of a message is left to the walk; after Continue the take stops at the statement's end",
       {{'N', 0, {"row 01"}}, {'N', 0, {"row 02"}}, {'N', 0, {"row 03"}}, {'N', 0, {"long row"}},
        {'N', 0, {"row 05"}}, {'T', 8, {}}, {'N', 0, {"row 06"}}, {'N', 0, {"row 07"}}, {'T', 8, {"row 08"}},
        {'G', 0, {"row 07"}}},
       8},
      {"a give-back after the rows moved on does nothing",
       {{'T', 8, {"row 01", "row 02", "row 03"}}, {'N', 0, {"long row"}}, {'G', 1, {"long row"}}}, 5},
      {"written ahead, one handed out: the walk gives the others back",
       {{'K', 3, {"row 01", "row 02", "row 03"}}, {'H', 0, {"row 01"}}}, 2},
      {"written ahead, all handed out: the walk goes on after them",
       {{'K', 3, {"row 01", "row 02", "row 03"}}, {'H', 0, {"row 01"}}, {'H', 0, {"row 02"}}, {'H', 0, {"row 03"}}},
       4},
      {"fewer written than taken: the others go back at once",
       {{'K', 1, {"row 01", "row 02", "row 03"}}, {'H', 0, {"row 01"}}}, 2},
      {"none handed out: all go back",
       {{'K', 3, {"row 01", "row 02", "row 03"}}}, 1},
      {"the test for a next result set gives them back",
       {{'K', 3, {"row 01", "row 02", "row 03"}}, {'H', 0, {"row 01"}}, {'S', 0, {"row 01"}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    Script script;
    script.answers = {answer({successParcel(1, 9, 0, "", 1), dataInfo, abyFirst}),
                      answer({record("row 07"), record("row 08"), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)})};
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("SELECT v FROM t");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    OstreldaRows& r = **rows;
    const auto text = [](std::span<const uint8_t> aby) { return std::string(asText(aby.subspan(3))); };
    const DecodePlan* pPlan = nullptr;
    std::span<const uint8_t> abyRow;
    ASSERT_FALSE(r.nextRecord(pPlan, abyRow));
    ASSERT_EQ(text(abyRow), "row 00");
    std::string sHeld = "row 00";
    for (const Op& op : c.ops) {
      SCOPED_TRACE(std::string(1, op.cKind) + std::to_string(op.n));
      if (op.cKind == 'N') {
        ASSERT_FALSE(r.nextRecord(pPlan, abyRow));
        EXPECT_EQ(text(abyRow), op.want[0]);
        sHeld = op.want[0];
      } else if (op.cKind == 'T') {
        std::vector<ByteView> aTaken(op.n);
        const DecodePlan* pTakenPlan = nullptr;
        const size_t nTaken = r.takeHeldRecords(aTaken, pTakenPlan);
        std::vector<std::string> asTaken;
        for (size_t i = 0; i < nTaken; ++i) asTaken.push_back(text(aTaken[i]));
        EXPECT_EQ(asTaken, op.want);
        if (nTaken != 0) {
          EXPECT_EQ(pTakenPlan, pPlan);
          sHeld = op.want.back();
        }
      } else if (op.cKind == 'K') {
        ByteView aTaken[8];
        const DecodePlan* pTakenPlan = nullptr;
        const size_t nTaken = r.takeHeldRecords(aTaken, pTakenPlan);
        std::vector<std::string> asTaken;
        std::string sWritten;
        std::vector<uint32_t> auEnd;
        for (size_t i = 0; i < nTaken; ++i) {
          asTaken.push_back(text(aTaken[i]));
          if (i >= op.n) continue;
          sWritten += asTaken.back();
          auEnd.push_back(uint32_t(sWritten.size()));
        }
        EXPECT_EQ(asTaken, op.want);
        r.keepRowsWrittenAhead(asBytes(sWritten), auEnd);
        if (op.n != 0) sHeld = op.want[op.n - 1];
      } else if (op.cKind == 'H') {
        ASSERT_TRUE(r.hasRowsWrittenAhead());
        EXPECT_EQ(asText(r.rowWrittenAhead()), op.want[0]);
        r.passRowWrittenAhead();
      } else if (op.cKind == 'S') {
        EXPECT_TRUE(r.HasNextResultSet());
        sHeld = op.want[0];
      } else {
        r.giveBackHeldRecords(op.n);
        sHeld = op.want[0];
      }
      EXPECT_EQ(text(RowsAccess::rowDecode(r).row.aby), sHeld);
    }
    std::vector<std::string> asRest;
    Error err;
    while (!(err = r.nextRecord(pPlan, abyRow))) asRest.push_back(text(abyRow));
    EXPECT_TRUE(sql::IsEndOfData(err)) << err.text();
    EXPECT_EQ(asRest, std::vector<std::string>(asAll.begin() + ptrdiff_t(c.iRest), asAll.end()));
    EXPECT_FALSE(r.Close());
  }
}

// Rows read under a cursor's context whose message is used up: while the
// context runs on, the step asks for the next message (a Continue); once it
// has ended (a cancel), nothing more is asked for. The row that the step
// took is handed out when it is whole (a record), and the step after it
// fails saying that the request completed; a multipart row that needed the
// next message fails in its step. The close sends the one Cancel that
// releases what the server still holds.
TEST(Rows, OnceTheContextTheyAreReadUnderEndedNoContinueGoesOut) {
  const Bytes select = successParcel(1, 3, 0, "", 1), endStatement = parcel(PCLENDSTATEMENT);
  const Bytes released = answer({successParcel(0, 0, 0, ""), parcel(PCLENDREQUEST)});
  const Bytes multipart = unwrap(makeParcel(PCLMULTIPARTRECORD, {varcharBody("long", 8)}));
  const struct {
    const char* pcName;
    bool bCancel;
    std::vector<Bytes> answers;
    std::vector<std::string> asRows;  // the rows handed out before the end or the failure
    bool bFails;                      // the step after them fails saying that the request completed
    uint16_t uLastSent;               // the parcel of the message sent after the Start
  } cases[] = {
      {"the context runs on", false,
       {answer({select, varcharDataInfo(), varcharRecord("one"), varcharRecord("two")}),
        answer({varcharRecord("three"), endStatement, parcel(PCLENDREQUEST)})},
       {"one", "two", "three"}, false, PCLBIGRESP},
      {"a record", true,
       {answer({select, varcharDataInfo(), varcharRecord("one"), varcharRecord("two")}), released},
       {"one", "two"}, true, PCLCANCEL},
      {"a multipart row", true, {answer({select, varcharDataInfo(), varcharRecord("one"), multipart}), released},
       {"one"}, true, PCLCANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    Script script;
    script.answers = c.answers;
    {
      Session s(script);
      Result<std::shared_ptr<OstreldaRows>> rows = s.run("SELECT v FROM t");
      ASSERT_TRUE(rows.ok()) << rows.error().text();
      OstreldaRows& r = **rows;
      auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
      r.ReadUnder(ctx);
      std::vector<std::string> asGot;
      const DecodePlan* pPlan = nullptr;
      std::span<const uint8_t> abyRow;
      Error err = r.nextRecord(pPlan, abyRow);
      ASSERT_FALSE(err) << err.text();
      asGot.push_back(std::string(asText(abyRow.subspan(3))));
      if (c.bCancel) cancel();
      while (!(err = r.nextRecord(pPlan, abyRow))) asGot.push_back(std::string(asText(abyRow.subspan(3))));
      EXPECT_EQ(asGot, c.asRows);
      if (c.bFails) {
        EXPECT_EQ(getErrorCode(err), 530) << err.text();
        EXPECT_TRUE(hasText(err, "The request completed and its work stays")) << err.text();
        EXPECT_FALSE(r.HasNextResultSet());
      } else {
        EXPECT_TRUE(sql::IsEndOfData(err)) << err.text();
      }
      EXPECT_FALSE(r.Close());
    }
    ASSERT_EQ(script.received.size(), 2u);
    EXPECT_EQ(script.received[1][2], kMessageKindContinue);
    EXPECT_EQ(flavorsOf(script.received[1]), std::vector<uint16_t>{c.uLastSent});
  }
}

// The step that takes the last row of a message asks for nothing more: the
// Continue goes with the step that needs the next row. Rows read up to the
// end of the first message are closed with the one Cancel that releases
// the rest; one row more asks for the next message, which ends the
// response, and the close sends nothing.
TEST(Rows, TheStepThatTakesAMessagesLastRowAsksForNothingMore) {
  const Bytes first = answer({successParcel(1, 3, 0, "", 1), varcharDataInfo(), varcharRecord("one"),
                              varcharRecord("two")});
  const struct {
    size_t nRows;
    Bytes second;                   // the answer to the message sent after the Start
    std::vector<uint16_t> auSent;   // the parcels of the messages sent after the Start
  } cases[] = {
      {2, answer({successParcel(0, 0, 0, ""), parcel(PCLENDREQUEST)}), {PCLCANCEL}},
      {3, answer({varcharRecord("three"), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}), {PCLBIGRESP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nRows);
    Script script;
    script.answers = {first, c.second};
    {
      Session s(script);
      Result<std::shared_ptr<OstreldaRows>> rows = s.run("SELECT v FROM t");
      ASSERT_TRUE(rows.ok()) << rows.error().text();
      OstreldaRows& r = **rows;
      for (size_t i = 0; i < c.nRows; ++i) {
        const DecodePlan* pPlan = nullptr;
        std::span<const uint8_t> abyRow;
        ASSERT_FALSE(r.nextRecord(pPlan, abyRow)) << i;
      }
      EXPECT_FALSE(r.Close());
    }
    std::vector<uint16_t> auSent;
    for (size_t i = 1; i < script.received.size(); ++i) {
      const std::vector<uint16_t> auFlavors = flavorsOf(script.received[i]);
      auSent.insert(auSent.end(), auFlavors.begin(), auFlavors.end());
    }
    EXPECT_EQ(auSent, c.auSent);
  }
}

// The head of a statement bundle cut by the ends of messages (a server that
// cuts its messages at a response limit smaller than the description): the
// status in the first message, the description in the next, each asked for
// with a Continue; the rows follow as ever.
TEST(Rows, TheHeadOfABundleGoesOnInTheNextMessages) {
  Script script;
  script.answers = {answer({successParcel(1, 2, 0, "", 1)}), answer({varcharDataInfo()}),
                    answer({varcharRecord("one"), varcharRecord("two"), parcel(PCLENDSTATEMENT),
                            parcel(PCLENDREQUEST)})};
  std::vector<std::string> asGot;
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("SELECT v FROM t");
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    OstreldaRows& r = **rows;
    EXPECT_EQ(r.Columns().size(), 1u);
    const DecodePlan* pPlan = nullptr;
    std::span<const uint8_t> abyRow;
    Error err;
    while (!(err = r.nextRecord(pPlan, abyRow))) asGot.push_back(std::string(asText(abyRow.subspan(3))));
    EXPECT_TRUE(sql::IsEndOfData(err)) << err.text();
    EXPECT_FALSE(r.Close());
  }
  EXPECT_EQ(asGot, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(script.received.size(), 3u);
  EXPECT_EQ(flavorsOf(script.received[1]), std::vector<uint16_t>{PCLBIGRESP});
  EXPECT_EQ(flavorsOf(script.received[2]), std::vector<uint16_t>{PCLBIGRESP});
}

TEST(Rows, FailedStatementsAndWarningsTakenAsErrors) {
  struct Case {
    std::string sName;
    Bytes abyStatus;
    int64_t nCode;
    std::string sText;
  };
  const std::vector<Case> cases = {
      {"failure", errorParcel(PCLFAILURE, 1, 3807, "Object 'xyz' does not exist."), 3807,
       "[Ostrelda Database] [Error 3807] Object 'xyz' does not exist."},
      {"error", errorParcel(PCLERROR, 1, 2801, "Duplicate unique prime key error."), 2801,
       "[Ostrelda Database] [Error 2801] Duplicate unique prime key error."},
      {"warning 5526", successParcel(1, 0, 5526, "Some rows were not inserted.", 2), 5526,
       "[Ostrelda Database] [Error 5526] Some rows were not inserted."},
      {"warning 7980", successParcel(1, 0, 7980, "A warning raised as an error.", 2), 7980,
       "[Ostrelda Database] [Error 7980] A warning raised as an error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Script script;
    script.answers = {answer({c.abyStatus, parcel(PCLENDREQUEST)})};
    {
      Session s(script);
      ConnectionTestAccess::sessionNumber(*s.con) = 4242;
      Result<std::shared_ptr<OstreldaRows>> rows = s.run("{fn ostrelda_rows_handle(72)}INSERT INTO xyz VALUES (1)");
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(getErrorCode(rows.error()), c.nCode);
      EXPECT_TRUE(hasText(rows.error(), "[Session 4242] " + c.sText)) << rows.error().text();
      EXPECT_TRUE(rows.error().text().starts_with("[Version ")) << rows.error().text();
      EXPECT_FALSE(rowsHandleTaken(72));  // a failed request gives its handle back
    }
    EXPECT_EQ(script.received.size(), 1u);  // the server released the response: no Cancel
  }
  // A warning that stays a warning.
  Script script;
  script.answers = {answer({successParcel(1, 1, 3747, "Just a note.", 19), parcel(PCLENDREQUEST)})};
  Session s(script);
  Result<std::shared_ptr<OstreldaRows>> rows = s.run("UPDATE t SET a = 1");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(RowsAccess::warningMsg(**rows), "[Ostrelda Database] [Warning 3747] Just a note.");
}

TEST(Rows, DeferredValuesNeverAskedForAreReleasedWithTheRequest) {
  // A dataset value is deferred whatever its length; the server never asks
  // for it. Whatever the request's outcome, the connection keeps nothing.
  struct Case {
    std::string sName;
    std::vector<Bytes> answers;
    std::string sText;
    bool bSent;
  };
  const std::string sDeclared = "{fn ostrelda_parameter(1, DATASET STORAGE FORMAT CSV)}";
  const std::vector<Case> cases = {
      {"answered", {answer({successParcel(1, 1, 0, "", 2), parcel(PCLENDREQUEST)})},
       sDeclared + "INSERT INTO t VALUES (?, ?)", true},
      {"failed", {answer({errorParcel(PCLFAILURE, 1, 3807, "Object 't' does not exist."), parcel(PCLENDREQUEST)})},
       sDeclared + "INSERT INTO t VALUES (?, ?)", true},
      {"refused before it was sent", {}, sDeclared + "{fn ostrelda_parameter(2, INTEGER)}INSERT INTO t VALUES (?, ?)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Script script;
    script.answers = c.answers;
    {
      Session s(script);
      ConnectionTestAccess::serverConfig(*s.con).M_uMultipartParcelAndLOBSupport = 1;  // a description as wide as a deferred value's
      Result<std::shared_ptr<OstreldaRows>> rows =
          s.run(c.sText, true, {sql::Value("a,b\n1,2\n"), sql::Value("not a number")});
      EXPECT_EQ(rows.ok(), c.sName == "answered") << (rows ? "" : rows.error().text());
      EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*s.con), 0u);
    }
    EXPECT_EQ(script.received.size(), c.bSent ? 1u : 0u);
  }
}

TEST(Rows, ADeferredValueTheRequestDoesNotHoldAbortsTheRequest) {
  // The database asks for a token the request never registered: instead of
  // an empty value in place of the caller's, the request is aborted, and the
  // error says what became of the statement by the Abort's answers.
  enum class AbortAnswer { kAborted, kRequestAnsweredFirst, kNone };
  const struct {
    const char* pcName;
    AbortAnswer answer;
    const char* pcLine;  // why the request was aborted, and what became of its statement
  } cases[] = {
      {"the Abort undoes the statement", AbortAnswer::kAborted,
       "The Ostrelda Database asked for deferred value 99, which the request does not hold, so the request was "
       "aborted: nothing of the statement stays"},
      {"the request ended before the Abort", AbortAnswer::kRequestAnsweredFirst,
       "The Ostrelda Database asked for deferred value 99, which the request does not hold, but the Ostrelda "
       "Database had ended the request before the Abort Request sent for it arrived: the statement's work stands, "
       "with no value sent for it"},
      {"the Abort is never answered", AbortAnswer::kNone,
       "The Ostrelda Database asked for deferred value 99, which the request does not hold, so an Abort Request was "
       "sent to the Ostrelda Database, but the connection was closed before the Ostrelda Database answered: the "
       "request may have completed, with no value sent for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    std::vector<Bytes> received;
    ScriptedPeer peer(false, [&](PeerSocket& sock) {
      std::optional<Bytes> start = sock.readMessage();
      if (!start) return;
      received.push_back(*start);
      sock.sendMessage(answer({unwrap(makeParcel(PCLELICITDATA, {Bytes{0, 0, 0, 99}}))}));
      std::optional<Bytes> abort = sock.readMessage();
      if (!abort) return;
      received.push_back(*abort);
      if (c.answer == AbortAnswer::kNone) return;  // the connection closes unanswered
      if (c.answer == AbortAnswer::kRequestAnsweredFirst) {
        sock.sendMessage(answer({successParcel(1, 1, 0, "", 2), parcel(PCLENDREQUEST)}));
      }
      sock.sendMessage(responseMessage(kMessageKindAbort,
                                       {c.answer == AbortAnswer::kAborted
                                            ? errorParcel(PCLFAILURE, 1, 2646, "The request was aborted by the client.")
                                            : successParcel(1, 0, 0, "", 28)},
                                       5));
      sock.drainCount();  // until the client has gone
    });
    {
      auto con = makeConnection(peer.connect(false));
      ConnectionTestAccess::loggedOn(*con) = true;
      ConnectionTestAccess::serverConfig(*con).M_uMultipartParcelAndLOBSupport = 1;
      ostreldaStatement stmt(con.get(), "{fn ostrelda_parameter(1, DATASET STORAGE FORMAT CSV)}INSERT INTO t VALUES (?)");
      Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, nullptr, {sql::Value("a,b\n1,2\n")}, true);
      ASSERT_FALSE(rows.ok());
      const std::string& sText = rows.error().text();
      // An Abort that the database answered rolled back what the request did:
      // the error says that first, and why the request was aborted after it.
      const std::string sFirst =
          sText.substr(0, sText.find('\n')).substr(sText.find("] ", sText.find("[Ostrelda SQL Driver]")) + 2);
      if (c.answer == AbortAnswer::kAborted) {
        EXPECT_EQ(sFirst,
                  "The Ostrelda Database rolled back the transaction that held the request's work: the work done in it "
                  "since its last commit, this request's, is undone.");
        EXPECT_NE(sText.find(std::string("[Ostrelda SQL Driver] ") + c.pcLine + "\n"), std::string::npos) << sText;
      } else {
        EXPECT_EQ(sFirst, c.pcLine);
      }
      EXPECT_EQ(sText.find("[Error 2646] The request was aborted by the client.") != std::string::npos,
                c.answer == AbortAnswer::kAborted)
          << sText;
      EXPECT_EQ(ConnectionTestAccess::deferredLobCount(*con), 0u);
    }
    peer.join();
    // The request, then its Abort: nothing was sent as the value.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1][2], kMessageKindAbort);
    EXPECT_EQ(flavorsOf(received[1]), (std::vector<uint16_t>{PCLUCABORT}));
  }
}

TEST(Rows, FailureAfterTheResponseArrivedCancelsAndFreesTheHandle) {
  Script script;
  // A status parcel followed by a parcel that cannot start a statement's body.
  script.answers = {answer({successParcel(1, 0, 0, "", 1), parcel(PCLOPTIONS), parcel(PCLENDSTATEMENT)}),
                    answer({successParcel(0, 0, 0, "")}, 0, 5)};
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("{fn ostrelda_rows_handle(73)}SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(hasText(rows.error(), "The Ostrelda Database provided unexpected metadata parcel PCLOPTIONS 85"))
        << rows.error().text();
    EXPECT_FALSE(rowsHandleTaken(73));
  }
  ASSERT_EQ(script.received.size(), 2u);
  EXPECT_EQ(flavorsOf(script.received[1]), std::vector<uint16_t>{PCLCANCEL});
}

// The boundary gives its requests their rows handle directly: the request
// sends the same message as without it, a rows-handle escape in its text then
// changes nothing, no map holds it, and its cursor's rows lead to it, also
// once closed (a cancel's close may come before the boundary looks).
TEST(Rows, AGivenRowsHandleReachesTheRowsThroughTheirCursorOnly) {
  Script script;
  const auto done = answer({successParcel(1, 1, 0, "", 19), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)});
  script.answers = {done, done};
  {
    Session s(script);
    std::vector<sql::Value> aArgs;
    aArgs.push_back(givenRowsHandleValue(75));
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("{fn ostrelda_rows_handle(76)}UPDATE t SET a = 1", true,
                                                       std::move(aArgs));
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    const std::shared_ptr<sql::DriverRows> pCursorRows = *rows;
    EXPECT_EQ((*rows)->GivenHandle(), 75u);
    EXPECT_FALSE(rowsHandleTaken(75));
    EXPECT_FALSE(rowsHandleTaken(76));
    EXPECT_EQ(OstreldaRowsFromHandle(0, 75, pCursorRows), *rows);
    EXPECT_EQ(OstreldaRowsFromHandle(0, 76, pCursorRows), nullptr);
    Result<std::shared_ptr<OstreldaRows>> plain = s.run("UPDATE t SET a = 1");
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ((*plain)->GivenHandle(), 0u);
    EXPECT_EQ(OstreldaRowsFromHandle(0, 0, *plain), nullptr);
    EXPECT_FALSE((*rows)->Close());
    EXPECT_EQ(OstreldaRowsFromHandle(0, 75, pCursorRows), *rows);
    EXPECT_FALSE((*plain)->Close());
  }
  ASSERT_EQ(script.received.size(), 2u);
  EXPECT_EQ(flavorsOf(script.received[0]), flavorsOf(script.received[1]));
}

TEST(Rows, ATakenRowsHandleFailsBeforeAnythingIsSent) {
  Script script;
  script.answers = {answer({successParcel(1, 0, 0, "", 19), parcel(PCLENDREQUEST)})};
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> first = s.run("{fn ostrelda_rows_handle(74)}UPDATE t SET a = 1");
    ASSERT_TRUE(first.ok()) << first.error().text();
    Result<std::shared_ptr<OstreldaRows>> second = s.run("{fn ostrelda_rows_handle(74)}DELETE FROM t");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(hasText(second.error(), "Rows handle 74 is already in use"));
    EXPECT_TRUE(rowsHandleTaken(74));  // the first request keeps its handle
    EXPECT_FALSE((*first)->Close());
  }
  EXPECT_EQ(script.received.size(), 1u);
}

TEST(Rows, CommitAfterTheRequestIsBounded) {
  Script script;
  // Every answer reports an open transaction.
  for (int i = 0; i < 20; ++i) script.answers.push_back(answer({successParcel(1, 0, 0, "", 27), parcel(PCLENDREQUEST)}, 1));
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run("UPDATE t SET a = 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(hasText(rows.error(), "still reports an open transaction after 8 commit commands"))
        << rows.error().text();
  }
  ASSERT_EQ(script.received.size(), 9u);
  for (size_t i = 1; i < script.received.size(); ++i) EXPECT_EQ(indicReqText(script.received[i]), "ET");
}

TEST(Rows, ContinueIsBoundedByTheRequestTimeout) {
  std::atomic<int> nReceived{0};
  std::atomic<bool> bClientClosedFirst{false};
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    if (!s.readMessage()) return;
    ++nReceived;
    s.sendMessage(answer({successParcel(1, 1, 0, "", 19), parcel(PCLENDSTATEMENT)}));
    if (!s.readMessage()) return;  // the Continue, never answered
    ++nReceived;
    bClientClosedFirst = s.holdUntilTheClientCloses();
  });
  auto con = makeConnection(peer.connect(false));
  ostreldaStatement stmt(con.get(), "UPDATE t SET a = 1; UPDATE t SET a = 2");
  Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, nullptr, {}, false);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  // The bound is set once the request has its answer, so only the Continue,
  // which the peer never answers, can meet it.
  (*rows)->limitLaterExchanges(1);
  Error err = (*rows)->NextResultSet();
  // Ended by the request timeout: the read timed out, and the client gave up
  // the stream while the peer still held it.
  EXPECT_EQ(getErrorCode(err), 503) << err.text();
  EXPECT_TRUE(hasText(err, "i/o timeout")) << err.text();
  EXPECT_EQ(con->stream(), nullptr);  // the stream is given up
  (*rows)->AvoidFreeingSpool();
  EXPECT_FALSE((*rows)->Close());
  con.reset();
  peer.join();
  EXPECT_EQ(nReceived, 2);
  EXPECT_TRUE(bClientClosedFirst);
}

// A time limit whose Abort crosses the first message of a longer answer:
// the request completed, and that message is its outcome, but the database
// dropped the rest of the response with the Abort. The rows received are
// handed out; the step that would need the next message sends no Continue
// and fails with 531 saying that the time limit cut the result short; the
// close sends no Cancel either.
TEST(Rows, AfterAnAbortThatCrossedTheAnswerNoContinueGoesOut) {
  size_t nAfterAbort = 99;
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    std::optional<Bytes> start = s.readMessage();
    std::optional<Bytes> abort = start ? s.readMessage() : std::nullopt;  // the time limit's
    if (!abort) return;
    s.sendMessage(answer({successParcel(1, 3, 0, "", 1), varcharDataInfo(), varcharRecord("one"),
                          varcharRecord("two")}));
    s.sendMessage(responseMessage(kMessageKindAbort, {successParcel(1, 0, 0, "")}, 5));
    nAfterAbort = s.drainCount();  // until the client has gone
  });
  auto con = makeConnection(peer.connect(false));
  ConnectionTestAccess::loggedOn(*con) = true;
  ConnectionTestAccess::params(*con).M_uRequestTimeout = 1;
  {
    ostreldaStatement stmt(con.get(), "SELECT v FROM t");
    Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, nullptr, {}, true);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    OstreldaRows& r = **rows;
    EXPECT_EQ(r.outcome(), RequestOutcome::AnsweredAcrossAbort);
    std::vector<std::string> asGot;
    const DecodePlan* pPlan = nullptr;
    std::span<const uint8_t> abyRow;
    Error err;
    while (!(err = r.nextRecord(pPlan, abyRow))) asGot.push_back(std::string(asText(abyRow.subspan(3))));
    EXPECT_EQ(asGot, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(getErrorCode(err), 531) << err.text();
    EXPECT_NE(err.text().find("The request completed, but the Abort sent when its time limit expired ended its "
                              "result"),
              std::string::npos)
        << err.text();
    EXPECT_NE(con->stream(), nullptr);  // the connection serves on
    EXPECT_FALSE(r.Close());
  }
  con.reset();
  peer.join();
  EXPECT_EQ(nAfterAbort, 0u);  // no Continue, no Cancel
}

TEST(Rows, ConnectionCallsRunRequests) {
  Script script;
  const Bytes done = answer({successParcel(1, 7, 0, "", 3), parcel(PCLENDREQUEST)});
  script.answers = {done, answer({successParcel(1, 0, 0, "", 1), parcel(PCLENDSTATEMENT)}), done,
                    answer({errorParcel(PCLFAILURE, 1, 3807, "Object 'xyz' does not exist."), parcel(PCLENDREQUEST)}),
                    done};
  {
    Session s(script);
    ConnectionTestAccess::serverConfig(*s.con).M_uMultipartParcelAndLOBSupport = 1;
    // Execute: the activity count, and the rows are closed already.
    Result<std::shared_ptr<ostreldaResult>> res = s.con->ExecContext(nullptr, "UPDATE t SET a = 1", {});
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(*(*res)->RowsAffected(), 7);
    EXPECT_TRUE((*res)->m_rows->IsClosed());
    // Query: the rows stay open for the cursor.
    Result<std::shared_ptr<sql::DriverRows>> rows = s.con->QueryContext(nullptr, "SELECT 1", {});
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_FALSE(static_cast<OstreldaRows&>(**rows).IsClosed());
    EXPECT_FALSE((*rows)->Close());  // the Cancel, answered by the third answer
    EXPECT_EQ(getErrorCode(s.con->executeSessionCommand(nullptr, "DROP TABLE xyz")), 3807);
    EXPECT_FALSE(s.con->Ping(nullptr));
  }
  ASSERT_EQ(script.received.size(), 5u);
  // Only a query may use the large-object mode (Options byte 0).
  auto optionsByte0 = [](ByteView m) {
    Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(m);
    return parcels && !parcels->empty() ? constrainedParcelBody(parcels->front())[0] : 0;
  };
  EXPECT_EQ(optionsByte0(script.received[0]), 'I');
  EXPECT_EQ(optionsByte0(script.received[1]), 'M');
  EXPECT_EQ(flavorsOf(script.received[2]), std::vector<uint16_t>{PCLCANCEL});
  EXPECT_EQ(indicReqText(script.received[3]), "DROP TABLE xyz");
  EXPECT_EQ(indicReqText(script.received[4]), "--ping");
}

// The Options parcel for server feature combinations: its length and bytes.
TEST(Rows, OptionsParcelFollowsTheServersFeatures) {
  struct Case {
    std::string sName;
    void (*setUp)(config&);
    bool bLOB;
    std::string sExpected;  // the bytes, 0 as '.'
  };
  const std::vector<Case> cases = {
      {"nothing", [](config&) {}, false, "IB..Y..&.."},
      {"dynamic result sets", [](config& c) { c.M_uSPDynamicResultSetsSupport = 1; }, false, "IB..Y..&.Y."},
      {"statement independence", [](config& c) { c.M_uStatementIndependenceSupport = 1; }, false,
       "IB..Y..&......."},
      {"extended names 2", [](config& c) { c.M_uExtendedObjectNamesInParcels = 2; }, false, "IB..Y..&....\x01.."},
      {"struct 2", [](config& c) { c.M_uStructSupport = 2; }, false, "IB..Y..&......."},
      {"trusted requests", [](config& c) { c.M_uTrustedSQLRequestSupport = 1; }, false, "IB..Y..&......."},
      {"arrays", [](config& c) { c.M_uArrayDataTypeSupport = 1; }, false, "IB..Y..&........"},
      {"XML", [](config& c) { c.M_uXMLDataTypeAndXQuerySupport = 1; }, false, "IB..Y..&.........."},
      {"fail fast", [](config& c) { c.M_uQZWMFailFastSupport = 1; }, false, "IB..Y..&.........."},
      {"big rows", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 1000000; }, false,
       "IB..Y..&............\x01"},
      {"SIP and LOB",
       [](config& c) {
         c.M_uSIPResponseSupport = 1;
         c.M_uMultipartParcelAndLOBSupport = 1;
       },
       true, "MBILYY.&.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    auto con = makeConnection(nullptr);
    ConnectionTestAccess::serverConfig(*con).M_uMaxAvailableBytesInResponseRow = 64768;
    c.setUp(ConnectionTestAccess::serverConfig(*con));
    ostreldaStatement stmt(con.get(), "SELECT 1");
    OstreldaRows rows(stmt, c.bLOB);
    std::string sExpected = c.sExpected;
    for (char& ch : sExpected) {
      if (ch == '.') ch = 0;
    }
    const Bytes aby = rows.composeOptionsParcel();
    EXPECT_EQ(std::string(aby.begin(), aby.end()), sExpected);
  }
  // Fail fast asked for by the request, batch on a server with statement independence.
  auto con = makeConnection(nullptr);
  ConnectionTestAccess::serverConfig(*con).M_uQZWMFailFastSupport = 1;
  ConnectionTestAccess::serverConfig(*con).M_uStatementIndependenceSupport = 1;
  ostreldaStatement stmt(con.get(), "SELECT 1");
  OstreldaRows rows(stmt, false);
  RowsAccess::settings(rows).m_bFailFast = true;
  RowsAccess::processingBatchRequest(rows) = true;
  const Bytes aby = rows.composeOptionsParcel();
  ASSERT_EQ(aby.size(), 18u);
  EXPECT_EQ(aby[14], 'Y');
  EXPECT_EQ(aby[17], 'Y');
}

TEST(Rows, ProcedureDefinitionsAreRecognised) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CREATE PROCEDURE p1 () BEGIN END", true},  {"replace\tprocedure\r\np1 (x INTEGER) BEGIN END", true},
      {"CREATE PROCEDURE", false},                 {" CREATE PROCEDURE p1 () BEGIN END", true},
      {"\n\t create   Procedure p1", true},         {"CREATE TABLE p1 (a INTEGER)", false},
      {"CREATEPROCEDURE p1", false},               {"CALL p1 ()", false},
      {"  ", false},
  };
  auto con = makeConnection(nullptr);
  for (const auto& [sText, bExpected] : cases) {
    ostreldaStatement stmt(con.get(), sText);
    OstreldaRows rows(stmt, false);
    RowsAccess::settings(rows).m_sNativeSQL = sText;
    EXPECT_EQ(rows.isCreateProcedure(), bExpected) << sText;
  }
}

TEST(Rows, ProcedureSegmentsEndBeforeACharacter) {
  const std::string sTwoByte = "\xC3\xA9";  // one character of two bytes
  struct Case {
    std::string sText;
    size_t nFirst;
  };
  const std::vector<Case> cases = {
      {std::string(999500, 'a'), 999500},
      {std::string(999501, 'a'), 999496},
      // The byte at offset 999,496 is the second byte of a character.
      {std::string(999495, 'a') + sTwoByte + "bbbb", 999497},
      // A character starting at the cut stays whole in the next segment.
      {std::string(999496, 'a') + sTwoByte + "bbbb", 999496},
      {std::string(999494, 'a') + "\xF0\x9F\x98\x80" + "bbbb", 999498},
  };
  for (const Case& c : cases) EXPECT_EQ(procedureSegmentLength(c.sText), c.nFirst) << c.sText.size();
}

TEST(Rows, ProcedureGoesInSegmentsWithOptionsOnTheFirst) {
  Script script;
  script.answers = {answer({successParcel(1, 0, 0, "", 104), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}, 0, 7),
                    answer({successParcel(1, 0, 0, "", 104), parcel(PCLENDSTATEMENT), parcel(PCLENDREQUEST)}, 0, 8)};
  std::string sText = "CREATE PROCEDURE p1 () BEGIN ";
  sText += std::string(999501 - sText.size() - 4, 'x') + " END";
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run(sText, false);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(RowsAccess::requestNumber(**rows), 8u);
    EXPECT_TRUE(RowsAccess::freedSpool(**rows));
    EXPECT_EQ(RowsAccess::activityType(**rows), 104);
  }
  ASSERT_EQ(script.received.size(), 2u);
  const std::vector<std::vector<uint16_t>> aExpected = {
      {PCLMULTITSR, PCLOPTIONS, PCLINDICREQ, PCLSPOPTIONS, PCLBIGRESP}, {PCLMULTITSR, PCLINDICREQ, PCLBIGRESP}};
  size_t nSent = 0;
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& m = script.received[i];
    EXPECT_EQ(m[2], kMessageKindStart);
    EXPECT_EQ(flavorsOf(m), aExpected[i]);
    Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(m);
    ASSERT_TRUE(parcels.ok());
    // The segment parcel takes the 8-byte header for a text this long.
    const ByteView abySegment = (*parcels)[0];
    EXPECT_TRUE(isAPH(abySegment));
    EXPECT_EQ(parcelLength(abySegment), 11u);
    const ByteView abyBody = constrainedParcelBody(abySegment);
    EXPECT_EQ(Bytes(abyBody.begin(), abyBody.end()), (Bytes{0, uint8_t(i + 1), uint8_t(i)}));
    nSent += indicReqText(m).size();
    if (i == 0) {
      EXPECT_EQ(indicReqText(m).size(), 999496u);
      EXPECT_EQ(constrainedParcelBody((*parcels)[1])[1], 'E');  // response mode
      const ByteView abySP = constrainedParcelBody((*parcels)[3]);
      EXPECT_EQ(Bytes(abySP.begin(), abySP.end()), (Bytes{'N', 'Y'}));
    }
  }
  EXPECT_EQ(nSent, sText.size());
}

TEST(Rows, ProcedureStopsAtAFailedSegment) {
  Script script;
  script.answers = {answer({errorParcel(PCLFAILURE, 1, 3706, "Syntax error.")})};
  std::string sText = "REPLACE PROCEDURE p1 () BEGIN " + std::string(999501, 'x') + " END";
  {
    Session s(script);
    Result<std::shared_ptr<OstreldaRows>> rows = s.run(sText, false);
    ASSERT_FALSE(rows.ok());
    EXPECT_TRUE(hasText(rows.error(), "[Error 3706] Syntax error.")) << rows.error().text();
  }
  EXPECT_EQ(script.received.size(), 1u);
}

TEST(Rows, ExportFileNamesPerResultSet) {
  const struct {
    std::string sName;
    int n;
    std::string sExpected;
  } cases[] = {
      {"out.csv", 0, "out.csv"},   {"out.csv", 1, "out_1.csv"},  {"out.csv", 2, "out_2.csv"},
      {"report", 3, "report_3"},   {"", 2, ""},                  {"a.b.csv", -1, "a.b.csv"},
      {"a.b.csv", 1, "a.b_1.csv"},
      // Only the file's own name has an extension: the number never moves
      // a name into another folder.
      {"data.old/report", 1, "data.old/report_1"},   {"./plain", 1, "./plain_1"},
      {"../up/out.csv", 2, "../up/out_2.csv"},        {"/tmp/x.d/y.csv", 1, "/tmp/x.d/y_1.csv"},
      {".env", 1, ".env_1"},                          {"d.x/..hidden.csv", 1, "d.x/..hidden_1.csv"},
      {"d.x/", 1, "d.x/_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(getExportFilePathName(c.sName, c.n), c.sExpected) << c.sName << " " << c.n;
}

}  // namespace
}  // namespace ostrelda
