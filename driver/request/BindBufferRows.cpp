// Bind-buffer rows handed over undecoded: the ordinary decode and the plain
// row reader.
#include "driver/request/BindBufferRows.h"

#include "base/BigEndian.h"

namespace ostrelda {

// Returns an empty Error when the bind values hold no BindBufferRows. If decoding fails, the bind
// values are left as they were. Otherwise the single value is replaced by one batch value holding
// the decoded rows.
Error decodeBindBufferRows(std::vector<sql::Value>& aBindValues) {
  const BindBufferRows* pRows = bindBufferRowsOf(aBindValues);
  if (pRows == nullptr) return Error();
  Result<std::vector<sql::Row>> rows = pRows->decode();
  if (!rows) return rows.error();
  // pRows points into the value cleared here, so it is not used after this point; the decoded rows
  // were already moved out.
  aBindValues.clear();
  aBindValues.emplace_back(sql::Batch(std::move(rows).value()));
  return Error();
}

void readPlainBindRow(std::span<const uint8_t> aby, size_t* pnOffset, std::span<BrimFillCell> aRow) {
  const uint8_t* p = aby.data() + *pnOffset;
  for (BrimFillCell& cell : aRow) {
    const uint8_t c = *p++;
    size_t n = 0;
    switch (c) {
      // This continue goes on to the next cell of the loop, so a NULL gets no view.
      case 'N': cell.setNull(); continue;
      case 'I': n = 4; break;
      case 'L':
      case 'D': n = 8; break;
      default:  // 'S', 'B'
        n = size_t(readBE64(p));
        p += 8;
        break;
    }
    cell.setView(plainBindType(c), std::span<const uint8_t>(p, n));
    p += n;
  }
  // Stepping past the row's end letter leaves *pnOffset at the next row's first letter.
  ++p;  // the row's 'Z'
  *pnOffset = size_t(p - aby.data());
}

namespace {

// Its only state is a byte offset into the caller's buffer. rewind() returns it to the first row,
// and each next() reads one row and moves on. next() always succeeds, so callers should not call
// it more than rowCount() times after a rewind.
class PlainBindRowSource final : public BrimFillRowSource {
 public:
  explicit PlainBindRowSource(const BindBufferRows& rows) : m_rows(rows) {}

  size_t rowCount() const override { return m_rows.nRows; }
  size_t columnCount() const override { return m_rows.nColumns; }
  void rewind() override { m_nOffset = 0; }
  Error next(std::span<BrimFillCell> aRow) override {
    readPlainBindRow(m_rows.aby, &m_nOffset, aRow);
    return Error();
  }
  const BindBufferRows* plainRows() const override { return &m_rows; }

 private:
  const BindBufferRows& m_rows;
  size_t m_nOffset = 0;
};

}  // namespace

std::unique_ptr<BrimFillRowSource> plainBindRowSource(const BindBufferRows& rows) {
  return std::make_unique<PlainBindRowSource>(rows);
}

}  // namespace ostrelda
