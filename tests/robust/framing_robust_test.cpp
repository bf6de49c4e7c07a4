// Parcel and message framing over mutated messages: every walk stays inside
// the bytes given and ends.
#include <gtest/gtest.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "tests/robust/Robust.h"

namespace ostrelda::robust {
namespace {

// The body goes in as one span. value() assumes makeParcelEx succeeds on these well-formed inputs.
Bytes parcelOf(bool bAPH, uint16_t uFlavor, const Bytes& body) {
  return makeParcelEx(bAPH, uFlavor, {ByteView(body)}).value();
}

// Messages of one to four parcels, with both header forms.
std::vector<Bytes> messageSeeds() {
  const Bytes a = parcelOf(false, PCLSUCCESS, Bytes(14, 1));
  // b and d use the alternate header form; a, c and e use the normal one.
  const Bytes b = parcelOf(true, PCLERROR, bytesOf("\0\1\0\0\x0e\xc7\0\3abc"));
  const Bytes c = parcelOf(false, PCLSTMTSTATUS, Bytes(28, 0));
  const Bytes d = parcelOf(true, PCLLSN, {0, 0, 0x12, 0x34});
  const Bytes e = parcelOf(false, PCLCONFIGRESP, {});
  std::vector<Bytes> seeds;
  // The last entry, {}, yields a message with an empty body.
  for (const auto& parcels : std::vector<std::vector<Bytes>>{{a}, {b}, {a, b, c}, {d, e, a, b}, {}}) {
    Bytes body;
    for (const Bytes& p : parcels) body.insert(body.end(), p.begin(), p.end());
    // Every seed gets the same header fields; only the parcels in the body differ.
    seeds.push_back(makeMessage(kMessageClassResponse, kMessageKindStart, 7, 9, 3, kCharsetCodeUTF8, {body}).value());
  }
  return seeds;
}

// The parcel spans a walk hands out lie inside the walked bytes.
void expectInside(ByteView whole, ByteView part) {
  // An empty span may point anywhere or nowhere, so its pointer is not compared.
  if (part.empty()) return;
  ASSERT_GE(part.data(), whole.data());
  ASSERT_LE(part.data() + part.size(), whole.data() + whole.size());
}

TEST(RobustFraming, MessageReadersStayInsideTheirBytes) {
  sweep("framing message", messageSeeds(), {1000}, 1, [](ByteView aby) {
    const uint32_t uBody = MessageBodyLength(aby);
    if (aby.size() < kMessageHeaderLength) {
      // A header too short to read must give body length 0, not a value read past the bytes.
      EXPECT_EQ(uBody, 0u);
    }
    (void)MessageTitle(aby, false);
    (void)MessageTitle(aby, true);

    Result<std::vector<ByteView>> refs = getParcelHeadersFromMessage(aby);
    if (refs) {
      for (ByteView ref : *refs) {
        expectInside(aby, ref);
        expectInside(aby, constrainedParcelBody(ref));
        (void)peekNextCookedParcelFlavor(ref);
        // A parcel's length covers at least its own header and no more than the span the reader
        // handed out.
        EXPECT_GE(parcelLength(ref), parcelHeaderLength(ref));
        EXPECT_LE(parcelLength(ref), ref.size());
      }
    } else {
      EXPECT_FALSE(refs.error().text().empty());
    }

    // The cursor walk over the body: every step moves on, so it ends.
    const ByteView body = aby.size() > kMessageHeaderLength ? aby.subspan(kMessageHeaderLength) : ByteView();
    ParcelCursor cursor(body);
    size_t nSteps = 0;
    while (cursor.next()) {
      // Each step must consume at least a normal header's worth of bytes, so the step count is
      // bounded. For example, a body three headers long allows at most three steps, and a walk
      // that fails to advance trips this assert instead of looping.
      ASSERT_LE(++nSteps, body.size() / kParcelHeaderLength);
      expectInside(body, cursor.parcel());
      expectInside(body, cursor.body());
      expectInside(body, cursor.reference());
      // The cursor's index counts parcels from 1, in step with nSteps.
      EXPECT_EQ(cursor.index(), nSteps);
      (void)cursor.flavor();
    }
    EXPECT_FALSE(cursor.next()) << "a stopped walk stays stopped";
    // The same body read without a message header in front.
    Result<std::vector<ByteView>> fromCurrent = getParcelHeadersFromCurrent(body);
    if (fromCurrent) {
      for (ByteView ref : *fromCurrent) expectInside(body, ref);
    }
  });
}

TEST(RobustFraming, OneParcelReadersOnShortAndLongHeaders) {
  // The third seed's body is larger than 65535 bytes and uses the alternate header form, so the
  // readers see a long length.
  std::vector<Bytes> seeds = {parcelOf(false, PCLSUCCESS, Bytes(14, 2)), parcelOf(true, PCLSUCCESS, Bytes(14, 2)),
                              parcelOf(true, PCLAUTHMECH, Bytes(65600, 3))};
  sweep("framing parcel", seeds, {750}, 2, [](ByteView aby) {
    (void)rawParcelFlavor(aby);
    (void)cookedParcelFlavor(aby);
    (void)isAPH(aby);
    const size_t nHeader = parcelHeaderLength(aby);
    // Whatever the bytes, the header length is one of the two known forms.
    EXPECT_TRUE(nHeader == kParcelHeaderLength || nHeader == kAlternateParcelHeaderLength);
    (void)parcelLength(aby);
    expectInside(aby, constrainedParcelBody(aby));
    (void)peekNextCookedParcelFlavor(aby);
  });
}

}  // namespace
}  // namespace ostrelda::robust
