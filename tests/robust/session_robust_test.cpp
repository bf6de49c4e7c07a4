// The connection's status-parcel readers and its message receive path over
// mutated server bytes.
#include <gtest/gtest.h>

#include "tests/session/conn/ConnFixtures.h"
#include "tests/robust/MemoryStream.h"
#include "tests/robust/Robust.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda::robust {
namespace {

using conntest::errorParcel;
using conntest::makeConnection;
using conntest::responseMessage;
using conntest::statementStatusParcel;
using conntest::successParcel;
using conntest::warningItem;

// Mutation starts from these seeds: success parcels with and without warning text, failure and
// error parcels (one with an empty message), and statement-status parcels whose item lists mix
// warning items with an item built from code 5 and three raw bytes.
std::vector<Bytes> statusParcelSeeds() {
  return {
      successParcel(2, 70000, 0, "careful", 5, 3),
      successParcel(1, 0, 0, ""),
      errorParcel(PCLFAILURE, 4, 3807, "Object does not exist"),
      errorParcel(PCLERROR, 1, 3747, "just a warning"),
      errorParcel(PCLERROR, 1, 3514, ""),
      statementStatusParcel(0, 9, 7, 0x1'0000'0002ull,
                            {warningItem(100, "first"), {5, Bytes{1, 2, 3}}, warningItem(300, "second")}),
      statementStatusParcel(3, 2, 1, 5, {warningItem(1, "x")}),
  };
}

TEST(RobustStatusParcels, EveryReaderOnMutatedParcels) {
  withAndWithoutLogs([](uint64_t uLog) {
    auto con = makeConnection(nullptr, uLog);
    sweep("status parcel", statusParcelSeeds(), budget(uLog, 500), 11, [&](ByteView aby) {
      // A text read from the parcel is never longer than the parcel.
      ErrorParcelDetails d;
      // The message-length bound is checked only when the reader returns false; a true return
      // leaves d unchecked.
      if (!con->retrieveErrorParcelDetails(aby, d)) {
        EXPECT_LE(d.sErrorMsg.size(), aby.size());
      }
      WarningInfo w;
      (void)con->processErrorParcel(Error::make("cause"), aby, w);
      EXPECT_LE(w.sRawWarningMsg.size(), aby.size());

      StatementResponse r;
      // As with the error details, the bound is checked only on a false return.
      if (!con->processSuccessParcel(aby, r)) {
        EXPECT_LE(r.warning.sRawWarningMsg.size(), aby.size());
      }
      StatementResponse s;
      (void)con->processStatementStatusParcel(aby, s);
      EXPECT_LE(s.warning.sRawWarningMsg.size(), aby.size());
    });
  });
}

TEST(RobustStatusParcels, WholeResponseCheckOnMutatedMessages) {
  withAndWithoutLogs([](uint64_t uLog) {
    auto con = makeConnection(nullptr, uLog);
    std::vector<Bytes> seeds;
    // Each status parcel is wrapped alone in a start-kind response message; one more seed carries
    // a success parcel followed by an error parcel, so the check meets parcels in sequence.
    for (const Bytes& p : statusParcelSeeds()) seeds.push_back(responseMessage(kMessageKindStart, {p}, 1));
    seeds.push_back(
        responseMessage(kMessageKindStart, {successParcel(1, 1, 0, "w"), errorParcel(PCLERROR, 1, 5, "e")}));
    // Each mutated message goes through the whole-response check once with the flag true and once
    // with it false; the test only needs the calls to return.
    sweep("response message", seeds, budget(uLog, 500), 12, [&](ByteView aby) {
      (void)con->processMessageSuccessOrError(aby, true);
      (void)con->processMessageSuccessOrError(aby, false);
    });
  });
}

// One message as the server frames it: a WebSocket frame header first on
// the HTTPS port.
Bytes framed(const Bytes& message, bool bTLS) {
  Bytes out;
  // On TLS the WebSocket header sized for the message comes first; plain framing copies the
  // message unchanged.
  if (bTLS) {
    const WebSocketFrameHeader h = makeWebSocketFrameHeader(message.size());
    out.assign(h.bytes().begin(), h.bytes().end());
  }
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A reply protected the way the stand-in security session does it.
Bytes protectedMessage(const Bytes& clear) {
  // The first 24 bytes stay clear and only the rest is wrapped, so clear must hold at least 24
  // bytes.
  Bytes wrapped(clear.begin(), clear.begin() + 24);
  Bytes out = conntest::standInWrap(1, 0, ByteView(clear).subspan(24));
  wrapped.insert(wrapped.end(), out.begin(), out.end());
  wrapped[1] |= kMessageProtectedBit;
  const size_t nBody = wrapped.size() - kMessageHeaderLength;
  // The body length is split: bytes 3 and 4 take the high half, bytes 8 and 9 the low half; a
  // 300-byte body (0x012C) gives 0, 0 and 0x01, 0x2C.
  wrapped[3] = uint8_t(nBody >> 24);
  wrapped[4] = uint8_t(nBody >> 16);
  wrapped[8] = uint8_t(nBody >> 8);
  wrapped[9] = uint8_t(nBody);
  return wrapped;
}

TEST(RobustReceive, MessagesOffTheStreamInBothFramings) {
  withAndWithoutLogs([](uint64_t uLog) {
    const Bytes a = responseMessage(kMessageKindStart, {successParcel(1, 42, 0, "")}, 1, 1);
    const Bytes b = responseMessage(kMessageKindStart, {statementStatusParcel(0, 1, 2, 3, {warningItem(1, "w")})}, 2);
    const Bytes c = protectedMessage(a);
    for (bool bTLS : {false, true}) {
      SCOPED_TRACE(bTLS ? "TLS" : "plain");
      std::vector<Bytes> seeds;
      for (const Bytes& m : {a, b, c}) seeds.push_back(framed(m, bTLS));
      // One stream holds a then c, so a second receive must start exactly where the first message
      // ended.
      Bytes two = framed(a, bTLS);
      const Bytes second = framed(c, bTLS);
      two.insert(two.end(), second.begin(), second.end());
      seeds.push_back(two);
      size_t nRun = 0;
      sweep("received stream", seeds, budget(uLog, 300), bTLS ? 21 : 22, [&](ByteView aby) {
        // A fresh connection for each input keeps one input's state out of the next.
        auto con = makeConnection(nullptr, uLog);
        // Runs alternate logged on and off, and the first stream setting cycles through 1 to 7.
        ConnectionTestAccess::loggedOn(*con) = (nRun++ % 2) == 0;
        MemoryStream stream(aby, bTLS, {1 + nRun % 7, 64, 3});
        // Each message takes at least a header's bytes, so this ends.
        for (int i = 0; i < 8; ++i) {
          Result<Bytes> m = con->socketReceiveMessage(&stream, std::nullopt);
          // A failed receive ends this input's loop.
          if (!m) break;
          ASSERT_GE(m->size(), kMessageHeaderLength);
          // A received message's size is the header plus the body length its own header states.
          EXPECT_EQ(m->size() - kMessageHeaderLength, MessageBodyLength(*m));
          EXPECT_LE(stream.consumed(), aby.size());
          (void)con->processMessageSuccessOrError(*m, false);
        }
      });
    }
  });
}

}  // namespace
}  // namespace ostrelda::robust
