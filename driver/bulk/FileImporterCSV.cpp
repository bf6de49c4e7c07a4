#include "driver/bulk/FileImporterCSV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "driver/request/BatchValues.h"

namespace ostrelda {

namespace {

// Bytes asked of the system per read.
constexpr size_t kReadChunk = size_t(64) << 10;
// The bound of a record never exceeds what a field length can hold.
constexpr uint64_t kMaxRecordBound = uint64_t(1) << 31;

// Makes every doubled quote in the n bytes at pc single, in place; the new length.
size_t undoubleQuotes(char* pc, size_t n, const std::string& sQuote) {
  const size_t q = sQuote.size();
  size_t r = 0;
  size_t w = 0;
  while (r < n) {
    size_t k = size_t(csv_detail::findAnyOf4(pc + r, pc + n, sQuote[0], sQuote[0], sQuote[0], sQuote[0]) - pc);
    // Through the quote and past its double, or through a lead byte that is
    // not a quote, or to the end.
    size_t uKeep;
    size_t uSkip = 0;
    if (k == n) {
      uKeep = n - r;
    } else if (csv_detail::startsWith(pc + k, pc + n, sQuote)) {
      uKeep = k + q - r;
      uSkip = q;
    } else {
      uKeep = k + 1 - r;
    }
    std::memmove(pc + w, pc + r, uKeep);
    w += uKeep;
    r += uKeep + uSkip;
  }
  return w;
}

}  // namespace

Result<std::unique_ptr<fileImporter>> newFileImporter(const std::string& sFileName, int nFileType,
                                                      std::string_view sFieldSeparator, std::string_view sFieldQuote,
                                                      uint64_t uMaxRecordBytes) {
  if (nFileType != kFileTypeCSV) return Error::make(fmt::format("unsupported file type {}", nFileType));
  Result<csvDelimiters> delimiters = csvDelimitersFromSettings(sFieldSeparator, sFieldQuote);
  if (!delimiters) return delimiters.error();
  if (sFileName.find('\0') != std::string::npos) return Error::make("open: the file name holds a NUL character");
  const int fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileSystemError("open", sFileName, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int nErr = errno;
    ::close(fd);
    return fileSystemError("stat", sFileName, nErr);
  }
  return std::unique_ptr<fileImporter>(
      new fileImporterCSV(sFileName, fd, int64_t(st.st_size), std::move(*delimiters), uMaxRecordBytes));
}

fileImporterCSV::fileImporterCSV(std::string sFileName, int fd, int64_t nFileSize, csvDelimiters delimiters,
                                 uint64_t uMaxRecordBytes)
    : m_sFileName(std::move(sFileName)),
      m_fd(fd),
      m_nFileSize(nFileSize),
      m_delimiters(std::move(delimiters)),
      m_unquotedSpecial(m_delimiters.sSeparator[0], m_delimiters.sQuote[0], '\n', m_delimiters.sSeparator[0]),
      m_bOneByteDelimiters(m_delimiters.sSeparator.size() == 1 && m_delimiters.sQuote.size() == 1),
      m_uMaxRecordBytes(std::clamp<uint64_t>(uMaxRecordBytes, 1, kMaxRecordBound)),
      m_pcBuffer(new char[kReadChunk]),
      m_uCapacity(kReadChunk) {}

fileImporterCSV::~fileImporterCSV() {
  if (m_fd >= 0) ::close(m_fd);
}

Error fileImporterCSV::close() {
  if (m_fd < 0) return Error::make(fmt::format("close {}: file already closed", m_sFileName));
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) return fileSystemError("close", m_sFileName, errno);
  return Error();
}

std::string fileImporterCSV::String() const {
  return fmt::format(
      "fileImporterCSV: fileImporterBase(m_sFileName={} size={} m_bBrimfilling={}) m_rFieldSeparator={} "
      "m_rFieldQuote={} m_nSegmentNumber={} m_RecNumber={} m_nErrorCount={} m_errChain={}",
      m_sFileName, m_nFileSize, m_bBrimfilling, uint32_t(m_delimiters.rFieldSeparator),
      uint32_t(m_delimiters.rFieldQuote), m_nSegmentNumber, m_nRecordNumber, m_nErrorCount,
      m_sErrChain.empty() ? std::string_view("<nil>") : std::string_view(m_sErrChain));
}

bool fileImporterCSV::fill() {
  if (m_fill != fillState::ok) return false;
  const size_t uHeld = m_uEnd - m_uBegin;
  if (uHeld >= m_uMaxRecordBytes) {
    m_fill = fillState::tooLong;
    return false;
  }
  if (m_uBegin > 0) {
    std::memmove(m_pcBuffer.get(), m_pcBuffer.get() + m_uBegin, uHeld);
    m_uBegin = 0;
    m_uEnd = uHeld;
  }
  if (m_uEnd == m_uCapacity) {
    const size_t uCapacity = std::min<size_t>(m_uCapacity * 2, m_uMaxRecordBytes + kReadChunk);
    std::unique_ptr<char[]> pcBuffer(new char[uCapacity]);
    std::memcpy(pcBuffer.get(), m_pcBuffer.get(), m_uEnd);
    m_pcBuffer = std::move(pcBuffer);
    m_uCapacity = uCapacity;
  }
  if (m_fd < 0) {
    m_errRead = Error::make(fmt::format("read {}: file already closed", m_sFileName));
    m_fill = fillState::readError;
    return false;
  }
  for (;;) {
    const ssize_t n = ::read(m_fd, m_pcBuffer.get() + m_uEnd, m_uCapacity - m_uEnd);
    if (n > 0) {
      m_uEnd += size_t(n);
      return true;
    }
    if (n == 0) {
      m_fill = fillState::endOfFile;
      return false;
    }
    if (errno != EINTR) {
      m_errRead = fileSystemError("read", m_sFileName, errno);
      m_fill = fillState::readError;
      return false;
    }
  }
}

Error fileImporterCSV::parseError(std::string_view sMessage, int64_t nLine) {
  ++m_nErrorCount;
  return Error::make(fmt::format("parse error in record {}; line {}: {}", m_nRecordNumber, nLine, sMessage));
}

void fileImporterCSV::skipLine(size_t i, int64_t nLine) {
  m_nLineNumber = nLine;
  m_uBegin += std::min(i, m_uEnd - m_uBegin);
  if (m_fill == fillState::tooLong) m_fill = fillState::ok;
  for (;;) {
    const char* pc = m_pcBuffer.get();
    const void* pLf = std::memchr(pc + m_uBegin, '\n', m_uEnd - m_uBegin);
    if (pLf != nullptr) {
      m_uBegin = size_t(static_cast<const char*>(pLf) - pc) + 1;
      return;
    }
    m_uBegin = m_uEnd;
    if (!fill()) return;  // a read error comes back from the next read
  }
}

void fileImporterCSV::appendRecord(batchSegment& segment, size_t uFirstField, size_t uLength, uint64_t uByteCount,
                                   bool bDoubledQuotes) {
  const uint64_t uDataOffset = segment.m_sData.size();
  segment.m_sData.append(m_pcBuffer.get() + m_uBegin, uLength);
  if (bDoubledQuotes) {
    for (size_t i = uFirstField; i < segment.m_aFields.size(); ++i) {
      batchSegment::fieldRef& f = segment.m_aFields[i];
      if (!f.bDoubledQuotes) continue;
      f.uLength = uint32_t(undoubleQuotes(segment.m_sData.data() + f.uOffset, f.uLength, m_delimiters.sQuote));
      f.bDoubledQuotes = false;
      uByteCount += countedBytes(f.uLength);
    }
  }
  segment.m_aRecords.push_back({uDataOffset, uint32_t(uFirstField), uint32_t(segment.m_aFields.size() - uFirstField),
                                m_nRecordNumber, uByteCount});
  m_nRecordByteCount = uByteCount;
}

void batchSegment::appendRecordOf(const batchSegment& other, size_t iRecord) {
  const recordRef& r = other.m_aRecords[iRecord];
  const uint64_t uEnd =
      iRecord + 1 < other.m_aRecords.size() ? other.m_aRecords[iRecord + 1].uDataOffset : other.m_sData.size();
  const uint64_t uDataOffset = m_sData.size();
  m_sData.append(other.m_sData, r.uDataOffset, uEnd - r.uDataOffset);
  const auto uFirstField = uint32_t(m_aFields.size());
  for (uint32_t i = 0; i < r.uFieldCount; ++i) {
    fieldRef f = other.m_aFields[r.uFirstField + i];
    f.uOffset = f.uOffset - r.uDataOffset + uDataOffset;
    m_aFields.push_back(f);
  }
  m_aRecords.push_back({uDataOffset, uFirstField, r.uFieldCount, r.nRecordNumber, r.uByteCount});
}

Error importedRowsOf(const batchSegment& segment, ImportedRows& out) {
  constexpr uint16_t kVarChar = 448;
  out = ImportedRows();
  if (segment.empty()) return Error();
  const size_t m = segment.fieldCount(0);
  out.aValues.reserve(m * segment.size());
  for (size_t r = 0; r < segment.size(); ++r) {
    if (segment.fieldCount(r) != m) {
      out = ImportedRows();
      return Error::make(fmt::format("record {} has {} fields, record {} has {}", segment.recordNumber(r),
                                     segment.fieldCount(r), segment.recordNumber(0), m));
    }
    for (size_t i = 0; i < m; ++i) {
      const importField f = segment.field(r, i);
      out.aValues.push_back(f.bPresent ? BindValue::view(kVarChar, asBytes(f.sValue)) : BindValue::null(kVarChar, 0));
    }
  }
  out.nColumns = m;
  out.nRows = segment.size();
  return Error();
}

fileImporterCSV::outcome fileImporterCSV::processRecord(batchSegment& segment, Error& err) {
  m_nRecordByteCount = 0;
  // Lines that hold only a line end are no records, except in a file of one
  // field per record, where they are a NULL field.
  for (;;) {
    if (!need(1)) {
      if (m_fill != fillState::readError) return outcome::endOfFile;
      err = m_errRead;
      return outcome::readError;
    }
    if (m_nFieldsPerRecord == 1) break;
    size_t i = 0;
    while (need(i + 1) && m_pcBuffer[m_uBegin + i] == '\r') ++i;
    if (m_fill == fillState::readError) {
      err = m_errRead;
      return outcome::readError;
    }
    if (m_uEnd - m_uBegin <= i) {
      // CRs alone at the end of the data: a last line that holds only its end.
      if (i == 0) break;
      m_uBegin += i;
      continue;
    }
    if (m_pcBuffer[m_uBegin + i] != '\n') break;
    m_uBegin += i + 1;
    ++m_nLineNumber;
  }

  ++m_nRecordNumber;
  size_t uLength = 0;       // bytes of the record before its line end
  size_t uConsumed = 0;     // bytes of the record with its line end
  bool bLastLine = false;   // the record ends the data without LF
  int64_t nLf = 0;          // line ends passed inside the record
  uint64_t uByteCount = 0;  // counted for the fields without doubled quotes
  bool bDoubledQuotes = false;
  const size_t uFirstField = segment.m_aFields.size();
  if (m_bOneByteDelimiters) {
    if (scanBufferedRecord(segment, uLength, uConsumed, nLf, uByteCount, bDoubledQuotes)) {
      return finishRecord(segment, uFirstField, uLength, uConsumed, nLf, uByteCount, bDoubledQuotes, err);
    }
    segment.m_aFields.resize(uFirstField);  // the outputs are set only on success
  }

  // Fields go straight into the segment, at the offsets that the record's
  // bytes will have there; a field with doubled quotes is shortened and
  // counted when the bytes are in place.
  std::vector<batchSegment::fieldRef>& aFields = segment.m_aFields;
  const uint64_t uDataOffset = segment.m_sData.size();
  auto addField = [&](size_t uOffset, size_t uLen, bool bPresent, bool bDoubled) {
    aFields.push_back({uDataOffset + uOffset, uint32_t(uLen), bPresent, bDoubled});
    if (bDoubled) {
      bDoubledQuotes = true;
    } else {
      uByteCount += countedBytes(uLen);
    }
  };
  const std::string& sSep = m_delimiters.sSeparator;
  const std::string& sQuote = m_delimiters.sQuote;
  const char cSep = sSep[0];
  const char cQuote = sQuote[0];
  auto held = [&] { return m_uEnd - m_uBegin; };
  auto at = [&](size_t k) { return m_pcBuffer[m_uBegin + k]; };
  // Searches stop at the bound of a record.
  auto scanEnd = [&] { return std::min<size_t>(held(), m_uMaxRecordBytes); };
  auto pastBound = [&] {
    if (scanEnd() == held()) return false;
    m_fill = fillState::tooLong;
    return true;
  };
  // need() failed for a read error or the bound.
  auto failed = [&]() {
    aFields.resize(uFirstField);
    if (m_fill == fillState::readError) {
      err = m_errRead;
      return outcome::readError;
    }
    const int64_t nLine = m_nLineNumber + 1 + nLf;
    err = parseError(fmt::format("record of more than {} bytes from line {}", m_uMaxRecordBytes, m_nLineNumber + 1),
                     nLine);
    skipLine(scanEnd(), nLine);
    return outcome::parseError;
  };
  auto fault = [&](std::string_view sMessage, size_t k) {
    aFields.resize(uFirstField);
    const int64_t nLine = m_nLineNumber + 1 + nLf;
    err = parseError(sMessage, nLine);
    skipLine(k, nLine);
    return outcome::parseError;
  };
  auto extraneous = [&] { return fmt::format("extraneous quote ({}) in field", sQuote); };
  // Whether the sequence s starts at k (k held).
  auto startsAt = [&](size_t k, const std::string& s) { return at(k) == s[0] && (s.size() == 1 || matchesAt(k, s)); };

  // The specials of unquoted fields (S, Q, LF) of the 16 bytes from
  // uBlock on, kept while the fields of one block are parsed.
  size_t uBlock = SIZE_MAX;
  unsigned uBlockBits = 0;
  // The position of the first special in [j, uEnd), or uEnd.
  auto nextUnquotedSpecial = [&](size_t j, size_t uEnd) -> size_t {
    const char* pc = m_pcBuffer.get() + m_uBegin;
    if (j >= uBlock && j < uBlock + 16) {
      const unsigned uBits = uBlockBits & (~0u << (j - uBlock));
      if (uBits != 0) return uBlock + size_t(__builtin_ctz(uBits));
      j = uBlock + 16;
    }
    for (; j + 16 <= uEnd; j += 16) {
      if (const unsigned uBits = m_unquotedSpecial.matches16(pc + j); uBits != 0) {
        uBlock = j;
        uBlockBits = uBits;
        return j + size_t(__builtin_ctz(uBits));
      }
    }
    return size_t(csv_detail::findAnyOf4(pc + j, pc + uEnd, cSep, cQuote, '\n', cSep) - pc);
  };

  size_t i = 0;  // start of the current field
  bool bDone = false;
  while (!bDone) {
    if (!need(i + 1)) {
      if (failedFill()) return failed();
      // The data ends right after a separator: one more NULL field.
      addField(i, 0, false, false);
      uLength = uConsumed = i;
      bLastLine = true;
      break;
    }
    if (startsAt(i, sQuote)) {
      const size_t uStart = i + sQuote.size();
      size_t j = uStart;  // the search for the closing quote resumes here
      bool bDoubled = false;
      for (;;) {
        const char* pc = m_pcBuffer.get() + m_uBegin;
        const size_t k = size_t(csv_detail::findAnyOf4(pc + j, pc + scanEnd(), cQuote, '\n', cQuote, cQuote) - pc);
        if (k == scanEnd()) {
          j = k;
          if (!pastBound() && fill()) continue;
          if (failedFill()) return failed();
          return fault(extraneous(), k);  // no closing quote before the end of the file
        }
        if (pc[k] == '\n') {
          ++nLf;
          j = k + 1;
          continue;
        }
        if (!startsAt(k, sQuote)) {
          if (failedFill()) return failed();
          j = k + 1;
          continue;
        }
        const size_t a = k + sQuote.size();
        if (!need(a + 1)) {
          if (failedFill()) return failed();
          addField(uStart, k - uStart, true, bDoubled);
          uLength = uConsumed = a;
          bLastLine = true;
          bDone = true;
          break;
        }
        if (startsAt(a, sQuote)) {
          bDoubled = true;
          j = a + sQuote.size();
          continue;
        }
        if (failedFill()) return failed();
        if (startsAt(a, sSep)) {
          addField(uStart, k - uStart, true, bDoubled);
          i = a + sSep.size();
          break;
        }
        if (failedFill()) return failed();
        size_t c = a;
        while (need(c + 1) && at(c) == '\r') ++c;
        if (failedFill()) return failed();
        if (c < held() && at(c) == '\n') {
          addField(uStart, k - uStart, true, bDoubled);
          uLength = a;
          uConsumed = c + 1;
          ++nLf;
          bDone = true;
          break;
        }
        if (c >= held()) {
          // The last line, ended by CR without LF.
          addField(uStart, k - uStart, true, bDoubled);
          uLength = a;
          uConsumed = c;
          bLastLine = true;
          bDone = true;
          break;
        }
        return fault(extraneous(), a);
      }
      continue;
    }
    if (failedFill()) return failed();
    size_t j = i;
    for (;;) {
      const char* pc = m_pcBuffer.get() + m_uBegin;
      const size_t k = nextUnquotedSpecial(j, scanEnd());
      if (k == scanEnd()) {
        j = k;
        if (!pastBound() && fill()) continue;
        if (failedFill()) return failed();
        // The last line, without LF: CRs at its end end it, as before LF.
        size_t e = k;
        while (e > i && pc[e - 1] == '\r') --e;
        addField(i, e - i, e > i, false);
        uLength = e;
        uConsumed = k;
        bLastLine = true;
        bDone = true;
        break;
      }
      if (pc[k] == '\n') {
        size_t e = k;
        while (e > i && pc[e - 1] == '\r') --e;
        addField(i, e - i, e > i, false);
        uLength = e;
        uConsumed = k + 1;
        ++nLf;
        bDone = true;
        break;
      }
      if (pc[k] == cSep && startsAt(k, sSep)) {
        addField(i, k - i, k > i, false);
        i = k + sSep.size();
        break;
      }
      if (failedFill()) return failed();
      if (startsAt(k, sQuote)) {
        return fault(fmt::format("bare quote ({}) in non-quoted-field", sQuote), k);
      }
      if (failedFill()) return failed();
      j = k + 1;
    }
  }

  return finishRecord(segment, uFirstField, uLength, uConsumed, nLf + (bLastLine ? 1 : 0), uByteCount,
                      bDoubledQuotes, err);
}

fileImporterCSV::outcome fileImporterCSV::finishRecord(batchSegment& segment, size_t uFirstField, size_t uLength,
                                                       size_t uConsumed, int64_t nLines, uint64_t uByteCount,
                                                       bool bDoubledQuotes, Error& err) {
  m_nLineNumber += nLines;
  const size_t nFields = segment.m_aFields.size() - uFirstField;
  if (m_nFieldsPerRecord != 0 && nFields != m_nFieldsPerRecord) {
    segment.m_aFields.resize(uFirstField);
    m_uBegin += uConsumed;
    err = parseError(fmt::format("wrong number of fields in record, expected value is {} actual value is {}",
                                 m_nFieldsPerRecord, nFields),
                     m_nLineNumber);
    return outcome::parseError;
  }
  if (m_nFieldsPerRecord == 0) m_nFieldsPerRecord = nFields;
  appendRecord(segment, uFirstField, uLength, uByteCount, bDoubledQuotes);
  m_uBegin += uConsumed;
  return outcome::record;
}

bool fileImporterCSV::scanBufferedRecord(batchSegment& segment, size_t& uLength, size_t& uConsumed, int64_t& nLf,
                                         uint64_t& uByteCount, bool& bDoubledQuotes) {
  // Everything in locals: the field stores cannot then force the members to
  // be read again.
  const char* const pc = m_pcBuffer.get() + m_uBegin;
  const size_t n = std::min<size_t>(m_uEnd - m_uBegin, m_uMaxRecordBytes);
  const char cSep = m_delimiters.sSeparator[0];
  const char cQuote = m_delimiters.sQuote[0];
  const csv_detail::byteSet4& special = m_unquotedSpecial;
  const bool bCountFull = m_bBrimfilling;
  std::vector<batchSegment::fieldRef>& aFields = segment.m_aFields;
  const uint64_t uDataOffset = segment.m_sData.size();
  uint64_t uCount = 0;
  int64_t nLines = 0;
  bool bDoubledAny = false;
  auto addField = [&](size_t uOffset, size_t uLen, bool bPresent, bool bDoubled) __attribute__((always_inline)) {
    aFields.push_back({uDataOffset + uOffset, uint32_t(uLen), bPresent, bDoubled});
    bDoubledAny |= bDoubled;
    if (!bDoubled) uCount += uLen > kMaxInlineFieldBytes && !bCountFull ? kDeferredFieldBytes : uLen;
  };
  // The record's bytes end at uEnd, its line end at uPastLineEnd.
  auto endRecord = [&](size_t uEnd, size_t uPastLineEnd) {
    uLength = uEnd;
    uConsumed = uPastLineEnd;
    nLf = nLines + 1;
    uByteCount = uCount;
    bDoubledQuotes = bDoubledAny;
    return true;
  };
  // The S, Q and LF bytes of the 64 bytes from uBase on.
  size_t uBase = 0;
  uint64_t uMask = 0;
  bool bMask = false;
  // The first S, Q or LF at or after j, or n.
  auto next = [&](size_t j) __attribute__((always_inline)) -> size_t {
    for (;;) {
      if (j >= n) return n;
      if (bMask && j - uBase < 64) {
        if (const uint64_t m = uMask >> (j - uBase); m != 0) return j + size_t(__builtin_ctzll(m));
        j = uBase + 64;
        continue;
      }
      if (n - j < 64) return size_t(csv_detail::findAnyOf4(pc + j, pc + n, cSep, cQuote, '\n', cSep) - pc);
      uBase = j;
      uMask = special.matches64(pc + j);
      bMask = true;
    }
  };

  size_t i = 0;  // start of the current field
  for (;;) {
    if (i >= n) return false;
    if (pc[i] == cQuote) {
      const size_t uStart = i + 1;
      bool bDoubled = false;
      for (size_t j = uStart;;) {
        const size_t k = next(j);
        if (k >= n) return false;
        j = k + 1;
        if (pc[k] == '\n') {
          ++nLines;
          continue;
        }
        if (pc[k] != cQuote) continue;  // a separator inside the quotes
        if (j >= n) return false;
        if (pc[j] == cQuote) {
          bDoubled = true;
          ++j;
          continue;
        }
        if (pc[j] == cSep) {
          addField(uStart, k - uStart, true, bDoubled);
          i = j + 1;
          break;
        }
        size_t c = j;
        while (c < n && pc[c] == '\r') ++c;
        if (c >= n || pc[c] != '\n') return false;  // more to read, or text after the quote
        addField(uStart, k - uStart, true, bDoubled);
        return endRecord(j, c + 1);
      }
      continue;
    }
    const size_t k = next(i);
    if (k >= n) return false;
    if (pc[k] == cSep) {
      addField(i, k - i, k > i, false);
      i = k + 1;
      continue;
    }
    if (pc[k] != '\n') return false;  // a bare quote
    size_t e = k;
    while (e > i && pc[e - 1] == '\r') --e;
    addField(i, e - i, e > i, false);
    return endRecord(e, k + 1);
  }
}

Error fileImporterCSV::getBatchSegment(uint32_t nMaxSize, bool bBrimfilling, batchSegment& segment) {
  segment.clear();
  m_nErrorCount = 0;
  m_sErrChain.clear();
  ++m_nSegmentNumber;
  m_bBrimfilling = bBrimfilling;
  const bool bFirst = m_nSegmentNumber == 1;
  Error err;
  // A parse error of a batch INSERT is collected; any other failure ends the segment at once.
  auto collects = [&](outcome o) {
    if (o != outcome::parseError || bBrimfilling) {
      segment.m_nLastRecordProcessed = 0;
      segment.m_bParseError = o == outcome::parseError;
      return false;
    }
    if (!m_sErrChain.empty()) m_sErrChain += "\nFollowed by ";
    m_sErrChain += err.text();
    return true;
  };

  // The header: numbered, never handed out, not counted in the budget.
  if (bFirst) {
    const outcome o = processRecord(segment, err);
    if (o == outcome::record) {
      segment.popRecord();
    } else if (o != outcome::endOfFile && !collects(o)) {
      return err;
    }
  }
  uint64_t uTotal = 0;
  if (!m_lastRecord.empty()) {
    segment.appendRecordOf(m_lastRecord, 0);
    uTotal = m_lastRecord.recordByteCount(0);
    m_lastRecord.clear();
    ++m_nRecordNumber;
  }
  // Records taken and errors collected are each bounded per segment.
  while (segment.size() < kMaxSegmentRecords && size_t(m_nErrorCount) < kMaxSegmentRecords) {
    const outcome o = processRecord(segment, err);
    if (o == outcome::endOfFile) break;
    if (o != outcome::record) {
      if (!collects(o)) return err;
      continue;
    }
    // A record that alone exceeds the budget travels alone.
    if (nMaxSize != 0 && segment.size() > 1 && uTotal + m_nRecordByteCount > nMaxSize) {
      m_lastRecord.appendRecordOf(segment, segment.size() - 1);
      segment.popRecord();
      --m_nRecordNumber;
      break;
    }
    uTotal += m_nRecordByteCount;
  }

  segment.m_nLastRecordProcessed = m_nRecordNumber;
  if (bFirst && segment.empty() && m_nErrorCount == 0) {
    return Error::make(fmt::format("the file {} contains no records", m_sFileName));
  }
  if (m_nErrorCount == 0) return Error();
  segment.m_bParseError = true;
  Error errSegment = Error::make(fmt::format("{} parser errors:\n", m_nErrorCount) + m_sErrChain);
  m_sErrChain.clear();
  return errSegment;
}

}  // namespace ostrelda
