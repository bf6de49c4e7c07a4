// Fuzz target of the bind buffer reader: the decode of the create-rows call
// in both byte orders, the one-pass scan that hands a bulk load its rows
// undecoded, the plain row reader, and the request built from the decoded
// values (one row, or a batch of rows).
//
// Input: one mode byte, then the bind buffer. Mode bits: 0x01 the buffer is
// little-endian (the R family; else big-endian), 0x02 the decoded rows go
// into a request on a connection whose socket takes what is sent and then
// ends (so the request is built, validated and sent, and then fails), 0x0C
// choose its SQL text (plain markers, or parameter types declared).
//
// The buffer is also read by a model here, written from the format alone:
// the decode must refuse exactly what the model refuses, naming the row and
// column the model stops at, and must give the values the model reads. In
// big-endian order the scan must accept exactly what the decode accepts,
// with the rows, columns and plain-buffer facts of the model, and the plain
// row reader must give the model's values. Any difference aborts; so does a
// crash, a sanitizer report or a leak.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/BindBuffer.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "driver/value/OstreldaValue.h"
#include "tests/fuzz/FuzzServer.h"

using namespace ostrelda;

namespace {

void check(bool b) {
  if (!b) std::abort();
}

constexpr uint32_t kRequestNumber = 5;

const char* const kSQL[] = {
    "INSERT INTO t VALUES (?, ?, ?, ?)",
    "{fn ostrelda_parameter(1, DECIMAL(10,4))}{fn ostrelda_parameter(2, TIMESTAMP(3))}"
    "{fn ostrelda_parameter(3, CHAR(5))}{fn ostrelda_parameter(4, BYTE(4))}INSERT INTO t VALUES (?, ?, ?, ?)",
    "{fn ostrelda_parameter(1, DATE INTEGER)}{fn ostrelda_parameter(2, TIME(2) WITH TIME ZONE)}"
    "{fn ostrelda_parameter(3, NUMBER)}{fn ostrelda_parameter(4, FLOAT)}INSERT INTO t VALUES (?, ?, ?, ?)",
    "{fn ostrelda_parameter(1, SMALLINT)}{fn ostrelda_parameter(2, INTERVAL DAY TO SECOND)}"
    "{fn ostrelda_parameter(3, PERIOD(TIMESTAMP WITH TIME ZONE))}{fn ostrelda_parameter(4, BYTEINT)}"
    "INSERT INTO t VALUES (?, ?, ?, ?)",
};

// ---- the model ----

struct ModelValue {
  uint8_t byLetter;
  std::span<const uint8_t> payload;  // the bytes after the letter (after len, for the letters with one)
};

struct Model {
  bool bOk = true;
  size_t uRow = 0, uColumn = 0;  // where a refused buffer stops (from 1)
  std::vector<std::vector<ModelValue>> rows;
};

uint64_t numberAt(std::span<const uint8_t> a, bool bLittleEndian) {
  uint64_t u = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t k = bLittleEndian ? a.size() - 1 - i : i;
    u = u << 8 | a[k];
  }
  return u;
}

// Reads the buffer by the format: rows of values ended by 'Z', one more 'Z'
// ending the buffer.
std::string_view textOf(std::span<const uint8_t> a);
std::optional<int64_t> modelLong(std::string_view s);

Model readModel(std::span<const uint8_t> a, bool bLittleEndian) {
  Model m;
  size_t pos = 0;
  auto refuse = [&](size_t uColumn) {
    m.bOk = false;
    m.uRow = m.rows.size() + 1;
    m.uColumn = uColumn;
    return m;
  };
  for (;;) {
    if (pos >= a.size()) return refuse(1);
    if (a[pos] == 'Z') return m;
    std::vector<ModelValue> row;
    for (;;) {
      if (pos >= a.size()) return refuse(row.size() + 1);
      const uint8_t c = a[pos++];
      if (c == 'Z') break;
      size_t n = 0;
      bool bLen = false;
      switch (c) {
        case 'N': break;
        case 'I': n = 4; break;
        case 'D': n = 8; break;
        case 'L':
          n = 8;
          bLen = bLittleEndian;  // the R family's decimal text
          break;
        case 'B': case 'M': case 'S': case 'U': case 'V': case 'W': case 'X': case 'Y': bLen = true; break;
        default: return refuse(row.size() + 1);
      }
      if (bLen) {
        if (a.size() - pos < 8) return refuse(row.size() + 1);
        const uint64_t uLen = numberAt(a.subspan(pos, 8), bLittleEndian);
        pos += 8;
        if (uLen > a.size() - pos) return refuse(row.size() + 1);
        n = size_t(uLen);
      }
      if (a.size() - pos < n) return refuse(row.size() + 1);
      if (c == 'L' && bLittleEndian && !modelLong(textOf(a.subspan(pos, n)))) return refuse(row.size() + 1);
      row.push_back({c, a.subspan(pos, n)});
      pos += n;
    }
    m.rows.push_back(std::move(row));
  }
}

std::string_view textOf(std::span<const uint8_t> a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }

// The R family's L text: an optional sign and decimal digits within the
// 64-bit range; anything else is refused.
std::optional<int64_t> modelLong(std::string_view s) {
  std::string_view sDigits = s;
  const bool bNegative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) sDigits.remove_prefix(1);
  if (sDigits.empty() || sDigits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string sSigned = (bNegative ? "-" : "") + std::string(sDigits);
  int64_t n = 0;
  const auto [p, ec] = std::from_chars(sSigned.data(), sSigned.data() + sSigned.size(), n);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  check(ec == std::errc() && p == sSigned.data() + sSigned.size());
  return n;
}

uint16_t typedCodeOf(uint8_t c) {
  switch (c) {
    case 'M': return 604;
    case 'U': return 748;
    case 'V': return 760;
    case 'W': return 768;
    case 'X': return 764;
    case 'Y': return 772;
    default: return 0;
  }
}

void checkValue(const sql::Value& v, const ModelValue& mv, std::span<const uint8_t> aby, bool bLittleEndian) {
  switch (mv.byLetter) {
    case 'N': check(v.isNull()); return;
    case 'I': check(v.as<int32_t>() && uint32_t(*v.as<int32_t>()) == numberAt(mv.payload, bLittleEndian)); return;
    case 'D': {
      const double* pd = v.as<double>();
      check(pd != nullptr);
      uint64_t u;
      std::memcpy(&u, pd, sizeof u);
      check(u == numberAt(mv.payload, bLittleEndian));
      return;
    }
    case 'L': {
      const int64_t* pn = v.as<int64_t>();
      check(pn != nullptr);
      check(*pn == (bLittleEndian ? *modelLong(textOf(mv.payload)) : int64_t(numberAt(mv.payload, false))));
      return;
    }
    case 'S': check(v.as<std::string>() && *v.as<std::string>() == textOf(mv.payload)); return;
    case 'B': {
      // A view of the caller's buffer, not a copy.
      const BorrowedBytes* pb = v.typed<BorrowedBytes>();
      check(pb != nullptr && pb->aby.data() == mv.payload.data() && pb->aby.size() == mv.payload.size());
      check(mv.payload.empty() || (pb->aby.data() >= aby.data() && pb->aby.data() + pb->aby.size() <= aby.data() + aby.size()));
      return;
    }
    default: {
      const OstreldaValue* pov = v.typed<OstreldaValue>();
      check(pov != nullptr);
      // A number that does not parse is a value holding only its error.
      if (mv.byLetter == 'M') return check(pov->m_err || pov->m_uCookedDataType == 604);
      check(pov->m_uCookedDataType == typedCodeOf(mv.byLetter));
      check(pov->m_bPresent && !pov->m_err && pov->m_uScale == 0 && pov->m_uByteCount == 0);
      check(textOf(pov->m_abyValue) == textOf(mv.payload));
      return;
    }
  }
}

// The error names the row and column where the model stopped.
void checkRefusal(const Error& err, const Model& m) {
  const std::string sWhere = "Bind row " + std::to_string(m.uRow) + " column " + std::to_string(m.uColumn) + " ";
  check(err.text().rfind(sWhere, 0) == 0);
}

// ---- the scan and the plain rows ----

bool isPlainLetter(uint8_t c) { return c == 'I' || c == 'L' || c == 'D' || c == 'S' || c == 'B' || c == 'N'; }

void checkScan(std::span<const uint8_t> aby, const Model& m) {
  const std::optional<BindBufferRows> scan = scanBindBufferRows(aby);
  check(scan.has_value() == m.bOk);
  if (!scan) return;
  check(scan->nRows == m.rows.size());
  const size_t nColumns = m.rows.empty() ? 0 : m.rows[0].size();
  check(scan->nColumns == nColumns);
  size_t nOtherRow = 0, nOtherColumns = 0;
  bool bPlain = true;
  std::vector<BindBufferColumn> aColumns(nColumns);
  for (size_t r = 0; r < m.rows.size(); ++r) {
    if (m.rows[r].size() != nColumns && nOtherRow == 0) {
      nOtherRow = r + 1;
      nOtherColumns = m.rows[r].size();
      bPlain = false;
    }
    for (size_t i = 0; i < m.rows[r].size(); ++i) {
      const ModelValue& v = m.rows[r][i];
      if (!isPlainLetter(v.byLetter) || v.payload.size() > 65535) bPlain = false;
      if (i >= nColumns) continue;
      BindBufferColumn& col = aColumns[i];
      if (v.byLetter == 'N') {
        col.bNull = true;
        continue;
      }
      if (col.byLetter != 0 && col.byLetter != v.byLetter) bPlain = false;
      if (col.byLetter == 0) col.byLetter = v.byLetter;
      col.uMaxBytes = std::max<uint64_t>(col.uMaxBytes, v.payload.size());
    }
  }
  check(scan->nOtherRow == nOtherRow && scan->nOtherColumns == nOtherColumns);
  check(scan->bPlain == bPlain);
  if (!bPlain) return;
  check(scan->aColumns.size() == nColumns);
  for (size_t i = 0; i < nColumns; ++i) {
    const BindBufferColumn& got = scan->aColumns[i];
    check(got.byLetter == aColumns[i].byLetter && got.bNull == aColumns[i].bNull &&
          got.uMaxBytes == aColumns[i].uMaxBytes);
  }
  // The plain rows read in place give the model's values.
  size_t nOffset = 0;
  std::vector<BrimFillCell> aCells(nColumns);
  for (const std::vector<ModelValue>& row : m.rows) {
    readPlainBindRow(aby, &nOffset, aCells);
    for (size_t i = 0; i < nColumns; ++i) {
      const BrimFillCell& cell = aCells[i];
      if (row[i].byLetter == 'N') {
        check(!cell.bPresent);
        continue;
      }
      check(cell.bPresent && cell.uType == plainBindType(row[i].byLetter));
      const std::span<const uint8_t> got = cell.bytes();
      check(got.size() == row[i].payload.size() && std::memcmp(got.data(), row[i].payload.data(), got.size()) == 0);
    }
  }
  check(nOffset < aby.size() && aby[nOffset] == 'Z');  // the buffer's final 'Z'
}

// ---- the request ----

void runRequest(std::vector<sql::Row> rows, const char* pcSQL) {
  std::vector<sql::Value> aArgs;
  if (rows.size() == 1) {
    aArgs = std::move(rows.front());
  } else if (rows.size() > 1) {
    aArgs.emplace_back(sql::Batch(std::move(rows)));
  }
  std::unique_ptr<ostreldaConnection> con = fuzz::memoryConnection({}, 77, kRequestNumber);
  {
    ostreldaStatement stmt(con.get(), pcSQL);
    Result<std::shared_ptr<OstreldaRows>> r = newOstreldaRows(stmt, nullptr, std::move(aArgs), true);
    if (r) (void)(*r)->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  if (nSize < 1) return 0;
  const uint8_t byMode = pData[0];
  const bool bLittleEndian = (byMode & 0x01) != 0;
  // A copy of just the buffer's size, so that a read past it is reported.
  const std::vector<uint8_t> abyCopy(pData + 1, pData + nSize);
  const std::span<const uint8_t> aby(abyCopy);

  const Model m = readModel(aby, bLittleEndian);
  DecodedBindValues d = deserializeBindValues(0, aby, bLittleEndian, nullptr);
  check(!d.bAbandoned);
  check(bool(d.err) != m.bOk);
  if (d.err) {
    checkRefusal(d.err, m);
  } else {
    check(d.rows.size() == m.rows.size());
    for (size_t r = 0; r < d.rows.size(); ++r) {
      check(d.rows[r].size() == m.rows[r].size());
      for (size_t i = 0; i < d.rows[r].size(); ++i) checkValue(d.rows[r][i], m.rows[r][i], aby, bLittleEndian);
    }
  }
  if (!bLittleEndian) checkScan(aby, m);
  if ((byMode & 0x02) != 0 && !d.err) runRequest(std::move(d.rows), kSQL[(byMode >> 2) & 3]);
  return 0;
}
