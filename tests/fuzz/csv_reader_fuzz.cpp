// Fuzz target of the CSV file reader. The first byte of an input picks the
// separator and quote (one-byte and multi-byte pairs), the second the bound
// of a record and the segment budget; the rest is the file. The file is read
// to its end twice, as a batch INSERT does (parse errors collected) and as a
// bulk load does (the first parse error ends it). Any crash, leak or
// sanitizer report is a failure, and so is a broken invariant: every record
// has the field count of the first, every field lies inside its segment, a
// segment holds at most 16383 records, reading ends within a bounded number
// of segments, and without parse errors both ways read the same records.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/bulk/FileImporterCSV.h"

using namespace ostrelda;

namespace {

struct Delimiters {
  const char* pcSep;
  const char* pcQuote;
};
constexpr Delimiters kDelimiters[] = {{",", "\""}, {";", "'"}, {"\t", "\""}, {"→", "ß"}, {"ß", "→"}, {"|", "日"}};

// The path of an in-memory file that holds the current input.
const std::string& inputPath(int& fd) {
  static int s_fd = memfd_create("csv_reader_fuzz", MFD_CLOEXEC);
  static const std::string s_sPath = "/proc/self/fd/" + std::to_string(s_fd);
  fd = s_fd;
  return s_sPath;
}

void check(bool b) {
  if (!b) std::abort();
}

// Reads the file to its end; the records as texts ("\x01" marks NULL), or
// nothing when a parse error occurred.
std::vector<std::vector<std::string>> readAll(const std::string& sPath, const Delimiters& d, uint64_t uMaxRecord,
                                              uint32_t nBudget, bool bBrimfilling, size_t uInputSize,
                                              bool& bParseError) {
  std::vector<std::vector<std::string>> aRecords;
  auto imp = newFileImporter(sPath, kFileTypeCSV, d.pcSep, d.pcQuote, uMaxRecord);
  check(imp.ok());
  batchSegment seg;
  size_t nFields = 0;
  bParseError = false;
  for (size_t n = 0;; ++n) {
    check(n <= uInputSize + 2);
    const Error err = (*imp)->getBatchSegment(nBudget, bBrimfilling, seg);
    check(seg.size() <= kMaxSegmentRecords);
    if (seg.m_bParseError) bParseError = true;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (nFields == 0) nFields = seg.fieldCount(i);
      check(seg.fieldCount(i) == nFields);
      std::vector<std::string> record;
      for (size_t j = 0; j < seg.fieldCount(i); ++j) {
        const importField f = seg.field(i, j);
        check(f.bPresent || f.sValue.empty());
        record.emplace_back(f.bPresent ? std::string(f.sValue) : std::string("\x01"));
      }
      aRecords.push_back(std::move(record));
    }
    if (err && (bBrimfilling || !seg.m_bParseError)) break;  // a read error, no records, or a bulk load's parse error
    if (seg.empty() && !err) break;
  }
  check(!(*imp)->close());
  return aRecords;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2) return 0;
  const Delimiters& d = kDelimiters[pData[0] % (sizeof kDelimiters / sizeof kDelimiters[0])];
  const uint64_t uMaxRecord = 8 + uint64_t(pData[1] & 0x0F) * 64;
  const uint32_t nBudget = uint32_t(pData[1] >> 4) * 8;
  int fd = -1;
  const std::string& sPath = inputPath(fd);
  check(fd >= 0 && ftruncate(fd, 0) == 0);
  check(pwrite(fd, pData + 2, uSize - 2, 0) == ssize_t(uSize - 2));
  bool bBatchErrors = false;
  bool bLoadErrors = false;
  const auto aBatch = readAll(sPath, d, uMaxRecord, nBudget, false, uSize, bBatchErrors);
  const auto aLoad = readAll(sPath, d, uMaxRecord, nBudget, true, uSize, bLoadErrors);
  check(bBatchErrors == bLoadErrors);
  if (!bBatchErrors) check(aBatch == aLoad);
  return 0;
}
