/*
 * Implements the CSV writer. newFileExporter checks the file type, the delimiters and the path
 * before opening the file. A record goes from exportRecord through writeValue to the field
 * writers, which lay bytes into one buffer. spill writes out the buffer's whole blocks when it
 * fills, and flush writes the rest at close or destruction. writeOut keeps the first write error
 * in m_err, after which nothing more reaches the file. Buffers pass between writers through one
 * atomic spare slot.
 */
#include "driver/bulk/FileExporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "driver/value/DigitText.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

Result<std::unique_ptr<fileExporter>> newFileExporter(const std::string& sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator, std::string_view sFieldQuote) {
  if (nFileType != kFileTypeCSV) return Error::make(fmt::format("unsupported file type {}", nFileType));
  Result<csvDelimiters> delimiters = csvDelimitersFromSettings(sFieldSeparator, sFieldQuote);
  if (!delimiters) return delimiters.error();
  // open reads the name only up to its first NUL, so a NUL inside would cut the path short; it is
  // refused before any file is touched.
  if (sFilePath.find('\0') != std::string::npos) return Error::make("open: the file name holds a NUL character");
  const int fd = ::open(sFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fileSystemError("open", sFilePath, errno);
  return std::unique_ptr<fileExporter>(new fileExporterCSV(sFilePath, fd, std::move(*delimiters)));
}

namespace {

// The buffer of the last writer destroyed, for the next one.
std::atomic<char*> g_pcSpareBuffer{nullptr};

char* takeBuffer() {
  // Empties the slot while taking it, so no two writers get the same buffer; acquire pairs with
  // the exchange in giveBackBuffer.
  char* pc = g_pcSpareBuffer.exchange(nullptr, std::memory_order_acquire);
  return pc != nullptr ? pc : new char[fileExporterCSV::kBufferSize];
}

// Keeps this buffer as the spare and deletes the one it replaces, so at most one is held; delete[]
// of null does nothing.
void giveBackBuffer(char* pc) noexcept { delete[] g_pcSpareBuffer.exchange(pc, std::memory_order_acq_rel); }

}  // namespace

fileExporterCSV::fileExporterCSV(std::string sExportFilePath, int fd, csvDelimiters delimiters)
    : m_sExportFilePath(std::move(sExportFilePath)),
      m_fd(fd),
      m_delimiters(std::move(delimiters)),
      m_special(m_delimiters.sSeparator[0], m_delimiters.sQuote[0], '\r', '\n'),
      m_bOneByteSeparator(m_delimiters.sSeparator.size() == 1),
      m_pcBuffer(takeBuffer()) {}

fileExporterCSV::~fileExporterCSV() {
  // close sets m_fd to -1, so nothing is flushed or closed twice; a write error met here is lost.
  if (m_fd >= 0) {
    flush();
    ::close(m_fd);
  }
  giveBackBuffer(m_pcBuffer);
}

std::string fileExporterCSV::String() const {
  return fmt::format(
      "fileExporterCSV: fileExporterBase(m_sExportFilePath={} m_bBrimfilling=false) m_rFieldSeparator={} "
      "m_rFieldQuote={} m_RecNumber={}",
      m_sExportFilePath, uint32_t(m_delimiters.rFieldSeparator), uint32_t(m_delimiters.rFieldQuote),
      m_nRecordNumber);
}

void fileExporterCSV::writeOut(const char* pc, size_t n) {
  // Counted before writing, even when an earlier error skips the write, so that spill's block
  // arithmetic stays in step with the bytes handed over.
  m_uWritten += n;
  while (n > 0 && !m_err) {
    const ssize_t nWritten = ::write(m_fd, pc, n);
    if (nWritten > 0) {
      pc += nWritten;
      n -= size_t(nWritten);
    } else if (nWritten == 0) {
      // A write of zero bytes would loop forever, so it becomes EIO.
      m_err = fileSystemError("write", m_sExportFilePath, EIO);
    } else if (errno != EINTR) {
      m_err = fileSystemError("write", m_sExportFilePath, errno);
    }
  }
}

void fileExporterCSV::flush() {
  writeOut(m_pcBuffer, m_uUsed);
  m_uUsed = 0;
}

void fileExporterCSV::spill() {
  const uint64_t uEnd = m_uWritten + m_uUsed;
  // Example: with 100 bytes written and m_uUsed 270,000, uEnd is 270,100 and uBoundary 262,144, so
  // 262,044 bytes go out and 7,956 stay. When uBoundary is not past m_uWritten, all of m_uUsed
  // goes.
  const uint64_t uBoundary = uEnd - uEnd % kBlockSize;
  const size_t n = uBoundary > m_uWritten ? size_t(uBoundary - m_uWritten) : m_uUsed;
  writeOut(m_pcBuffer, n);
  m_uUsed -= n;
  std::memmove(m_pcBuffer, m_pcBuffer + n, m_uUsed);
}

void fileExporterCSV::putSlow(const char* pc, size_t n) {
  spill();
  // Still no room after the whole blocks went: the rest is flushed, and a piece of kBufferSize
  // bytes or more is written straight from pc.
  if (n > kBufferSize - m_uUsed) {
    flush();
    if (n >= kBufferSize) return writeOut(pc, n);
  }
  std::memcpy(m_pcBuffer + m_uUsed, pc, n);
  m_uUsed += n;
}

char* fileExporterCSV::roomSlow(size_t n) {
  spill();
  if (n > kBufferSize - m_uUsed) flush();
  // After a flush the whole buffer is free, so only an n above kBufferSize gets null.
  return n <= kBufferSize ? m_pcBuffer + m_uUsed : nullptr;
}

Error fileExporterCSV::close() {
  if (m_fd < 0) return Error::make(fmt::format("close {}: file already closed", m_sExportFilePath));
  flush();
  // m_fd is cleared before close, so a second close reports the file already closed whatever the
  // first returned.
  const int fd = m_fd;
  m_fd = -1;
  const bool bClosed = ::close(fd) == 0;
  if (m_err) return m_err;
  if (!bClosed) return fileSystemError("close", m_sExportFilePath, errno);
  return Error();
}

namespace {

// Where a field must begin to be quoted: the first S, Q, CR or LF in it, or
// its end when it holds none.
const char* firstSpecial(std::string_view s, const csvDelimiters& d) {
  const char* const pcEnd = s.data() + s.size();
  for (const char* k = s.data();; ++k) {
    k = csv_detail::findAnyOf4(k, pcEnd, d.sSeparator[0], d.sQuote[0], '\r', '\n');
    // The search finds first bytes only; a hit that is neither CR, LF nor a whole S or Q, such as
    // another character sharing S's lead byte, is skipped one byte on.
    if (k == pcEnd || *k == '\r' || *k == '\n' || csv_detail::startsWith(k, pcEnd, d.sSeparator) ||
        csv_detail::startsWith(k, pcEnd, d.sQuote)) {
      return k;
    }
  }
}

// Calls put(p, n) for the pieces of a quoted field's inside: the text from
// the first special character k on, every Q doubled.
template <class Put>
void putDoubledQuotes(std::string_view s, const char* k, const std::string& sQuote, Put put) {
  const char* const pcEnd = s.data() + s.size();
  const char* r = s.data();
  for (;;) {
    // All four set to Q's first byte: a search for Q alone. Example with Q ": for a"b the pieces
    // are a", ", b, giving a""b.
    k = csv_detail::findAnyOf4(k, pcEnd, sQuote[0], sQuote[0], sQuote[0], sQuote[0]);
    if (k == pcEnd) break;
    if (!csv_detail::startsWith(k, pcEnd, sQuote)) {
      ++k;
      continue;
    }
    k += sQuote.size();
    put(r, size_t(k - r));
    put(sQuote.data(), sQuote.size());
    r = k;
  }
  put(r, size_t(pcEnd - r));
}

}  // namespace

char* fileExporterCSV::fieldAtSlow(char* pc, std::string_view s) const {
  const std::string& sQuote = m_delimiters.sQuote;
  auto put = [&pc](const char* p, size_t n) {
    std::memcpy(pc, p, n);
    pc += n;
  };
  // Written as Q Q so that an empty text differs from NULL, which writes nothing.
  if (s.empty()) {
    put(sQuote.data(), sQuote.size());
    put(sQuote.data(), sQuote.size());
    return pc;
  }
  const char* k = firstSpecial(s, m_delimiters);
  if (k == s.data() + s.size()) {
    put(s.data(), s.size());
    return pc;
  }
  put(sQuote.data(), sQuote.size());
  putDoubledQuotes(s, k, sQuote, put);
  put(sQuote.data(), sQuote.size());
  return pc;
}

void fileExporterCSV::writeFieldSlow(std::string_view s) {
  // fieldRoom is the worst case, every byte doubled; when that fits the buffer, room frees it and
  // the field is written in place.
  if (fieldRoom(s.size()) <= kBufferSize) {
    commit(fieldAt(room(fieldRoom(s.size())), s));
    return;
  }
  // Longer than the buffer: piece by piece.
  const char* k = firstSpecial(s, m_delimiters);
  if (k == s.data() + s.size()) {
    put(s);
    return;
  }
  put(m_delimiters.sQuote);
  putDoubledQuotes(s, k, m_delimiters.sQuote, [this](const char* p, size_t n) { put(p, n); });
  put(m_delimiters.sQuote);
}

inline void fileExporterCSV::writeValue(const sql::Value& val) {
  switch (val.kind()) {
    case sql::ValueKind::Null:
    case sql::ValueKind::Batch:
      return;
    case sql::ValueKind::Bool:
      writeField(*val.as<bool>() ? "true" : "false");
      return;
    case sql::ValueKind::Int8:
      return writeInteger(*val.as<int8_t>());
    case sql::ValueKind::Int16:
      return writeInteger(*val.as<int16_t>());
    case sql::ValueKind::Int32:
      return writeInteger(*val.as<int32_t>());
    case sql::ValueKind::Int64:
      return writeInteger(*val.as<int64_t>());
    case sql::ValueKind::Double:
      return writeDouble(*val.as<double>());
    case sql::ValueKind::Text:
      return writeField(*val.as<std::string>());
    case sql::ValueKind::Bytes: {
      const sql::Bytes& aby = *val.as<sql::Bytes>();
      return writeField(std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size()));
    }
    case sql::ValueKind::Typed:
      // A typed value that is null or not valid leaves the field empty, like NULL.
      if (const OstreldaValue* p = val.typed<OstreldaValue>(); p != nullptr && p->Valid()) {
        writeField(p->textView(m_sScratch));
      }
      return;
  }
}

Error fileExporterCSV::exportRecord(std::span<const sql::Value> aRecord, int64_t nRow, bool /*bBrimDraining*/) {
  for (size_t i = 0; i < aRecord.size(); ++i) {
    if (i != 0) writeSeparator();
    writeValue(aRecord[i]);
  }
  Error err = endRecord();
  // Only rows numbered from 1 count, and only while no write has failed; the header, numbered 0,
  // does not.
  if (!err && nRow > 0) ++m_nRowsWritten;
  return err;
}

}  // namespace ostrelda
