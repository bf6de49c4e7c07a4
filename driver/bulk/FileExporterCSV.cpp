#include "driver/bulk/FileExporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "driver/value/DigitText.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

Result<std::unique_ptr<fileExporter>> newFileExporter(const std::string& sFilePath, int nFileType,
                                                      std::string_view sFieldSeparator, std::string_view sFieldQuote) {
  if (nFileType != kFileTypeCSV) return Error::make(fmt::format("unsupported file type {}", nFileType));
  Result<csvDelimiters> delimiters = csvDelimitersFromSettings(sFieldSeparator, sFieldQuote);
  if (!delimiters) return delimiters.error();
  if (sFilePath.find('\0') != std::string::npos) return Error::make("open: the file name holds a NUL character");
  const int fd = ::open(sFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fileSystemError("open", sFilePath, errno);
  return std::unique_ptr<fileExporter>(new fileExporterCSV(sFilePath, fd, std::move(*delimiters)));
}

namespace {

// Every character a number's text can hold.
constexpr std::string_view kNumberCharacters = "0123456789+-.eInfNa";

}  // namespace

fileExporterCSV::fileExporterCSV(std::string sExportFilePath, int fd, csvDelimiters delimiters)
    : m_sExportFilePath(std::move(sExportFilePath)),
      m_fd(fd),
      m_delimiters(std::move(delimiters)),
      m_special(m_delimiters.sSeparator[0], m_delimiters.sQuote[0], '\r', '\n'),
      m_bPlainNumbers(kNumberCharacters.find(m_delimiters.sSeparator[0]) == std::string_view::npos &&
                      kNumberCharacters.find(m_delimiters.sQuote[0]) == std::string_view::npos) {}

fileExporterCSV::~fileExporterCSV() {
  if (m_fd >= 0) {
    flush();
    ::close(m_fd);
  }
}

std::string fileExporterCSV::String() const {
  return fmt::format(
      "fileExporterCSV: fileExporterBase(m_sExportFilePath={} m_bBrimfilling=false) m_rFieldSeparator={} "
      "m_rFieldQuote={} m_RecNumber={}",
      m_sExportFilePath, uint32_t(m_delimiters.rFieldSeparator), uint32_t(m_delimiters.rFieldQuote),
      m_nRecordNumber);
}

void fileExporterCSV::writeOut(const char* pc, size_t n) {
  while (n > 0 && !m_err) {
    const ssize_t nWritten = ::write(m_fd, pc, n);
    if (nWritten > 0) {
      pc += nWritten;
      n -= size_t(nWritten);
    } else if (nWritten == 0) {
      m_err = fileSystemError("write", m_sExportFilePath, EIO);
    } else if (errno != EINTR) {
      m_err = fileSystemError("write", m_sExportFilePath, errno);
    }
  }
}

void fileExporterCSV::flush() {
  writeOut(m_acBuffer, m_uUsed);
  m_uUsed = 0;
}

void fileExporterCSV::putSlow(const char* pc, size_t n) {
  flush();
  if (n >= kBufferSize) {
    writeOut(pc, n);
  } else {
    std::memcpy(m_acBuffer, pc, n);
    m_uUsed = n;
  }
}

Error fileExporterCSV::close() {
  if (m_fd < 0) return Error::make(fmt::format("close {}: file already closed", m_sExportFilePath));
  flush();
  const int fd = m_fd;
  m_fd = -1;
  const bool bClosed = ::close(fd) == 0;
  if (m_err) return m_err;
  if (!bClosed) return fileSystemError("close", m_sExportFilePath, errno);
  return Error();
}

void fileExporterCSV::writeFieldSlow(std::string_view s) {
  const std::string& sQuote = m_delimiters.sQuote;
  const std::string& sSep = m_delimiters.sSeparator;
  if (s.empty()) {
    put(sQuote);
    put(sQuote);
    return;
  }
  const char* const pcEnd = s.data() + s.size();
  // The first S, Q, CR or LF; the bytes before it need nothing.
  const char* k = s.data();
  for (;; ++k) {
    k = csv_detail::findAnyOf4(k, pcEnd, sSep[0], sQuote[0], '\r', '\n');
    if (k == pcEnd) {
      put(s);
      return;
    }
    if (*k == '\r' || *k == '\n' || csv_detail::startsWith(k, pcEnd, sSep) ||
        csv_detail::startsWith(k, pcEnd, sQuote)) {
      break;
    }
  }
  put(sQuote);
  const char* r = s.data();
  for (;;) {
    k = csv_detail::findAnyOf4(k, pcEnd, sQuote[0], sQuote[0], sQuote[0], sQuote[0]);
    if (k == pcEnd) break;
    if (!csv_detail::startsWith(k, pcEnd, sQuote)) {
      ++k;
      continue;
    }
    k += sQuote.size();
    put(r, size_t(k - r));
    put(sQuote);
    r = k;
  }
  put(r, size_t(pcEnd - r));
  put(sQuote);
}

template <class F>
inline void fileExporterCSV::writeNumber(F format) {
  constexpr size_t kRoom = std::max<size_t>(40, kInt64ScaledTextMax);  // the longest number text and then some
  if (m_bPlainNumbers && kBufferSize - m_uUsed >= kRoom) {
    m_uUsed = size_t(format(m_acBuffer + m_uUsed, m_acBuffer + m_uUsed + kRoom) - m_acBuffer);
    return;
  }
  char ac[kRoom];
  writeField(std::string_view(ac, size_t(format(ac, ac + kRoom) - ac)));
}

inline void fileExporterCSV::writeValue(const sql::Value& val) {
  auto writeInteger = [&](int64_t n) {
    writeNumber([n](char* pc, char*) { return pc + writeInt64WithScale(pc, n, 0); });
  };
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
    case sql::ValueKind::Double: {
      const double d = *val.as<double>();
      if (std::isnan(d)) return writeField("NaN");
      if (std::isinf(d)) return writeField(d > 0 ? "+Inf" : "-Inf");
      return writeNumber(
          [d](char* pc, char* pcEnd) { return std::to_chars(pc, pcEnd, d, std::chars_format::scientific).ptr; });
    }
    case sql::ValueKind::Text:
      return writeField(*val.as<std::string>());
    case sql::ValueKind::Bytes: {
      const sql::Bytes& aby = *val.as<sql::Bytes>();
      return writeField(std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size()));
    }
    case sql::ValueKind::Typed:
      if (const OstreldaValue* p = val.typed<OstreldaValue>(); p != nullptr && p->Valid()) {
        writeField(p->textView(m_sScratch));
      }
      return;
  }
}

Error fileExporterCSV::exportRecord(std::span<const sql::Value> aRecord, int64_t /*nRow*/, bool /*bBrimDraining*/) {
  const std::string& sSep = m_delimiters.sSeparator;
  for (size_t i = 0; i < aRecord.size(); ++i) {
    if (i != 0) {
      if (sSep.size() == 1) {
        putByte(sSep[0]);
      } else {
        put(sSep);
      }
    }
    writeValue(aRecord[i]);
  }
  putByte('\n');
  return m_err;
}

}  // namespace ostrelda
