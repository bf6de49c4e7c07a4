// Fuzz target over the security library's input readers: the DER/TLV
// reader, the QOP list decoder, the object-identifier reader, the logon-data
// parser, the authentication-mechanism parcel reader of the security session,
// the QZ2, LDAP and JWT mechanisms' reading of the server's tokens, the JWT
// token decoders, the QZNEGO entry and response decoders, the QZNEGO
// mechanism's handling of the database's answer (with its LDAP and QZ2
// candidates), its credential-name reader, the KRB5 token-header reader and
// KRB5 unwrap without a context, and the unwrap of
// protected messages in both formats. Any crash, leak or sanitizer report
// is a failure, and so is a message that does not survive a wrap and unwrap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "security/Gssp2Gss.h"
#include "security/Gssp2Jwt.h"
#include "security/Gssp2Qznego.h"
#include "security/Gssp2Ldap.h"
#include "security/Gssp2Qz2.h"
#include "security/GsspQop.h"
#include "security/Mechanisms.h"
#include "security/OsdaAsn1.h"
#include "security/OsdaLogData.h"
#include "security/OsdaWrap.h"
#include "security/Ostvsso.h"
#include "security/QznegoTokens.h"

using namespace ostrelda::sec;

namespace {

// A protection state keyed without randomness: P = 2^255 - 19, G = 2, fixed
// private value, peer value 5. Its 32-byte secret keys two 128-bit records,
// CBC with SHA-256 and GCM with a 12-byte nonce and SHA-1.
confInteg& keyedState() {
  static confInteg* s_pCi = [] {
    auto* pCi = new confInteg();
    Bytes p(32, 0xFF);
    p[0] = 0x7F;
    p[31] = 0xED;
    const Bytes g{2}, peer{5}, priv{0x1F, 0x2E, 0x3D, 0x4C, 0x5B, 0x6A, 0x79, 0x88};
    pCi->algDH.setPrivateKey(priv);
    Bytes pub;
    (void)osdaComputeKeys(nullptr, &pCi->algDH, p, g, peer, &pub);
    for (auto [uMode, uDigest] : {std::pair{kModeCBC, kDigestSHA256}, std::pair{kModeGCM96, kDigestSHA1}}) {
      algQOPEx q;
      q.legacyQOP.version = 1;
      q.legacyQOP.cipher = kCipherAES;
      q.legacyQOP.digest = uDigest;
      q.legacyQOP.keySize = 128;
      q.legacyQOP.mode = uMode;
      q.legacyQOP.padding = 4;
      pCi->algQopEx.push_back(q);
    }
    if (osdaIntSetAlgCtx(nullptr, &pCi->algDH, &pCi->algQopEx, 0x15).Major != 0) __builtin_trap();
    pCi->protReady = pCi->replay = pCi->sequence = true;
    return pCi;
  }();
  return *s_pCi;
}

void fuzzProtection(std::span<const uint8_t> in) {
  confInteg& ci = keyedState();
  int nConf = 0;
  uint32_t uQop = 0;
  Bytes out;
  for (uint32_t uCaps : {0x15u, 0x05u, 0x14u}) {
    ci.peerSeqNum = 1;
    (void)osdaUnwrap(nullptr, &ci, uCaps, in, &nConf, &uQop, &out);
    // Every message this side wraps must come back unchanged (a peer
    // without 0x1 gets V1 headers, which this side does not accept back).
    if ((uCaps & 0x1) == 0) continue;
    for (int nConfReq : {0, 1}) {
      for (uint32_t uQopReq : {0u, 1u}) {
        const uint64_t uSeq = ci.mySeqNum;
        Bytes wrapped, back;
        if (osdaWrap(nullptr, &ci, uCaps, nConfReq, uQopReq, in, &nConf, &wrapped).Major != 0) continue;
        ci.peerSeqNum = uSeq;
        QzgssStatus st = osdaUnwrap(nullptr, &ci, uCaps, wrapped, &nConf, &uQop, &back);
        if (st.Major != 0 || back.size() != in.size() || !std::equal(back.begin(), back.end(), in.begin()) ||
            uQop != uQopReq || nConf != nConfReq) {
          __builtin_trap();
        }
      }
    }
  }
  ByteView body, mac, tag;
  TokenHeader hdr{};
  (void)osdaCryptoASN1Decode(in, &body, &hdr, &mac, &tag);
}

// The server's handshake reply read by a QZ2 context in state 1. A fixed
// private value keeps the run deterministic and the exponentiations short.
void fuzzServerReply(std::span<const uint8_t> in) {
  qz2SecContext ctx(nullptr, qz2MechInfo());
  ctx.protectionState().algDH.setPrivateKey(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
  uint32_t uFlags = 0, uTime = 0;
  bool bTrailer = false;
  Bytes out;
  (void)ctx.gsspInitSecContext("", {}, &uFlags, &uTime, &bTrailer, &out);
  (void)ctx.gsspInitSecContext("", in, &uFlags, &uTime, &bTrailer, &out);
  (void)ctx.gsspInitSecContext("", in, &uFlags, &uTime, &bTrailer, &out);
}

// The LDAP mechanism's reading of the database's answer (state 1) and of the
// user-properties token (state 4, reached with the same bytes when they
// pass as an answer), and the property records on their own.
void fuzzLdap(std::span<const uint8_t> in) {
  ldapSecContext ctx(nullptr, ldapMechInfo());
  ctx.protectionState().algDH.setPrivateKey(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
  uint32_t uFlags = 0, uTime = 0;
  bool bTrailer = false;
  Bytes out;
  (void)ctx.gsspAcquireCred("LDAP", kCredInitiate, "\"user@@pw\"", &uTime);
  (void)ctx.gsspInitSecContext("", {}, &uFlags, &uTime, &bTrailer, &out);
  (void)ctx.gsspInitSecContext("", in, &uFlags, &uTime, &bTrailer, &out);
  (void)ctx.gsspInitSecContext("", in, &uFlags, &uTime, &bTrailer, &out);
  std::vector<ldapProperty> props;
  (void)ldapIntNormalizeProps(nullptr, in, &props);
}

// The JWT decoders (the header and key-exchange ones on every value of the
// input) and the JWT mechanism's reading of the server-info token.
void fuzzJwt(std::span<const uint8_t> in, const std::vector<asn1Value>& values) {
  jwtServerInfo info;
  (void)jwtDecodeServerInfo(in, &info);
  for (const asn1Value& v : values) {
    jwtTokenHeader hdr;
    (void)jwtDecodeHdr(v, &hdr);
    ByteView p, g, pub;
    (void)jwtDecodeKeyExchange(v, &p, &g, &pub);
  }
  std::string sToken;
  (void)jwtParseToken(nullptr, std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), &sToken);
  jwtSecContext ctx(nullptr, jwtMechInfo());
  ctx.protectionState().algDH.setPrivateKey(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
  uint32_t uFlags = 0, uTime = 0;
  bool bTrailer = false;
  Bytes out;
  (void)ctx.gsspAcquireCred("JWT", kCredInitiate, "token=a.b.c", &uTime);
  (void)ctx.gsspInitSecContext("", {}, &uFlags, &uTime, &bTrailer, &out);
  (void)ctx.gsspInitSecContext("", in, &uFlags, &uTime, &bTrailer, &out);
}

// The QZNEGO decoders (the entry decoder on every value of the input); an
// entry that decodes must encode again to the same fields.
void fuzzQznego(std::span<const uint8_t> in, const std::vector<asn1Value>& values) {
  negTokenResp resp;
  (void)resp.decodeNegTokenResp(in);
  (void)resp.encodeNegTokenResp();
  for (const asn1Value& v : values) {
    negMech m;
    if (m.decodeNegMech(v).Major != 0) continue;
    (void)m.toString();
    const Bytes again = m.encodeNegMech();
    std::vector<asn1Value> back;
    negMech m2;
    if (readASN1Values(again, &back) || back.size() != 1 || m2.decodeNegMech(back[0]).Major != 0 ||
        m2.m_mechType != m.m_mechType || m2.m_nMechState != m.m_nMechState ||
        m2.m_abyMechToken != m.m_abyMechToken || m2.m_uMinorStatus != m.m_uMinorStatus) {
      __builtin_trap();
    }
  }
}

// The KRB5 header reader and the QZNEGO context's answer handling. The GSS-API
// library variable names no library, so KRB5 is never offered and no
// Kerberos library is touched.
void fuzzKrb5AndNegotiation(std::span<const uint8_t> in) {
  static const bool s_bNoLibrary = setenv("QZGSS_KRB5_KRB5LIB", "/nonexistent/fuzz-no-gss.so", 1) == 0;
  (void)s_bNoLibrary;
  gssV2TokenHeader hdr;
  (void)gssIntRetrieveHeader(nullptr, in, &hdr);
  gssSecContext krb5(nullptr, krb5MechInfo());
  int nConf = 0;
  uint32_t uQop = 0, uFlags = 0, uTime = 0;
  Bytes out;
  (void)krb5.gsspUnwrap(in, &nConf, &uQop, &out);

  const std::string sName(reinterpret_cast<const char*>(in.data()), in.size());
  const qznegoNames names = qznegoIntProcessNames(sName);
  if (names.sAuthID.find("@@") != std::string::npos) __builtin_trap();  // never the password part

  qznegoSecContext nego(nullptr, qznegoMechInfo());
  (void)nego.gsspAcquireCred("QZNEGO", kCredInitiate, "\"usr1@@pw\"", &uTime);
  bool bTrailer = false;
  if (nego.gsspInitSecContext("OSTRELDA/fuzz", {}, &uFlags, &uTime, &bTrailer, &out).Major != 1) __builtin_trap();
  (void)nego.gsspInitSecContext("OSTRELDA/fuzz", in, &uFlags, &uTime, &bTrailer, &out);
  (void)nego.gsspWrap(1, 0, in, &nConf, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::span<const uint8_t> in(pData, nSize);

  // The input read as TLV values once; the QOP, JWT and QZNEGO element
  // decoders each take every value of it.
  std::vector<asn1Value> values;
  (void)readASN1Values(in, &values);
  for (const asn1Value& v : values) {
    algQOPEx qop;
    (void)asn1ToAlgQopEx(v, &qop);
  }

  std::vector<algQOPEx> qops;
  (void)gsspGetSelectedQops(in, &qops);

  ObjectIdentifier oid;
  (void)readASN1ObjectIdentifier(in, &oid);
  uint64_t u64 = 0;
  (void)readASN1Uint64Payload(in, &u64);

  ParsedLogData parsed;
  (void)osdaParseLogData(nullptr, std::string_view(reinterpret_cast<const char*>(pData), nSize), {"user", "profile"},
                         &parsed);

  auto session = NewOstvsso(nullptr);
  (void)session->GssAppendCommonMechsList(in);
  (void)session->FormatAvailableMechs();

  fuzzProtection(in);
  fuzzServerReply(in);
  fuzzLdap(in);
  fuzzJwt(in, values);
  fuzzQznego(in, values);
  fuzzKrb5AndNegotiation(in);
  return 0;
}
