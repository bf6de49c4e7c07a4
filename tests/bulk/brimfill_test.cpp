// The bulk-load job against an in-memory stand-in of the database: USING
// types as a table, the construction refusals in both modes, the statement
// sequence of each session role, the RowNumbers dealt to the data sessions,
// error tables 1 and 2, and the faults the job must survive soundly.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/bulk/BrimFillManager.h"
#include "driver/bulk/BrimFillTypes.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BindBufferRows.h"
#include "driver/request/BrimFillHooks.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

// ---- USING types ----

// A target column of these facts.
BrimFillColumn columnOfType(uint16_t uType, uint64_t uBytes, uint8_t uPrecision, uint8_t uScale) {
  BrimFillColumn col;
  col.M_uCookedDataType = uType;
  col.M_uByteCount = uBytes;
  col.M_uPrecision = uPrecision;
  col.M_uScale = uScale;
  col.M_sTypeName = "T";
  return col;
}

struct TypeCase {
  uint16_t uColumn;
  uint64_t uColumnBytes;
  uint8_t uPrecision, uScale;
  uint16_t uBound;
  uint64_t uBoundBytes;
  std::string sUsing;  // empty: refused with nRefusal
  uint64_t uAdded;
  int nRefusal;
  uint64_t uTextLimit = 0;  // a text field of a column of another type: its length
};

TEST(BrimFillTypes, UsingTypeAndBytesForEachPairing) {
  const std::vector<TypeCase> cases = {
      {452, 50, 0, 0, 448, 0, "VARCHAR(50)", 52, 0},          // CHAR(50) bound with text
      {448, 64000, 0, 0, 448, 0, "VARCHAR(64000)", 64002, 0},  // the column's length
      {456, 64000, 0, 0, 448, 0, "VARCHAR(64000)", 64002, 0},  // LONG VARCHAR
      {452, 200000, 0, 0, 448, 0, "VARCHAR(64000)", 64002, 0},  // the longest VARCHAR
      {448, 20, 0, 0, 496, 4, "", 0, kRefuseBoundType},        // text column, INTEGER value
      {448, 20, 0, 0, 452, 3, "CHAR(3)", 3, 0},                // a declared CHAR(3) keeps its type
      {688, 10, 0, 0, 692, 2, "", 0, kRefuseBoundType},         // a BYTE travels as VARBYTE (BoundRowSource)
      {484, 16, 38, 2, 448, 0, "VARCHAR(48)", 50, 0, 48},      // DECIMAL(38,2) with text
      {484, 1, 1, 1, 452, 0, "VARCHAR(48)", 50, 0, 48},        // DECIMAL(1,1) with a CHAR
      {604, 16, 40, 0, 448, 0, "VARCHAR(140)", 142, 0, 140},   // NUMBER reported with precision 40
      {496, 4, 10, 0, 448, 0, "VARCHAR(48)", 50, 0, 48},       // INTEGER with text
      {496, 4, 10, 0, 600, 8, "BIGINT", 8, 0},                 // INTEGER with BIGINT
      {496, 4, 10, 0, 484, 8, "", 0, kRefuseBoundType},        // a DECIMAL value is never bound
      {480, 8, 0, 0, 448, 0, "VARCHAR(48)", 50, 0, 48},        // FLOAT with text
      {480, 8, 0, 0, 480, 8, "FLOAT", 8, 0},
      {844, 24, 0, 6, 448, 0, "VARCHAR(62)", 64, 0, 62},       // PERIOD(TIMESTAMP(6)) with text
      {844, 20, 0, 0, 448, 0, "VARCHAR(62)", 64, 0, 62},       // PERIOD(TIMESTAMP(0)): six digits all the same
      {832, 8, 0, 0, 448, 0, "VARCHAR(30)", 32, 0, 30},        // PERIOD(DATE) with text
      {752, 4, 0, 0, 752, 4, "DATE", 4, 0},
      {752, 4, 0, 0, 748, 10, "CHAR(10)", 10, 0},
      {752, 4, 0, 0, 496, 4, "", 0, kRefuseBoundType},
      {752, 4, 0, 0, 448, 0, "VARCHAR(12)", 14, 0, 12},
      {764, 26, 0, 6, 764, 26, "CHAR(26)", 26, 0},             // TIMESTAMP(6) with its own type
      {764, 26, 0, 6, 448, 0, "VARCHAR(28)", 30, 0, 28},
      {764, 19, 0, 0, 448, 0, "VARCHAR(28)", 30, 0, 28},       // TIMESTAMP(0): its texts with six digits too
      {760, 8, 0, 0, 448, 0, "VARCHAR(17)", 19, 0, 17},        // TIME(0)
      {800, 12, 2, 0, 448, 0, "VARCHAR(23)", 25, 0, 23},       // INTERVAL DAY(2) TO SECOND(0)
      {692, 10, 0, 0, 448, 0, "VARBYTE(10)", 12, 0},
      {416, 1000, 0, 0, 448, 0, "", 0, kRefuseColumnType},     // CLOB
      {880, 1000, 0, 0, 448, 0, "", 0, kRefuseColumnType},     // JSON
  };
  for (const TypeCase& tc : cases) {
    const BrimFillColumn col = columnOfType(tc.uColumn, tc.uColumnBytes, tc.uPrecision, tc.uScale);
    uint64_t uSize = 100;
    const UsingTypeChoice c = chooseUsingType(3, col, tc.uBound, tc.uBoundBytes, uSize, false);
    SCOPED_TRACE(fmt::format("column {} bound {}", tc.uColumn, tc.uBound));
    EXPECT_EQ(c.sUsingType, tc.sUsing);
    EXPECT_EQ(c.nRefusalCode, tc.nRefusal);
    EXPECT_EQ(c.uTextLimit, tc.uTextLimit);
    EXPECT_EQ(uSize, 100 + tc.uAdded);
  }
  // Where a load row is at most 64000 bytes, a text field is at most half of it.
  BrimFillColumn text;
  text.M_uCookedDataType = 448;
  text.M_uByteCount = 64000;
  uint64_t uSmall = 0;
  EXPECT_EQ(chooseUsingType(1, text, 448, 0, uSmall, true).sUsingType, "VARCHAR(32000)");
  EXPECT_EQ(uSmall, 32002u);
  EXPECT_EQ(initialUsingRowSize(3), 5u);
  EXPECT_EQ(initialUsingRowSize(8), 6u);
  uint64_t uFull = ~uint64_t(0) - 1;
  BrimFillColumn big;
  big.M_uCookedDataType = 688;
  big.M_uByteCount = 100;
  (void)chooseUsingType(1, big, 688, 0, uFull, false);
  EXPECT_EQ(uFull, ~uint64_t(0));  // saturates, never wraps
}

// A value longer than its VARCHAR field's length prefix counts, or of
// another size than its fixed field, would be read as other values: the row
// is refused before it is encoded.
TEST(BrimFillTypes, ValuesThatMisfitTheirFieldsAreFound) {
  const std::vector<BrimFillField> aUsing = {{448, 10, 0, 0}, {452, 3, 0, 0}, {496, 4, 0, 0}};
  const BrimFillRowPlan plan(aUsing);
  const std::string sLong(65536, 'x');
  std::vector<BrimFillCell> aRow(3);
  aRow[0].setView(448, asBytes("ok"));
  aRow[1].setView(452, asBytes("abc"));
  aRow[2].setNumber(496, 7, 4);
  EXPECT_EQ(plan.overlongField(aRow), BrimFillRowPlan::npos);
  aRow[1].setView(452, asBytes("ab"));
  EXPECT_EQ(plan.overlongField(aRow), 1u);
  aRow[1].setNull(452);
  aRow[0].setView(448, asBytes(sLong));
  EXPECT_EQ(plan.overlongField(aRow), 0u);
}

// Every text a single row gives the database for a column of numbers,
// dates, times, intervals or periods (a VARCHAR, which the database reads)
// fits the field a bulk load carries it in: signs, leading zeros, exponent
// forms, fractional digits the column rounds or cuts (a time's up to six),
// the blanks the database drops around a value. A longer text does not fit
// and is found before the row is encoded.
struct TextFieldCase {
  uint16_t uType;
  uint64_t uBytes;
  uint8_t uPrecision, uScale;
  std::vector<std::string> asTexts;
};

TEST(BrimFillTypes, TextFieldsHoldEveryTextASingleRowGivesTheDatabase) {
  const std::string s38(38, '9');
  const std::vector<TextFieldCase> cases = {
      {484, 1, 1, 1, {"-0.5", "+0.5", "00.5", ".5", "5E-1", " -0.5 ", "-0." + s38 + "E-308", " -0." + s38 + "E-308 "}},
      {484, 16, 38, 0, {"-" + s38, "+0" + s38, "-" + s38 + ".4", s38 + "E+000"}},
      {484, 16, 38, 38, {"-0." + s38, "-." + s38, "0.1E-37"}},
      {484, 4, 8, 2, {"1.005", "-000123456.785", "1.23456789012345678901234567890123456789"}},
      {604, 16, 40, 0, {"-1" + std::string(129, '0'), "-0.1" + std::string(129, '1')}},
      {496, 4, 10, 0, {"-02147483648", "+2147483647", "2.147483647E9", "-2147483648.000000", " 7 "}},
      {600, 8, 19, 0, {"-09223372036854775808", "9.223372036854775807E+18"}},
      {500, 2, 5, 0, {"-032768", "3.2767e4"}},
      {756, 1, 3, 0, {"-0128", "+127"}},
      {480, 8, 15, 0, {"-1.7976931348623157E+308", "4.9406564584124654E-324", "-1.79769313486231570E+0308",
                       "-0.00001234567890123456789", " -Infinity ", "NaN"}},
      {752, 4, 0, 0, {"2024-02-29", " 2024-02-29 "}},
      {748, 10, 0, 0, {"2024-02-29", " 2024-02-29 "}},
      {760, 8, 0, 0, {"13:14:15.5", "13:14:15.123456", " 13:14:15.123456 ", "1:14:15.123456"}},
      {764, 19, 0, 0, {"2024-02-29 13:14:15.5", "2024-02-29T13:14:15.123456", " 2024-02-29 13:14:15.123456 "}},
      {768, 14, 0, 0, {"13:14:15.123456+05:30", "13:14:15.123456 +05:30", " 13:14:15.123456-08:00 "}},
      {772, 32, 0, 6, {"2024-02-29 13:14:15.123456-08:00", "2024-02-29 13:14:15.123456 -08:00"}},
      {776, 3, 2, 0, {"-12", "-0012", "9999", " - 12 "}},
      {800, 12, 2, 0, {"-12 13:14:15.123456", "-0012 13:14:15.123456", " 12 13:14:15.5 "}},
      {824, 6, 2, 2, {"-12.123456", "-0012.123456"}},
      {832, 8, 0, 0, {"2024-01-02,2024-01-03", "('2024-01-02', '2024-01-03')"}},
      {836, 12, 0, 0, {"13:14:15.123456,13:14:16.123456", "('13:14:15.123456', '13:14:16.123456')"}},
      {844, 20, 0, 0, {"2024-01-02 03:04:05.123456,2024-01-03 03:04:05.123456",
                       "('2024-01-02 03:04:05.123456', '2024-01-03 03:04:05.123456')"}},
      {848, 24, 0, 0, {"('2024-01-02 03:04:05.123456+05:30', '2024-01-03 03:04:05.123456-08:00')"}},
  };
  for (const TextFieldCase& tc : cases) {
    const BrimFillColumn col = columnOfType(tc.uType, tc.uBytes, tc.uPrecision, tc.uScale);
    uint64_t uSize = 0;
    const UsingTypeChoice choice = chooseUsingType(1, col, 448, 0, uSize, false);
    SCOPED_TRACE(fmt::format("column {} {}", tc.uType, choice.sUsingType));
    ASSERT_NE(choice.uTextLimit, 0u);
    EXPECT_EQ(choice.sUsingType, fmt::format("VARCHAR({})", choice.uTextLimit));
    const std::vector<BrimFillField> aUsing = {{448, 0, 0, 0, choice.uTextLimit}};
    const BrimFillRowPlan plan(aUsing);
    EXPECT_EQ(plan.fieldCapacity(0), choice.uTextLimit);
    std::vector<BrimFillCell> aRow(1);
    for (const std::string& sText : tc.asTexts) {
      aRow[0].setView(448, asBytes(sText));
      EXPECT_EQ(plan.overlongField(aRow), BrimFillRowPlan::npos) << sText;
    }
    // One blank more than the field holds.
    const std::string sPadded = tc.asTexts.front() + std::string(choice.uTextLimit + 1 - tc.asTexts.front().size(), ' ');
    aRow[0].setView(448, asBytes(sPadded));
    EXPECT_EQ(plan.overlongField(aRow), 0u);
  }
}

// ---- the stand-in database ----

Error dbError(uint32_t uSession, uint16_t uCode) {
  return formatDatabaseError(uSession, Error(), uCode, fmt::format("stand-in error {}", uCode));
}

struct Db {
  // Knobs.
  std::set<int32_t> refuse;         // RowNumbers refused into error table 1
  int nErr1Lag = 0;                 // count queries that still see no refused rows
  int nDuplicates = 0;              // rows END LOADING reports fewer (error table 2)
  int nDrop2631 = 0;                // DROP TABLE answers 2631 this many times
  int nFailCount2 = 0;              // the count of error table 2 fails this many times
  bool bLocked = false;             // the probe answers 2652
  int nFailCommit = 0;              // this "{fn ostrelda_commit}" fails (counted from 1)
  bool bCommitLost = false;         // ... after it took effect (its answer lost), else refused
  uint64_t uEndExtra = 0;           // added to END LOADING's count
  int nDrop2631AfterEnd = 0;        // DROP TABLE answers 2631 this many times once END LOADING was sent
  int nDropDataSessionAtSend = -1;  // this data-session send fails (counted from 0)
  uint64_t uRowBytes = 200;          // bytes of row parcels one data request carries
  uint64_t uFlushBytes = 1000;       // bytes after which a data request is sent early
  uint64_t uMisreport = 0;          // added to every data answer's count
  uint32_t uSessions = 3;
  bool bFailDelete = false;         // DELETE ... ALL answers 3523
  bool bLoseAtDelete = false;       // ... is lost with its answer (bDeleteRuns: after it ran)
  bool bDeleteRuns = false;
  int nLoseAfterCommit = 0;         // the session of this "{fn ostrelda_commit}" is lost after its answer
  int nLoseAtCommit = 0;            // ... is lost with its answer, after it took effect
  // This request's answer never comes (once): its session is lost, its error carries nUnansweredCode, and it
  // reports the outcome not known with unansweredFate. "receive": a data request's answer; a query is met by
  // the start of its text.
  std::string sUnanswered;
  int64_t nUnansweredCode = 530;
  TransactionFate unansweredFate = TransactionFate::RolledBack;
  int nOpenFailsFrom = -1;  // sessions opened from this count on cannot log on
  sql::CancelFunc cancelAtCount;  // called (once) at the first count of error table 1, which answers

  // State.
  std::vector<std::pair<std::string, std::string>> log;  // (session name, text)
  std::map<std::string, std::vector<int32_t>> dataRows;  // RowNumbers per data session name
  std::vector<int32_t> staged;                           // rows of the running load
  std::vector<int32_t> err1;
  std::map<std::string, std::vector<uint8_t>> sentBytes;  // the row parcels sent per data session name
  int nSends = 0;
  int nCommits = 0;
  int nOpened = 0;
  int nClosed = 0;
  int nWaits = 0;

  std::vector<std::string> textsOf(const std::string& sName) const {
    std::vector<std::string> out;
    for (const auto& [s, t] : log) {
      if (s == sName) out.push_back(t);
    }
    return out;
  }
  bool sawText(const std::string& sText) const {
    for (const auto& [s, t] : log) {
      if (t == sText) return true;
    }
    return false;
  }
};

class FakeSession : public BrimFillSession {
 public:
  FakeSession(Db& db, std::string sName, uint32_t uNumber) : m_db(db), m_sName(std::move(sName)), m_uNumber(uNumber) {}
  uint32_t sessionNumber() const override { return m_uNumber; }
  uint32_t logonSequenceNumber() const override { return 77; }
  using BrimFillSession::execute;
  Result<uint64_t> execute(const sql::ContextPtr&, std::string_view sText, RequestEnd& end) override {
    end = RequestEnd{RequestOutcome::Answered, TransactionFate::Closed, Error()};
    if (m_bLost) {
      end.outcome = RequestOutcome::NotSent;
      return Error::make("stand-in: connection is closed");
    }
    m_db.log.emplace_back(m_sName, std::string(sText));
    if (sText == m_db.sUnanswered) return unanswered(end);
    if (sText.ends_with(" ALL") && (m_db.bFailDelete || m_db.bLoseAtDelete)) {
      if (m_db.bFailDelete) return dbError(m_uNumber, 3523);
      m_bLost = true;
      if (m_db.bDeleteRuns) m_db.staged.clear();
      end.outcome = RequestOutcome::NotKnown;
      return Error::make("stand-in: connection lost");
    }
    if (sText.starts_with("DROP TABLE") && m_db.nDrop2631AfterEnd > 0 &&
        m_db.sawText("{fn ostrelda_rpo(E)}END LOADING")) {
      --m_db.nDrop2631AfterEnd;
      return dbError(m_uNumber, 2631);
    }
    if (sText.starts_with("DROP TABLE") && m_db.nDrop2631 > 0) {
      --m_db.nDrop2631;
      return dbError(m_uNumber, 2631);
    }
    if (sText.starts_with("DROP TABLE")) return dbError(m_uNumber, 3807);
    if (sText == "{fn ostrelda_rpo(E)}END LOADING") {
      const uint64_t n = m_db.staged.size();
      return n - std::min<uint64_t>(n, uint64_t(m_db.nDuplicates)) + m_db.uEndExtra;
    }
    if (sText == "{fn ostrelda_commit}" && ++m_db.nCommits == m_db.nFailCommit) {
      // Refused, the load stays pending and holds the table; or lost after it took effect.
      m_db.bLocked = !m_db.bCommitLost;
      return dbError(m_uNumber, 2801);
    }
    if (sText == "{fn ostrelda_commit}" && m_db.nCommits == m_db.nLoseAfterCommit) m_bLost = true;
    if (sText == "{fn ostrelda_commit}" && m_db.nCommits == m_db.nLoseAtCommit) {
      // The commit goes after the (empty) request: its answer is the one lost.
      m_bLost = true;
      end = RequestEnd{RequestOutcome::NotSent, TransactionFate::CommitNotKnown, Error()};
      return Error::make("stand-in: connection lost");
    }
    if (sText.ends_with(" ALL")) {
      m_db.staged.clear();
      m_db.bLocked = false;
    }
    return uint64_t(0);
  }
  Error query(const sql::ContextPtr&, std::string_view sText, const RowSink& onRow, RequestEnd& end) override {
    end = RequestEnd{RequestOutcome::Answered, TransactionFate::Closed, Error()};
    if (m_bLost) {
      end.outcome = RequestOutcome::NotSent;
      return Error::make("stand-in: connection is closed");
    }
    m_db.log.emplace_back(m_sName, std::string(sText));
    if (!m_db.sUnanswered.empty() && sText.starts_with(m_db.sUnanswered)) return unanswered(end).error();
    std::vector<std::string> asNames = {"ErrorCode", "ErrorFieldName", "RowNumber"};
    if (sText.starts_with("SELECT 1 FROM")) return m_db.bLocked ? dbError(m_uNumber, 2652) : Error();
    if (sText.find("COUNT(*)") != std::string_view::npos && sText.find("_ERR_1") != std::string_view::npos) {
      if (m_db.cancelAtCount) std::exchange(m_db.cancelAtCount, nullptr)();
      const int64_t n = m_db.nErr1Lag-- > 0 ? 0 : int64_t(m_db.err1.size());
      std::vector<sql::Value> v = {sql::Value(n)};
      return onRow(asNames, v);
    }
    if (sText.find("ErrorCode, ErrorFieldName") != std::string_view::npos) {
      std::vector<int32_t> rows = m_db.err1;
      std::sort(rows.begin(), rows.end());
      for (int32_t r : rows) {
        std::vector<sql::Value> v = {sql::Value(int32_t(2673)), sql::Value("F_b"),
                                     sql::Value(sql::Bytes{uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8),
                                                           uint8_t(r)})};
        if (Error err = onRow(asNames, v)) return err;
      }
      return Error();
    }
    if (sText.find("COUNT(*)") != std::string_view::npos) {
      if (m_db.nFailCount2 > 0) {
        --m_db.nFailCount2;
        return dbError(m_uNumber, 3523);
      }
      std::vector<sql::Value> v = {sql::Value(int64_t(m_db.nDuplicates))};
      return onRow(asNames, v);
    }
    if (sText.find("SELECT *") != std::string_view::npos) {
      std::vector<std::string> names = {"a", "DataParcel"};
      for (int i = 0; i < m_db.nDuplicates; ++i) {
        std::vector<sql::Value> v = {sql::Value(int32_t(i)), sql::Value(sql::Bytes{1, 2, 3})};
        if (Error err = onRow(names, v)) return err;
      }
      return Error();
    }
    return Error();
  }
  uint64_t maxRowParcelBytes() const override { return m_db.uRowBytes; }
  BrimFillParcels& pendingRows() override {
    if (!m_parcels.pBuffer) m_parcels.allocate(3, m_db.uRowBytes, 2, m_db.uFlushBytes);
    return m_parcels;
  }
  Error sendRows(const sql::ContextPtr&, RequestEnd&) override {
    BrimFillParcels& b = pendingRows();
    const size_t nRows = b.nRows;
    std::vector<int32_t> anRowNumber;
    for (size_t n = b.nStart; n < b.nEnd;) {
      // A data parcel (standard header): its RowNumber is its last 4 bytes.
      const ByteView abyParcel(b.data() + n, b.nEnd - n);
      EXPECT_EQ(cookedParcelFlavor(abyParcel), PCLINDICDATA);
      const size_t nLength = parcelLength(abyParcel);
      const uint8_t* p = b.data() + n + nLength - 4;
      anRowNumber.push_back(int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]));
      n += nLength;
    }
    EXPECT_EQ(anRowNumber.size(), nRows);
    m_db.sentBytes[m_sName].insert(m_db.sentBytes[m_sName].end(), b.data() + b.nStart, b.data() + b.nEnd);
    b.clear();
    if (m_db.nSends++ == m_db.nDropDataSessionAtSend) return Error::make("stand-in: data session dropped");
    m_uPending = 0;
    for (const int32_t nRow : anRowNumber) {
      m_db.dataRows[m_sName].push_back(nRow);
      if (m_db.refuse.count(nRow) != 0) {
        m_db.err1.push_back(nRow);
      } else {
        m_db.staged.push_back(nRow);
        ++m_uPending;
      }
    }
    m_db.log.emplace_back(m_sName, fmt::format("send {}", nRows));
    return Error();
  }
  Result<uint64_t> receiveCount(const sql::ContextPtr&, RequestEnd& end) override {
    end = RequestEnd{RequestOutcome::Answered, TransactionFate::Closed, Error()};
    m_db.log.emplace_back(m_sName, "receive");
    if (m_db.sUnanswered == "receive") return unanswered(end);
    return m_uPending + m_db.uMisreport;
  }
  Result<uint64_t> unanswered(RequestEnd& end) {
    m_db.sUnanswered.clear();
    m_bLost = true;
    const Error errRead = Error::make("stand-in: no answer");
    // The facts the door gives: the interruption that cut the wait short
    // (none for a lost connection) and why the answer was never read.
    const bool bInterrupted = m_db.nUnansweredCode == 530 || m_db.nUnansweredCode == 531;
    const Error errInterrupt =
        bInterrupted ? makeInterruptError(m_uNumber,
                                          m_db.nUnansweredCode == 531 ? sql::Context::DeadlineExceeded()
                                                                      : sql::Context::Canceled(),
                                          false)
                     : Error();
    end = RequestEnd{RequestOutcome::NotKnown, m_db.unansweredFate, errRead, errInterrupt};
    return makeSessionDriverErrorCodeText(m_uNumber, errRead, m_db.nUnansweredCode, "stand-in: may have completed");
  }
  Error close() override {
    ++m_db.nClosed;
    m_db.log.emplace_back(m_sName, "close");
    return Error();
  }

 private:
  Db& m_db;
  std::string m_sName;
  uint32_t m_uNumber;
  uint64_t m_uPending = 0;
  BrimFillParcels m_parcels;
  bool m_bLost = false;
};

// Rows of plain values: INTEGER, FLOAT, VARCHAR or NULL.
class FakeRows : public BrimFillRowSource {
 public:
  explicit FakeRows(std::vector<sql::Row> aRows) : m_aRows(std::move(aRows)) {}
  size_t rowCount() const override { return m_aRows.size(); }
  size_t columnCount() const override { return m_aRows.empty() ? 0 : m_aRows.front().size(); }
  void rewind() override { m_nNext = 0; }
  Error next(std::span<BrimFillCell> aRow) override {
    const sql::Row& row = m_aRows[m_nNext++];
    for (size_t i = 0; i < row.size(); ++i) {
      const sql::Value& v = row[i];
      if (v.isNull()) {
        aRow[i].setNull(448);
      } else if (const int32_t* pn = v.as<int32_t>()) {
        aRow[i].setNumber(496, uint32_t(*pn), 4);
      } else if (const double* pd = v.as<double>()) {
        aRow[i].setNumber(480, std::bit_cast<uint64_t>(*pd), 8);
      } else {
        aRow[i].setView(448, asBytes(*v.as<std::string>()));
      }
    }
    return Error();
  }

 private:
  std::vector<sql::Row> m_aRows;
  size_t m_nNext = 0;
};

// The same rows as a plain bind buffer (letters I, D, S and N) with the
// column facts the boundary's scan gives, read in place.
class PlainRows {
 public:
  explicit PlainRows(const std::vector<sql::Row>& aRows) {
    auto be = [&](uint64_t u, int n) {
      for (int i = n - 1; i >= 0; --i) m_aby.push_back(uint8_t(u >> (8 * i)));
    };
    for (const sql::Row& row : aRows) {
      m_rows.aColumns.resize(std::max(m_rows.aColumns.size(), row.size()));
      for (size_t i = 0; i < row.size(); ++i) {
        const sql::Value& v = row[i];
        BindBufferColumn& col = m_rows.aColumns[i];
        uint64_t uBytes = 0;
        if (v.isNull()) {
          m_aby.push_back('N');
          col.bNull = true;
          continue;
        }
        if (const int32_t* pn = v.as<int32_t>()) {
          col.byLetter = 'I';
          m_aby.push_back('I');
          be(uint32_t(*pn), 4);
          uBytes = 4;
        } else if (const double* pd = v.as<double>()) {
          col.byLetter = 'D';
          m_aby.push_back('D');
          be(std::bit_cast<uint64_t>(*pd), 8);
          uBytes = 8;
        } else {
          const std::string& sText = *v.as<std::string>();
          col.byLetter = 'S';
          m_aby.push_back('S');
          be(sText.size(), 8);
          m_aby.insert(m_aby.end(), sText.begin(), sText.end());
          uBytes = sText.size();
        }
        col.uMaxBytes = std::max(col.uMaxBytes, uBytes);
      }
      m_aby.push_back('Z');
    }
    m_aby.push_back('Z');
    m_rows.aby = m_aby;
    m_rows.nRows = aRows.size();
    m_rows.nColumns = m_rows.aColumns.size();
    m_rows.bPlain = true;
  }
  const BindBufferRows& rows() const { return m_rows; }

 private:
  std::vector<uint8_t> m_aby;
  BindBufferRows m_rows;
};

// A source that keeps its rows.
class OwningPlainSource : public BrimFillRowSource {
 public:
  explicit OwningPlainSource(const std::vector<sql::Row>& aRows)
      : m_rows(aRows), m_pSource(plainBindRowSource(m_rows.rows())) {}
  size_t rowCount() const override { return m_pSource->rowCount(); }
  size_t columnCount() const override { return m_pSource->columnCount(); }
  void rewind() override { m_pSource->rewind(); }
  Error next(std::span<BrimFillCell> aRow) override { return m_pSource->next(aRow); }
  const BindBufferRows* plainRows() const override { return m_pSource->plainRows(); }

 private:
  PlainRows m_rows;
  std::unique_ptr<BrimFillRowSource> m_pSource;
};

class FakeEnv : public BrimFillEnvironment {
 public:
  explicit FakeEnv(Db& db) : m_db(db) {}
  Result<std::unique_ptr<BrimFillSession>> openSession(BrimFillRole role, uint32_t) override {
    if (m_db.nOpenFailsFrom >= 0 && m_db.nOpened >= m_db.nOpenFailsFrom) return Error::make("stand-in: logon failed");
    ++m_db.nOpened;
    std::string sName = role == BrimFillRole::Control ? "control" : role == BrimFillRole::ExtraSql ? "extra" : "";
    if (sName.empty()) sName = fmt::format("data{}", m_nData++ % m_db.uSessions);
    return std::unique_ptr<BrimFillSession>(new FakeSession(m_db, sName, uint32_t(100 + m_db.nOpened)));
  }
  Result<uint32_t> sessionCount(BrimFillSession&, uint32_t, std::string_view, std::vector<std::string>&,
                                const sql::ContextPtr&, std::optional<LoadRequest>&) override {
    return m_db.uSessions;
  }
  std::string warning(const BrimFillSession* pSession, int nCode, std::string_view sMessage) override {
    return fmt::format("[Session {}] [Warning {}] {}", pSession ? pSession->sessionNumber() : 9, nCode, sMessage);
  }
  Error wait(const sql::ContextPtr& ctx, std::chrono::milliseconds) override {
    ++m_db.nWaits;
    return ctx && ctx->Done() ? ctx->Err() : Error();
  }
 private:
  Db& m_db;
  int m_nData = 0;
};

BrimFillColumn column(std::string sName, uint16_t uType, uint64_t uBytes) {
  BrimFillColumn c;
  c.M_sName = std::move(sName);
  c.M_uCookedDataType = uType;
  c.M_sTypeName = std::string(dataTypeInfo(uType).sTypeName);
  c.M_uByteCount = uBytes;
  c.M_uPrecision = uType == 496 ? 10 : 0;
  c.M_sDatabaseName = "d";
  c.M_sObjectName = "t";
  return c;
}

const char* const kInsert = "INSERT INTO d.t (a, b) VALUES (?, ?)";

struct Job {
  explicit Job(bool bAutoCommit = false, std::vector<BrimFillColumn> cols = {column("a", 496, 4), column("b", 448, 20)},
               bool bTry = false, std::string sSQL = kInsert, uint16_t uActivity = 2, bool bSecond = false,
               bool bSIP = true, bool bPlain = false) {
    con = std::make_unique<ostreldaConnection>(ConParams());
    con->setAutoCommit(bAutoCommit);
    ConnectionTestAccess::sessionNumber(*con) = 9;
    BrimFillRequest req;
    req.pAppCon = con.get();
    req.sNativeSQL = std::move(sSQL);
    req.bWantSIP = req.bSendSIP = bSIP;
    req.bTryBrimFill = bTry;
    req.uErrorQueryCount = 4;
    req.sErrorTable1Suffix = "_ERR_1";
    req.sErrorTable2Suffix = "_ERR_2";
    req.prepare = [=](const sql::ContextPtr&) -> Result<BrimFillPrepared> {
      return BrimFillPrepared{uActivity, bSecond, cols};
    };
    req.openRows = [bPlain](std::vector<sql::Value>& values) -> Result<std::unique_ptr<BrimFillRowSource>> {
      std::vector<sql::Row> rows;
      if (values.front().kind() == sql::ValueKind::Batch) {
        rows = *values.front().as<sql::Batch>();
      } else {
        rows.push_back(values);
      }
      for (const sql::Row& r : rows) {
        for (const sql::Value& v : r) {
          if (!v.isNull() && !v.as<int32_t>() && !v.as<double>() && !v.as<std::string>()) {
            return Error::make("stand-in: unexpected value");
          }
        }
      }
      if (bPlain) return std::unique_ptr<BrimFillRowSource>(new OwningPlainSource(rows));
      return std::unique_ptr<BrimFillRowSource>(new FakeRows(std::move(rows)));
    };
    job = std::make_unique<brimFillManagerBase>(std::move(req), std::make_unique<FakeEnv>(db));
  }
  static sql::Value batch(int nFirst, int nRows) {
    sql::Batch b;
    for (int i = 0; i < nRows; ++i) b.push_back({sql::Value(int32_t(nFirst + i)), sql::Value(fmt::format("r{}", i))});
    return sql::Value(std::move(b));
  }
  Error execute(sql::Value v, uint64_t* pCount = nullptr) {
    std::vector<sql::Value> values = {std::move(v)};
    uint64_t n = 0;
    Error err = job->executeInsert(pCount ? pCount : &n, values, nullptr);
    return err;
  }
  Db db;
  std::unique_ptr<ostreldaConnection> con;
  std::unique_ptr<brimFillManagerBase> job;
};

// ---- construction ----

TEST(BrimFill, ConstructionRefusalsInRequireAndTryMode) {
  struct Case {
    uint16_t uActivity;
    bool bSecond;
    std::vector<BrimFillColumn> cols;
    std::string sSQL;
    int nCode;
    bool bSIP = true;
  };
  BrimFillColumn clob = column("c", 416, 1000);
  std::vector<BrimFillColumn> wide;
  for (int i = 0; i < 3; ++i) wide.push_back(column(fmt::format("v{}", i), 448, 30000));
  const std::vector<Case> cases = {
      {2, false, {column("a", 496, 4)}, kInsert, 504, false},
      {3, false, {column("a", 496, 4)}, kInsert, 505},
      {2, true, {column("a", 496, 4)}, kInsert, 506},
      {2, false, {}, kInsert, 507},
      {2, false, {column("a", 496, 4)}, "INSERT INTO t SELECT * FROM u", 508},
      {2, false, {column("a", 496, 4)}, "INSERT INTO t VALUES (1, ?)", 508},
      {2, false, {column("a", 496, 4), clob}, kInsert, 510},
      {2, false, wide, kInsert, 509},
  };
  for (const Case& c : cases) {
    for (bool bTry : {false, true}) {
      SCOPED_TRACE(fmt::format("code {} try {}", c.nCode, bTry));
      Job j(false, c.cols, bTry, c.sSQL, c.uActivity, c.bSecond, c.bSIP);
      Error err = j.job->construct(nullptr);
      if (bTry) {
        EXPECT_FALSE(err) << err.text();
        ASSERT_EQ(j.job->getWarnings().size(), 1u);
        EXPECT_NE(j.job->getWarnings()[0].find(fmt::format("[Warning {}]", c.nCode + 16)), std::string::npos);
      } else {
        EXPECT_EQ(getErrorCode(err), c.nCode) << err.text();
        EXPECT_NE(err.text().find("[Session 9]"), std::string::npos);  // the application session
        EXPECT_TRUE(j.job->getWarnings().empty());
      }
      EXPECT_EQ(j.db.nOpened, 0);  // refused before any session is opened
    }
  }
  // The forms the pattern accepts.
  for (const char* s : {"insert into t values (?)", "INSERT INTO \"d x\".\"t \"\"q\"\"\" (a) VALUES (?, ?);",
                        "INSERT INTO d.t (?,?)"}) {
    Job j(false, {column("a", 496, 4)}, false, s);
    EXPECT_FALSE(j.job->construct(nullptr)) << s;
  }
}

// ---- the load ----

TEST(BrimFill, TenRowBatchOverThreeSessionsThenOneRowThenCommit) {
  Job j;
  ASSERT_FALSE(j.job->construct(nullptr));
  EXPECT_EQ(j.job->beginLoadingText(),
            "BEGIN LOADING \"d\".\"t\" ERRORFILES \"d\".\"t_ERR_1\", \"d\".\"t_ERR_2\" WITH INTERVAL");
  uint64_t n = 0;
  ASSERT_FALSE(j.execute(Job::batch(1, 10), &n));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(j.db.dataRows["data0"], (std::vector<int32_t>{1, 4, 7, 10}));
  EXPECT_EQ(j.db.dataRows["data1"], (std::vector<int32_t>{2, 5, 8}));
  EXPECT_EQ(j.db.dataRows["data2"], (std::vector<int32_t>{3, 6, 9}));
  EXPECT_EQ(j.job->usingInsertText(),
            "USING \"F_a\" (INTEGER), \"F_b\" (VARCHAR(20)), \"RowNumber\" (INTEGER) INSERT INTO \"d\".\"t\" ( \"a\", "
            "\"b\" ) VALUES ( :\"F_a\", :\"F_b\" )");
  // A single row goes on to the next session.
  std::vector<sql::Value> one = {sql::Value(int32_t(11)), sql::Value("x")};
  ASSERT_FALSE(j.job->executeInsert(&n, one, nullptr));
  EXPECT_EQ(j.db.dataRows["data1"].back(), 11);
  ASSERT_FALSE(j.job->endBrimFill(nullptr));
  EXPECT_EQ(j.db.textsOf("control"),
            (std::vector<std::string>{
                "SELECT 1 FROM \"d\".\"t\" WHERE 1=2", "DROP TABLE \"d\".\"t_ERR_1\"", "DROP TABLE \"d\".\"t_ERR_2\"",
                "{fn ostrelda_rpo(E)}SET SESSION DateForm = IntegerDate", j.job->beginLoadingText(),
                "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}", "{fn ostrelda_rpo(E)}" + j.job->usingInsertText(),
                "{fn ostrelda_rpo(E)}CHECKPOINT LOADING END", "{fn ostrelda_commit}",
                "{fn ostrelda_rpo(E)}END LOADING", "{fn ostrelda_commit}",
                "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}",
                "{fn ostrelda_values_off}LOCKING \"d\".\"t_ERR_2\" FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM "
                "\"d\".\"t_ERR_2\"",
                "DROP TABLE \"d\".\"t_ERR_1\"", "DROP TABLE \"d\".\"t_ERR_2\"", "close"}));
  EXPECT_EQ(j.db.staged.size(), 11u);
  EXPECT_FALSE(j.job->isConnected());
  EXPECT_EQ(j.db.nClosed, j.db.nOpened);  // every session logged off
  EXPECT_TRUE(j.job->getWarnings().empty());
}

TEST(BrimFill, RowsCutIntoRequestsAreCountedOnce) {
  // Two rows of 17 or 18 bytes per request: by the request limit, then by
  // the size at which a request is sent early.
  for (const auto& [uRowBytes, uFlushBytes] : {std::pair<uint64_t, uint64_t>{40, 1000}, {200, 40}}) {
    Job j;
    j.db.uRowBytes = uRowBytes;
    j.db.uFlushBytes = uFlushBytes;
    ASSERT_FALSE(j.job->construct(nullptr));
    uint64_t n = 0;
    ASSERT_FALSE(j.execute(Job::batch(1, 20), &n));
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(j.db.staged.size(), 20u);
    // A session has one request in flight at most: its answer is read before
    // its next request goes out, and every request's answer is read.
    for (const char* sName : {"data0", "data1", "data2"}) {
      std::vector<std::string> asLog = j.db.textsOf(sName);
      std::erase(asLog, std::string("close"));
      ASSERT_EQ(asLog.size() % 2, 0u) << sName;
      for (size_t i = 0; i < asLog.size(); i += 2) {
        EXPECT_TRUE(asLog[i] == "send 2" || asLog[i] == "send 1") << sName << " " << i << " " << asLog[i];
        EXPECT_EQ(asLog[i + 1], "receive") << sName << " " << i;
      }
    }
    EXPECT_EQ(j.db.dataRows["data0"], (std::vector<int32_t>{1, 4, 7, 10, 13, 16, 19}));
    EXPECT_EQ(j.db.textsOf("data0").front(), "send 2");
  }
}

TEST(BrimFill, PlainBufferRowsGoOutAsCellsDoWithTheSameErrors) {
  // The same executes once from cells and once from a plain bind buffer
  // (checked by its column facts, encoded straight from it): the same
  // parcels in the same requests, the same errors.
  auto row = [](sql::Value a, sql::Value b) { return sql::Row{std::move(a), std::move(b)}; };
  auto text = [](size_t n, char c) { return sql::Value(std::string(n, c)); };
  struct Step {
    sql::Batch rows;
    std::string sError;  // expected in the error text, or empty
  };
  struct Case {
    std::string sName;
    std::vector<Step> steps;
    uint64_t uRowBytes = 200, uFlushBytes = 1000;
  };
  std::vector<Case> cases = {
      {"rows cut into requests, NULLs, an all-NULL column",
       {{{row(int32_t(1), text(3, 'a')), row(sql::Value(), text(0, 'b')), row(int32_t(-7), sql::Value()),
          row(int32_t(4), text(17, 'c'))},
         ""},
        {{row(sql::Value(), sql::Value()), row(int32_t(6), text(16, 'd')), row(int32_t(7), text(9, 'e'))}, ""}},
       60,
       45},
      {"a later text where INTEGER values went",
       {{{row(int32_t(1), text(2, 'a'))}, ""},
        {{row(int32_t(2), text(2, 'b')), row(text(1, '5'), text(1, 'y'))},
         "Bound parameter 1 type VARCHAR (448) differs from expected type INTEGER (496)"}}},
      {"a later row too large",
       {{{row(int32_t(1), text(2, 'a'))}, ""},
        {{row(int32_t(2), text(2, 'b')), row(int32_t(3), text(300, 'y')), row(int32_t(4), text(1, 'z'))},
         "Cannot BrimFill batched row 2: its 315 bytes do not fit one request of at most 200 bytes"}}},
      {"a first row too large",
       {{{row(int32_t(1), text(2, 'a')), row(int32_t(2), text(250, 'y'))}, "Cannot BrimFill batched row 2"},
        {{row(int32_t(1), text(2, 'a'))}, ""}}},
      {"a column that binds doubles", {{{row(1.5, text(1, 'a')), row(sql::Value(), text(1, 'b'))}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    std::map<std::string, std::vector<uint8_t>> sentFromCells;
    std::vector<std::string> asLogFromCells;
    for (bool bPlain : {false, true}) {
      std::vector<BrimFillColumn> cols = {column("a", 496, 4), column("b", 448, 400)};
      if (c.sName.find("doubles") != std::string::npos) cols[0] = column("a", 480, 8);
      Job j(false, cols, false, kInsert, 2, false, true, bPlain);
      j.db.uRowBytes = c.uRowBytes;
      j.db.uFlushBytes = c.uFlushBytes;
      ASSERT_FALSE(j.job->construct(nullptr));
      for (const Step& step : c.steps) {
        Error err = j.execute(sql::Value(step.rows));
        if (step.sError.empty()) {
          EXPECT_FALSE(err) << bPlain << " " << err.text();
        } else {
          EXPECT_NE(err.text().find(step.sError), std::string::npos) << bPlain << " " << err.text();
        }
      }
      if (!bPlain) {
        sentFromCells = j.db.sentBytes;
        asLogFromCells.clear();
        for (const auto& [sName, sText] : j.db.log) asLogFromCells.push_back(sName + ": " + sText);
        continue;
      }
      EXPECT_EQ(j.db.sentBytes, sentFromCells);
      std::vector<std::string> asLog;
      for (const auto& [sName, sText] : j.db.log) asLog.push_back(sName + ": " + sText);
      EXPECT_EQ(asLog, asLogFromCells);
    }
  }
}

TEST(BrimFill, RefusedRowsWithErrorTableLagAndDuplicates) {
  Job j;
  j.db.refuse = {3, 8};
  j.db.nErr1Lag = 2;
  j.db.nDuplicates = 2;
  ASSERT_FALSE(j.job->construct(nullptr));
  uint64_t n = 0;
  ASSERT_FALSE(j.execute(Job::batch(1, 10), &n)) ;
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(j.db.nWaits, 2);  // two counts saw nothing yet
  const std::vector<std::string>& texts = ConnectionTestAccess::requestErrors(*j.con)[kInsert];
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("BrimFill failed to insert 2 of 10 batched rows. Batched row 3 failed to insert because of "
                          "Ostrelda Database error 2673 in \"d\".\"t\".\"b\""),
            std::string::npos);
  EXPECT_NE(texts[1].find("Batched row 8 "), std::string::npos);
  EXPECT_EQ(texts[0].find("\n"), std::string::npos);  // no call chain
  EXPECT_TRUE(j.db.sawText("{fn ostrelda_values_off}LOCKING \"d\".\"t_ERR_1\" FOR ACCESS SELECT CAST(COUNT(*) AS "
                           "BIGINT) FROM \"d\".\"t_ERR_1\" WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 "
                           "FOR 4) AS BYTE(4)) >= '00000001'xb"));
  ASSERT_FALSE(j.job->endBrimFill(nullptr));
  ASSERT_EQ(j.job->getWarnings().size(), 1u);
  EXPECT_NE(j.job->getWarnings()[0].find("[Warning 518] Found 2 duplicate or faulty row(s) while ending BrimFill of "
                                         "database table \"d\".\"t\": expected a row count of 8, got a row count of 6"),
            std::string::npos);
  // The rows error table 2 lists at the end follow those the execute listed.
  const std::vector<std::string>& t2 = ConnectionTestAccess::requestErrors(*j.con)[kInsert];
  ASSERT_EQ(t2.size(), 4u);
  EXPECT_NE(t2[0].find("Batched row 3 "), std::string::npos);
  EXPECT_NE(t2[1].find("Batched row 8 "), std::string::npos);
  EXPECT_NE(t2[3].find("[Error 519] A row count of 2 was found in BrimFill table \"d\".\"t_ERR_2\". A row count of 0 "
                       "was expected. Row 2 has Unique Primary Index violation for data: \na=1\nDataParcel: byte array "
                       "length=3 bytes, dump length=3 bytes\n00000000  01 02 03"),
            std::string::npos);
}

TEST(BrimFill, ErrorTableThatNeverCatchesUpGives517) {
  Job j;
  j.db.refuse = {2};
  j.db.nErr1Lag = 100;
  ASSERT_FALSE(j.job->construct(nullptr));
  uint64_t n = 0;
  Error err = j.execute(Job::batch(1, 4), &n);
  EXPECT_EQ(getErrorCode(err), 517) << err.text();
  EXPECT_NE(err.text().find("Expected row count 1 but obtained row count 0 from BrimFill error table"),
            std::string::npos);
  EXPECT_TRUE(j.job->failed());  // manual commit: the commit rolls it back
}

TEST(BrimFill, ErrorTable2ReportIsCapped) {
  Job j;
  j.db.nDuplicates = int(kMaxErrorTable2Texts) + 5;
  ASSERT_FALSE(j.job->construct(nullptr));
  ASSERT_FALSE(j.execute(Job::batch(1, 3)));
  ASSERT_FALSE(j.job->endBrimFill(nullptr));
  const std::vector<std::string>& texts = ConnectionTestAccess::requestErrors(*j.con)[kInsert];
  ASSERT_EQ(texts.size(), size_t(kMaxErrorTable2Texts) + 1);
  EXPECT_NE(texts.back().find("A row count of 1005 was found in BrimFill table \"d\".\"t_ERR_2\"; the first 1000 rows "
                              "are reported"),
            std::string::npos)
      << texts.back();
}

TEST(BrimFill, DebugLinesNameTheTypesOfTheValuesDealtAndNoValue) {
  for (const bool bPlain : {false, true}) {
    for (const bool bDebug : {false, true}) {
      SCOPED_TRACE(fmt::format("plain {} debug {}", bPlain, bDebug));
      Job j(false, {column("a", 496, 4), column("b", 448, 20)}, false, kInsert, 2, false, true, bPlain);
      ConnectionTestAccess::params(*j.con).M_uLog = bDebug ? kLogDebug : 0;
      ASSERT_FALSE(j.job->construct(nullptr));
      sql::Batch b = {{sql::Value(int32_t(7)), sql::Value("secret-value")}, {sql::Value(), sql::Value("x")}};
      ::testing::internal::CaptureStdout();
      Error err = j.execute(sql::Value(std::move(b)));
      const std::string sLog = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(err) << err.text();
      if (!bDebug) {
        EXPECT_EQ(sLog.find("BrimFill"), std::string::npos) << sLog;
        continue;
      }
      for (const char* sLine :
           {"BrimFill \"d\".\"t\" bind metadata 1: INTEGER (496) byte count 4 precision 10 scale 0\n",
            "BrimFill \"d\".\"t\" bind metadata 2: VARCHAR (448) byte count 12 precision 0 scale 0\n",
            "BrimFill \"d\".\"t\" bind metadata 3: INTEGER (496) byte count 4 appended RowNumber\n",
            "BrimFill \"d\".\"t\" data session 0 value 1: INTEGER (496)\n",
            "BrimFill \"d\".\"t\" data session 0 value 2: VARCHAR (448)\n",
            "BrimFill \"d\".\"t\" data session 0 value 3: INTEGER (496) appended RowNumber 1\n",
            "BrimFill \"d\".\"t\" data session 1 value 1: INTEGER (496) NULL\n",
            "BrimFill \"d\".\"t\" data session 1 value 3: INTEGER (496) appended RowNumber 2\n"}) {
        EXPECT_NE(sLog.find(sLine), std::string::npos) << sLine << sLog;
      }
      EXPECT_EQ(sLog.find("secret-value"), std::string::npos);
    }
  }
}

// ---- faults ----

TEST(BrimFill, RowTooLargeFailsBeforeAnythingIsSent) {
  Job j(false, {column("a", 496, 4), column("b", 448, 400)});
  ASSERT_FALSE(j.job->construct(nullptr));
  sql::Batch b = {{sql::Value(int32_t(1)), sql::Value("x")}, {sql::Value(int32_t(2)), sql::Value(std::string(300, 'y'))}};
  Error err = j.execute(sql::Value(std::move(b)));
  EXPECT_NE(err.text().find("Cannot BrimFill batched row 2"), std::string::npos) << err.text();
  EXPECT_EQ(j.db.nSends, 0);
  EXPECT_FALSE(j.db.sawText(j.job->beginLoadingText()));
}

TEST(BrimFill, ValueLongerThanItsFieldCarriesFailsBeforeAnythingIsSent) {
  // 65536 bytes cannot be counted by a VARCHAR field's two length bytes:
  // from cells or from a plain buffer, in the first execute or a later one.
  for (const bool bPlain : {false, true}) {
    for (const bool bLater : {false, true}) {
      SCOPED_TRACE(fmt::format("plain {} later {}", bPlain, bLater));
      Job j(false, {column("a", 496, 4), column("b", 448, 64000)}, false, kInsert, 2, false, true, bPlain);
      j.db.uRowBytes = 1 << 20;
      j.db.uFlushBytes = 1 << 21;
      ASSERT_FALSE(j.job->construct(nullptr));
      if (bLater) {
        ASSERT_FALSE(j.execute(Job::batch(1, 2)));
      }
      const int nSends = j.db.nSends;
      sql::Batch b = {{sql::Value(int32_t(1)), sql::Value(std::string(65535, 'x'))},
                      {sql::Value(int32_t(2)), sql::Value(std::string(65536, 'y'))}};
      Error err = j.execute(sql::Value(std::move(b)));
      EXPECT_NE(err.text().find("Cannot BrimFill batched row 2: its value for column \"b\" has 65536 bytes, more "
                                "than the 65535 bytes a VARCHAR field carries"),
                std::string::npos)
          << err.text().substr(0, 300);
      EXPECT_EQ(j.db.nSends, nSends);
      EXPECT_EQ(j.db.sawText(j.job->beginLoadingText()), bLater);
      sql::Batch fits = {{sql::Value(int32_t(3)), sql::Value(std::string(65535, 'z'))}};
      EXPECT_FALSE(j.execute(sql::Value(std::move(fits))));
    }
  }
}

TEST(BrimFill, TextLongerThanItsFieldIntoANumberColumnFailsBeforeAnythingIsSent) {
  // A text into a DECIMAL(1,1) travels in a field of the longest number text
  // (48 characters), which its own texts with signs, leading zeros and
  // blanks fit; more padding than that cannot be loaded as a single row
  // would load it: the execute fails naming the row, the column and the
  // field, before anything of it is sent; from cells or a plain buffer, in
  // the first execute or a later one.
  BrimFillColumn d = column("d", 484, 1);
  d.M_uPrecision = 1;
  d.M_uScale = 1;
  for (const bool bPlain : {false, true}) {
    for (const bool bLater : {false, true}) {
      SCOPED_TRACE(fmt::format("plain {} later {}", bPlain, bLater));
      Job j(false, {column("a", 496, 4), d}, false, kInsert, 2, false, true, bPlain);
      ASSERT_FALSE(j.job->construct(nullptr));
      if (bLater) {
        sql::Batch first = {{sql::Value(int32_t(1)), sql::Value("-0.5")}, {sql::Value(int32_t(2)), sql::Value("+00.5")}};
        ASSERT_FALSE(j.execute(sql::Value(std::move(first))));
      }
      const int nSends = j.db.nSends;
      sql::Batch b = {{sql::Value(int32_t(3)), sql::Value(" -0.5 ")},
                      {sql::Value(int32_t(4)), sql::Value("-0.5" + std::string(45, ' '))}};
      Error err = j.execute(sql::Value(std::move(b)));
      EXPECT_NE(err.text().find("Cannot BrimFill batched row 2: its value for column \"d\" has 49 bytes, more than "
                                "the 48 bytes of its VARCHAR(48) field, the longest text of a DECIMAL value"),
                std::string::npos)
          << err.text();
      EXPECT_EQ(j.db.nSends, nSends);
      EXPECT_EQ(j.db.sawText(j.job->beginLoadingText()), bLater);
      sql::Batch fits = {{sql::Value(int32_t(5)), sql::Value("-0.5" + std::string(44, ' '))}};
      EXPECT_FALSE(j.execute(sql::Value(std::move(fits))));
      EXPECT_NE(j.job->usingInsertText().find("\"F_d\" (VARCHAR(48))"), std::string::npos);
    }
  }
}

TEST(BrimFill, AutoCommitFailureRollsBackSoARetryLoadsOnce) {
  Job j(true);
  j.db.nDropDataSessionAtSend = 1;
  ASSERT_FALSE(j.job->construct(nullptr));
  uint64_t n = 99;
  Error err = j.execute(Job::batch(1, 10), &n);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("data session dropped"), std::string::npos);
  EXPECT_NE(err.text().find("was rolled back"), std::string::npos);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(j.db.staged.empty());  // DELETE ... ALL emptied the table
  EXPECT_TRUE(j.db.sawText("{fn ostrelda_rpo(E)}DELETE \"d\".\"t\" ALL"));
  EXPECT_FALSE(j.job->isConnected());
  EXPECT_EQ(j.db.nClosed, j.db.nOpened);
  // The session that was sent rows before the failure had its answer read.
  EXPECT_EQ(j.db.textsOf("data0").back(), "close");
  EXPECT_NE(std::find(j.db.textsOf("data0").begin(), j.db.textsOf("data0").end(), "receive"),
            j.db.textsOf("data0").end());
  // The retry (a new job, as the connection builds one) loads every row once.
  Job retry(true);
  ASSERT_FALSE(retry.job->construct(nullptr));
  ASSERT_FALSE(retry.execute(Job::batch(1, 10), &n));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(retry.db.staged.size(), 10u);
}

TEST(BrimFill, FailuresAtTheEndUndoTheLoadOnlyBeforeItsRowsAreCommitted) {
  struct Case {
    std::string sName;
    std::function<void(Db&)> fault;
    bool bCommitted;       // the rows stay, and the error's first line says they were committed
    std::string sFailure;  // in the error
  };
  const std::vector<Case> cases = {
      {"END LOADING reports more rows than were accepted", [](Db& db) { db.uEndExtra = 1; }, false,
       "reported a row count of 11, more than the 10 rows accepted"},
      {"the first commit refused", [](Db& db) { db.nFailCommit = 1; }, false, "[Error 2801]"},
      {"the final commit refused", [](Db& db) { db.nFailCommit = 2; }, false, "[Error 2801]"},
      {"the final commit's answer lost", [](Db& db) { db.nFailCommit = 2, db.bCommitLost = true; }, true,
       "[Error 2801]"},
      {"the count of error table 2", [](Db& db) { db.nFailCount2 = 1; }, true, "[Error 3523]"},
      {"the drop of the error tables", [](Db& db) { db.nDrop2631AfterEnd = 5; }, true, "[Error 2631]"},
  };
  for (const bool bAutoCommit : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sName + (bAutoCommit ? " (autocommit)" : " (commit request)"));
      Job j(bAutoCommit);
      ASSERT_FALSE(j.job->construct(nullptr));
      uint64_t n = 99;
      if (bAutoCommit) c.fault(j.db);
      Error err = j.execute(Job::batch(1, 10), &n);
      if (!bAutoCommit) {
        ASSERT_FALSE(err) << err.text();
        c.fault(j.db);
        err = j.job->endBrimFill(nullptr);
      }
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.sFailure), std::string::npos) << err.text();
      const std::string sFirst = err.text().substr(0, err.text().find('\n'));
      if (c.bCommitted) {
        EXPECT_NE(sFirst.find("table \"d\".\"t\" loaded and committed 10 rows, which stay loaded"), std::string::npos)
            << err.text();
        EXPECT_EQ(err.text().find("rolled back"), std::string::npos) << err.text();
        EXPECT_FALSE(j.db.sawText("{fn ostrelda_rpo(E)}DELETE \"d\".\"t\" ALL"));
        EXPECT_EQ(j.db.staged.size(), 10u);
      } else {
        EXPECT_NE(err.text().find("The bulk load of table \"d\".\"t\" was rolled back"), std::string::npos)
            << err.text();
        EXPECT_EQ(err.text().find("committed"), std::string::npos) << err.text();
        EXPECT_TRUE(j.db.staged.empty());
        EXPECT_FALSE(j.db.bLocked);  // the table is free again
      }
      if (bAutoCommit) {
        EXPECT_EQ(n, c.bCommitted ? 10u : 0u);
      }
      EXPECT_FALSE(j.job->isConnected());
      EXPECT_FALSE(j.job->brimfilling());
      EXPECT_EQ(j.db.nClosed, j.db.nOpened);
    }
  }
}

TEST(BrimFill, AnAbortThatCannotEmptyTheTableSaysFirstWhatStays) {
  // Every way into the abort, each meeting every failure after the abort's
  // END LOADING was committed: the first line names the committed rows that
  // stay (or, when the DELETE's answer was lost, may stay), and the job's
  // sessions are closed for a retry.
  struct Entry {
    std::string sName;
    bool bAutoCommit;
    std::function<void(Db&)> before;  // set up before the first execute
    std::function<Error(Job&)> run;
    std::string sLoad;   // how the first line names the load
    std::string sCause;  // in the error after the first line, or empty
  };
  const std::vector<Entry> entries = {
      {"an auto-commit execute whose data session drops", true, [](Db& db) { db.nDropDataSessionAtSend = 1; },
       [](Job& j) { return j.execute(Job::batch(1, 10)); }, "The bulk load", "data session dropped"},
      {"the commit after a failed manual execute", false, [](Db&) {},
       [](Job& j) {
         EXPECT_FALSE(j.execute(Job::batch(1, 10)));
         j.db.nDropDataSessionAtSend = j.db.nSends;
         EXPECT_TRUE(j.execute(Job::batch(11, 3)));
         return j.job->endBrimFill(nullptr);
       },
       "The bulk load", "failed in an earlier execute"},
      {"a rollback request", false, [](Db&) {},
       [](Job& j) {
         EXPECT_FALSE(j.execute(Job::batch(1, 10)));
         return j.job->rollbackBrimFill(nullptr);
       },
       "The bulk load", ""},
      {"a new job on a table an unfinished load holds", false,
       [](Db& db) {
         db.bLocked = true;
         db.staged = {101, 102, 103};
       },
       [](Job& j) { return j.execute(Job::batch(1, 10)); }, "An unfinished earlier bulk load", ""},
  };
  struct Fault {
    std::string sName;
    std::function<void(Db&)> set;
    bool bKnown;  // the DELETE is known not to have run
    bool bRuns;
    std::string sCommitted = "were committed";  // what the first line says of the rows
  };
  const std::vector<Fault> faults = {
      {"the DELETE refused", [](Db& db) { db.bFailDelete = true; }, true, false},
      {"the control session lost after the commit", [](Db& db) { db.nLoseAfterCommit = 1; }, true, false},
      {"the DELETE's answer lost", [](Db& db) { db.bLoseAtDelete = true; }, false, false},
      {"the DELETE ran, its answer lost", [](Db& db) { db.bLoseAtDelete = db.bDeleteRuns = true; }, false, true},
      {"the commit took effect, its answer lost", [](Db& db) { db.nLoseAtCommit = 1; }, false, false,
       "may be committed and remain in the table, as the answer to the commit that ended it was lost"},
  };
  for (const Entry& e : entries) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(e.sName + ", " + f.sName);
      Job j(e.bAutoCommit);
      e.before(j.db);
      f.set(j.db);
      ASSERT_FALSE(j.job->construct(nullptr));
      const Error err = e.run(j);
      ASSERT_TRUE(err);
      const std::string sFirst = err.text().substr(0, err.text().find('\n'));
      const size_t uStaged = j.db.staged.size();
      EXPECT_EQ(uStaged == 0, f.bRuns) << err.text();
      const std::string sRows = f.bRuns ? std::string() : fmt::format("{} rows of it {}", uStaged, f.sCommitted);
      EXPECT_NE(sFirst.find(e.sLoad + " of table \"d\".\"t\" " +
                            (f.bKnown ? "was not undone: " : "may not have been undone: ") + sRows),
                std::string::npos)
          << err.text();
      EXPECT_NE(sFirst.find(f.bKnown ? "committed and remain in the table; empty the table before the load is retried"
                                     : "empty the table before the load is retried"),
                std::string::npos)
          << err.text();
      if (!e.sCause.empty()) {
        EXPECT_NE(err.text().find(e.sCause), std::string::npos) << err.text();
      }
      EXPECT_EQ(err.text().find("was rolled back"), std::string::npos) << err.text();
      EXPECT_FALSE(j.job->isConnected());
      EXPECT_EQ(j.db.nClosed, j.db.nOpened);
    }
  }
}

TEST(BrimFill, TheFirstLineSaysWhatBecameOfTheLoadAfterAFailureAndItsUndo) {
  // Every failure of the load's end or of its data (a request whose answer
  // never came, one the database answered with a failure) meets every end
  // of the undo that follows. Where the answer never came, the first line
  // says what became of the load, with the interruption's code, and no line
  // says otherwise; an answered failure comes first as it is.
  const std::string sEnd = "{fn ostrelda_rpo(E)}END LOADING";
  const std::string sTable = "The bulk load of table \"d\".\"t\"";
  struct Cause {
    std::string sName;
    std::function<void(Db&)> set;
    std::string sFirstCode;  // the first line's code when the answer never came, else empty
    std::string sWhy;        // what the first line says of it
    bool bMayHaveCommitted;  // END LOADING whose transaction the lost session did not roll back
  };
  const std::vector<Cause> causes = {
      {"a cancel while END LOADING waits", [&](Db& db) { db.sUnanswered = sEnd; }, "530",
       "the context associated with this SQL request was canceled by another thread before the Ostrelda Database "
       "answered its END LOADING",
       false},
      {"END LOADING lost, its transaction not rolled back",
       [&](Db& db) {
         db.sUnanswered = sEnd;
         db.nUnansweredCode = 503;
         db.unansweredFate = TransactionFate::Closed;
       },
       "503", "the connection was lost before the Ostrelda Database answered its END LOADING", true},
      {"the time limit while a data request waits",
       [](Db& db) {
         db.sUnanswered = "receive";
         db.nUnansweredCode = 531;
       },
       "531", "the context timeout expired before the Ostrelda Database answered its data request", false},
      {"the commit before END LOADING refused", [](Db& db) { db.nFailCommit = 1; }, "", "", false},
  };
  struct Undo {
    std::string sName;
    int nOutcome;  // 0 undone, 1 failed before it committed anything, 2 left committed rows
  };
  const std::vector<Undo> undos = {{"undone", 0}, {"no fresh session", 1}, {"the DELETE refused", 2}};
  for (const Cause& c : causes) {
    for (const Undo& u : undos) {
      SCOPED_TRACE(c.sName + ", " + u.sName);
      Job j(true);
      ASSERT_FALSE(j.job->construct(nullptr));
      c.set(j.db);
      // The load opens five sessions (control, extra SQL, three data); the
      // undo opens fresh ones.
      if (u.nOutcome == 1) j.db.nOpenFailsFrom = 5;
      j.db.bFailDelete = u.nOutcome == 2;
      const Error err = j.execute(Job::batch(1, 10));
      ASSERT_TRUE(err);
      const std::string& s = err.text();
      const std::string sFirst = s.substr(0, s.find('\n'));
      EXPECT_EQ(s.find("may have completed"), std::string::npos) << s;
      if (u.nOutcome == 2) {
        EXPECT_NE(sFirst.find(sTable + " was not undone: "), std::string::npos) << s;
        if (!c.sFirstCode.empty()) {
          std::string sWhy = c.sWhy;
          sWhy[0] = char(std::toupper(static_cast<unsigned char>(sWhy[0])));
          EXPECT_NE(s.find("[Error " + c.sFirstCode + "] " + sWhy + "."), std::string::npos) << s;
        }
        EXPECT_EQ(s.find("was rolled back"), std::string::npos) << s;
        continue;
      }
      if (c.sFirstCode.empty()) {
        // Answered: the database's failure first, then what the undo came to.
        EXPECT_NE(sFirst.find("[Error 2801] stand-in error 2801"), std::string::npos) << s;
        EXPECT_EQ(s.find(sTable + " was rolled back") != std::string::npos, u.nOutcome == 0) << s;
        EXPECT_EQ(s.find("stand-in: logon failed") != std::string::npos, u.nOutcome == 1) << s;
        continue;
      }
      std::string sSays;
      if (u.nOutcome == 0) {
        sSays = sTable + " was rolled back, and nothing of it stays in the table: " + c.sWhy + ".";
      } else if (c.bMayHaveCommitted) {
        sSays = "Whether the bulk load of table \"d\".\"t\" was committed is not known: " + c.sWhy +
                ", which may have committed it, and the rollback that followed failed.";
      } else {
        sSays = sTable + " was not ended, and none of its rows are in the table: " + c.sWhy +
                ", and the rollback that followed failed, so the load may still hold the table.";
      }
      EXPECT_NE(sFirst.find("[Error " + c.sFirstCode + "] " + sSays), std::string::npos) << s;
      // Why the answer never came follows; the request's own error does not.
      EXPECT_NE(s.find("\nCaused by stand-in: no answer"), std::string::npos) << s;
      EXPECT_EQ(s.find("stand-in: logon failed") != std::string::npos, u.nOutcome == 1) << s;
      EXPECT_EQ(s.find("was rolled back", sFirst.size()), std::string::npos) << s;
      if (u.nOutcome == 0) {
        EXPECT_TRUE(j.db.staged.empty());
      }
    }
  }
}

TEST(BrimFill, EveryInternalRequestWhoseAnswerNeverCameSaysFirstWhatBecameOfTheLoad) {
  // A cancel meets each request of the job's sessions in turn, in both
  // commit modes: the first line says what became of the load (it did not
  // begin; it was rolled back; it failed and waits for the rollback that
  // ends the transaction), with the interruption's code and the request
  // whose answer never came; why it never came is its cause, and no line
  // says that the request may have completed. A second connection would
  // find the table empty: nothing of the load is staged, and the load that
  // waits for the rollback is undone by the commit.
  const std::string sTable = "The bulk load of table \"d\".\"t\"";
  const std::string sWhy = "the context associated with this SQL request was canceled by another thread before the "
                           "Ostrelda Database answered its ";
  enum class Says { NotBegun, RolledBack, AwaitsRollback };
  struct Case {
    std::string sName;
    std::string sUnanswered;  // the request met (a query by the start of its text)
    std::string sRequest;     // its name in the first line
    bool bAutoCommit;
    Says says;
  };
  const std::string sCount = "{fn ostrelda_values_off}LOCKING \"d\".\"t_ERR_1\" FOR ACCESS SELECT CAST";
  const std::vector<Case> cases = {
      {"the probe of the table", "SELECT 1 FROM", "probe of the table", true, Says::NotBegun},
      {"the DROP of an error table before the load", "DROP TABLE \"d\".\"t_ERR_1\"",
       "DROP TABLE \"d\".\"t_ERR_1\"", true, Says::NotBegun},
      {"SET SESSION", "{fn ostrelda_rpo(E)}SET SESSION DateForm = IntegerDate", "SET SESSION", false, Says::NotBegun},
      {"BEGIN LOADING", "BEGIN LOADING \"d\".\"t\" ERRORFILES \"d\".\"t_ERR_1\", \"d\".\"t_ERR_2\" WITH INTERVAL",
       "BEGIN LOADING", true, Says::RolledBack},
      {"the count of error table 1, auto-commit", sCount, "count of error table \"d\".\"t_ERR_1\"", true,
       Says::RolledBack},
      {"the count of error table 1, auto-commit off", sCount, "count of error table \"d\".\"t_ERR_1\"", false,
       Says::AwaitsRollback},
      {"a data request, auto-commit", "receive", "data request", true, Says::RolledBack},
      {"a data request, auto-commit off", "receive", "data request", false, Says::AwaitsRollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Job j(c.bAutoCommit);
    j.db.refuse = {2};
    ASSERT_FALSE(j.job->construct(nullptr));
    j.db.sUnanswered = c.sUnanswered;
    const Error err = j.execute(Job::batch(1, 10));
    ASSERT_TRUE(err);
    EXPECT_TRUE(j.db.sUnanswered.empty()) << "the request was never met";
    const std::string& s = err.text();
    const std::string sFirst = s.substr(0, s.find('\n'));
    std::string sSays;
    switch (c.says) {
      case Says::NotBegun:
        sSays = sTable + " did not begin, and none of its rows are in the table: " + sWhy + c.sRequest + ".";
        break;
      case Says::RolledBack:
        sSays = sTable + " was rolled back, and nothing of it stays in the table: " + sWhy + c.sRequest + ".";
        break;
      case Says::AwaitsRollback:
        sSays = sTable + " failed, and none of its rows are in the table: " + sWhy + c.sRequest +
                "; the commit or rollback that ends the transaction rolls the load back, and until then the load "
                "holds the table.";
        break;
    }
    EXPECT_NE(sFirst.find("[Error 530] " + sSays), std::string::npos) << s;
    EXPECT_NE(s.find("\nCaused by stand-in: no answer"), std::string::npos) << s;
    EXPECT_EQ(s.find("may have completed"), std::string::npos) << s;
    EXPECT_EQ(s.find("was rolled back", sFirst.size()), std::string::npos) << s;
    EXPECT_EQ(j.db.sawText(j.job->beginLoadingText()), c.says != Says::NotBegun);
    if (c.says == Says::AwaitsRollback) {
      EXPECT_TRUE(j.job->failed());
      const Error errCommit = j.job->endBrimFill(nullptr);
      EXPECT_NE(errCommit.text().find("failed in an earlier execute and was rolled back"), std::string::npos)
          << errCommit.text();
    }
    EXPECT_TRUE(j.db.staged.empty());
    EXPECT_FALSE(j.job->isConnected());
  }
}

TEST(BrimFill, ManualCommitFailureMarksTheJobAndTheCommitRollsItBack) {
  Job j;
  ASSERT_FALSE(j.job->construct(nullptr));
  ASSERT_FALSE(j.execute(Job::batch(1, 3)));
  j.db.nDropDataSessionAtSend = j.db.nSends;
  ASSERT_TRUE(j.execute(Job::batch(4, 3)));
  EXPECT_TRUE(j.job->failed());
  EXPECT_TRUE(j.job->brimfilling());
  Error err = j.job->endBrimFill(nullptr);
  EXPECT_NE(err.text().find("failed in an earlier execute and was rolled back"), std::string::npos) << err.text();
  EXPECT_TRUE(j.db.staged.empty());
  EXPECT_FALSE(j.db.sawText("{fn ostrelda_rpo(E)}CHECKPOINT LOADING END"));
  EXPECT_FALSE(j.job->isConnected());
}

TEST(BrimFill, MisreportedCountIsAnErrorNotASuccess) {
  Job j(true);
  j.db.uMisreport = 1;
  ASSERT_FALSE(j.job->construct(nullptr));
  Error err = j.execute(Job::batch(1, 3));
  EXPECT_NE(err.text().find("reported 2 rows accepted of the 1 rows sent"), std::string::npos) << err.text();
  EXPECT_TRUE(j.db.staged.empty());
}

TEST(BrimFill, ZeroDataSessionsIsAnErrorBeforeBeginLoading) {
  Job j;
  j.db.uSessions = 0;
  ASSERT_FALSE(j.job->construct(nullptr));
  Error err = j.execute(Job::batch(1, 3));
  EXPECT_NE(err.text().find("Cannot BrimFill because the session count is 0"), std::string::npos) << err.text();
  EXPECT_FALSE(j.db.sawText(j.job->beginLoadingText()));
  EXPECT_FALSE(j.job->isConnected());
  EXPECT_EQ(j.db.nClosed, j.db.nOpened);
}

TEST(BrimFill, NullMatchesAnyTypeAndAllNullColumnTakesTheColumnType) {
  Job j;
  ASSERT_FALSE(j.job->construct(nullptr));
  sql::Batch b = {{sql::Value(), sql::Value("x")}, {sql::Value(), sql::Value()}};
  ASSERT_FALSE(j.execute(sql::Value(std::move(b))));
  EXPECT_NE(j.job->usingInsertText().find("\"F_a\" (INTEGER)"), std::string::npos) << j.job->usingInsertText();
  // Later: a NULL in a column of another USING type is fine, a wrong type is not.
  sql::Batch b2 = {{sql::Value(int32_t(5)), sql::Value()}};
  EXPECT_FALSE(j.execute(sql::Value(std::move(b2))));
  sql::Batch b3 = {{sql::Value("5"), sql::Value("y")}};
  Error err = j.execute(sql::Value(std::move(b3)));
  EXPECT_NE(err.text().find("Bound parameter 1 type VARCHAR (448) differs from expected type INTEGER (496)"),
            std::string::npos)
      << err.text();
}

TEST(BrimFill, LockedTableIsTakenOverAndDropRetriesEndWithTheContext) {
  Job j;
  j.db.bLocked = true;
  j.db.nDrop2631 = 1;
  ASSERT_FALSE(j.job->construct(nullptr));
  ASSERT_FALSE(j.execute(Job::batch(1, 2)));
  const std::vector<std::string> control = j.db.textsOf("control");
  // Probe, then the orphan's end and emptying, then the drops (one retried).
  EXPECT_EQ(std::vector<std::string>(control.begin(), control.begin() + 10),
            (std::vector<std::string>{"SELECT 1 FROM \"d\".\"t\" WHERE 1=2",
                                      "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}", j.job->beginLoadingText(),
                                      "{fn ostrelda_nativesql}{fn ostrelda_autocommit_off}",
                                      "{fn ostrelda_rpo(E)}END LOADING", "{fn ostrelda_commit}",
                                      "{fn ostrelda_nativesql}{fn ostrelda_autocommit_on}",
                                      "{fn ostrelda_rpo(E)}DELETE \"d\".\"t\" ALL", "DROP TABLE \"d\".\"t_ERR_1\"",
                                      "DROP TABLE \"d\".\"t_ERR_1\""}));
  EXPECT_EQ(j.db.nWaits, 1);

  // A DROP that keeps answering 2631 gives up when the context ends: the
  // first line says that the load did not begin, with 530 and the
  // interruption's words (R9 d), and the DROP's last answer follows.
  Job k;
  k.db.nDrop2631 = 100;
  ASSERT_FALSE(k.job->construct(nullptr));
  auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
  cancel();
  std::vector<sql::Value> values = {Job::batch(1, 2)};
  uint64_t n = 0;
  Error err = k.job->executeInsert(&n, values, ctx);
  EXPECT_NE(err.text().find("context canceled"), std::string::npos) << err.text();
  EXPECT_NE(err.text().substr(0, err.text().find('\n'))
                .find("[Error 530] The bulk load of table \"d\".\"t\" did not begin, and none of its rows are in the "
                      "table: the context associated with this SQL request was canceled by another thread."),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("[Error 2631]"), std::string::npos) << err.text();
  // One wait in the abort before BEGIN LOADING, which does not try the five
  // attempts; the load did not begin, so nothing is undone after it.
  EXPECT_EQ(k.db.nWaits, 1);
  EXPECT_FALSE(k.db.sawText(k.job->beginLoadingText()));
  EXPECT_FALSE(k.job->isConnected());
}

TEST(BrimFill, TheEndOfTheContextBetweenTheLoadsRequestsIsSaidFirstAsWhatBecameOfTheLoad) {
  // The job finds the request's context ended where no request waits for an
  // answer (here a wait for error table 1 to catch up; the wait before a DROP
  // is tried again above): the first line says what became of the load, with
  // 530 and the interruption's words (R9 d), never the interruption alone.
  const std::string sWhy = "the context associated with this SQL request was canceled by another thread.";
  for (const bool bAutoCommit : {true, false}) {
    SCOPED_TRACE(bAutoCommit ? "auto-commit" : "auto-commit off");
    Job j(bAutoCommit);
    j.db.refuse = {2};
    j.db.nErr1Lag = 1;
    ASSERT_FALSE(j.job->construct(nullptr));
    auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
    j.db.cancelAtCount = cancel;
    std::vector<sql::Value> values = {Job::batch(1, 10)};
    uint64_t n = 0;
    const Error err = j.job->executeInsert(&n, values, ctx);
    const std::string sFirst = err.text().substr(0, err.text().find('\n'));
    EXPECT_NE(sFirst.find(bAutoCommit ? "[Error 530] The bulk load of table \"d\".\"t\" was rolled back, and nothing of "
                                        "it stays in the table: " + sWhy
                                      : "[Error 530] The bulk load of table \"d\".\"t\" failed, and none of its rows "
                                        "are in the table: " + sWhy.substr(0, sWhy.size() - 1) + "; the commit or "
                                        "rollback"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(j.db.nWaits, 1);
    if (bAutoCommit) {
      EXPECT_TRUE(j.db.staged.empty());
    }
    cancel();
  }
}

TEST(BrimFill, RowNumbersCannotPassTheirLimit) {
  Job j;
  ASSERT_FALSE(j.job->construct(nullptr));
  j.job->skipRowNumbersForTest(std::numeric_limits<int32_t>::max() - 2);
  Error err = j.execute(Job::batch(1, 3));
  EXPECT_NE(err.text().find("Cannot BrimFill 3 more rows"), std::string::npos) << err.text();
  EXPECT_EQ(j.db.nSends, 0);
  EXPECT_FALSE(j.execute(Job::batch(1, 2)));  // exactly up to the limit
}

TEST(BrimFill, RequestsThatRollALoadBack) {
  for (const char* s : {"ABORT", "abort;", " ROLLBACK ", "ROLLBACK WORK", "rollback\twork ;", "Abort ;"}) {
    EXPECT_TRUE(isRollbackRequest(s)) << s;
  }
  for (const char* s : {"", "ROLLBACK WORKS", "ABORT 'x'", "COMMIT", "ROLLBACK;;", "SELECT 1; ABORT"}) {
    EXPECT_FALSE(isRollbackRequest(s)) << s;
  }
}

}  // namespace
}  // namespace ostrelda
