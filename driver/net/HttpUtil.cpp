/*
 * Reads HTTP header blocks and status lines from a Stream, and offers fill-all reads and write-all
 * writes. BufferedReader keeps one 4096-byte window (m_nPos..m_nEnd) over the stream. readLine
 * consumes that window one line at a time, and readHttpHeaders drives readLine, handing each call
 * only the room left under kMaxHttpHeaderBytes. Bytes past the blank line stay in the reader for
 * the body. parseHttpHeader depends on startupNetPatterns having compiled the pattern first.
 */
#include "driver/net/HttpUtil.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/Startup.h"

namespace ostrelda {

namespace {
constinit StartupPattern g_httpHeader("regexHttpHeader", R"(^HTTP/[0-9.]+ ([0-9]+) (.*)$)");
}  // namespace

constinit const re2::RE2* const regexHttpHeader = g_httpHeader.get();

void startupNetPatterns() { g_httpHeader.compile(); }

Error BufferedReader::fill() {
  // The window is emptied before the read, so after a failed read buffered() reports 0 and no
  // stale bytes are handed out again.
  m_nPos = 0;
  m_nEnd = 0;
  auto r = m_stream.read(std::span<uint8_t>(m_aby, sizeof m_aby));
  if (!r) return r.error();
  m_nEnd = r.value();
  return {};
}

Result<size_t> BufferedReader::read(std::span<uint8_t> aby) {
  if (aby.empty()) return size_t{0};
  if (m_nPos == m_nEnd) {
    // Large reads bypass the buffer.
    if (aby.size() >= sizeof m_aby) return m_stream.read(aby);
    if (Error err = fill()) return err;
  }
  // Returns only what is already buffered, without refilling: with 10 bytes buffered, a 100-byte
  // request gets 10.
  size_t n = std::min(aby.size(), m_nEnd - m_nPos);
  std::memcpy(aby.data(), m_aby + m_nPos, n);
  m_nPos += n;
  return n;
}

Error BufferedReader::readLine(std::string& sLine, size_t nMax) {
  m_bLineTooLong = false;
  size_t nAdded = 0;
  for (;;) {
    if (m_nPos == m_nEnd)
      if (Error err = fill()) return err;
    const uint8_t* pStart = m_aby + m_nPos;
    const void* pNL = std::memchr(pStart, '\n', m_nEnd - m_nPos);
    // n runs through the newline; with no newline it takes the whole rest and the loop refills.
    size_t n = pNL ? static_cast<size_t>(static_cast<const uint8_t*>(pNL) - pStart) + 1 : m_nEnd - m_nPos;
    // With nMax 5 and the chunk "abcdef\n", n is 7 and the call fails. Bytes from earlier chunks
    // stay in sLine, and this chunk is left unconsumed.
    if (nAdded + n > nMax) {
      m_bLineTooLong = true;
      return Error::make("line exceeds the size limit");
    }
    sLine.append(reinterpret_cast<const char*>(pStart), n);
    m_nPos += n;
    nAdded += n;
    if (pNL) return {};
  }
}

HttpHeaderBlock readHttpHeaders(BufferedReader& r) {
  HttpHeaderBlock h;
  for (;;) {
    std::string sLine;
    // The room shrinks as lines are added, so line ends count towards the cap: after 65000 bytes,
    // the next line may be at most 536 bytes.
    const size_t nRoom = kMaxHttpHeaderBytes - h.abyRawHeaders.size();
    if (Error err = r.readLine(sLine, nRoom)) {
      h.err = r.lineTooLong() ? Error::make(fmt::format("HTTP header block exceeds {} bytes", kMaxHttpHeaderBytes))
                              : err;
      // The partial line goes into the raw bytes, and the string copy is wiped because headers may
      // carry a token.
      h.abyRawHeaders.insert(h.abyRawHeaders.end(), sLine.begin(), sLine.end());
      wipeMemory(sLine.data(), sLine.size());
      return h;
    }
    h.abyRawHeaders.insert(h.abyRawHeaders.end(), sLine.begin(), sLine.end());
    // Only an exact "\r\n" ends the block; a bare "\n" is trimmed below and kept as an empty
    // header line.
    if (sLine == "\r\n") return h;
    while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n')) sLine.pop_back();
    h.asSplitHeaders.push_back(std::move(sLine));
  }
}

HttpStatusLine parseHttpHeader(std::string_view sHeader) {
  HttpStatusLine st;
  std::string sCode;
  std::string sReason;
  if (!re2::RE2::FullMatch(re2::StringPiece(sHeader.data(), sHeader.size()), *regexHttpHeader, &sCode, &sReason))
    return st;
  // A code too large for an int is not a status code.
  const size_t nFirst = std::min(sCode.find_first_not_of('0'), sCode.size());
  if (sCode.size() - nFirst > 9) return st;
  st.nRespCode = nFirst == sCode.size() ? 0 : std::stoi(sCode.substr(nFirst));
  st.sRespMessage = std::move(sReason);
  st.bValid = true;
  return st;
}

SocketReadResult socketRead(Stream& stream, std::span<uint8_t> aby) {
  SocketReadResult res;
  while (res.nTotalBytesRead < aby.size()) {
    auto r = stream.read(aby.subspan(res.nTotalBytesRead));
    if (!r) {
      res.err = r.error();
      return res;
    }
    res.nTotalBytesRead += r.value();
  }
  return res;
}

// Same as the stream's writeAll.
Error socketWrite(Stream& stream, std::span<const uint8_t> aby) { return stream.writeAll(aby); }

}  // namespace ostrelda
