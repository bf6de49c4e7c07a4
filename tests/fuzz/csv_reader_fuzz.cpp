// Fuzz target of the CSV file reader. The first byte of an input picks the
// separator and quote (one-byte and multi-byte pairs), the second the bound
// of a record and the segment budget; the rest is the file. The file is read
// to its end twice, as a batch INSERT does (parse errors collected) and as a
// bulk load does (the first parse error ends it). Any crash, leak or
// sanitizer report is a failure, and so is a broken invariant: every record
// has the field count of the first, every field lies inside its segment, a
// segment holds at most 16383 records, reading ends within a bounded number
// of segments, and without parse errors both ways read the same records.
// The file is also read once more with its commas and double quotes turned
// into a two-byte separator and quote (bytes above 0x7F made 'x' first):
// that reading, which takes the reader's general path, must give the same
// records and error texts, the characters turned back, as the one-byte
// reading, which mostly takes the fast path.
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

// The in-memory files of a run: the input, and its one-byte and then its
// two-byte form read by compareWithGeneralPath. Made once per process.
enum InputSlot { kInput, kForms, kSlots };

struct InputFile {
  int fd = -1;
  std::string sPath;
};

InputFile& inputFile(InputSlot slot) {
  static InputFile s_files[kSlots];
  InputFile& f = s_files[slot];
  if (f.fd < 0) {
    f.fd = memfd_create("csv_reader_fuzz", MFD_CLOEXEC);
    f.sPath = "/proc/self/fd/" + std::to_string(f.fd);
  }
  return f;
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

// Writes sContent as the given file; the path to read it by.
const std::string& writeInput(InputSlot slot, const std::string& sContent) {
  const InputFile& f = inputFile(slot);
  check(f.fd >= 0);
  check(pwrite(f.fd, sContent.data(), sContent.size(), 0) == ssize_t(sContent.size()));
  check(ftruncate(f.fd, off_t(sContent.size())) == 0);
  return f.sPath;
}

std::string replaceAll(std::string s, const std::string& sFrom, const std::string& sTo) {
  for (size_t i = s.find(sFrom); i != std::string::npos; i = s.find(sFrom, i + sTo.size())) s.replace(i, sFrom.size(), sTo);
  return s;
}

// The whole reading of the file as one text: each segment's records (fields
// joined by "\x02", NULL as "\x01") and error.
std::string readingText(const std::string& sPath, const char* pcSep, const char* pcQuote, bool bBrimfilling,
                        size_t uInputSize) {
  std::string sText;
  auto imp = newFileImporter(sPath, kFileTypeCSV, pcSep, pcQuote);
  check(imp.ok());
  batchSegment seg;
  for (size_t n = 0;; ++n) {
    check(n <= uInputSize + 2);
    const Error err = (*imp)->getBatchSegment(0, bBrimfilling, seg);
    for (size_t i = 0; i < seg.size(); ++i) {
      sText += std::to_string(seg.recordNumber(i)) + ":";
      for (size_t j = 0; j < seg.fieldCount(i); ++j) {
        const importField f = seg.field(i, j);
        sText += f.bPresent ? std::string(f.sValue) : std::string("\x01");
        sText += '\x02';
      }
      sText += '\n';
    }
    sText += "error:" + err.text() + "\n";
    if (err && (bBrimfilling || !seg.m_bParseError)) break;
    if (seg.empty() && !err) break;
  }
  check(!(*imp)->close());
  return sText;
}

void compareWithGeneralPath(const uint8_t* pData, size_t uSize) {
  std::string sOneByte(reinterpret_cast<const char*>(pData), uSize);
  for (char& c : sOneByte) {
    if (static_cast<unsigned char>(c) > 0x7F) c = 'x';
  }
  const std::string sTwoByte = replaceAll(replaceAll(sOneByte, ",", "\u00a7"), "\"", "\u00b6");
  // Both forms are read under one path, as error texts name the file.
  std::string sFast[2];
  const std::string& sPath = writeInput(kForms, sOneByte);
  for (bool bBrimfilling : {false, true}) sFast[bBrimfilling] = readingText(sPath, ",", "\"", bBrimfilling, uSize);
  (void)writeInput(kForms, sTwoByte);
  for (bool bBrimfilling : {false, true}) {
    const std::string sGeneral = readingText(sPath, "\u00a7", "\u00b6", bBrimfilling, uSize);
    check(sFast[bBrimfilling] == replaceAll(replaceAll(sGeneral, "\u00a7", ","), "\u00b6", "\""));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2) return 0;
  const Delimiters& d = kDelimiters[pData[0] % (sizeof kDelimiters / sizeof kDelimiters[0])];
  const uint64_t uMaxRecord = 8 + uint64_t(pData[1] & 0x0F) * 64;
  const uint32_t nBudget = uint32_t(pData[1] >> 4) * 8;
  const std::string& sPath = writeInput(kInput, std::string(reinterpret_cast<const char*>(pData + 2), uSize - 2));
  bool bBatchErrors = false;
  bool bLoadErrors = false;
  const auto aBatch = readAll(sPath, d, uMaxRecord, nBudget, false, uSize, bBatchErrors);
  const auto aLoad = readAll(sPath, d, uMaxRecord, nBudget, true, uSize, bLoadErrors);
  check(bBatchErrors == bLoadErrors);
  if (!bBatchErrors) check(aBatch == aLoad);
  compareWithGeneralPath(pData + 2, uSize - 2);
  return 0;
}
