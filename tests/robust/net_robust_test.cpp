// WebSocket frame headers and HTTP header blocks over mutated bytes.
#include <gtest/gtest.h>

#include "driver/net/HttpUtil.h"
#include "driver/net/WebSocketFrame.h"
#include "boundary/Startup.h"
#include "tests/robust/MemoryStream.h"
#include "tests/robust/Robust.h"

namespace ostrelda::robust {
namespace {

TEST(RobustWebSocket, FrameHeaderLengthsAndRoundTrip) {
  // Every possible second header byte must map to one of the three header sizes: 2, 4 or 10.
  for (unsigned by = 0; by < 256; ++by) {
    const size_t n = webSocketFrameHeaderLength(uint8_t(by));
    EXPECT_TRUE(n == 2 || n == 4 || n == 10) << by;
  }
  Mutator m(51);
  for (size_t i = 0; i < iterations(20000); ++i) {
    // Half the lengths come from 8-byte values and the rest from 1 to 4 byte widths, so all three
    // header sizes get built.
    const uint64_t uLength = m.chance(2) ? m.interesting(8) : m.interesting(unsigned(1 + m.below(4)));
    const WebSocketFrameHeader h = makeWebSocketFrameHeader(uLength);
    ASSERT_EQ(h.nLength, webSocketFrameHeaderLength(h.aby[1])) << uLength;
    ASSERT_EQ(h.aby[0], kWebSocketFinalBinary);
    // In the 2-byte form the length sits in the low seven bits.
    uint64_t uRead = h.aby[1] & 0x7F;
    if (h.nLength > 2) {
      uRead = 0;
      // Longer forms carry the length big-endian from byte 2. For example, a 4-byte header with
      // bytes 01 00 there reads 256.
      for (size_t k = 2; k < h.nLength; ++k) uRead = uRead << 8 | h.aby[k];
    }
    ASSERT_EQ(uRead, uLength);
  }
}

std::vector<Bytes> httpSeeds() {
  return {
      bytesOf("HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
              "websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\nbody "
              "after"),
      bytesOf("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
      bytesOf("HTTP/1.1 407 Proxy Authentication Required\n\r\n"),
      bytesOf("\r\n"),
  };
}

TEST(RobustHttp, HeaderBlocksOverAStream) {
  ensureStarted();
  size_t nRun = 0;
  sweep("http headers", httpSeeds(), {1500}, 52, [&](ByteView aby) {
    // The stream's first setting cycles through 1 to 13 across runs; nRun is shared by the whole
    // sweep.
    MemoryStream stream(aby, false, {1 + nRun++ % 13, 4096, 2});
    BufferedReader reader(stream);
    HttpHeaderBlock h = readHttpHeaders(reader);
    // The raw block can hold neither more than the input nor more than the header limit.
    EXPECT_LE(h.abyRawHeaders.size(), aby.size());
    EXPECT_LE(h.abyRawHeaders.size(), kMaxHttpHeaderBytes);
    if (!h.err) {
      // A block read without error ends in CR LF.
      ASSERT_GE(h.abyRawHeaders.size(), 2u);
      EXPECT_EQ(h.abyRawHeaders[h.abyRawHeaders.size() - 2], '\r');
      EXPECT_EQ(h.abyRawHeaders.back(), '\n');
      // What the block did not take is still there to read.
      EXPECT_EQ(h.abyRawHeaders.size() + reader.buffered() + (aby.size() - stream.consumed()), aby.size());
    }
    for (const std::string& s : h.asSplitHeaders) {
      HttpStatusLine st = parseHttpHeader(s);
      if (st.bValid) {
        // A valid status line never yields a negative code.
        EXPECT_GE(st.nRespCode, 0);
      }
    }
  });
}

TEST(RobustHttp, OversizedAndEndlessHeaderBlocksAreRefused) {
  ensureStarted();
  // One line without an end, and many short lines, both past the limit.
  const Bytes oneLine(kMaxHttpHeaderBytes + 10, 'a');
  Bytes manyLines;
  // Six-byte lines are added until the total passes the limit, so no single line is long.
  while (manyLines.size() <= kMaxHttpHeaderBytes) {
    for (char c : std::string_view("X: y\r\n")) manyLines.push_back(uint8_t(c));
  }
  for (const Bytes& aby : {oneLine, manyLines}) {
    feed("http oversized", aby, [](ByteView b) {
      MemoryStream stream(b, false, {1000});
      BufferedReader reader(stream);
      HttpHeaderBlock h = readHttpHeaders(reader);
      ASSERT_TRUE(h.err);
      // Both shapes must fail with the same message, which states the limit as 65536 bytes.
      EXPECT_EQ(h.err.text(), "HTTP header block exceeds 65536 bytes");
    });
  }
}

TEST(RobustHttp, StatusLinesOverRandomTexts) {
  ensureStarted();
  const std::vector<Bytes> seeds = {bytesOf("HTTP/1.1 200 OK"), bytesOf("HTTP/1.0 404 Not Found"),
                                    bytesOf("HTTP/2 000000000000000000200 x"), bytesOf("HTTP/1.1 99999999999 Big")};
  sweep("http status line", seeds, {2000}, 53, [](ByteView aby) {
    HttpStatusLine st = parseHttpHeader(std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size()));
    if (!st.bValid) {
      // An invalid line leaves the code at 0 and the message empty.
      EXPECT_EQ(st.nRespCode, 0);
      EXPECT_EQ(st.sRespMessage, "");
    } else {
      EXPECT_GE(st.nRespCode, 0);
    }
  });
}

}  // namespace
}  // namespace ostrelda::robust
