// A Stream over bytes in memory: reads hand out the bytes in chunks of the
// sizes given (cycled), then the end of the stream ("EOF"); writes are kept.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/net/Stream.h"

namespace ostrelda::robust {

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::span<const uint8_t> aby, bool bTLS, std::vector<size_t> anChunks = {})
      : m_aby(aby), m_bTLS(bTLS), m_anChunks(std::move(anChunks)) {}

  Result<size_t> read(std::span<uint8_t> aby) override {
    // End of stream comes only once every byte has been handed out; a read into an empty buffer
    // before that returns 0 rather than EOF.
    if (m_nPos >= m_aby.size()) return Error::make(ErrorKind::EndOfStream, std::string(kEOFText));
    size_t n = std::min(aby.size(), m_aby.size() - m_nPos);
    // Chunk sizes cycle by read count, and a zero size counts as 1, so each read makes progress.
    // Example: 10 bytes, chunks {3,0}, 8-byte buffer: reads return 3, 1, 3, 1, 2, then EOF.
    if (!m_anChunks.empty()) n = std::min(n, std::max<size_t>(1, m_anChunks[m_nReads++ % m_anChunks.size()]));
    if (n > 0) std::memcpy(aby.data(), m_aby.data() + m_nPos, n);
    m_nPos += n;
    return n;
  }
  Error writeAll(std::span<const uint8_t> aby) override {
    m_abyWritten.insert(m_abyWritten.end(), aby.begin(), aby.end());
    return {};
  }
  // Deadlines, shutdown and close do nothing, since no read here waits.
  void setReadDeadline(NetDeadline) noexcept override {}
  void setWriteDeadline(NetDeadline) noexcept override {}
  void shutdownNow() noexcept override {}
  void close() noexcept override {}
  bool isTLS() const noexcept override { return m_bTLS; }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }

  // Bytes handed out by read so far.
  size_t consumed() const { return m_nPos; }

 private:
  // A view, not a copy: the caller's bytes must outlive the stream.
  std::span<const uint8_t> m_aby;
  bool m_bTLS;
  std::vector<size_t> m_anChunks;
  // Counts reads that got past the EOF check while chunk sizes are set, picking the next chunk
  // size.
  size_t m_nReads = 0;
  size_t m_nPos = 0;
  std::vector<uint8_t> m_abyWritten;
};

}  // namespace ostrelda::robust
