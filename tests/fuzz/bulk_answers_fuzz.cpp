// Fuzz target over what the bulk jobs read from the database's answers:
//   - the HELP SESSION row (query band, UNICODE PASS THROUGH, default
//     database) and the CHECK WORKLOAD answer, as rows of fuzzed values;
//   - a whole bulk load (BrimFill) whose sessions answer from the fuzzed
//     bytes: activity counts or database errors of every statement (BEGIN
//     LOADING, the USING INSERT, CHECKPOINT, END LOADING, DROP, the probe of
//     a locked table), the rows of the error-table counts and of error
//     tables 1 and 2, the counts of each data session's answer, failed
//     sends, sessions that cannot be opened, what became of a statement that
//     failed (its outcome and its transaction's fate), and the granted
//     session count.
//
// Input: one mode byte (0x01 autocommit, 0x02 end the load with a rollback
// instead of the commit, 0x04 try mode, 0x08 a second execute), then the
// answers, read in the order the job asks for them; an input that runs out
// answers 0 rows and a count of 0. A crash, sanitizer report, hang or leak
// is a failure; errors are expected.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/bulk/BrimFillManager.h"
#include "driver/bulk/BulkSessions.h"
#include "driver/bulk/SessionFacts.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/fuzz/FuzzServer.h"
#include "tests/support/ConnectionTestAccess.h"

using namespace ostrelda;

namespace {

using fuzz::FuzzReader;

uint64_t readCount(FuzzReader& in) {
  const uint8_t n = in.u8();
  // Mostly small counts; now and then any 64-bit value.
  if (n != 0xFF) return n;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | in.u8();
  return u;
}

sql::Value readValue(FuzzReader& in) {
  const uint8_t uKind = in.u8();
  switch (uKind % 7) {
    case 0: return sql::Value();
    case 1: {
      const std::span<const uint8_t> s = in.take(in.u8());
      return sql::Value(std::string(s.begin(), s.end()));
    }
    case 2: return sql::Value(int32_t(in.u16() << 16 | in.u16()));
    // Wraps to -1 for a count of 0 (no signed overflow for any count).
    case 3: return sql::Value(static_cast<int64_t>(readCount(in) - 1));
    case 4: {
      const std::span<const uint8_t> s = in.take(in.u8() % 16);
      return sql::Value(sql::Bytes(s.begin(), s.end()));
    }
    case 5: return sql::Value(double(int16_t(in.u16())));
    default: return sql::Value(int16_t(in.u16()));
  }
}

std::vector<sql::Value> readRow(FuzzReader& in, size_t nMax) {
  std::vector<sql::Value> row(std::min<size_t>(in.u8(), nMax));
  for (sql::Value& v : row) v = readValue(in);
  return row;
}

// The answer of one statement: a count, or a database error whose code comes
// from a short table of the codes the job treats apart, or any code.
Result<uint64_t> readOutcome(FuzzReader& in, uint32_t uSession) {
  static constexpr uint16_t kCodes[] = {2631, 2652, 3807, 2801, 2644, 3524, 9128, 530, 531, 503, 0};
  const uint8_t b = in.u8();
  if ((b & 0xC0) != 0xC0) return readCount(in);
  const size_t i = b & 0x3F;
  const uint16_t uCode = i < std::size(kCodes) ? kCodes[i] : in.u16();
  return formatDatabaseError(uSession, Error(), uCode, "fuzzed answer");
}

// What became of a statement: answered when it succeeded; after a failure any
// outcome and fate, from the input.
RequestEnd readEnd(FuzzReader& in, const Result<uint64_t>& r) {
  RequestEnd end{RequestOutcome::Answered, TransactionFate::Closed, Error()};
  if (r) return end;
  const uint8_t b = in.u8();
  end.outcome = RequestOutcome(b % 5);
  end.txFate = TransactionFate((b >> 3) % 4);
  if ((b & 0x80) != 0) end.errUnanswered = Error::make("fuzzed: no answer");
  return end;
}

class FuzzSession : public BrimFillSession {
 public:
  FuzzSession(FuzzReader& in, uint32_t uNumber) : m_in(in), m_uNumber(uNumber) {}
  uint32_t sessionNumber() const override { return m_uNumber; }
  uint32_t logonSequenceNumber() const override { return 77; }
  using BrimFillSession::execute;
  Result<uint64_t> execute(const sql::ContextPtr&, std::string_view, RequestEnd& end) override {
    Result<uint64_t> r = readOutcome(m_in, m_uNumber);
    end = readEnd(m_in, r);
    return r;
  }
  Error query(const sql::ContextPtr&, std::string_view, const RowSink& onRow, RequestEnd& end) override {
    static const std::vector<std::string> kNames[] = {
        {"Count(*)"}, {"ErrorCode", "ErrorFieldName", "RowNumber"}, {"a", "b", "DataParcel"}, {}};
    end = RequestEnd{RequestOutcome::Answered, TransactionFate::Closed, Error()};
    const uint8_t b = m_in.u8();
    if ((b & 0xC0) == 0xC0) {
      Result<uint64_t> r = readOutcome(m_in, m_uNumber);
      end = readEnd(m_in, r);
      return r ? Error() : r.error();
    }
    const std::vector<std::string>& asNames = kNames[b & 3];
    for (int nRows = (b >> 2) & 15; nRows > 0; --nRows) {
      std::vector<sql::Value> row = readRow(m_in, 6);
      if (Error err = onRow(asNames, row)) return err;
    }
    return Error();
  }
  uint64_t maxRowParcelBytes() const override { return 200; }
  BrimFillParcels& pendingRows() override {
    if (!m_parcels.pBuffer) m_parcels.allocate(64, 200, 16, 200);
    return m_parcels;
  }
  // The rows the job wrote are taken; the fuzz bytes decide whether the
  // session dropped.
  Error sendRows(const sql::ContextPtr&, RequestEnd&) override {
    m_parcels.clear();
    if (m_in.u8() == 0xEE) return Error::make("fuzzed: the data session dropped");
    return Error();
  }
  Result<uint64_t> receiveCount(const sql::ContextPtr&, RequestEnd& end) override {
    Result<uint64_t> r = readOutcome(m_in, m_uNumber);
    end = readEnd(m_in, r);
    return r;
  }
  Error close() override { return Error(); }

 private:
  FuzzReader& m_in;
  uint32_t m_uNumber;
  BrimFillParcels m_parcels;
};

class FuzzEnv : public BrimFillEnvironment {
 public:
  explicit FuzzEnv(FuzzReader& in) : m_in(in) {}
  Result<std::unique_ptr<BrimFillSession>> openSession(BrimFillRole, uint32_t) override {
    if (m_in.u8() == 0xEE) return Error::make("fuzzed: logon failed");
    return std::unique_ptr<BrimFillSession>(new FuzzSession(m_in, ++m_uSessions + 100));
  }
  Result<uint32_t> sessionCount(BrimFillSession&, uint32_t, std::string_view, std::vector<std::string>&,
                                const sql::ContextPtr&, std::optional<LoadRequest>&) override {
    return uint32_t(m_in.u8() % 5);
  }
  std::string warning(const BrimFillSession* pSession, int nCode, std::string_view sMessage) override {
    return std::to_string(pSession ? pSession->sessionNumber() : 0) + " " + std::to_string(nCode) + " " +
           std::string(sMessage);
  }
  Error wait(const sql::ContextPtr&, std::chrono::milliseconds) override { return Error(); }

 private:
  FuzzReader& m_in;
  uint32_t m_uSessions = 0;
};

// Rows of (INTEGER, VARCHAR) values.
class IntTextRows : public BrimFillRowSource {
 public:
  explicit IntTextRows(size_t nRows) : m_nRows(nRows) {}
  size_t rowCount() const override { return m_nRows; }
  size_t columnCount() const override { return 2; }
  void rewind() override { m_nNext = 0; }
  Error next(std::span<BrimFillCell> aRow) override {
    aRow[0].setNumber(496, uint32_t(m_nNext++), 4);
    aRow[1].setView(448, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcde"), 5));
    return Error();
  }

 private:
  size_t m_nRows;
  size_t m_nNext = 0;
};

BrimFillColumn column(std::string sName, uint16_t uType, uint64_t uBytes, std::string sTypeName) {
  BrimFillColumn c;
  c.M_sName = std::move(sName);
  c.M_uCookedDataType = uType;
  c.M_sTypeName = std::move(sTypeName);
  c.M_uByteCount = uBytes;
  c.M_uPrecision = uType == 496 ? 10 : 0;
  c.M_sDatabaseName = "d";
  c.M_sObjectName = "t";
  return c;
}

void loadJob(uint8_t byMode, FuzzReader& in) {
  auto con = std::make_unique<ostreldaConnection>(ConParams());
  con->setAutoCommit((byMode & 0x01) != 0);
  ConnectionTestAccess::sessionNumber(*con) = 9;
  BrimFillRequest req;
  req.pAppCon = con.get();
  req.sNativeSQL = "INSERT INTO d.t (a, b) VALUES (?, ?)";
  req.bWantSIP = req.bSendSIP = true;
  req.bTryBrimFill = (byMode & 0x04) != 0;
  req.uErrorQueryCount = 3;
  req.sErrorTable1Suffix = "_ERR_1";
  req.sErrorTable2Suffix = "_ERR_2";
  req.prepare = [](const sql::ContextPtr&) -> Result<BrimFillPrepared> {
    return BrimFillPrepared{2, false, {column("a", 496, 4, "INTEGER"), column("b", 448, 20, "VARCHAR")}};
  };
  req.openRows = [](std::vector<sql::Value>& values) -> Result<std::unique_ptr<BrimFillRowSource>> {
    const sql::Batch* pBatch = values.front().as<sql::Batch>();
    return std::unique_ptr<BrimFillRowSource>(new IntTextRows(pBatch ? pBatch->size() : 1));
  };
  brimFillManagerBase job(std::move(req), std::make_unique<FuzzEnv>(in));
  if (job.construct(nullptr)) return;
  for (int nExecute = 0; nExecute < ((byMode & 0x08) ? 2 : 1); ++nExecute) {
    sql::Batch b;
    for (int i = 0; i < 12; ++i) b.push_back({sql::Value(int32_t(i)), sql::Value("abcde")});
    std::vector<sql::Value> values = {sql::Value(std::move(b))};
    uint64_t n = 0;
    if (job.executeInsert(&n, values, nullptr)) break;
  }
  if (!con->autoCommit()) (void)((byMode & 0x02) ? job.rollbackBrimFill(nullptr) : job.endBrimFill(nullptr));
  (void)job.closeBrimFill();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  if (nSize < 1) return 0;
  FuzzReader in{std::span<const uint8_t>(pData + 1, nSize - 1)};
  const uint8_t byMode = pData[0];

  // HELP SESSION: a row of up to 130 values, then the CHECK WORKLOAD answer.
  const std::vector<sql::Value> help = readRow(in, 130);
  (void)getQueryBandFromHelpSessionResult(help);
  (void)getUnicodePassThroughFromHelpSessionResult(help);
  (void)getDefaultDatabaseFromHelpSessionResult(help);
  static const std::string kWorkloadNames[] = {"Acceptance", "Sessions", "x"};
  const std::vector<sql::Value> workload = readRow(in, 4);
  (void)parseCheckWorkloadAnswer(std::span(kWorkloadNames, std::min<size_t>(3, workload.size())), workload);

  loadJob(byMode, in);
  return 0;
}
