// Bind-buffer rows handed over undecoded: the ordinary decode and the plain
// row reader.
#include "driver/request/BindBufferRows.h"

namespace ostrelda {

namespace {

uint64_t lengthAt(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | p[i];
  return u;
}

}  // namespace

Error decodeBindBufferRows(std::vector<sql::Value>& aBindValues) {
  const BindBufferRows* pRows = bindBufferRowsOf(aBindValues);
  if (pRows == nullptr) return Error();
  Result<std::vector<sql::Row>> rows = pRows->decode();
  if (!rows) return rows.error();
  aBindValues.clear();
  aBindValues.emplace_back(sql::Batch(std::move(rows).value()));
  return Error();
}

void readPlainBindRow(std::span<const uint8_t> aby, size_t* pnOffset, std::span<BrimFillCell> aRow) {
  const uint8_t* p = aby.data() + *pnOffset;
  for (BrimFillCell& cell : aRow) {
    switch (*p++) {
      case 'I':
        cell.setView(496, std::span<const uint8_t>(p, 4));
        p += 4;
        break;
      case 'L':
        cell.setView(600, std::span<const uint8_t>(p, 8));
        p += 8;
        break;
      case 'D':
        cell.setView(480, std::span<const uint8_t>(p, 8));
        p += 8;
        break;
      case 'S':
      case 'B': {
        const uint16_t uType = p[-1] == 'S' ? 448 : 688;
        const size_t n = size_t(lengthAt(p));
        cell.setView(uType, std::span<const uint8_t>(p + 8, n));
        p += 8 + n;
        break;
      }
      default: cell.setNull(); break;  // 'N'
    }
  }
  ++p;  // the row's 'Z'
  *pnOffset = size_t(p - aby.data());
}

}  // namespace ostrelda
