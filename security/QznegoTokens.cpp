/*
 * Encodes and decodes the negotiation tokens as private-class ASN.1: one mechanism entry (negMech)
 * is a constructed tag 0 holding primitive tags 0 to 7, and a negMechHashTable keeps entries under
 * their OID text and writes them one after another as the mechanism list. negTokenInit only
 * encodes and wraps the list and its own fields in tag 0, while negTokenResp wraps them in tag 1
 * and can also be decoded. Decoding goes response, then list, then each entry, and stops at the
 * first bad element. Every failure becomes a kMajorFailure status through qznegoIntFormatStatus.
 */
#include "security/QznegoTokens.h"

#include <array>

#include <fmt/format.h>

#include "security/Mechanisms.h"

namespace ostrelda::sec {
namespace {


// Each array is indexed by the numeric value it names, and index 0 doubles as the answer for any
// out-of-range value.
constexpr std::array<const char*, 4> kStateNames = {"Invalid", "Available", "Selected", "Rejected"};
constexpr std::array<const char*, 10> kReasonNames = {"Invalid",
                                                      "Available",
                                                      "GSSAPI Error",
                                                      "Not Available at Client",
                                                      "Not Available at Server",
                                                      "Due to Policy",
                                                      "Due to Rank",
                                                      "Single Sign-On Required",
                                                      "Authentication ID not Available",
                                                      "Authorization Required"};
constexpr std::array<const char*, 5> kNegStateNames = {"Invalid", "Completed", "Incomplete", "Reject", "Request MIC"};

template <size_t N>
const char* nameIn(const std::array<const char*, N>& names, int n) {
  // Negative or too-large values fall back to entry 0, e.g. nameIn(kReasonNames, 10) gives
  // "Invalid" because 10 is not below N = 10.
  return n >= 0 && static_cast<size_t>(n) < N ? names[static_cast<size_t>(n)] : names[0];
}

// The status with an error built from its text and the cause.
QzgssStatus qznegoIntFormatStatus(uint32_t uMinor, const Error& errCause = Error()) {
  return qzgssFail(kMajorFailure, uMinor, errCause, 1);
}

// Reports the element's class, tag and construction together with the place it was found, always
// under minor kMinorAsn1TagInvalid.
QzgssStatus badElement(const asn1Value& v, const char* pcWhere) {
  return qznegoIntFormatStatus(
      kMinorAsn1TagInvalid, Error::make(fmt::format("unexpected element (class {}, tag {}, {}) in {}", v.parent.byClass,
                                                    v.parent.uTag,
                                                    v.parent.bConstructed ? "constructed" : "primitive", pcWhere)));
}


// Copies the characters byte for byte with no terminator, so the encoded text carries exactly
// s.size() bytes.
Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string bodyText(ByteView aby) { return std::string(reinterpret_cast<const char*>(aby.data()), aby.size()); }

// A status integer of an entry: shorter than four bytes padded in front, a
// five-byte body with a leading zero its last four bytes, else its first four.
QzgssStatus readNegInt(ByteView body, uint32_t* pu) {
  // Drops only a zero first byte of a five-byte body, e.g. 00 80 00 00 00 is read as 80 00 00 00.
  if (body.size() == 5 && body[0] == 0) body = body.subspan(1);
  QzgssStatus st = readASN1Uint32(body, pu);
  // Any status other than complete from readASN1Uint32 is replaced by kMinorQznegoIntInvalid, and
  // the reader's own minor is dropped.
  if (st.Major != kMajorComplete) {
    return qznegoIntFormatStatus(kMinorQznegoIntInvalid, Error::make("empty status integer"));
  }
  return st;
}

}  // namespace

const char* negMechStateName(int n) { return nameIn(kStateNames, n); }
const char* negMechReasonName(int n) { return nameIn(kReasonNames, n); }
const char* negStateName(int n) { return nameIn(kNegStateNames, n); }

// ---- negMech ----

void negMech::setMechType(ObjectIdentifier oid) {
  // Each setter raises a presence flag; encodeNegMech writes an optional field only when its flag
  // is set.
  m_mechType = std::move(oid);
  m_bIsMechTypeSet = true;
}

QzgssStatus negMech::setNegMechState(int n) {
  // A value outside the range leaves both the state and its flag unchanged.
  if (n < kNegMechAvailable || n > kNegMechRejected) {
    return qznegoIntFormatStatus(kMinorQznegoBadState, Error::make("NegMech state is invalid"));
  }
  m_nMechState = n;
  m_bIsMechStateSet = true;
  return qzgssOk();
}

QzgssStatus negMech::setNegMechReason(int n) {
  if (n < kReasonAvailable || n > kReasonAuthorizationRequired) {
    return qznegoIntFormatStatus(kMinorQznegoBadReason, Error::make("NegMechReason is invalid"));
  }
  m_nMechReason = n;
  m_bIsMechReasonSet = true;
  return qzgssOk();
}

void negMech::setMajorStatus(uint32_t u) {
  m_uMajorStatus = u;
  m_bIsMajorStatusSet = true;
}

void negMech::setMinorStatus(uint32_t u) {
  m_uMinorStatus = u;
  m_bIsMinorStatusSet = true;
}

void negMech::setMinorText(std::string s) {
  m_sMinorText = std::move(s);
  m_bIsMinorTextSet = true;
}

void negMech::setMechToken(Bytes aby) {
  m_abyMechToken = std::move(aby);
  m_bIsMechToken = true;
}

void negMech::setSsoAuthID(std::string s) {
  m_sSsoAuthID = std::move(s);
  m_bIsSsoAuthID = true;
}

// An entry without a mechanism type encodes to nothing, so it drops out of the list. If the OID
// cannot be encoded, the entry goes out with an empty tag 0 body. Children follow in tag order
// inside 0xE0.
Bytes negMech::encodeNegMech() const {
  if (!m_bIsMechTypeSet) return {};
  Result<Bytes> oid = encodeOidContent(m_mechType);
  Bytes body = makeASN1Value(0xC0, oid ? *oid : Bytes());
  // The state is always written, even when never set, as the low byte of m_nMechState.
  appendASN1(&body, makeASN1Value(0xC1, Bytes{static_cast<uint8_t>(m_nMechState)}));
  if (m_bIsMechReasonSet) appendASN1(&body, makeASN1Value(0xC2, Bytes{static_cast<uint8_t>(m_nMechReason)}));
  if (m_bIsMajorStatusSet) appendASN1(&body, makeASN1Value(0xC3, minimalUintBytes(m_uMajorStatus)));
  if (m_bIsMinorStatusSet) appendASN1(&body, makeASN1Value(0xC4, minimalUintBytes(m_uMinorStatus)));
  if (m_bIsMinorTextSet) appendASN1(&body, makeASN1Value(0xC5, textBytes(m_sMinorText)));
  if (m_bIsMechToken) appendASN1(&body, makeASN1Value(0xC6, m_abyMechToken));
  if (m_bIsSsoAuthID) appendASN1(&body, makeASN1Value(0xC7, textBytes(m_sSsoAuthID)));
  return makeASN1Value(0xE0, body);
}

// The element must be private, constructed and tag 0, and each child private, primitive and tag 7
// or lower. A repeated tag overwrites the earlier value. An error returns at once, and fields
// decoded before it stay set.
QzgssStatus negMech::decodeNegMech(const asn1Value& element) {
  const asn1Item& e = element.parent;
  if (e.byClass != kAsn1ClassPrivate || !e.bConstructed || e.uTag != 0) return badElement(element, "a mechanism entry");
  for (const asn1Value& child : element.children) {
    const asn1Item& c = child.parent;
    if (c.byClass != kAsn1ClassPrivate || c.bConstructed || c.uTag > 7) return badElement(child, "a mechanism entry");
    const ByteView body = c.abyBody;
    switch (c.uTag) {
      case 0: {
        ObjectIdentifier oid;
        QzgssStatus st = readASN1ObjectIdentifier(body, &oid);
        if (st.Major != kMajorComplete) return st;
        setMechType(std::move(oid));
        break;
      }
      case 1: {
        // Only the first body byte is used, so the state arrives as 0 to 255 and the setter's
        // range check decides.
        QzgssStatus st = body.empty() ? setNegMechState(kNegMechInvalid) : setNegMechState(body[0]);
        if (st.Major != kMajorComplete) return st;
        break;
      }
      case 2: {
        QzgssStatus st = body.empty() ? setNegMechReason(kReasonInvalid) : setNegMechReason(body[0]);
        if (st.Major != kMajorComplete) return st;
        break;
      }
      case 3:
      case 4: {
        uint32_t u = 0;
        // Tags 3 and 4 share the integer reading and differ only in which status they set.
        if (QzgssStatus st = readNegInt(body, &u); st.Major != kMajorComplete) return st;
        if (c.uTag == 3) setMajorStatus(u);
        else setMinorStatus(u);
        break;
      }
      case 5: setMinorText(bodyText(body)); break;
      case 6: setMechToken(Bytes(body.begin(), body.end())); break;
      // Reached only for tag 7, since tags above 7 were rejected before the switch.
      default: setSsoAuthID(bodyText(body)); break;
    }
  }
  // The type and the state are the only required children; the rest are optional.
  if (!m_bIsMechTypeSet) {
    return qznegoIntFormatStatus(kMinorAsn1TagNotFound, Error::make("Mechanism type tag not found"));
  }
  if (!m_bIsMechStateSet) {
    return qznegoIntFormatStatus(kMinorAsn1TagNotFound, Error::make("Mechanism state tag not found"));
  }
  return qzgssOk();
}

std::string negMech::getNegMechOidName() const {
  // A mechanism context's own name wins over the table lookup. An unknown or unset OID gives an
  // empty string.
  if (m_mechCtx) return m_mechCtx->gsspGetMechInfo().mechName;
  if (!m_bIsMechTypeSet) return {};
  const auto& names = gMechOidsToNames();
  auto it = names.find(oidToString(m_mechType));
  return it == names.end() ? std::string() : it->second;
}

// Dumps every field, one "name: value" line each, for diagnostics; the token shows only its size.
std::string negMech::toString() const {
  std::string s;
  auto line = [&s](const char* pcName, const auto& value) { s += fmt::format("{}: {}\n", pcName, value); };
  line("m_bIsMechTypeSet", m_bIsMechTypeSet);
  line("m_mechType", oidToString(m_mechType));
  line("m_bIsMechStateSet", m_bIsMechStateSet);
  line("m_nMechState", m_nMechState);
  line("m_bIsMechReasonSet", m_bIsMechReasonSet);
  line("m_nMechReason", m_nMechReason);
  line("m_bIsMajorStatusSet", m_bIsMajorStatusSet);
  line("m_uMajorStatus", m_uMajorStatus);
  line("m_bIsMinorStatusSet", m_bIsMinorStatusSet);
  line("m_uMinorStatus", m_uMinorStatus);
  line("m_bIsMinorTextSet", m_bIsMinorTextSet);
  line("m_sMinorText", m_sMinorText);
  line("m_bIsMechToken", m_bIsMechToken);
  line("m_abyMechToken", fmt::format("{} bytes", m_abyMechToken.size()));
  line("m_bIsSsoAuthID", m_bIsSsoAuthID);
  line("m_sSsoAuthID", m_sSsoAuthID);
  line("m_mechCtx", m_mechCtx ? m_mechCtx->toString() : std::string("<nil>"));
  line("m_bIsContextEstablished", m_bIsContextEstablished);
  return s;
}

// ---- negMechHashTable ----

void negMechHashTable::put(const std::string& sOid, negMech entry) {
  // m_nCount counts calls, not distinct keys, so a repeated OID replaces the stored entry and
  // still raises the count.
  m_entries.insert_or_assign(sOid, std::move(entry));
  ++m_nCount;
}

negMech* negMechHashTable::get(const std::string& sOid) {
  auto it = m_entries.find(sOid);
  return it == m_entries.end() ? nullptr : &it->second;
}

const negMech* negMechHashTable::get(const std::string& sOid) const {
  auto it = m_entries.find(sOid);
  return it == m_entries.end() ? nullptr : &it->second;
}

// The list is the entries' encodings joined in m_entries' iteration order. A count of zero or less
// gives empty bytes.
Bytes negMechHashTable::encodeNegMechList() const {
  Bytes out;
  if (m_nCount <= 0) return out;
  for (const auto& [sOid, entry] : m_entries) appendASN1(&out, entry.encodeNegMech());
  return out;
}

// Each child is decoded as an entry and stored under its OID text. The first bad child stops the
// loop, and entries stored before it stay in the table.
QzgssStatus negMechHashTable::decodeNegMechList(const asn1Value& element) {
  for (const asn1Value& child : element.children) {
    negMech entry;
    if (QzgssStatus st = entry.decodeNegMech(child); st.Major != kMajorComplete) return st;
    const std::string sOid = oidToString(entry.m_mechType);
    put(sOid, std::move(entry));
  }
  return qzgssOk();
}

// ---- negTokenInit ----

QzgssStatus negTokenInit::setNegState(int n) {
  // Rejected values leave m_nNegState unchanged.
  if (n < kNegCompleted || n > kNegRequestMic) {
    return qznegoIntFormatStatus(kMinorQznegoBadState, Error::make("Neg state is invalid"));
  }
  m_nNegState = n;
  return qzgssOk();
}

Bytes negTokenInit::encodeNegTokenInit() const {
  // Both the outer wrapper and the list use 0xE0. With no table the list is present but empty, so
  // tag 0 is always written.
  Bytes body = makeASN1Value(0xE0, m_negMechHashTable ? m_negMechHashTable->encodeNegMechList() : Bytes());
  appendASN1(&body, makeASN1Value(0xC1, Bytes{static_cast<uint8_t>(m_nNegState)}));
  if (m_bIsAuthenticationIDSet) appendASN1(&body, makeASN1Value(0xC2, textBytes(m_sAuthenticationID)));
  if (m_bIsSSOSet) appendASN1(&body, makeASN1Value(0xC3, Bytes{static_cast<uint8_t>(m_nIsSSO)}));
  if (m_bIsUserNameSet) appendASN1(&body, makeASN1Value(0xC4, textBytes(m_sUserName)));
  if (m_bIsProfilenameSet) appendASN1(&body, makeASN1Value(0xC5, textBytes(m_sProfileName)));
  return makeASN1Value(0xE0, body);
}

// ---- negTokenResp ----

Bytes negTokenResp::getNegMechSelectedAsBytes() const {
  // Gives the OID content bytes, or empty bytes when no mechanism is selected or encoding fails.
  if (!m_bIsNegMechSelected) return {};
  Result<Bytes> oid = encodeOidContent(m_negMechSelected);
  return oid ? *oid : Bytes();
}

Bytes negTokenResp::encodeNegTokenResp() const {
  Bytes body = makeASN1Value(0xE0, m_negMechHashTable ? m_negMechHashTable->encodeNegMechList() : Bytes());
  appendASN1(&body, makeASN1Value(0xC1, Bytes{static_cast<uint8_t>(m_nNegState)}));
  if (m_bIsNegMechSelected) appendASN1(&body, makeASN1Value(0xC2, getNegMechSelectedAsBytes()));
  if (m_bIsNegPolicyApplied) appendASN1(&body, makeASN1Value(0xC3, Bytes{static_cast<uint8_t>(m_nNegPolicyApplied)}));
  // The outer tag 0xE1 is the private constructed tag 1 that decodeNegTokenResp requires at the
  // top.
  return makeASN1Value(0xE1, body);
}

// An existing table is kept, so decoded entries are added to whatever it already holds. Only the
// first top-level value is examined, and any values after it are ignored.
QzgssStatus negTokenResp::decodeNegTokenResp(ByteView token) {
  if (!m_negMechHashTable) m_negMechHashTable = std::make_shared<negMechHashTable>();
  std::vector<asn1Value> values;
  if (Error err = readASN1Values(token, &values)) return qznegoIntFormatStatus(kMinorAsn1TagInvalid, err);
  if (values.empty()) return qznegoIntFormatStatus(kMinorAsn1TagInvalid, Error::make("empty response token"));
  const asn1Value& top = values[0];
  if (top.parent.byClass != kAsn1ClassPrivate || !top.parent.bConstructed || top.parent.uTag != 1) {
    return badElement(top, "the response token");
  }
  bool bList = false, bState = false;
  for (const asn1Value& child : top.children) {
    const asn1Item& c = child.parent;
    if (c.byClass != kAsn1ClassPrivate) {
      return qznegoIntFormatStatus(kMinorAsn1ClassInvalid,
                                   Error::make(fmt::format("element of class {} in the response token", c.byClass)));
    }
    if (c.uTag > 3) {
      return qznegoIntFormatStatus(kMinorAsn1DecodeType,
                                   Error::make(fmt::format("element of tag {} in the response token", c.uTag)));
    }
    // Tag 0 (the list) must be constructed, and tags 1 to 3 must be primitive; any other mix is
    // rejected.
    if ((c.uTag == 0) != c.bConstructed) return badElement(child, "the response token");
    switch (c.uTag) {
      case 0:
        // A repeated list tag decodes again into the same table, adding or replacing entries.
        if (QzgssStatus st = m_negMechHashTable->decodeNegMechList(child); st.Major != kMajorComplete) return st;
        bList = true;
        break;
      case 1:
        // The state is the first body byte and must lie between kNegCompleted and kNegRequestMic;
        // an empty body fails too.
        if (c.abyBody.empty() || c.abyBody[0] < kNegCompleted || c.abyBody[0] > kNegRequestMic) {
          return qznegoIntFormatStatus(kMinorQznegoBadNegState, Error::make("NegState is invalid"));
        }
        m_nNegState = c.abyBody[0];
        bState = true;
        break;
      case 2: {
        ObjectIdentifier oid;
        if (QzgssStatus st = readASN1ObjectIdentifier(c.abyBody, &oid); st.Major != kMajorComplete) return st;
        m_negMechSelected = std::move(oid);
        m_bIsNegMechSelected = true;
        break;
      }
      default:
        // The policy is the first body byte; any later bytes are ignored.
        if (c.abyBody.empty()) return badElement(child, "the response token (empty policy)");
        m_nNegPolicyApplied = c.abyBody[0];
        m_bIsNegPolicyApplied = true;
        break;
    }
  }
  // The list and the state are required, while the selected mechanism and the policy are optional.
  if (!bList) {
    return qznegoIntFormatStatus(kMinorAsn1TagNotFound, Error::make("Token Response mechanism list tag not found"));
  }
  if (!bState) {
    return qznegoIntFormatStatus(kMinorAsn1TagNotFound, Error::make("Token Response mechanism state tag not found"));
  }
  return qzgssOk();
}

}  // namespace ostrelda::sec
