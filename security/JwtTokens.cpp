/*
 * Encodes and decodes the JWT mechanism's token elements as private-class TLV items. Encoders
 * build each element from the inside out with makeASN1Value and appendASN1, and reuse jwtEncodeHdr
 * and jwtEncodeKeyExchange as sub-elements. Each encoder clears its output first, so a failed call
 * leaves it empty. Decoding starts at jwtDecodeServerInfo, which parses the raw token once and
 * passes the header and key-exchange children to jwtDecodeHdr and jwtDecodeKeyExchange. Those two
 * read their numbers through headerNumber and set their results only once every child has passed
 * its checks.
 */
#include "security/JwtTokens.h"

#include <fmt/format.h>

#include "base/Secret.h"

namespace ostrelda::sec {
namespace {


bool isPrivate(const asn1Value& v) { return v.parent.byClass == kAsn1ClassPrivate; }


QzgssStatus emptyArgument(const char* pcWhat) {
  return qzgssFail(kMajorFailure, kMinorQopArgInvalid, Error::make(fmt::format("{} is empty", pcWhat)));
}

// Failure for an element of the wrong class, tag or form; the text gives all three plus the place,
// so a log line shows which element was rejected.
QzgssStatus badTag(const asn1Value& v, const char* pcWhere) {
  return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid,
                   Error::make(fmt::format("unexpected element (class {}, tag {}, {}) in {}", v.parent.byClass,
                                           v.parent.uTag, v.parent.bConstructed ? "constructed" : "primitive",
                                           pcWhere)));
}

// A header number: one byte as it stands, else an unsigned big-endian
// number of at most 8 bytes whose first byte has its top bit clear.
QzgssStatus headerNumber(uint64_t uTag, ByteView body, uint64_t* puValue) {
  // Any tag-3 body of two or more bytes whose first byte is non-zero is read little-endian. It
  // needs at least four bytes, only the first four are used, and the fourth must have its top bit
  // clear. Example: {0x10, 0x27, 0x00, 0x00} gives 0x2710 = 10000. A body such as {0x00, 0x80}
  // starts with zero and goes on to the big-endian reader below.
  if (uTag == 3 && body.size() >= 2 && body[0] != 0) {
    // Capabilities written little-endian in four bytes by some peers.
    if (body.size() < 4 || (body[3] & 0x80) != 0) {
      return qzgssFail(kMajorFailure, kMinorJwtInputInvalid, Error::make("malformed capabilities element"));
    }
    *puValue = uint32_t{body[0]} | (uint32_t{body[1]} << 8) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 24);
    return qzgssOk();
  }
  // A one-byte body is taken as it stands, top bit included, so 0xFF yields 255.
  if (body.size() == 1) {
    *puValue = body[0];
    return qzgssOk();
  }
  // Any failure from the reader is replaced by the JWT input-invalid minor code, with the tag in
  // the text.
  QzgssStatus st = readASN1Uint64Payload(body, puValue);
  if (st.Major != kMajorComplete) {
    return qzgssFail(kMajorFailure, kMinorJwtInputInvalid,
                     Error::make(fmt::format("malformed number in header element {}", uTag)));
  }
  return qzgssOk();
}

}  // namespace

// Every field except capabilities is written as exactly one byte; capabilities uses
// minimalUintBytes, so its width follows the value. jwtDecodeHdr matches children by tag, so it
// does not depend on the C0..C4 order used here.
Bytes jwtEncodeHdr(const jwtTokenHeader& h) {
  Bytes body;
  appendASN1(&body, makeASN1Value(0xC0, Bytes{h.version}));
  appendASN1(&body, makeASN1Value(0xC1, Bytes{h.msgType}));
  appendASN1(&body, makeASN1Value(0xC2, Bytes{h.clientOrServer}));
  appendASN1(&body, makeASN1Value(0xC3, minimalUintBytes(h.capabilities)));
  appendASN1(&body, makeASN1Value(0xC4, Bytes{h.requestFlags}));
  return makeASN1Value(0xE0, body);
}

// C0 00 names algorithm 0, the only algorithm jwtDecodeKeyExchange accepts.
QzgssStatus jwtEncodeKeyExchange(ByteView publicKey, Bytes* pOut) {
  pOut->clear();
  if (publicKey.empty()) return emptyArgument("the public key");
  Bytes body = makeASN1Value(0xC0, Bytes{0});
  appendASN1(&body, makeASN1Value(0xE1, makeASN1Value(0xC2, publicKey)));
  *pOut = makeASN1Value(0xE1, body);
  return qzgssOk();
}

QzgssStatus jwtEncodeJWT(std::string_view token, Bytes* pOut) {
  pOut->clear();
  if (token.empty()) return emptyArgument("the token");
  // The inner element holds the token: wiped once the outer one is written.
  Bytes inner = makeASN1Value(0xC0, ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  *pOut = makeASN1Value(0xE0, inner);
  // Only the local copy is wiped; *pOut still carries the token bytes.
  wipeMemory(inner.data(), inner.size());
  return qzgssOk();
}

// The payload is checked before the key exchange is built, so an empty payload and an empty public
// key give different texts. A key-exchange failure is returned unchanged.
QzgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& header, ByteView publicKey, ByteView payload, Bytes* pOut) {
  pOut->clear();
  if (payload.empty()) return emptyArgument("the protected token");
  Bytes abyKeyExchange;
  if (QzgssStatus st = jwtEncodeKeyExchange(publicKey, &abyKeyExchange); st.Major != kMajorComplete) return st;
  Bytes body = jwtEncodeHdr(header);
  appendASN1(&body, abyKeyExchange);
  appendASN1(&body, makeASN1Value(0xC2, payload));
  *pOut = makeASN1Value(0xE2, body);
  return qzgssOk();
}

QzgssStatus jwtEncodeClientInfo(const jwtTokenHeader& header, ByteView offer, Bytes* pOut) {
  pOut->clear();
  if (offer.empty()) return emptyArgument("the cipher-suite offer");
  Bytes body = jwtEncodeHdr(header);
  appendASN1(&body, makeASN1Value(0xC1, offer));
  *pOut = makeASN1Value(0xE0, body);
  return qzgssOk();
}

// At least five children are required, but they are matched by tag. A tag above 4 is skipped, a
// repeated tag overwrites the earlier value, and an absent tag leaves its field zero. Every child,
// skipped or not, must be private-class with a non-empty body. Values are narrowed to the field
// width: tag 0 with body 01 FF reads 0x1FF and stores version 0xFF.
QzgssStatus jwtDecodeHdr(const asn1Value& element, jwtTokenHeader* pHeader) {
  if (element.children.size() < 5) {
    return qzgssFail(kMajorFailure, kMinorJwtBadArg,
                     Error::make(fmt::format("header holds {} elements, 5 expected", element.children.size())));
  }
  jwtTokenHeader h;
  for (const asn1Value& v : element.children) {
    if (!isPrivate(v) || v.parent.abyBody.empty()) return badTag(v, "the header");
    const uint64_t uTag = v.parent.uTag;
    if (uTag > 4) continue;
    uint64_t u = 0;
    if (QzgssStatus st = headerNumber(uTag, v.parent.abyBody, &u); st.Major != kMajorComplete) return st;
    switch (uTag) {
      case 0: h.version = static_cast<uint8_t>(u); break;
      case 1: h.msgType = static_cast<uint8_t>(u); break;
      case 2: h.clientOrServer = static_cast<uint8_t>(u); break;
      case 3: h.capabilities = static_cast<uint32_t>(u); break;
      default: h.requestFlags = static_cast<uint8_t>(u); break;
    }
  }
  *pHeader = h;
  return qzgssOk();
}

// The views are cleared first, so any failure leaves them empty. Only the first byte of the
// algorithm body is checked.
QzgssStatus jwtDecodeKeyExchange(const asn1Value& element, ByteView* pP, ByteView* pG, ByteView* pPublicKey) {
  *pP = *pG = *pPublicKey = {};
  if (element.children.size() != 2) {
    return qzgssFail(kMajorFailure, kMinorJwtEmptyKeyExchange,
                     Error::make(fmt::format("key exchange holds {} elements, 2 expected", element.children.size())));
  }
  const asn1Value& alg = element.children[0];
  if (!isPrivate(alg) || alg.parent.bConstructed || alg.parent.uTag != 0 || alg.parent.abyBody.empty()) {
    return qzgssFail(kMajorFailure, kMinorJwtInputInvalid, Error::make("malformed key exchange algorithm element"));
  }
  if (alg.parent.abyBody[0] != 0) {
    return qzgssFail(kMajorFailure, kMinorJwtKeyExchangeAlg,
                     Error::make(fmt::format("key exchange algorithm {}", alg.parent.abyBody[0])));
  }
  const asn1Value& params = element.children[1];
  if (!isPrivate(params) || !params.parent.bConstructed || params.parent.uTag != 1) {
    return badTag(params, "the key exchange");
  }
  // The values element must have children, but any of P, G or the public key may still be absent
  // and then stays an empty view; a repeated tag keeps the last one.
  if (params.children.empty()) return qzgssFail(kMajorFailure, kMinorJwtEmptyDhParams);
  ByteView p, g, pub;
  for (const asn1Value& v : params.children) {
    if (!isPrivate(v) || v.parent.abyBody.empty()) return badTag(v, "the Diffie-Hellman values");
    switch (v.parent.uTag) {
      case 0: p = v.parent.abyBody; break;
      case 1: g = v.parent.abyBody; break;
      case 2: pub = v.parent.abyBody; break;
      default: return badTag(v, "the Diffie-Hellman values");
    }
  }
  *pP = p;
  *pG = g;
  *pPublicKey = pub;
  return qzgssOk();
}

// Only the first top-level element is examined, and anything decoded after it is ignored. The
// three children are matched by tag, not by position, so three header elements pass the count
// check and leave the key exchange and QOP list empty.
QzgssStatus jwtDecodeServerInfo(ByteView token, jwtServerInfo* pInfo) {
  *pInfo = jwtServerInfo();
  if (token.empty()) return qzgssFail(kMajorFailure, kMinorJwtBadArg, Error::make("the server-info token is empty"));
  std::vector<asn1Value> values;
  if (Error err = readASN1Values(token, &values)) return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid, err);
  if (values.empty()) return qzgssFail(kMajorFailure, kMinorAsn1TagInvalid);
  const asn1Value& top = values[0];
  if (!isPrivate(top) || !top.parent.bConstructed || top.parent.uTag != 1) return badTag(top, "the server-info token");
  if (top.children.size() != 3) {
    return qzgssFail(kMajorFailure, kMinorJwtEmptyServerInfo,
                     Error::make(fmt::format("server-info token holds {} parts, 3 expected", top.children.size())));
  }
  jwtServerInfo info;
  for (const asn1Value& v : top.children) {
    if (!isPrivate(v)) return badTag(v, "the server-info token");
    QzgssStatus st;
    switch (v.parent.uTag) {
      case 0:
        if (!v.parent.bConstructed) return badTag(v, "the server-info token");
        st = jwtDecodeHdr(v, &info.header);
        break;
      case 1:
        if (!v.parent.bConstructed) return badTag(v, "the server-info token");
        st = jwtDecodeKeyExchange(v, &info.p, &info.g, &info.publicKey);
        break;
      case 2:
        // The QOP-list element may be primitive or constructed; its body is kept raw, with no
        // further checks.
        info.qopList = v.parent.abyBody;
        break;
      default:
        return badTag(v, "the server-info token");
    }
    // A sub-decoder failure keeps its minor code and error but is reported under the failure major
    // code.
    if (st.Major != kMajorComplete) return qzgssFail(kMajorFailure, st.Minor, st.Err);
  }
  *pInfo = info;
  return qzgssOk();
}

}  // namespace ostrelda::sec
