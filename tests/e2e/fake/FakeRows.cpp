// The stand-in driver's requests (see FakeRows.h).
#include "FakeRows.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/value/OstreldaValue.h"
#include "framework/Cursor.h"
#include "tests/support/TimeScale.h"

namespace ostrelda {
namespace {

// The hold of the "slow-string" text form: a test sees it begin and ends it.
class SlowStringGate {
 public:
  // Clears both flags before each "slow-string" request. Without it, a release left from an
  // earlier request would let the next hold pass at once.
  void reset() {
    const std::lock_guard<std::mutex> lock(m_mu);
    m_bEntered = m_bReleased = false;
  }
  // Marks the caller as entered, then waits until release() sets m_bReleased or the hang guard
  // runs out. wait_for drops the mutex while waiting, so entered() and release() can take it.
  // m_bEntered goes back to false on either outcome, while m_bReleased stays true until the next
  // reset().
  void hold() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_bEntered = true;
    m_cv.wait_for(lock, testsupport::hangGuard(), [this] { return m_bReleased; });  // a test releases it
    m_bEntered = false;
  }
  bool entered() {
    const std::lock_guard<std::mutex> lock(m_mu);
    return m_bEntered;
  }
  // The flag is set under the mutex before notifying, so a holder checking the predicate cannot
  // miss it. A release that comes before hold() makes that hold return at once.
  void release() {
    const std::lock_guard<std::mutex> lock(m_mu);
    m_bReleased = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bEntered = false, m_bReleased = false;
};

// A function-local static: every FakeRows in the process shares this one gate, built on first use.
SlowStringGate& slowStringGate() {
  static SlowStringGate s_gate;
  return s_gate;
}

struct ResultSet {
  std::vector<sql::ColumnType> columns;
  std::vector<sql::Row> rows;
  // SIZE_MAX never equals a row index, so by default no fetch fails.
  size_t uFetchErrorAt = SIZE_MAX;  // index of the row whose fetch fails
};

// Walks m_sets with m_uSet and m_uRow. Next and NextResultSet move that position, and every column
// query reads the set it points at.
class FakeRows final : public OstreldaRows {
 public:
  FakeRows(uint64_t uHandle, bool bCarriesHandle, std::vector<ResultSet> sets, bool bPOSIXlt, bool bSlowString,
           bool bCloseFails)
      : m_uHandle(uHandle),
        m_bCarriesHandle(bCarriesHandle),
        m_sets(std::move(sets)),
        m_bPOSIXlt(bPOSIXlt),
        m_bCloseFails(bCloseFails),
        m_bSlowString(bSlowString) {}

  std::vector<std::string> Columns() override {
    std::vector<std::string> names;
    for (const sql::ColumnType& c : current().columns) names.push_back(c.sName);
    return names;
  }
  size_t ColumnCount() override { return current().columns.size(); }
  // At uFetchErrorAt the row is skipped as well as failed. For "fetch-error" (3 rows, index 1):
  // the first call gives row 0, the second fails and moves to 2, the third gives row 2, the fourth
  // returns EndOfData. Only min(dest.size(), row.size()) slots are written.
  Error Next(std::span<sql::Value> dest) override {
    ResultSet& rs = current();
    if (m_uRow >= rs.rows.size()) return sql::EndOfData();
    if (m_uRow == rs.uFetchErrorAt) {
      ++m_uRow;
      return Error::make("fake fetch failed");
    }
    const sql::Row& row = rs.rows[m_uRow++];
    for (size_t i = 0; i < dest.size() && i < row.size(); ++i) dest[i] = row[i];
    return Error();
  }
  // For "sets 2,0,1" there are three sets, so this is true at sets 0 and 1 and false at set 2.
  bool HasNextResultSet() override { return m_uSet + 1 < m_sets.size(); }
  Error NextResultSet() override {
    if (!HasNextResultSet()) return sql::EndOfData();
    ++m_uSet;
    m_uRow = 0;
    return Error();
  }
  // These go through column(i), so an index outside the current set answers a default ColumnType
  // instead of failing.
  std::string ColumnTypeDatabaseTypeName(int i) override { return column(i).sDatabaseTypeName; }
  sql::ColumnLength ColumnTypeLength(int i) override { return column(i).length; }
  sql::ColumnNullable ColumnTypeNullable(int i) override { return column(i).nullable; }
  sql::ColumnPrecisionScale ColumnTypePrecisionScale(int i) override { return column(i).precisionScale; }
  sql::ScanType ColumnTypeScanType(int i) override { return column(i).scanType; }

  bool IsClosed() const override { return m_bClosed.load(); }
  // Answering 0 here is what makes "unregistered" rows not carry their handle.
  uint64_t GivenHandle() const override { return m_bCarriesHandle ? m_uHandle : 0; }
  // The closed flag is set even when closing reports a failure, so IsClosed() is true either way.
  // A repeat Close with bCloseFails fails again.
  Error Close() override {
    m_bClosed = true;
    return m_bCloseFails ? Error::make(fmt::format("fake rows close failed (handle {})", m_uHandle)) : Error();
  }
  void AvoidFreeingSpool() override {}
  bool ResultPOSIXlt() const override { return m_bPOSIXlt; }
  // Counts the rows of the first set, not the current one; with no sets the count is 0.
  Activity ActivityCount() const override {
    return {m_sets.empty() ? 0 : m_sets.front().rows.size(), 1, std::string(activityType(1))};
  }
  // exchange(false) lets only the first String() call of slow-string rows hold; later calls format
  // at once. The flag is a mutable atomic because this method is const.
  std::string String() const override {
    if (m_bSlowString.exchange(false)) slowStringGate().hold();
    return fmt::format("FakeRows{{handle {} set {} row {}}}", m_uHandle, m_uSet, m_uRow);
  }

 private:
  // m_uSet stays in range because NextResultSet only advances when another set exists.
  ResultSet& current() { return m_sets[m_uSet]; }
  const sql::ColumnType& column(int i) {
    static const sql::ColumnType s_none;
    const auto& cols = current().columns;
    return i >= 0 && size_t(i) < cols.size() ? cols[size_t(i)] : s_none;
  }

  const uint64_t m_uHandle;
  const bool m_bCarriesHandle;
  std::vector<ResultSet> m_sets;
  size_t m_uSet = 0;
  size_t m_uRow = 0;
  std::atomic<bool> m_bClosed{false};
  const bool m_bPOSIXlt;
  const bool m_bCloseFails;
  mutable std::atomic<bool> m_bSlowString;
};

// The length counts as known only when positive. Nullability is always known. Precision and scale
// are set only when nPrecision >= 0: ("amount", "DECIMAL", 8, true, 10, 2) gives {10, 2, true},
// while the default -1 leaves them unset.
sql::ColumnType typedColumn(std::string sName, std::string sType, int64_t nLength, bool bNullable,
                            int64_t nPrecision = -1, int64_t nScale = 0) {
  sql::ColumnType c;
  c.sName = std::move(sName);
  c.sDatabaseTypeName = std::move(sType);
  c.length = {nLength, nLength > 0};
  c.nullable = {bNullable, true};
  if (nPrecision >= 0) c.precisionScale = {nPrecision, nScale, true};
  c.scanType = sql::ScanType::Typed;
  return c;
}

// A column for an echoed value: typed values by their type code, plain ones by their kind.
sql::ColumnType echoColumn(size_t i, const sql::Value& v) {
  // Names are 1-based ("c1" for index 0), and every echoed column is marked nullable.
  sql::ColumnType c;
  c.sName = fmt::format("c{}", i + 1);
  c.nullable = {true, true};
  if (const OstreldaValue* p = v.typed<OstreldaValue>()) {
    c.sDatabaseTypeName = std::string(dataTypeInfo(p->m_uCookedDataType).sTypeName);
    c.scanType = sql::ScanType::Typed;
    return c;
  }
  switch (v.kind()) {
    case sql::ValueKind::Bytes: c.sDatabaseTypeName = "VARBYTE"; c.scanType = sql::ScanType::Bytes; break;
    case sql::ValueKind::Double: c.sDatabaseTypeName = "FLOAT"; c.scanType = sql::ScanType::Float64; break;
    case sql::ValueKind::Int32: c.sDatabaseTypeName = "INTEGER"; c.scanType = sql::ScanType::Int32; break;
    case sql::ValueKind::Int64: c.sDatabaseTypeName = "BIGINT"; c.scanType = sql::ScanType::Int64; break;
    // Every other kind, strings and nulls included, is reported as VARCHAR with a String scan
    // type.
    default: c.sDatabaseTypeName = "VARCHAR"; c.scanType = sql::ScanType::String; break;
  }
  return c;
}

// Byte arrays arrive as views into the caller's bind buffer, which is gone
// once the create-rows call returns: an echo keeps its own copy.
void ownBorrowedBytes(std::vector<sql::Value>& aRow) {
  // Each BorrowedBytes is replaced by an owned Bytes copy; other values stay as they are.
  for (sql::Value& v : aRow) {
    if (const BorrowedBytes* p = v.typed<BorrowedBytes>()) v = sql::Value(Bytes(p->aby.begin(), p->aby.end()));
  }
}

// A single Batch argument gives one row per batch row; any other arguments form one row, and no
// arguments give no rows and no columns. Column types come from the first row only.
ResultSet echo(std::vector<sql::Value> aArgs) {
  ResultSet rs;
  if (aArgs.size() == 1 && aArgs[0].kind() == sql::ValueKind::Batch) {
    for (std::vector<sql::Value>& aRow : *aArgs[0].as<sql::Batch>()) ownBorrowedBytes(aRow);
  } else {
    ownBorrowedBytes(aArgs);
  }
  if (aArgs.size() == 1 && aArgs[0].kind() == sql::ValueKind::Batch) {
    rs.rows = std::move(*aArgs[0].as<sql::Batch>());
  } else if (!aArgs.empty()) {
    rs.rows.push_back(std::move(aArgs));
  }
  if (!rs.rows.empty()) {
    for (size_t i = 0; i < rs.rows[0].size(); ++i) rs.columns.push_back(echoColumn(i, rs.rows[0][i]));
  }
  return rs;
}

// Row i (0-based) gets id i+1, name "name i+1" (NULL when i%3==2) and amount "i*10.i". For
// example, i=2 gives 3, NULL, "20.02".
ResultSet someRows(size_t uCount) {
  ResultSet rs;
  rs.columns = {typedColumn("id", "INTEGER", 4, false), typedColumn("name", "VARCHAR", 20, true),
                typedColumn("amount", "DECIMAL", 8, true, 10, 2)};
  for (size_t i = 0; i < uCount; ++i) {
    rs.rows.push_back({sql::Value::typed(NewOstreldaValueInteger(int32_t(i + 1))),
                       sql::Value::typed(i % 3 == 2 ? NewOstreldaNullVarchar()
                                                    : NewOstreldaValueVarchar(fmt::format("name {}", i + 1))),
                       sql::Value::typed(ParseOstreldaValueDecimal(fmt::format("{}.{:02}", i * 10, i)))});
  }
  return rs;
}

ResultSet mixed(size_t uCount) {
  ResultSet rs;
  rs.columns = {typedColumn("i", "INTEGER", 4, false),          typedColumn("b", "BIGINT", 8, true),
                typedColumn("d", "DECIMAL", 8, true, 18, 2),    typedColumn("f", "FLOAT", 8, true),
                typedColumn("v", "VARCHAR", 40, true),          typedColumn("c", "CHAR", 10, true),
                typedColumn("dt", "DATE", 4, true),             typedColumn("ts", "TIMESTAMP", 26, true, 26, 6),
                typedColumn("n", "NUMBER", 18, true, 40, 3),    typedColumn("by", "BYTE", 2, true)};
  for (size_t i = 0; i < uCount; ++i) {
    // For example, n=3 gives -3, 3000000021, "-37035.03", 3.25, "varchar value 3", "3" padded to
    // 10, 2003-04-04, seconds 03 with fraction 000003, and "300.5".
    const int64_t n = int64_t(i);
    sql::Row row = {
        sql::Value::typed(NewOstreldaValueInteger(int32_t(-n))),
        sql::Value::typed(NewOstreldaValueBigint(n * 1000000007LL)),
        sql::Value::typed(ParseOstreldaValueDecimal(fmt::format("-{}.{:02}", n * 12345, n % 100))),
        sql::Value::typed(NewOstreldaValueFloat(double(n) + 0.25)),
        sql::Value::typed(NewOstreldaValueVarchar(fmt::format("varchar value {}", n))),
        sql::Value::typed(NewOstreldaValueChar(fmt::format("{:<10}", n))),
        sql::Value::typed(ParseOstreldaValueDateInteger(fmt::format("{:04}-{:02}-{:02}", 2000 + n % 30, 1 + n % 12, 1 + n % 28))),
        sql::Value::typed(NewOstreldaValueTimestamp(fmt::format("2024-05-06 07:08:{:02}.{:06}", n % 60, n))),
        sql::Value::typed(ParseOstreldaValueNumber(fmt::format("{}00.5", n))),
        sql::Value::typed(NewOstreldaValueByte(std::vector<uint8_t>{uint8_t(n), 0xFF})),
    };
    // Each fifth row has one column nulled, cycling through the columns: i=4 nulls column 0, i=9
    // column 1, i=14 column 2. Each null takes the type code at the same index of aTypes.
    if (i % 5 == 4) {
      const uint16_t aTypes[] = {496, 600, 484, 480, 448, 452, 752, 764, 604, 692};
      row[i / 5 % row.size()] = sql::Value::typed(newOstreldaBoundNull(aTypes[i / 5 % row.size()], 0, 0, 0, 0));
    }
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

// from_chars reads leading digits and leaves u at 0 on no digits or overflow. So "3x" gives 3,
// while "" and " 2" give 0.
size_t toCount(std::string_view s) {
  size_t u = 0;
  std::from_chars(s.data(), s.data() + s.size(), u);
  return u;
}

}  // namespace

Result<std::shared_ptr<sql::DriverRows>> fakeRowsQuery(const sql::ContextPtr&, std::string_view sQuery,
                                                       std::vector<sql::Value> aArgs) {
  const uint64_t uHandle = takeGivenRowsHandle(aArgs);
  // This is matched anywhere in the text, alongside any request. "sets 2 posixlt" still gives one
  // set of 2 rows, since toCount stops at the space.
  const bool bPOSIXlt = sQuery.find("posixlt") != std::string_view::npos;
  std::vector<ResultSet> sets;
  bool bRegister = true, bSlowString = false, bCloseFails = false;
  // Prefix matches: any text starting with "fail" fails, and this is checked before every other
  // request.
  if (sQuery.starts_with("fail")) return Error::make("fake request failed");
  if (sQuery.starts_with("echo")) {
    sets.push_back(echo(std::move(aArgs)));
  } else if (sQuery.starts_with("sets ")) {
    // Empty pieces count 0, so "sets 2,,3" gives sets of 2, 0 and 3 rows. A trailing comma adds no
    // set.
    std::string_view sCounts = sQuery.substr(5);
    while (!sCounts.empty()) {
      size_t uComma = sCounts.find(',');
      sets.push_back(someRows(toCount(sCounts.substr(0, uComma))));
      // With no comma, substr takes the rest and the loop ends.
      sCounts = uComma == std::string_view::npos ? std::string_view() : sCounts.substr(uComma + 1);
    }
  } else if (sQuery.starts_with("mixed ")) {
    sets.push_back(mixed(toCount(sQuery.substr(6))));
  } else if (sQuery.starts_with("fetch-error")) {
    sets.push_back(someRows(3));
    sets.back().uFetchErrorAt = 1;
  } else if (sQuery.starts_with("close-fails")) {
    sets.push_back(someRows(1));
    bCloseFails = true;
  } else if (sQuery.starts_with("unregistered")) {
    sets.push_back(someRows(1));
    bRegister = false;
  } else if (sQuery == "slow-string-entered") {
    // The gate's state reaches the test as a row count: 1 while held, 0 otherwise.
    sets.push_back(someRows(slowStringGate().entered() ? 1 : 0));
  } else if (sQuery == "slow-string-release") {
    slowStringGate().release();
    sets.push_back(someRows(0));
  } else if (sQuery.starts_with("slow-string")) {
    slowStringGate().reset();
    sets.push_back(someRows(1));
    bSlowString = true;
  } else {
    return Error::make(fmt::format("fake driver has no request {}", sQuery));
  }
  // bRegister becomes the rows' bCarriesHandle.
  auto rows = std::make_shared<FakeRows>(uHandle, bRegister, std::move(sets), bPOSIXlt, bSlowString, bCloseFails);
  return std::shared_ptr<sql::DriverRows>(rows);
}


}  // namespace ostrelda
