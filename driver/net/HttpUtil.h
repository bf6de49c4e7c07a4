// HTTP header reading and whole-buffer stream operations.
//
// BufferedReader puts a 4096-byte buffer over a Stream; readHttpHeaders reads
// one header block through it: lines up to and including "\n" until a line
// that is exactly "\r\n" (a bare "\n" line does not end the block). The raw
// bytes (blank line included) and the lines without their line ends come
// back; whatever follows stays in the reader. A block larger than
// kMaxHttpHeaderBytes fails. Reads follow the stream's read deadline, which
// the caller sets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

#include "base/Secret.h"
#include "driver/net/Stream.h"
#include "driver/protocol/Framing.h"  // asBytes
#include "base/Error.h"

namespace ostrelda {

inline constexpr size_t kMaxHttpHeaderBytes = 64 * 1024;

class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream) : m_stream(stream) {}
  // What was read may be a token: the buffer is wiped when the reader goes.
  ~BufferedReader() { wipeMemory(m_aby, sizeof m_aby); }
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Buffered bytes first, then the stream.
  Result<size_t> read(std::span<uint8_t> aby);
  // Appends bytes up to and including the next "\n" to sLine. On an error
  // the bytes of the unfinished line are left in sLine. At most nMax bytes
  // are appended; more fails with a size error.
  Error readLine(std::string& sLine, size_t nMax);
  // Bytes read from the stream but not yet handed out.
  size_t buffered() const { return m_nEnd - m_nPos; }
  // The last readLine failed because the line passed its limit.
  bool lineTooLong() const { return m_bLineTooLong; }

 private:
  Error fill();

  Stream& m_stream;
  uint8_t m_aby[4096];
  size_t m_nPos = 0;
  size_t m_nEnd = 0;
  bool m_bLineTooLong = false;
};

struct HttpHeaderBlock {
  // Every byte read, on an error the unfinished line too.
  std::vector<uint8_t> abyRawHeaders;
  std::vector<std::string> asSplitHeaders;
  Error err;
};

HttpHeaderBlock readHttpHeaders(BufferedReader& r);

struct HttpStatusLine {
  int nRespCode = 0;
  std::string sRespMessage;
  bool bValid = false;
};

// Matches "^HTTP/[0-9.]+ ([0-9]+) (.*)$": code and reason text, or 0, "" and not valid.
HttpStatusLine parseHttpHeader(std::string_view sHeader);

// "^HTTP/[0-9.]+ ([0-9]+) (.*)$", compiled by startupNetPatterns() (the
// network layer's start-up step; calling it again does nothing) and read-only
// from then on; the pointer is fixed before any code runs and never null.
extern const re2::RE2* const regexHttpHeader;
void startupNetPatterns();

struct SocketReadResult {
  size_t nTotalBytesRead = 0;
  Error err;
};

// Fills aby completely; on the first error returns the count so far with it.
SocketReadResult socketRead(Stream& stream, std::span<uint8_t> aby);
// One write of all the bytes.
Error socketWrite(Stream& stream, std::span<const uint8_t> aby);

}  // namespace ostrelda
